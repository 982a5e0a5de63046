// The "icap" section.
#include "scan/icap.h"

ICAPSection* icap_section = nullptr;

const SECTION_LAYOUT ICAPSection::layout = {{}, {}};

ICAPSection::ICAPSection(const tinyxml2::XMLDocument* schema)
    : Section("icap", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
