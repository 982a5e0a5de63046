// The "urlblacklist" section.
#include "filter/urlbl.h"

URLBLSection* urlbl_section = nullptr;

const SECTION_LAYOUT URLBLSection::layout = {{}, {}};

URLBLSection::URLBLSection(const tinyxml2::XMLDocument* schema)
    : Section("urlblacklist", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
