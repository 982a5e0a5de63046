// The "kaspersky" section.
#include "scan/kaspersky.h"

KasperskySection* kaspersky_section = nullptr;

const SECTION_LAYOUT KasperskySection::layout = {{}, {}};

KasperskySection::KasperskySection(const tinyxml2::XMLDocument* schema)
    : Section("kaspersky", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
