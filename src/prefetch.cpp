/*
 * Accepts prefetch requests but frees each URL at once, queuing nothing.
 */
#include "prefetch.h"

#include "misc.h"

PrefetchSection* prefetch_section = nullptr;

void PrefetchSection::queue_add(URL* url, const std::vector<HTTP_HEADER>*, int64_t, int) {
    url_free(url);
}
