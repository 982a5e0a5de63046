// FTP gateway.
#pragma once

struct CONNECTION_T;

// Serves an ftp:// request over the upstream control connection: 1 handled,
// -1 failed. Until the gateway exists the request is answered as an
// unimplemented protocol.
int protocol_ftp(CONNECTION_T* connection);


#include "section.h"

class FtpSection : public Section {
  public:
    explicit FtpSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    static const SECTION_LAYOUT layout;
};

extern FtpSection* ftp_section;
