// Generic chained hash table with string keys. Keys are hashed case-sensitively
// and compared without regard to case, so callers that want case-blind lookups
// (the name cache) lower-case their keys first.
#pragma once
#include <cstdint>
#include <ctime>

struct HASH_ENTRY {
    HASH_ENTRY* next; // next entry of the same bucket
    time_t time;      // set by the user of the table; 0 on insertion
    char* name;       // the key, a private copy
    void* data;       // heap pointer owned by the table (freed with xfree)
};

struct HASH_TABLE {
    uint32_t buckets;
    uint64_t count; // entries held
    HASH_ENTRY** bucket;
};

uint32_t hash_key(uint32_t buckets, const char* key);
HASH_TABLE* hash_create(uint32_t buckets);
// Returns the new entry, or the existing one for a key already present (then
// `data` is freed and the old data kept). A null key returns null and frees data.
HASH_ENTRY* hash_insert(HASH_TABLE* table, const char* key, void* data);
HASH_ENTRY* hash_search(HASH_TABLE* table, const char* key);
void hash_purge(HASH_TABLE* table, const char* key);
// Removes every entry whose time is not later than now - age; returns how many.
uint64_t hash_expire(HASH_TABLE* table, time_t age);
// Rehashes every entry into a table of `buckets` buckets (entries keep their order
// within each new bucket).
void hash_resize(HASH_TABLE* table, uint32_t buckets);
void hash_destroy(HASH_TABLE* table);
