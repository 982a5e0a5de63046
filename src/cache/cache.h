// The "cache" section. So far only what start-up needs: the section is
// built from the section file in its place and loads its element; its fields
// and checks come with the feature.
#pragma once

#include <ctime>

#include "config/section.h"
#include "core/flags.h"

struct CONNECTION_T;
struct HEADER;
struct CACHEMAP;

class CacheSection : public Section {
  public:
    explicit CacheSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    static const SECTION_LAYOUT layout;
};

extern CacheSection* cache_section;

// Until the store exists no object is ever found or created.
// CACHEMAP flags

// Whether a request or response may be cached.
bool cacheable(const HEADER* header);
// Looks up (or, with flag 0x1, creates) the object for key; null when none.
CACHEMAP* cache_open(CONNECTION_T* connection, const char* key, HEADER* response, int flags);
int flag_get(CACHEMAP* object);
void flag_set(CACHEMAP* object, int flags);
time_t get_mtime(CACHEMAP* object);
// Sends the "downloading" status page for an object still being fetched.
void send_status(CONNECTION_T* connection, CACHEMAP* object);
