/*
 * Tests for the password cache table. Each test builds a table through the RAII Table wrapper and
 * inserts user/password pairs, each with a status and a creation time. It then checks lookup,
 * purge, expiry and per-user removal through the public functions, and reads the table's count and
 * bucket fields directly. The tests pin exact key values, check that an entry holds a per-table
 * MAC and not the password text, and check that two passwords of one user live side by side. They
 * also fix the inclusive expiry boundary and that new entries go to the end of a chain.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auth/password_cache.h"

namespace {

// Owns one table for the scope of a test; the destructor hands the pointer to
// password_cache_destroy whatever its value, including null from a refused size.
struct Table {
    PASSWORD_CACHE_TABLE* t;
    explicit Table(int buckets) : t(password_cache_create(buckets)) {}
    ~Table() { password_cache_destroy(t); }
};

// Whether `needle` occurs anywhere in the bytes of the entry and its user copy.
bool entry_holds(const PASSWORD_CACHE_ENTRY* e, const std::string& needle) {
    // Copies the struct's raw bytes so inline fields such as the MAC are searched; the user string
    // is appended too, so a copy held outside the struct is searched as well.
    std::string bytes(reinterpret_cast<const char*>(e), sizeof *e);
    bytes += e->user;
    return bytes.find(needle) != std::string::npos;
}

TEST(PasswordCache, KeyFunction) {
    Table table(8111);
    ASSERT_NE(table.t, nullptr);
    // Worked by hand: 'a' = 97: 8111 + 1940 + 24 + 6 = 10081; 10081 % 8111 = 1970.
    EXPECT_EQ(password_cache_key(table.t, "a"), 1970u);
    // Two letters: 10081 + (8111 + 1960 + 24 + 6 = 10101) = 20182 % 8111 = 3960.
    EXPECT_EQ(password_cache_key(table.t, "ab"), 3960u);
    EXPECT_EQ(password_cache_key(table.t, ""), 0u);
    // Bytes above 0x7f count as negative values (arithmetic shifts).
    // 0xe9 = -23: 8111 - 460 - 6 - 2 = 7643.
    EXPECT_EQ(password_cache_key(table.t, "\xe9"), 7643u);
    // However long the name and its sum grow, the result must stay below the bucket count of 8111.
    EXPECT_LT(password_cache_key(table.t, "some fairly long user name, to wrap"), 8111u);
}

TEST(PasswordCache, NoTableForSizeZero) {
    EXPECT_EQ(password_cache_create(0), nullptr);
    EXPECT_EQ(password_cache_create(-5), nullptr);
}

TEST(PasswordCache, KeepsAnHmacNeverThePassword) {
    Table a(7), b(7);
    const std::string password = "correct horse battery staple";
    PASSWORD_CACHE_ENTRY* e = password_cache_insert(a.t, "alice", password.c_str(), 1, 1000);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(entry_holds(e, password));
    EXPECT_FALSE(entry_holds(e, "horse"));
    // Same pair under another table's key: another MAC.
    PASSWORD_CACHE_ENTRY* f = password_cache_insert(b.t, "alice", password.c_str(), 1, 1000);
    ASSERT_NE(f, nullptr);
    // Both tables got the same user, password, status and time, so only the table's own key can
    // make the two MACs differ.
    EXPECT_NE(memcmp(e->mac, f->mac, sizeof e->mac), 0);

    EXPECT_EQ(password_cache_search(a.t, "alice", password.c_str()), e);
    // Lookups need both parts to match exactly: a password one byte short, or a name differing
    // only in letter case, finds nothing.
    EXPECT_EQ(password_cache_search(a.t, "alice", "correct horse battery stapl"), nullptr);
    EXPECT_EQ(password_cache_search(a.t, "Alice", password.c_str()), nullptr);
    // The MAC binds user and password together: "al" + "ice..." is another pair.
    password_cache_insert(a.t, "al", "ice", 1, 1000);
    EXPECT_EQ(password_cache_search(a.t, "ali", "ce"), nullptr);
    // The real pair is still found, with the status it was inserted with.
    EXPECT_EQ(password_cache_search(a.t, "al", "ice")->status, 1);
}

TEST(PasswordCache, NegativeEntriesAndReplacement) {
    Table table(3);
    // A refused and a good password for one user are kept as two separate entries, each found by
    // its own password.
    password_cache_insert(table.t, "bob", "wrong", PASSWORD_CACHE_REFUSED, 100);
    password_cache_insert(table.t, "bob", "right", PASSWORD_CACHE_GOOD, 100);
    EXPECT_EQ(password_cache_search(table.t, "bob", "wrong")->status, PASSWORD_CACHE_REFUSED);
    EXPECT_EQ(password_cache_search(table.t, "bob", "right")->status, PASSWORD_CACHE_GOOD);
    // Purge removes just the one pair and reports false when called again, so count falls from 2
    // to 1.
    EXPECT_TRUE(password_cache_purge(table.t, "bob", "wrong"));
    EXPECT_FALSE(password_cache_purge(table.t, "bob", "wrong"));
    EXPECT_EQ(password_cache_search(table.t, "bob", "wrong"), nullptr);
    EXPECT_EQ(table.t->count, 1u);
}

TEST(PasswordCache, ExpiryBoundary) {
    Table table(5);
    password_cache_insert(table.t, "old", "p", 1, 1000);
    password_cache_insert(table.t, "edge", "p", 1, 1400);
    password_cache_insert(table.t, "young", "p", 2, 1401);
    // now 2000, age 600: entries created at or before 1400 go.
    EXPECT_EQ(password_cache_expire(table.t, 2000, 600), 2u);
    EXPECT_EQ(password_cache_search(table.t, "old", "p"), nullptr);
    EXPECT_EQ(password_cache_search(table.t, "edge", "p"), nullptr);
    ASSERT_NE(password_cache_search(table.t, "young", "p"), nullptr);
    // One second later the remaining entry is old enough too: 2001 - 600 = 1401, its creation
    // time.
    EXPECT_EQ(password_cache_expire(table.t, 2001, 600), 1u);
    EXPECT_EQ(table.t->count, 0u);
}

TEST(PasswordCache, FlushByUserCountsEveryEntryOfThatUser) {
    Table table(1); // one chain: other users' entries sit in between
    password_cache_insert(table.t, "carol", "a", 1, 10);
    password_cache_insert(table.t, "dave", "a", 1, 10);
    password_cache_insert(table.t, "carol", "b", 2, 10);
    password_cache_insert(table.t, "carol", "c", 2, 10);
    // All three of carol's entries are found across dave's entry in the single chain; a repeat
    // finds none.
    EXPECT_EQ(password_cache_user_remove(table.t, "carol"), 3);
    EXPECT_EQ(password_cache_user_remove(table.t, "carol"), 0);
    EXPECT_NE(password_cache_search(table.t, "dave", "a"), nullptr);
    EXPECT_EQ(table.t->count, 1u);
}

TEST(PasswordCache, NewEntriesGoToTheEndOfTheirChain) {
    Table table(1);
    PASSWORD_CACHE_ENTRY* first = password_cache_insert(table.t, "x", "1", 1, 10);
    PASSWORD_CACHE_ENTRY* second = password_cache_insert(table.t, "y", "2", 1, 10);
    // With one bucket the first insert becomes the chain head, and the second is linked after it
    // rather than in front.
    EXPECT_EQ(table.t->bucket[0], first);
    EXPECT_EQ(first->next, second);
}

} // namespace
