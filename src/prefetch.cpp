// The "prefetch" section.
#include "prefetch.h"

PrefetchSection* prefetch_section = nullptr;

const SECTION_LAYOUT PrefetchSection::layout = {{}, {}};

PrefetchSection::PrefetchSection(const tinyxml2::XMLDocument* schema)
    : Section("prefetch", SECTION_MUTEX, layout, schema) {
    build_rules();
}
