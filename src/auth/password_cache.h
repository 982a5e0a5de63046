// Password cache: remembers, per user name, which passwords the
// authentication back ends accepted (status 1) or refused (status 2), so that
// a keep-alive client does not ask PAM or the directory on every request.
//
// The cache never holds a password: an entry keeps an HMAC-SHA256 of user
// name and password under a key drawn at random when the table is created,
// which lives only in this process's memory.
//
// A chained table of the same shape as the generic hash table (hash.h); the
// bucket of an entry depends on the user name only, so all entries of one
// user share a chain. New entries go to the end of their chain.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>

constexpr size_t PASSWORD_CACHE_MAC_SIZE = 32;

enum : int {
    PASSWORD_CACHE_NONE = 0,    // not cached
    PASSWORD_CACHE_GOOD = 1,    // the pair was verified
    PASSWORD_CACHE_REFUSED = 2, // the pair was refused
};

struct PASSWORD_CACHE_ENTRY {
    PASSWORD_CACHE_ENTRY* next;
    uint32_t time; // creation, seconds since the epoch
    char* user;    // own copy
    unsigned char mac[PASSWORD_CACHE_MAC_SIZE];
    int status; // PASSWORD_CACHE_GOOD or PASSWORD_CACHE_REFUSED
};

struct PASSWORD_CACHE_TABLE {
    uint32_t buckets;
    uint64_t count; // entries held
    PASSWORD_CACHE_ENTRY** bucket;
    unsigned char key[32]; // HMAC key, random per table
    pthread_rwlock_t lock; // taken by the locked calls below
};

// The process-wide cache; null when the cache is switched off (-P 0:0, or a
// size or age of 0).
extern PASSWORD_CACHE_TABLE* password_cache;

// Bucket of a user name: for every byte c (signed), add buckets + 20*c +
// (c >> 2) + (c >> 4) with unsigned 32-bit wrap-around; modulo buckets.
uint32_t password_cache_key(const PASSWORD_CACHE_TABLE* table, const char* user);
// A table of `buckets` chains with a fresh random key; null for buckets <= 0
// or when no random key can be drawn.
PASSWORD_CACHE_TABLE* password_cache_create(int buckets);
void password_cache_destroy(PASSWORD_CACHE_TABLE* table);

// Unlocked table operations (the caller holds table->lock as stated).
// The first entry of the user's chain for exactly this user and password.
PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* user,
                                            const char* password);
// Appends a new entry stamped with `now`.
PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* user,
                                            const char* password, int status, time_t now);
// Removes the entry of this user and password; whether one was there.
bool password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* user, const char* password);
// Removes every entry of the user; returns how many.
int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, const char* user);
// Removes every entry whose creation time is not later than now - age
// (unsigned comparison); returns how many.
uint64_t password_cache_expire(PASSWORD_CACHE_TABLE* table, time_t now, int age);

// Locked calls on the process-wide cache.
// PASSWORD_CACHE_NONE, _GOOD or _REFUSED (NONE while the cache is off).
int check_password_cache(const char* user, const char* password);
// Replaces the pair's entry with a new one stamped now.
void update_password_cache(const char* user, const char* password, int status);
// Removes every entry of the user; the count, or -1 when there is no cache.
int password_cache_flush(const char* user);
// Timer function: drops the entries older than password_cachexpire.
void password_cache_clean(void* argument);
// Creates the process-wide cache from the options (password_cachesize,
// password_cachexpire, authflag) and registers its expiry timer on
// global_timers. Runs once; later calls do nothing.
void password_cache_start();
