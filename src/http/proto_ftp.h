// The "ftp" section. So far only what start-up needs: the section is
// built from the section file in its place and loads its element; its fields
// and checks come with the feature.
#pragma once

#include "config/section.h"

struct CONNECTION_T;

class FtpSection : public Section {
  public:
    explicit FtpSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    static const SECTION_LAYOUT layout;
};

extern FtpSection* ftp_section;

// Serves an ftp:// request over the upstream control connection: 1 handled,
// -1 failed. Until the gateway exists the request is answered as an
// unimplemented protocol.
int protocol_ftp(CONNECTION_T* connection);
