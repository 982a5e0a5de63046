// The "cProfiles" section.
#include "policy/cprofiles.h"

CPROFILES_Section* cprofiles_section = nullptr;

const SECTION_LAYOUT CPROFILES_Section::layout = {{}, {}};

CPROFILES_Section::CPROFILES_Section(const tinyxml2::XMLDocument* schema)
    : Section("cProfiles", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

// Returns 0 for every connection and neither reads nor changes anything in it.
int cprofiles_first(CONNECTION_T*) {
    return 0;
}
