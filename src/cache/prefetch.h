// The "prefetch" section. So far only what start-up needs: the section is
// built from the section file in its place and loads its element; its fields
// and checks come with the feature.
#pragma once

#include "config/section.h"

struct CONNECTION_T;
#include <cstdint>
#include <vector>

struct URL;
struct HTTP_HEADER;

class PrefetchSection : public Section {
  public:
    explicit PrefetchSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    // Queues url (taken over) with a copy of headers (may be null). No
    // prefetcher yet: the URL is dropped.
    void queue_add(URL* url, const std::vector<HTTP_HEADER>* headers, int64_t size_limit,
                   int depth);

    static const SECTION_LAYOUT layout;
};

extern PrefetchSection* prefetch_section;
