// The "prefetch" section.
#include "cache/prefetch.h"

#include "base/misc.h"

PrefetchSection* prefetch_section = nullptr;

const SECTION_LAYOUT PrefetchSection::layout = {{}, {}};

PrefetchSection::PrefetchSection(const tinyxml2::XMLDocument* schema)
    : Section("prefetch", SECTION_MUTEX, layout, schema) {
    build_rules();
}

void PrefetchSection::queue_add(URL* url, const std::vector<HTTP_HEADER>*, int64_t, int) {
    // With no prefetcher the URL taken over is freed at once; headers, size limit and depth go
    // unused.
    url_free(url);
}
