/*
 * Tests ServerPool, which parks idle server sockets under a key and hands each one back at most
 * once through Find. The key is made of scheme, host, port, user and password, plus an owner that
 * is a connection id, or -1 for common entries. Each test parks real loopback sockets from
 * tcp_pair and watches the server end for end of stream to tell when the pool destroyed a socket.
 * The fixture points the log at a temporary file so warnings can be read back, then restores the
 * log settings afterwards.
 */
#include "net/serverpool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connection.h"
#include "proxy/dispatch.h"
#include "base/log.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// A connected loopback TCP pair: `ours` is wrapped in a Socket for the pool,
// `peer` plays the server.
struct Pair {
    Socket* ours = nullptr;
    int peer = -1;
};

// Builds the pair through a throwaway listener on an ephemeral loopback port: a blocking connect,
// an accept, then closing the listener, which leaves the established pair intact.
Pair tcp_pair() {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, listen(lfd, 4));
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
    int s = accept(lfd, nullptr, nullptr);
    close(lfd);
    Pair p;
    p.ours = new Socket(c);
    p.peer = s;
    return p;
}

// True once the peer sees the end of the stream (our side was destroyed).
bool peer_sees_eof(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    // Waits up to 2 s. A time-out, an error, or data arriving instead of end of stream all give
    // false.
    if (poll(&p, 1, 2000) <= 0) return false;
    char b;
    return read(fd, &b, 1) == 0;
}

// Reads the whole file into a string so log text can be searched.
std::string slurp(const char* path) {
    std::string out;
    int fd = open(path, O_RDONLY);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

class ServerPoolTest : public ::testing::Test {
  protected:
    // mkstemp creates the file, and only its name is kept for logfile. logfd starts at -1, and
    // TearDown closes it if it has been opened since. The log level is saved before being raised,
    // so TearDown can restore it.
    void SetUp() override {
        snprintf(path_, sizeof path_, "/tmp/trovan-serverpool-XXXXXX");
        close(mkstemp(path_));
        snprintf(logfile, sizeof logfile, "%s", path_);
        logfd = -1;
        saved_level_ = loglevel;
        loglevel = 0xfffffff;
    }
    void TearDown() override {
        for (int fd : peers_)
            close(fd);
        if (logfd >= 0) close(logfd);
        logfd = -1;
        logfile[0] = '\0';
        unlink(path_);
        loglevel = saved_level_;
    }
    // Parks the client end of a new pair under the given key and owner. The server end is kept for
    // TearDown and can be returned so the test can write to it or watch it. The returned pointer
    // is for comparison only, since the pool may destroy that socket.
    Socket* park(ServerPool& pool, const char* host, int port, const char* user,
                 const char* password, int64_t owner, int* peer = nullptr) {
        Pair p = tcp_pair();
        peers_.push_back(p.peer);
        if (peer) *peer = p.peer;
        pool.Add(p.ours, "http", host, port, user, password, owner);
        return p.ours;
    }
    std::string log() { return slurp(path_); }

    char path_[64];
    int saved_level_ = 0;
    std::vector<int> peers_;
};

// Scheme and host match without regard to case, but the port must match exactly. Find removes the
// entry, so a second identical Find gets null, and the caller deletes the socket it received.
TEST_F(ServerPoolTest, FindReturnsParkedSocketOnceIgnoringHostCase) {
    ServerPool pool;
    Socket* s = park(pool, "Example.COM", 80, nullptr, nullptr, -1);
    EXPECT_EQ(nullptr, pool.Find("http", "example.com", 81, nullptr, nullptr, -1));
    EXPECT_EQ(nullptr, pool.Find("ftp", "example.com", 80, nullptr, nullptr, -1));
    Socket* got = pool.Find("HTTP", "example.com", 80, nullptr, nullptr, -1);
    EXPECT_EQ(s, got);
    EXPECT_EQ(nullptr, pool.Find("http", "example.com", 80, nullptr, nullptr, -1));
    delete got;
}

TEST_F(ServerPoolTest, ListShowsEntriesOldestFirstWithoutPasswords) {
    ServerPool pool;
    park(pool, "a.test", 80, "alice", "secret", -1);
    park(pool, "b.test", 8080, nullptr, nullptr, 5);
    // A null user is listed as an empty string, and common entries show owner -1.
    std::vector<POOL_ROW> rows = pool.List();
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("a.test", rows[0].host);
    EXPECT_EQ("alice", rows[0].user);
    EXPECT_EQ(-1, rows[0].owner);
    EXPECT_EQ("b.test", rows[1].host);
    EXPECT_EQ(8080, rows[1].port);
    EXPECT_EQ("", rows[1].user);
    EXPECT_EQ(5, rows[1].owner);
    EXPECT_EQ(2, pool.Count()); // listing takes nothing out
}

TEST_F(ServerPoolTest, CredentialsMatchUserIgnoringCaseAndPasswordExactly) {
    struct Case {
        const char *stored_user, *stored_password, *user, *password;
        bool found;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, true},
        {"bob", "Secret", "BOB", "Secret", true},
        {"bob", "Secret", "bob", "secret", false}, // passwords are case-sensitive
        {"bob", "Secret", "bob", "Other", false},
        {nullptr, nullptr, "bob", "Secret", false}, // user asked, entry made without
        {"bob", "Secret", nullptr, nullptr, false}, // entry with user, none asked
        {"bob", nullptr, "bob", nullptr, false},    // user without password never matches
        {"bob", "Secret", "alice", "Secret", false},
    };
    // A fresh pool for each row, so a socket parked in one row cannot satisfy another.
    for (const Case& c : cases) {
        ServerPool pool;
        Socket* s = park(pool, "h", 80, c.stored_user, c.stored_password, -1);
        Socket* got = pool.Find("http", "h", 80, c.user, c.password, -1);
        // found is checked by pointer equality; a miss returns null, which never equals the parked
        // socket.
        EXPECT_EQ(c.found, got == s)
            << (c.stored_user ? c.stored_user : "-") << " " << (c.user ? c.user : "-") << " "
            << (c.password ? c.password : "-");
        delete got;
    }
}

