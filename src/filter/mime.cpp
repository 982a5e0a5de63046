// The "mime-filtering" section.
#include "filter/mime.h"

MimeSection* mime_section = nullptr;

const SECTION_LAYOUT MimeSection::layout = {{}, {}};

MimeSection::MimeSection(const tinyxml2::XMLDocument* schema)
    : Section("mime-filtering", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
