// The "header-filtering" section.
#include "filter/headerfilter.h"

HeaderSection* header_section = nullptr;

const SECTION_LAYOUT HeaderSection::layout = {{}, {}};

HeaderSection::HeaderSection(const tinyxml2::XMLDocument* schema)
    : Section("header-filtering", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

void HeaderSection::filter(CONNECTION_T*, int) {}
