/*
 * Checks the chained hash table against its key function, duplicate and null keys, case-blind
 * lookup, removal, expiry by age and resizing. Each test builds its own table, hands it heap
 * copies from text() as entry data and ends with hash_destroy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "base/hash.h"
#include "base/mem.h"

namespace {

// Entry data must be heap memory, since a duplicate insert frees the data it is given.
char* text(const char* s) {
    return xstrdup(s);
}

TEST(Hash, KeyFunction) {
    EXPECT_EQ(hash_key(8111, ""), 0u);
    // 20*'a'(97) + 8111 + 24 + 6 = 10081; 10081 % 8111 = 1970
    EXPECT_EQ(hash_key(8111, "a"), 1970u);
    EXPECT_NE(hash_key(8111, "Example"), hash_key(8111, "example"));
    // Bytes above 127 count as negative values.
    uint32_t expect = static_cast<uint32_t>(20 * -56 + 8111 + (-56 >> 2) + (-56 >> 4));
    EXPECT_EQ(hash_key(100000, "\xc8"), expect % 100000);
}

TEST(Hash, InsertSearchPurge) {
    HASH_TABLE* t = hash_create(7);
    HASH_ENTRY* a = hash_insert(t, "alpha", text("1"));
    ASSERT_NE(a, nullptr);
    // A new entry's time starts at 0; the expiry test sets it by hand.
    EXPECT_EQ(a->time, 0);
    EXPECT_EQ(hash_insert(t, nullptr, text("x")), nullptr);
    // Same key again: old entry and its data are kept, the new data is freed.
    EXPECT_EQ(hash_insert(t, "alpha", text("2")), a);
    EXPECT_STREQ(static_cast<char*>(a->data), "1");
    EXPECT_EQ(t->count, 1u);
    // Comparison ignores case, but the hash does not: a key given in another
    // case is found only when it happens to share the bucket.
    HASH_ENTRY* b = hash_insert(t, "beta", text("b"));
    EXPECT_EQ(hash_search(t, "beta"), b);
    EXPECT_EQ(hash_search(t, "gamma"), nullptr);
    EXPECT_EQ(hash_search(t, nullptr), nullptr);
    hash_purge(t, "gamma"); // absent: nothing happens
    hash_purge(t, "alpha");
    EXPECT_EQ(hash_search(t, "alpha"), nullptr);
    EXPECT_EQ(hash_search(t, "beta"), b);
    EXPECT_EQ(t->count, 1u);
    hash_destroy(t);
}

TEST(Hash, SameBucketChainsAndCaseBlindCompare) {
    // With one bucket every key hashes to index 0, so lookup and removal walk a single chain and
    // rely on the case-blind compare alone.
    HASH_TABLE* t = hash_create(1); // every key in one chain
    hash_insert(t, "one", text("1"));
    hash_insert(t, "two", text("2"));
    hash_insert(t, "three", text("3"));
    EXPECT_STREQ(static_cast<char*>(hash_search(t, "TWO")->data), "2");
    hash_purge(t, "Two"); // middle of the chain
    EXPECT_EQ(hash_search(t, "two"), nullptr);
    EXPECT_NE(hash_search(t, "one"), nullptr);
    EXPECT_NE(hash_search(t, "three"), nullptr);
    hash_destroy(t);
}

TEST(Hash, ExpireByAge) {
    HASH_TABLE* t = hash_create(13);
    time_t now = time(nullptr);
    // Age is now minus time; "edge" is exactly 360 seconds old and still expires, so an age equal
    // to the limit counts.
    hash_insert(t, "old", text("o"))->time = now - 400;
    hash_insert(t, "edge", text("e"))->time = now - 360;
    hash_insert(t, "young", text("y"))->time = now - 10;
    EXPECT_EQ(hash_expire(t, 360), 2u);
    EXPECT_EQ(hash_search(t, "old"), nullptr);
    EXPECT_EQ(hash_search(t, "edge"), nullptr);
    EXPECT_NE(hash_search(t, "young"), nullptr);
    EXPECT_EQ(t->count, 1u);
    hash_destroy(t);
}

TEST(Hash, ResizeKeepsEveryEntry) {
    HASH_TABLE* t = hash_create(3);
    for (int i = 0; i < 500; ++i) {
        std::string k = "host" + std::to_string(i) + ".example";
        hash_insert(t, k.c_str(), text(k.c_str()));
    }
    hash_resize(t, 8111);
    EXPECT_EQ(t->buckets, 8111u);
    EXPECT_EQ(t->count, 500u);
    for (int i = 0; i < 500; ++i) {
        std::string k = "host" + std::to_string(i) + ".example";
        HASH_ENTRY* e = hash_search(t, k.c_str());
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(k, static_cast<char*>(e->data));
        // Each stored name hashes, with the new bucket count, to the bucket a fresh 8111-bucket
        // table would give it.
        EXPECT_EQ(hash_key(8111, k.c_str()), hash_key(t->buckets, e->name));
    }
    // Shrinking below the entry count still keeps every entry reachable through longer chains.
    hash_resize(t, 2);
    EXPECT_NE(hash_search(t, "host499.example"), nullptr);
    hash_destroy(t);
}

} // namespace
