/*
 * Chained hash table whose entries own a copied key and a heap data pointer, freed together
 * through entry_free. hash_key picks a bucket from the key's exact bytes, while insert, search and
 * purge compare keys with strcasecmp inside that one bucket. Insert appends to a bucket's tail,
 * hash_resize keeps that order, and hash_expire drops entries by the time field their user sets.
 */
#include "base/hash.h"

#include <strings.h>

#include "base/log.h"
#include "base/mem.h"

uint32_t hash_key(uint32_t buckets, const char* key) {
    // Empty and null keys both land in bucket 0.
    if (key == nullptr || *key == '\0' || buckets == 0) return 0;
    uint32_t total = 0;
    for (const char* p = key; *p; ++p) {
        // Bytes are read as signed, so bytes of 0x80 and above add less than ASCII ones.
        int32_t c = static_cast<int8_t>(*p);
        // Example: key "A" (65) adds 1300 + 8111 + 16 + 4 = 9431, which is bucket 1 of 10.
        total += static_cast<uint32_t>(20 * c + 8111 + (c >> 2) + (c >> 4));
    }
    return total % buckets;
}

HASH_TABLE* hash_create(uint32_t buckets) {
    TROVAN_ASSERT(buckets > 0, "src/hash", "hash_create");
    auto* table = static_cast<HASH_TABLE*>(xmalloc(sizeof(HASH_TABLE)));
    table->buckets = buckets;
    table->count = 0;
    table->bucket = static_cast<HASH_ENTRY**>(xmalloc(sizeof(HASH_ENTRY*) * buckets));
    return table;
}

static void entry_free(HASH_ENTRY* entry) {
    xfree(entry->name);
    xfree(entry->data);
    xfree(entry);
}

HASH_ENTRY* hash_insert(HASH_TABLE* table, const char* key, void* data) {
    TROVAN_ASSERT(table != nullptr, "src/hash", "hash_insert");
    if (key == nullptr) {
        xfree(data);
        return nullptr;
    }
    TROVAN_ASSERT(data != nullptr, "src/hash", "hash_insert");
    // Walking through the link slots ends on the bucket's final null slot, so the new entry is
    // appended at the tail with no special case for an empty bucket.
    HASH_ENTRY** link = &table->bucket[hash_key(table->buckets, key)];
    for (; *link; link = &(*link)->next) {
        if (strcasecmp((*link)->name, key) == 0) {
            xfree(data);
            return *link;
        }
    }
    auto* entry = static_cast<HASH_ENTRY*>(xmalloc(sizeof(HASH_ENTRY)));
    entry->next = nullptr;
    // With time left at 0, the entry is removed by the next hash_expire unless its user sets a
    // time.
    entry->time = 0;
    entry->name = xstrdup(key);
    entry->data = data;
    *link = entry;
    table->count++;
    return entry;
}

HASH_ENTRY* hash_search(HASH_TABLE* table, const char* key) {
    TROVAN_ASSERT(table != nullptr, "src/hash", "hash_search");
    if (key == nullptr) return nullptr;
    for (HASH_ENTRY* e = table->bucket[hash_key(table->buckets, key)]; e; e = e->next) {
        TROVAN_ASSERT(e->name != nullptr, "src/hash", "hash_search");
        if (strcasecmp(e->name, key) == 0) return e;
    }
    return nullptr;
}

void hash_purge(HASH_TABLE* table, const char* key) {
    TROVAN_ASSERT(table != nullptr, "src/hash", "hash_purge");
    if (key == nullptr) return;
    for (HASH_ENTRY** link = &table->bucket[hash_key(table->buckets, key)]; *link;
         link = &(*link)->next) {
        HASH_ENTRY* e = *link;
        // Insert refuses a key already in its bucket, so at most one entry here can match.
        if (strcasecmp(e->name, key) == 0) {
            *link = e->next;
            entry_free(e);
            table->count--;
            return;
        }
    }
}

uint64_t hash_expire(HASH_TABLE* table, time_t age) {
    TROVAN_ASSERT(table != nullptr, "src/hash", "hash_expire");
    time_t limit = time(nullptr) - age;
    uint64_t removed = 0;
    for (uint32_t i = 0; i < table->buckets; ++i) {
        HASH_ENTRY** link = &table->bucket[i];
        while (*link) {
            HASH_ENTRY* e = *link;
            TROVAN_ASSERT(e->name != nullptr && e->data != nullptr, "src/hash", "hash_expire");
            if (e->time <= limit) {
                *link = e->next;
                entry_free(e);
                removed++;
            } else {
                // Only a kept entry moves the link forward; after a removal the same slot is
                // checked again.
                link = &e->next;
            }
        }
    }
    table->count -= removed;
    return removed;
}

void hash_resize(HASH_TABLE* table, uint32_t buckets) {
    TROVAN_ASSERT(table != nullptr && buckets > 0, "src/hash", "hash_resize");
    auto** fresh = static_cast<HASH_ENTRY**>(xmalloc(sizeof(HASH_ENTRY*) * buckets));
    // Each tails slot points at the next-pointer that ends its new bucket, so entries moved in old
    // order keep that order.
    auto** tails = static_cast<HASH_ENTRY***>(xmalloc(sizeof(HASH_ENTRY**) * buckets));
    for (uint32_t i = 0; i < buckets; ++i)
        tails[i] = &fresh[i];
    for (uint32_t i = 0; i < table->buckets; ++i) {
        HASH_ENTRY* e = table->bucket[i];
        while (e) {
            HASH_ENTRY* next = e->next;
            uint32_t k = hash_key(buckets, e->name);
            // Clearing next makes the last entry moved into a bucket end that bucket's chain.
            e->next = nullptr;
            *tails[k] = e;
            tails[k] = &e->next;
            e = next;
        }
    }
    xfree(tails);
    xfree(table->bucket);
    table->bucket = fresh;
    table->buckets = buckets;
}

void hash_destroy(HASH_TABLE* table) {
    TROVAN_ASSERT(table != nullptr, "src/hash", "hash_destroy");
    for (uint32_t i = 0; i < table->buckets; ++i) {
        HASH_ENTRY* e = table->bucket[i];
        while (e) {
            HASH_ENTRY* next = e->next;
            entry_free(e);
            e = next;
        }
    }
    xfree(table->bucket);
    xfree(table);
}