// An entry owned by 7 is hidden from common (-1) and other (8) lookups, yet Count still includes
// it. It is destroyed by freeing a connection record with id 7, after dispatch_hooks_install and
// with the global server_pool pointed at this pool. The global is restored before the checks.
TEST_F(ServerPoolTest, PrivateEntryOnlyForItsOwnerAndGoneWithItsConnection) {
    ServerPool pool;
    int peer;
    park(pool, "h", 80, nullptr, nullptr, 7, &peer);
    EXPECT_EQ(nullptr, pool.Find("http", "h", 80, nullptr, nullptr, -1));
    EXPECT_EQ(nullptr, pool.Find("http", "h", 80, nullptr, nullptr, 8));
    EXPECT_EQ(1, pool.Count());

    // Freeing the owner's connection record destroys its private entry.
    ServerPool* saved = server_pool;
    server_pool = &pool;
    dispatch_hooks_install();
    CONNECTION_T* c = connection_new();
    c->id = 7;
    connection_free(c);
    server_pool = saved;
    EXPECT_EQ(0, pool.Count());
    EXPECT_TRUE(peer_sees_eof(peer));
}

// A second private socket for owner 7 destroys the first, whose peer sees end of stream. Common
// entries under the same key add up instead: one private plus two common gives a count of 3.
TEST_F(ServerPoolTest, OwnerKeepsOneTunnelButCommonEntriesAccumulate) {
    ServerPool pool;
    int first;
    park(pool, "h", 80, nullptr, nullptr, 7, &first);
    Socket* second = park(pool, "h", 80, nullptr, nullptr, 7);
    EXPECT_TRUE(peer_sees_eof(first));
    EXPECT_EQ(1, pool.Count());
    // Parking common sockets must not throw out the other common ones.
    park(pool, "h", 80, nullptr, nullptr, -1);
    park(pool, "h", 80, nullptr, nullptr, -1);
    EXPECT_EQ(3, pool.Count());
    Socket* got = pool.Find("http", "h", 80, nullptr, nullptr, 7);
    EXPECT_EQ(second, got);
    delete got;
}

