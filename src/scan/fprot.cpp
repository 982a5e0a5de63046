// The "fprot" section.
#include "scan/fprot.h"

FProtSection* fprot_section = nullptr;

const SECTION_LAYOUT FProtSection::layout = {{}, {}};

FProtSection::FProtSection(const tinyxml2::XMLDocument* schema)
    : Section("fprot", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
