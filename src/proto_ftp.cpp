// The "ftp" section.
#include "proto_ftp.h"

FtpSection* ftp_section = nullptr;

const SECTION_LAYOUT FtpSection::layout = {{}, {}};

FtpSection::FtpSection(const tinyxml2::XMLDocument* schema)
    : Section("ftp", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