// With limits (2, 60), the third Add drops the oldest entry and logs one warning. The warning
// names the user but shows the password as *. A fourth Add at the same size adds no further
// warning.
TEST_F(ServerPoolTest, FullPoolDropsOldestAndWarnsWithoutPassword) {
    ServerPool pool;
    pool.SetLimits(2, 60);
    int first;
    park(pool, "h", 80, "bob", "Hunter2pass", -1, &first);
    park(pool, "h", 80, "bob", "Hunter2pass", -1);
    park(pool, "h", 80, "bob", "Hunter2pass", -1);
    EXPECT_TRUE(peer_sees_eof(first));
    EXPECT_EQ(2, pool.Count());
    park(pool, "h", 80, "bob", "Hunter2pass", -1); // same count: no second warning
    std::string text = log();
    const char* warning = "Connection Pool: size:2 is inadequate, users accessing "
                          "http://bob:*@h:80 could report problems";
    size_t at = text.find(warning);
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_EQ(std::string::npos, text.find(warning, at + 1));
    EXPECT_EQ(std::string::npos, text.find("Hunter2pass"));
}

// Under the pool's initial limits both fresh entries survive Clean(0). After SetLimits(100, 0) the
// common entry counts as too old and is removed, while the private entry for owner 9 stays
// findable.
TEST_F(ServerPoolTest, CleanRemovesExpiredCommonEntriesAndKeepsPrivateOnes) {
    ServerPool pool;
    park(pool, "h", 80, nullptr, nullptr, -1);
    park(pool, "h", 80, nullptr, nullptr, 9);
    pool.Clean(0);
    EXPECT_EQ(2, pool.Count()); // young enough
    pool.SetLimits(100, 0);     // everything is now too old
    pool.Clean(0);
    EXPECT_EQ(1, pool.Count());
    Socket* got = pool.Find("http", "h", 80, nullptr, nullptr, 9);
    EXPECT_NE(nullptr, got);
    delete got;
}

// Clean(1) removes all three common entries whatever their age, and keeps the private one for
// owner 4.
TEST_F(ServerPoolTest, ForcedCleanRemovesAllCommonEntries) {
    ServerPool pool;
    for (int i = 0; i < 3; i++)
        park(pool, "h", 80 + i, nullptr, nullptr, -1);
    Socket* mine = park(pool, "h", 80, nullptr, nullptr, 4);
    pool.Clean(1);
    EXPECT_EQ(1, pool.Count());
    Socket* got = pool.Find("http", "h", 80, nullptr, nullptr, 4);
    EXPECT_EQ(mine, got);
    delete got;
}

// Find destroys the entry whose server sent data and the one whose server shut down writing,
// returns the untouched third socket, and leaves the pool empty.
TEST_F(ServerPoolTest, SocketThatSpokeOrHungUpIsNeverHandedOut) {
    ServerPool pool;
    int chatty, gone;
    park(pool, "h", 80, nullptr, nullptr, -1, &chatty);
    park(pool, "h", 80, nullptr, nullptr, -1, &gone);
    Socket* good = park(pool, "h", 80, nullptr, nullptr, -1);
    ASSERT_EQ(5, write(chatty, "stray", 5));
    shutdown(gone, SHUT_WR);
    usleep(20000); // let loopback deliver; the outcome does not depend on it
    Socket* got = pool.Find("http", "h", 80, nullptr, nullptr, -1);
    EXPECT_EQ(good, got);
    EXPECT_EQ(0, pool.Count());
    delete got;
}

TEST_F(ServerPoolTest, FailedSocketIsNotParked) {
    ServerPool pool;
    Pair p = tcp_pair();
    peers_.push_back(p.peer);
    // A socket marked failed is destroyed by Add instead of being parked, so Count stays 0 and the
    // peer sees end of stream.
    p.ours->failed = true;
    pool.Add(p.ours, "http", "h", 80, nullptr, nullptr, -1);
    EXPECT_EQ(0, pool.Count());
    EXPECT_TRUE(peer_sees_eof(p.peer));
}

} // namespace
