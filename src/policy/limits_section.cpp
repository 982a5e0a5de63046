// The "limits" section.
#include "policy/limits_section.h"

LimitSection* limit_section = nullptr;

const SECTION_LAYOUT LimitSection::layout = {{}, {}};

LimitSection::LimitSection(const tinyxml2::XMLDocument* schema)
    : Section("limits", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

// Returns false for every connection without looking at it, so no request is refused here.
bool LimitSection::check_and_block(CONNECTION_T*) {
    return false;
}
