// The "url-filtering" section.
#include "filter.h"

// Stays null here: the constructor below does not assign it.
FilterSection* filter_section = nullptr;

// No global fields and no subsections.
const SECTION_LAYOUT FilterSection::layout = {{}, {}};

FilterSection::FilterSection(const tinyxml2::XMLDocument* schema)
    : Section("url-filtering", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

bool FilterSection::check_show(CONNECTION_T*) {
    // Always false, so no "filter" page is sent from here.
    return false;
}
