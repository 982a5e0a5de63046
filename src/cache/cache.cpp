// The "cache" section.
#include "cache/cache.h"

CacheSection* cache_section = nullptr;

const SECTION_LAYOUT CacheSection::layout = {{}, {}};

CacheSection::CacheSection(const tinyxml2::XMLDocument* schema)
    : Section("cache", SECTION_MUTEX, layout, schema) {
    build_rules();
}

bool cacheable(const HEADER*) {
    return false;
}
CACHEMAP* cache_open(CONNECTION_T*, const char*, HEADER*, int) {
    return nullptr;
}
int flag_get(CACHEMAP*) {
    return 0;
}
void flag_set(CACHEMAP*, int) {}
time_t get_mtime(CACHEMAP*) {
    return 0;
}
void send_status(CONNECTION_T*, CACHEMAP*) {}
