// The "sophie" section.
#include "scan/sophie.h"

SophieSection* sophie_section = nullptr;

const SECTION_LAYOUT SophieSection::layout = {{}, {}};

SophieSection::SophieSection(const tinyxml2::XMLDocument* schema)
    : Section("sophie", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
