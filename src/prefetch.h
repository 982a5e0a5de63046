// Prefetching: URLs fetched ahead into the cache.
#pragma once
#include <cstdint>
#include <vector>

struct URL;
struct HTTP_HEADER;

class PrefetchSection {
  public:
    // Queues url (taken over) with a copy of headers (may be null). No
    // prefetcher yet: the URL is dropped.
    void queue_add(URL* url, const std::vector<HTTP_HEADER>* headers, int64_t size_limit,
                   int depth);
};

extern PrefetchSection* prefetch_section; // null until configured
