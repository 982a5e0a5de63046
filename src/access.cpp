// The "access" section.
#include "access.h"

AccessSection* access_section = nullptr;

const SECTION_LAYOUT AccessSection::layout = {{}, {}};

// Registers the "access" section with a read-write lock and an empty layout, then builds its
// rules.
AccessSection::AccessSection(const tinyxml2::XMLDocument* schema)
    : Section("access", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
