/*
 * Keeps a process-wide table of the outcomes of user and password checks, keyed by an HMAC of the
 * pair and not by the password itself. password_cache_start builds the table once from the options
 * and registers password_cache_clean as a timer. check_password_cache and update_password_cache
 * then read or replace entries under the table's rwlock, and password_cache_flush drops every
 * entry of one user. The unlocked table functions share mac_of, which hashes the pair under the
 * table's random key, and password_cache_key, which picks a chain from the user name alone.
 */
#include "auth/password_cache.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "base/options.h"
#include "base/mem.h"
#include "base/timers.h"

// Set only by start(). While it is null, every locked call below returns at once.
PASSWORD_CACHE_TABLE* password_cache = nullptr;

namespace {

// HMAC-SHA256 of user, a NUL byte and password under the table's key;
// false when it could not be computed (nothing is then cached or found).
bool mac_of(const PASSWORD_CACHE_TABLE* table, const char* user, const char* password,
            unsigned char out[PASSWORD_CACHE_MAC_SIZE]) {
    const size_t user_length = strlen(user);
    const size_t password_length = strlen(password);
    // The NUL between the two parts keeps ("ab","c") and ("a","bc") apart, so each pair gives a
    // distinct HMAC input.
    unsigned char* text = static_cast<unsigned char*>(xmalloc(user_length + 1 + password_length));
    memcpy(text, user, user_length);
    text[user_length] = 0;
    memcpy(text + user_length + 1, password, password_length);
    unsigned int length = 0;
    // The output length is checked as well, so success means all 32 bytes were written.
    const bool ok = HMAC(EVP_sha256(), table->key, sizeof table->key, text,
                         user_length + 1 + password_length, out, &length) != nullptr &&
                    length == PASSWORD_CACHE_MAC_SIZE;
    // The joined text holds the plain password, so it is wiped before the memory is released.
    OPENSSL_cleanse(text, user_length + 1 + password_length);
    xfree(text);
    if (!ok) putlog(LOG_ERROR | LOG_SECURITY, "password cache: HMAC failed");
    return ok;
}

void entry_free(PASSWORD_CACHE_ENTRY* entry) {
    xfree(entry->user);
    OPENSSL_cleanse(entry->mac, sizeof entry->mac);
    xfree(entry);
}

pthread_once_t start_once = PTHREAD_ONCE_INIT;

void start() {
    if (authflag) {
        putlog(LOG_SECURITY, "password cache disabled");
        return;
    }
    // Both values must be positive; password_cachexpire is also the timer's interval below.
    if (password_cachesize <= 0 || password_cachexpire <= 0) {
        putlog(LOG_SECURITY, "password cache disabled (size %d, age %d)", password_cachesize,
               password_cachexpire);
        return;
    }
    password_cache = password_cache_create(password_cachesize);
    if (!password_cache) return;
    // Without global_timers the table still exists, but nothing ever expires its entries.
    if (global_timers)
        timers_add(global_timers, password_cachexpire, 1, password_cache_clean, nullptr);
}

} // namespace

uint32_t password_cache_key(const PASSWORD_CACHE_TABLE* table, const char* user) {
    if (!table || !user || table->buckets == 0) return 0;
    uint32_t total = 0;
    for (const char* p = user; *p; ++p) {
        // Bytes are taken as signed, so 0xE9 counts as -23 and 20*c wraps around. Example with 16
        // buckets and user "a" (97): 16 + 1940 + 24 + 6 = 1986, and 1986 % 16 = 2.
        int32_t c = static_cast<int8_t>(*p);
        total += table->buckets + static_cast<uint32_t>(20 * c) + static_cast<uint32_t>(c >> 2) +
                 static_cast<uint32_t>(c >> 4);
    }
    return total % table->buckets;
}

PASSWORD_CACHE_TABLE* password_cache_create(int buckets) {
    if (buckets <= 0) return nullptr;
    auto* table = static_cast<PASSWORD_CACHE_TABLE*>(xmalloc(sizeof(PASSWORD_CACHE_TABLE)));
    if (RAND_bytes(table->key, sizeof table->key) != 1) {
        putlog(LOG_ERROR | LOG_SECURITY, "password cache: no random key, cache disabled");
        xfree(table);
        return nullptr;
    }
    table->buckets = static_cast<uint32_t>(buckets);
    table->count = 0;
    table->bucket = static_cast<PASSWORD_CACHE_ENTRY**>(
        xmalloc(sizeof(PASSWORD_CACHE_ENTRY*) * table->buckets));
    pthread_rwlock_init(&table->lock, nullptr);
    return table;
}

void password_cache_destroy(PASSWORD_CACHE_TABLE* table) {
    if (!table) return;
    // No lock is taken here, and the lock itself is destroyed, so no other thread may still use
    // the table.
    for (uint32_t i = 0; i < table->buckets; i++) {
        PASSWORD_CACHE_ENTRY* entry = table->bucket[i];
        while (entry) {
            PASSWORD_CACHE_ENTRY* next = entry->next;
            entry_free(entry);
            entry = next;
        }
    }
    pthread_rwlock_destroy(&table->lock);
    OPENSSL_cleanse(table->key, sizeof table->key);
    xfree(table->bucket);
    xfree(table);
}

PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* user,
                                            const char* password) {
    if (!table || !user || !password) return nullptr;
    unsigned char mac[PASSWORD_CACHE_MAC_SIZE];
    if (!mac_of(table, user, password, mac)) return nullptr;
    PASSWORD_CACHE_ENTRY* found = nullptr;
    // Only the user's own chain is walked. The name is compared first, then the MAC with
    // CRYPTO_memcmp, which takes the same time wherever the bytes differ.
    for (PASSWORD_CACHE_ENTRY* e = table->bucket[password_cache_key(table, user)]; e; e = e->next)
        if (strcmp(e->user, user) == 0 && CRYPTO_memcmp(e->mac, mac, sizeof mac) == 0) {
            found = e;
            break;
        }
    OPENSSL_cleanse(mac, sizeof mac);
    return found;
}

PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* user,
                                            const char* password, int status, time_t now) {
    if (!table || !user || !password) return nullptr;
    auto* entry = static_cast<PASSWORD_CACHE_ENTRY*>(xmalloc(sizeof(PASSWORD_CACHE_ENTRY)));
    // The MAC is written straight into the new entry. If that fails, no other field has been set
    // yet, so freeing the entry is all that needs undoing.
    if (!mac_of(table, user, password, entry->mac)) {
        xfree(entry);
        return nullptr;
    }
    entry->next = nullptr;
    entry->time = static_cast<uint32_t>(now);
    entry->user = xstrdup(user);
    entry->status = status;
    // Appending keeps chains in insertion order. Duplicate pairs are not checked for here, so
    // update_password_cache purges the old entry first.
    PASSWORD_CACHE_ENTRY** link = &table->bucket[password_cache_key(table, user)];
    while (*link)
        link = &(*link)->next;
    *link = entry;
    table->count++;
    return entry;
}

bool password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* user, const char* password) {
    // search does the null checks and computes the MAC. Its first match is then found again by
    // pointer, so that the link leading to it can be rewritten; at most one entry is removed.
    PASSWORD_CACHE_ENTRY* found = password_cache_search(table, user, password);
    if (!found) return false;
    for (PASSWORD_CACHE_ENTRY** link = &table->bucket[password_cache_key(table, user)]; *link;
         link = &(*link)->next)
        if (*link == found) {
            *link = found->next;
            entry_free(found);
            table->count--;
            return true;
        }
    return false;
}

int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, const char* user) {
    if (!table || !user) return 0;
    int removed = 0;
    PASSWORD_CACHE_ENTRY** link = &table->bucket[password_cache_key(table, user)];
    while (*link) {
        PASSWORD_CACHE_ENTRY* e = *link;
        if (strcmp(e->user, user) == 0) {
            *link = e->next;
            entry_free(e);
            table->count--;
            removed++;
        } else {
            link = &e->next;
        }
    }
    return removed;
}

uint64_t password_cache_expire(PASSWORD_CACHE_TABLE* table, time_t now, int age) {
    if (!table) return 0;
    // Unsigned 32-bit arithmetic: with now 1000 and age 300 the limit is 700, and entries stamped
    // at 700 or earlier are removed.
    const uint32_t limit = static_cast<uint32_t>(now) - static_cast<uint32_t>(age);
    uint64_t removed = 0;
    for (uint32_t i = 0; i < table->buckets; i++) {
        PASSWORD_CACHE_ENTRY** link = &table->bucket[i];
        while (*link) {
            PASSWORD_CACHE_ENTRY* e = *link;
            if (e->time <= limit) {
                *link = e->next;
                entry_free(e);
                table->count--;
                removed++;
            } else {
                link = &e->next;
            }
        }
    }
    return removed;
}

int check_password_cache(const char* user, const char* password) {
    PASSWORD_CACHE_TABLE* table = password_cache;
    if (!table || authflag) return PASSWORD_CACHE_NONE;
    // A read lock is enough because search only walks the chains. The status is copied before
    // unlocking, because once the lock is released a writer may free the entry.
    pthread_rwlock_rdlock(&table->lock);
    PASSWORD_CACHE_ENTRY* e = password_cache_search(table, user, password);
    int status = e ? e->status : PASSWORD_CACHE_NONE;
    pthread_rwlock_unlock(&table->lock);
    return status;
}

void update_password_cache(const char* user, const char* password, int status) {
    PASSWORD_CACHE_TABLE* table = password_cache;
    if (!table || authflag) return;
    pthread_rwlock_wrlock(&table->lock);
    // Purging first keeps at most one entry per pair, and the new entry carries a fresh time and
    // the new status. Both steps run under one write lock, so no reader sees the pair missing in
    // between.
    password_cache_purge(table, user, password);
    password_cache_insert(table, user, password, status, time(nullptr));
    pthread_rwlock_unlock(&table->lock);
}

int password_cache_flush(const char* user) {
    PASSWORD_CACHE_TABLE* table = password_cache;
    if (!table) return -1;
    pthread_rwlock_wrlock(&table->lock);
    int removed = password_cache_user_remove(table, user);
    pthread_rwlock_unlock(&table->lock);
    return removed;
}

void password_cache_clean(void*) {
    PASSWORD_CACHE_TABLE* table = password_cache;
    if (!table) return;
    pthread_rwlock_wrlock(&table->lock);
    // The count is logged only after the lock has been released.
    uint64_t removed = password_cache_expire(table, time(nullptr), password_cachexpire);
    pthread_rwlock_unlock(&table->lock);
    if (removed)
        putlog(LOG_DEBUG | LOG_SECURITY, "password cache: %llu entries expired",
               static_cast<unsigned long long>(removed));
}

void password_cache_start() {
    pthread_once(&start_once, start);
}
