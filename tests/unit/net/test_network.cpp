/*
 * Tests the network layer over real loopback sockets. It covers error texts, recursive directory
 * creation, the name cache with its hit, miss and expiry rules, and listening and accepting. It
 * also covers outgoing connects with their failure codes and socket options, plus small descriptor
 * helpers. Listener opens one listening slot on a port chosen by the system and closes every
 * listener when it goes out of scope. Counters read through perflog() are shared process state, so
 * tests compare them as deltas from values read just before.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/connection.h"
#include "app/main.h"
#include "net/network.h"
#include "net/socket.h"
#include "base/stats.h"

namespace {

// net_init runs before net_listen; the slot is opened with port 0, and net_listen_port reports the
// port actually bound, which the tests require to be positive.
struct Listener {
    int slot = -1;
    int port = -1;
    explicit Listener(const char* address = "127.0.0.1") {
        net_init();
        slot = net_listen(0, address);
        port = net_listen_port(slot);
    }
    // net_listen_closeall closes all listeners, not only this object's slot.
    ~Listener() { net_listen_closeall(); }
};

// wsa_strerror gives "NAME: text" for the errno values it knows, "" for 0, and "OK" for values
// without a row, such as 41 and 200. Counting the non-"OK" results over 1 to 129 pins the table at
// 117 rows.
TEST(Network, ErrorTexts) {
    EXPECT_STREQ(wsa_strerror(0), "");
    EXPECT_STREQ(wsa_strerror(200), "OK");
    EXPECT_STREQ(wsa_strerror(41), "OK");
    EXPECT_STREQ(wsa_strerror(EMFILE), "EMFILE: Too many open files");
    EXPECT_STREQ(wsa_strerror(ECONNREFUSED), "ECONNREFUSED: Connection refused");
    EXPECT_STREQ(wsa_strerror(129), "EKEYREJECTED: Key was rejected by service");
    int rows = 0;
    for (int i = 1; i <= 129; ++i)
        rows += strcmp(wsa_strerror(i), "OK") != 0;
    EXPECT_EQ(rows, 117);
}

// create_recursive_directory returns 1 when every level exists afterwards, including when it
// already existed, and -1 when a path component is a regular file. The temporary tree is removed
// with rm -rf at the end.
TEST(Network, RecursiveDirectory) {
    char base[] = "/tmp/trovan-netXXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    // Three levels below the fresh temporary directory, none of which exist yet.
    std::string deep = std::string(base) + "/var/spool/x";
    EXPECT_EQ(create_recursive_directory(deep.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(create_recursive_directory(deep.c_str()), 1); // existing is fine
    std::string file = std::string(base) + "/file";
    // Creates an empty regular file and closes it at once, so it can serve as a parent that is not
    // a directory.
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    EXPECT_EQ(create_recursive_directory((file + "/sub").c_str()), -1);
    std::string cmd = std::string("rm -rf ") + base;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// Setting entry times with net_dns_set_time shows where the expiry limit lies. An entry 359
// seconds old is still a hit, while one 361 seconds old is resolved again and counted as a miss.
TEST(Network, NameCacheHitExpiryPurge) {
    net_dns_init();
    // Purging first makes the first localhost lookup below a guaranteed miss, even if an earlier
    // test cached it.
    net_dns_purge("localhost");
    // Formats the first address of a result as dotted text and frees the result; a null result
    // gives "".
    auto addr = [](HOSTENT* h) {
        char s[INET_ADDRSTRLEN] = "";
        if (h) inet_ntop(AF_INET, h->addr, s, sizeof(s));
        hostent_free(h);
        return std::string(s);
    };
    // Dotted addresses bypass the cache entirely.
    EXPECT_EQ(addr(net_dns("10.1.2.3")), "10.1.2.3");
    // net_dns_set_time returns false when there is no entry for the name, which is how these tests
    // check whether a name is cached.
    EXPECT_FALSE(net_dns_set_time("10.1.2.3", 0));

    uint64_t miss = perflog().get_dns_miss(), hit = perflog().get_dns_hit();
    EXPECT_EQ(addr(net_dns("LocalHost")), "127.0.0.1");
    EXPECT_EQ(perflog().get_dns_miss(), miss + 1);
    // The key is lower-cased, so another spelling hits the same entry.
    EXPECT_EQ(addr(net_dns("localhost")), "127.0.0.1");
    EXPECT_EQ(perflog().get_dns_hit(), hit + 1);

    time_t now = time(nullptr);
    ASSERT_TRUE(net_dns_set_time("localhost", now - 359));
    EXPECT_EQ(addr(net_dns("localhost")), "127.0.0.1");
    EXPECT_EQ(perflog().get_dns_hit(), hit + 2);
    ASSERT_TRUE(net_dns_set_time("localhost", now - 361));
    EXPECT_EQ(addr(net_dns("localhost")), "127.0.0.1");
    EXPECT_EQ(perflog().get_dns_miss(), miss + 2); // resolved again

    bool listed = false;
    for (const auto& item : net_dns_list())
        if (item.name == "localhost") listed = item.address == "127.0.0.1";
    EXPECT_TRUE(listed);

    // The cleaner removes stale names and keeps fresh ones.
    ASSERT_TRUE(net_dns_set_time("localhost", now - 400));
    dnscache_clean(nullptr);
    EXPECT_FALSE(net_dns_set_time("localhost", now));
    // A new lookup re-creates the entry with the current time, so the second clean leaves it in
    // place.
    hostent_free(net_dns("localhost"));
    dnscache_clean(nullptr);
    EXPECT_TRUE(net_dns_set_time("localhost", now));

    // Purge also matches the name without regard to case.
    net_dns_purge("LOCALHOST");
    EXPECT_FALSE(net_dns_set_time("localhost", now));
    net_dns_destroy();
}

// connection_accept(0) returns null on an empty queue. The accepted CONNECTION_T records the
// client address, the log client, the interface and the listening port. net_close counts one
// closed connection and closes the proxy side, so the test's read gets end of stream.
TEST(Network, ListenAcceptConnect) {
    Listener l;
    ASSERT_GE(l.slot, 0);
    ASSERT_GT(l.port, 0);
    // Nothing waiting: the accept times out.
    EXPECT_EQ(connection_accept(0), nullptr);

    uint64_t made = perflog().get_new_connection();
    int fd = net_connect("127.0.0.1", l.port, 5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(perflog().get_new_connection(), made + 1);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK); // handed back blocking
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    CONNECTION_T* conn = connection_accept(5);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->ip, "127.0.0.1");
    EXPECT_EQ(conn->log.client, "127.0.0.1");
    EXPECT_EQ(conn->interface, "127.0.0.1");
    EXPECT_EQ(conn->port, l.port);
    ASSERT_NE(conn->client, nullptr);

    ASSERT_EQ(write(fd, "hello\n", 6), 6);
    char line[32];
    // GetLine returns the line length including the newline: 6 for "hello\n".
    EXPECT_EQ(conn->client->GetLine(line, sizeof(line), 5), 6);
    EXPECT_STREQ(line, "hello\n");
    int64_t unread = -1;
    // With nothing pending on the test's descriptor, net_get_unread returns 0 here; SocketHelpers
    // shows it returning 1 when 3 bytes wait.
    EXPECT_EQ(net_get_unread(fd, &unread), 0);
    EXPECT_EQ(net_get_error(fd, "test", __LINE__), 0);

    uint64_t closed = perflog().get_connections_closed();
    net_close(conn);
    EXPECT_EQ(perflog().get_connections_closed(), closed + 1);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0); // the proxy side closed
    close(fd);
}

TEST(Network, ConnectFromChosenSourceAddress) {
    Listener l;
    ASSERT_GE(l.slot, 0);
    int fd = net_connect("127.0.0.1", l.port, inet_addr("127.0.0.2"), 5);
    ASSERT_GE(fd, 0);
    CONNECTION_T* conn = connection_accept(5);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->ip, "127.0.0.2");
    net_close(conn);
    close(fd);
}

TEST(Network, ListenerOnOneAddressOnly) {
    Listener l("127.0.0.3");
    ASSERT_GE(l.slot, 0);
    EXPECT_EQ(net_connect("127.0.0.1", l.port, 2), -2);
    int fd = net_connect("127.0.0.3", l.port, 2);
    ASSERT_GE(fd, 0);
    CONNECTION_T* conn = connection_accept(5);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->interface, "127.0.0.3");
    net_close(conn);
    close(fd);
    EXPECT_EQ(net_listen(0, "not-an-address"), -1);
}

// net_connect returns -1 for a null host and for port 0, and -2 when the connect is refused. For a
// named host, each of these failures purges its cache entry and adds one to the connection-failure
// counter.
TEST(Network, ConnectFailuresAndPurge) {
    EXPECT_EQ(net_connect(nullptr, 80, 1), -1);
    // Find a port nobody listens on.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    int closed_port = ntohs(sa.sin_port);
    close(probe);

    net_dns_init();
    uint64_t fails = perflog().get_connection_fail();
    hostent_free(net_dns("localhost"));
    // The entry was just cached, so the false result below can only come from the failed connect
    // removing it.
    ASSERT_TRUE(net_dns_set_time("localhost", time(nullptr)));
    EXPECT_EQ(net_connect("localhost", 0, 1), -1);
    EXPECT_FALSE(net_dns_set_time("localhost", 0)); // purged by the failure

    hostent_free(net_dns("localhost"));
    EXPECT_EQ(net_connect("localhost", closed_port, 2), -2);
    EXPECT_FALSE(net_dns_set_time("localhost", 0));
    EXPECT_EQ(perflog().get_connection_fail(), fails + 2);
    net_dns_destroy();
}

// A listener that never accepts and whose queue is full drops further SYNs, so
// a connection attempt stays unanswered until its time-out.
TEST(Network, ConnectTimesOutAgainstFullBacklog) {
    // The listener has backlog 0 and never accepts, so only a few queued connects complete.
    // Non-blocking filler connects are added, at most eight, until one fails to become writable
    // within 300 ms.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        fillers.push_back(f);
        struct pollfd p = {f, POLLOUT, 0};
        if (poll(&p, 1, 300) == 0) break; // this one hangs: the queue is full
    }
    // With a one-second limit the connect times out, and a time-out yields the same -2 as a
    // refused connect.
    int fd = net_connect("127.0.0.1", ntohs(sa.sin_port), 1);
    EXPECT_EQ(fd, -2);
    if (fd >= 0) close(fd);
    for (int f : fillers)
        close(f);
    close(lfd);
}

// Counts calls made through net_hook_client_pool_flush while the descriptor limit is reached.
int flushes = 0;
void count_flush() {
    ++flushes;
}

// At the descriptor limit the accepting loop backs off and asks the pools
// for descriptors instead of spinning.
TEST(Network, AcceptAtDescriptorLimitBacksOff) {
    Listener l;
    ASSERT_GE(l.slot, 0);
    int fd = net_connect("127.0.0.1", l.port, 5);
    ASSERT_GE(fd, 0);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> dups;
    int maxfd = 0;
    for (int i = 0; i < 4096; ++i) {
        // dup(0) is just a cheap way to occupy descriptor numbers.
        int d = dup(0);
        if (d < 0) break;
        dups.push_back(d);
        maxfd = std::max(maxfd, d);
        if (d > 300) break;
    }
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(maxfd + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) { // take every descriptor left below the limit
        int d = dup(0);
        if (d < 0) break;
        dups.push_back(d);
    }
    net_hook_client_pool_flush = count_flush;
    flushes = 0;
    EXPECT_EQ(connection_accept(1), nullptr);
    EXPECT_EQ(connection_accept(1), nullptr);
    EXPECT_EQ(flushes, 2);
    // The hook and the limit are put back before the accept below, which needs a free descriptor.
    net_hook_client_pool_flush = nullptr;
    for (int d : dups)
        close(d);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    CONNECTION_T* conn = connection_accept(5); // still queued, accepted now
    ASSERT_NE(conn, nullptr);
    net_close(conn);
    close(fd);
}

// Outgoing sockets ask for half the configured buffer sizes (the kernel
// doubles them) and set only the keep-alive values that are positive.
TEST(Network, OutgoingSocketOptions) {
    Listener l;
    ASSERT_GE(l.slot, 0);
    // These settings are process-wide globals, so they are saved and restored around the two
    // connects.
    int saved[4] = {RCV_BUF, SND_BUF, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS};
    RCV_BUF = 16384;
    SND_BUF = 8192;
    TCP_KEEPINTVL_TIME = 0;
    TCP_KEEPCNT_COUNTS = 5;
    TCP_BUFFERS_SET = true; // as after -b
    int fd = net_connect("127.0.0.1", l.port, 5);
    TCP_BUFFERS_SET = false;
    // Without -b the sizes are left to the kernel.
    int plain = net_connect("127.0.0.1", l.port, 5);
    RCV_BUF = saved[0];
    SND_BUF = saved[1];
    TCP_KEEPINTVL_TIME = saved[2];
    TCP_KEEPCNT_COUNTS = saved[3];
    ASSERT_GE(fd, 0);
    auto get = [fd](int level, int name) {
        int v = 0;
        socklen_t len = sizeof(v);
        getsockopt(fd, level, name, &v, &len);
        return v;
    };
    // Worked numbers: RCV_BUF 16384 is requested as 8192 and reads back as 16384. SND_BUF 8192 is
    // requested as 4096 and reads back as 8192. The keep-alive interval of 0 is skipped, while the
    // count of 5 is set.
    EXPECT_EQ(get(SOL_SOCKET, SO_RCVBUF), 2 * 8192);
    EXPECT_EQ(get(SOL_SOCKET, SO_SNDBUF), 2 * 4096);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 5);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
    ASSERT_GE(plain, 0);
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    int v = 0, w = 0;
    socklen_t len = sizeof(v);
    getsockopt(fresh, SOL_SOCKET, SO_RCVBUF, &v, &len);
    len = sizeof(w);
    getsockopt(plain, SOL_SOCKET, SO_RCVBUF, &w, &len);
    // Without TCP_BUFFERS_SET the receive buffer is not the doubled half of RCV_BUF, and it is at
    // least what a fresh socket gets.
    EXPECT_NE(w, 2 * 8192);
    EXPECT_GE(w, v);
    close(fresh);
    CONNECTION_T* conn = connection_accept(5);
    ASSERT_NE(conn, nullptr);
    net_close(conn);
    conn = connection_accept(5);
    ASSERT_NE(conn, nullptr);
    net_close(conn);
    close(plain);
    close(fd);
}

// net_blocking(fd, 0) sets O_NONBLOCK and net_blocking(fd, 1) clears it, each returning 0. With 3
// bytes pending, net_get_unread returns 1 and stores 3. For descriptor 0 the test expects EBADF
// from net_get_error and -1 from set_nodelay.
TEST(Network, SocketHelpers) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(net_get_sock_type(sv[0]), SOCK_STREAM);
    EXPECT_EQ(net_blocking(sv[0], 0), 0);
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(net_blocking(sv[0], 1), 0);
    EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    int64_t n = 0;
    EXPECT_EQ(net_get_unread(sv[0], &n), 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(net_get_error(0, "test", 1), EBADF);
    EXPECT_EQ(set_nodelay(0, 1), -1);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
