// The "clamav" section.
#include "scan/clamav.h"

ClamAVSection* clamav_section = nullptr;

const SECTION_LAYOUT ClamAVSection::layout = {{}, {}};

ClamAVSection::ClamAVSection(const tinyxml2::XMLDocument* schema)
    : Section("clamav", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
