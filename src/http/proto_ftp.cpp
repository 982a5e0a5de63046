// The "ftp" section.
#include "http/proto_ftp.h"

#include "http/protocol.h"

FtpSection* ftp_section = nullptr;

// The layout is empty, so the section declares no fields of its own.
const SECTION_LAYOUT FtpSection::layout = {{}, {}};

FtpSection::FtpSection(const tinyxml2::XMLDocument* schema)
    : Section("ftp", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

int protocol_ftp(CONNECTION_T* connection) {
    protocol_send_template("badprotocol", connection, 501);
    return -1;
}
