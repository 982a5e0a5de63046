// The "cache" section.
#include "cache.h"

CacheSection* cache_section = nullptr;

// Empty layout: no global fields and no subsections.
const SECTION_LAYOUT CacheSection::layout = {{}, {}};

CacheSection::CacheSection(const tinyxml2::XMLDocument* schema)
    : Section("cache", SECTION_MUTEX, layout, schema) {
    build_rules();
}
