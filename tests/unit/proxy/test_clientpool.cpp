#include "proxy/clientpool.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/connection.h"
#include "proxy/dispatch.h"
#include "base/filebuf.h"
#include "net/network.h"
#include "net/socket.h"
#include "base/stats.h"
#include "base/threads.h"

namespace {

// Connections the pool handed to "a worker"; `refuse` makes the hand-over fail.
std::vector<CONNECTION_T*> handed;
bool refuse = false;
int fake_dispatch(CONNECTION_T* c) {
    if (refuse) return -1;
    handed.push_back(c);
    return 1;
}

class ClientPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        threads_init(); // this thread records client ids in slot 0
        handed.clear();
        refuse = false;
    }
    void TearDown() override {
        for (CONNECTION_T* c : handed)
            net_close(c);
        for (int fd : peers_)
            close(fd);
    }
    // A pooled-looking client connection; returns the client's end.
    CONNECTION_T* client(int* peer, int requests = 1) {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(lfd, 4);
        socklen_t len = sizeof a;
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        int c = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
        int s = accept(lfd, nullptr, nullptr);
        close(lfd);
        CONNECTION_T* conn = connection_new();
        conn->client = new Socket(s);
        conn->ip = "127.0.0.1";
        conn->id = static_cast<uint32_t>(100 + peers_.size());
        conn->requests = requests;
        peers_.push_back(c);
        *peer = c;
        return conn;
    }
    // Runs passes until `done` holds (at most a few; each pass returns as
    // soon as something is ready).
    template <class F> void poll_until(ClientPool& pool, F done) {
        for (int i = 0; i < 5 && !done(); i++)
            pool.PollOnce();
    }
    std::vector<int> peers_;
};

bool peer_sees_eof(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char b;
    return read(fd, &b, 1) <= 0;
}

TEST_F(ClientPoolTest, ClientThatSpeaksGoesBackToAWorker) {
    ClientPool pool(fake_dispatch);
    int peer;
    CONNECTION_T* c = client(&peer);
    c->client->Resize(100, 0); // idle buffers are given back when parked
    pool.Add(c);
    EXPECT_EQ(nullptr, c->client->in_buf);
    pool.Wakeup(); // a pass with nothing to hand over
    pool.PollOnce();
    EXPECT_EQ(1u, pool.Count());
    EXPECT_TRUE(handed.empty());
    ASSERT_EQ(4, write(peer, "GET ", 4));
    poll_until(pool, [] { return !handed.empty(); });
    ASSERT_EQ(1u, handed.size());
    EXPECT_EQ(c, handed[0]);
    EXPECT_EQ(0u, pool.Count());
}

// A worker about to go idle takes a pooled client that has spoken; a silent
// one stays pooled, and one that hung up goes to the closer.
TEST_F(ClientPoolTest, IdleWorkerTakesAClientThatSpokeAndNothingElse) {
    ClientPool pool(fake_dispatch);
    int quiet, talker, leaver;
    CONNECTION_T* q = client(&quiet);
    CONNECTION_T* t = client(&talker);
    CONNECTION_T* l = client(&leaver);
    pool.Add(q);
    pool.Add(t);
    pool.Add(l);
    EXPECT_EQ(nullptr, pool.TakeReady());
    ASSERT_EQ(4, write(talker, "GET ", 4));
    shutdown(leaver, SHUT_WR);
    std::vector<CONNECTION_T*> taken;
    for (int i = 0; i < 100 && pool.Count() > 1; i++) {
        if (CONNECTION_T* c = pool.TakeReady()) taken.push_back(c);
        usleep(10000);
    }
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(t, taken[0]);
    EXPECT_EQ(1u, pool.Count()) << "the silent client stays pooled";
    EXPECT_EQ(1, pool.CloseOnce(0)) << "the client that hung up is closed";
    EXPECT_TRUE(peer_sees_eof(leaver));
    EXPECT_TRUE(handed.empty()) << "nothing went through the pool thread's hand-over";
    net_close(t);
}

// One keep-alive client over several requests: each time it is parked again
// it is watched again; its last request comes with a half-close, which is
// still a request to serve; only after that does its hang-up close it.
TEST_F(ClientPoolTest, ClientParkedAgainAfterEachRequestIsWatchedEachTime) {
    ClientPool pool(fake_dispatch);
    int peer;
    CONNECTION_T* c = client(&peer);
    char request[64];
    for (int round = 0; round < 3; round++) {
        pool.Add(c);
        EXPECT_EQ(nullptr, pool.TakeReady()) << "round " << round << ": nothing sent yet";
        ASSERT_EQ(4, write(peer, "GET ", 4));
        if (round == 2) shutdown(peer, SHUT_WR);
        CONNECTION_T* taken = nullptr;
        for (int i = 0; i < 100 && !taken; i++) {
            taken = pool.TakeReady();
            if (!taken) usleep(10000);
        }
        ASSERT_EQ(c, taken) << "round " << round;
        ASSERT_EQ(4, c->client->Read(request, 4, 1)) << "the worker reads its request";
    }
    pool.Add(c); // nothing left but the end of the stream
    poll_until(pool, [&] { return pool.Count() == 0; });
    EXPECT_EQ(1, pool.CloseOnce(0));
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(peer_sees_eof(peer));
}

TEST_F(ClientPoolTest, ClientThatHangsUpIsClosedWithoutAWorker) {
    ClientPool pool(fake_dispatch);
    int peer;
    pool.Add(client(&peer));
    shutdown(peer, SHUT_WR);
    poll_until(pool, [&] { return pool.Count() == 0; });
    EXPECT_EQ(0u, pool.Count());
    EXPECT_EQ(1, pool.CloseOnce(0));
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(peer_sees_eof(peer));
}

TEST_F(ClientPoolTest, IdleLimitIsKeepAliveAfterARequestAndTimeoutBefore) {
    struct Case {
        int requests, timeout, keepalive_timeout;
        bool closed;
    } cases[] = {
        {1, 60, 0, true},
        {1, 0, 60, false},
        {0, 0, 60, true},
        {0, 60, 0, false},
    };
    for (const Case& k : cases) {
        ClientPool pool(fake_dispatch);
        int peer, other;
        CONNECTION_T* c = client(&peer, k.requests);
        c->timeout = k.timeout;
        c->keepalive_timeout = k.keepalive_timeout;
        pool.Add(c);
        // A second, expired entry keeps every pass short.
        CONNECTION_T* quick = client(&other, 1);
        quick->keepalive_timeout = 0;
        pool.Add(quick);
        pool.PollOnce();
        EXPECT_EQ(k.closed ? 0u : 1u, pool.Count()) << k.requests << " " << k.timeout;
        EXPECT_EQ(k.closed ? 2 : 1, pool.CloseOnce(0));
        if (k.closed) {
            EXPECT_TRUE(peer_sees_eof(peer));
        }
        EXPECT_TRUE(peer_sees_eof(other));
    }
}

TEST_F(ClientPoolTest, EntryParkedWhileThePoolThreadWaitsStillTimesOut) {
    static ClientPool pool(fake_dispatch);
    static std::atomic<bool> stop{false}, done{false};
    // The pool thread runs with a slot of the thread table, as in the daemon.
    ASSERT_GE(thread_create_internal(
                  [](void*) -> void* {
                      while (!stop)
                          pool.PollOnce();
                      done = true;
                      return nullptr;
                  },
                  nullptr),
              0);
    // Let the pool thread settle into its long wait on the empty pool.
    while (pool.Count() != 0)
        ;
    usleep(100000);
    int peer;
    CONNECTION_T* c = client(&peer, 1);
    c->keepalive_timeout = 1;
    pool.Add(c);
    EXPECT_EQ(1, pool.CloseOnce(30)) << "the idle limit was not enforced";
    EXPECT_TRUE(peer_sees_eof(peer));
    stop = true;
    pool.Wakeup();
    while (!done)
        usleep(1000);
}

TEST_F(ClientPoolTest, FailedHandOverClosesTheConnectionAndCountsAnError) {
    ClientPool pool(fake_dispatch);
    refuse = true;
    uint64_t errors = perflog().get_threading_error();
    int peer;
    pool.Add(client(&peer));
    ASSERT_EQ(1, write(peer, "G", 1));
    poll_until(pool, [&] { return pool.Count() == 0; });
    EXPECT_EQ(errors + 1, perflog().get_threading_error());
    EXPECT_EQ(1, pool.CloseOnce(0));
    EXPECT_TRUE(peer_sees_eof(peer));
}

TEST_F(ClientPoolTest, LoadSheddingClosesEveryPooledConnection) {
    ClientPool pool(fake_dispatch);
    int a, b;
    pool.Add(client(&a));
    pool.Add(client(&b));
    ASSERT_EQ(2u, pool.Count());
    pool.Clean();
    EXPECT_EQ(0u, pool.Count());
    EXPECT_EQ(2, pool.CloseOnce(0));
    EXPECT_TRUE(peer_sees_eof(a));
    EXPECT_TRUE(peer_sees_eof(b));
    pool.PollOnce(); // the wake byte of Clean ends this pass at once
}

TEST_F(ClientPoolTest, CloserThreadSeesConnectionsQueuedBeforeItStarts) {
    ClientPool pool(fake_dispatch);
    int a;
    pool.Add(client(&a));
    pool.Clean(); // signals closure_cond before anyone waits on it
    EXPECT_EQ(1, pool.CloseOnce(5));
}

TEST_F(ClientPoolTest, ShowConnectionsListsEntriesAndTheirCount) {
    ClientPool pool(fake_dispatch);
    int a, b;
    CONNECTION_T* first = client(&a, 3);
    CONNECTION_T* second = client(&b, 1);
    second->ip = "<x>";
    pool.Add(first);
    pool.Add(second);
    Filebuf page;
    pool.show_connections(&page);
    std::string html(page.data, page.size);
    EXPECT_NE(std::string::npos,
              html.find("<tr class=\"listeven\"><td>" + std::to_string(first->id) +
                        "</td><td>127.0.0.1</td><td>3</td><td>0</td></tr>\n"));
    EXPECT_NE(std::string::npos, html.find("<tr class=\"listodd\"><td>" +
                                           std::to_string(second->id) + "</td><td>&lt;x&gt;"));
    EXPECT_NE(std::string::npos,
              html.find("<script>document.getElementById(\"client pool\").innerHTML=\"<b>Total "
                        "Client Connections in pool: 2</b>\";</script>\n"));
    EXPECT_EQ(0u, html.find("<table class=\"list\">\n"));
    pool.Clean();
    pool.CloseOnce(0);
}

} // namespace

namespace {

bool wait_readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

// A trickling request header stays in the pool, bytes and all, and reaches a
// worker only once whole; one that is not whole within its time-out is closed
// there, never handed over.
TEST_F(ClientPoolTest, TricklingHeaderIsHandedOverOnlyWhenWhole) {
    ClientPool pool(fake_dispatch);
    int peer;
    CONNECTION_T* c = client(&peer, 0);
    c->header_timeout = 30;
    ASSERT_EQ(write(peer, "GET / HTTP/1.1\r\n", 16), 16);
    ASSERT_TRUE(wait_readable(c->client->Fd()));
    EXPECT_EQ(header_progress(c), HeaderProgress::WAITING);
    EXPECT_GT(c->header_started, 0);
    pool.Add(c);
    ASSERT_EQ(write(peer, "Host: h\r\n", 9), 9);
    poll_until(pool, [&] { return pool.Count() == 1 && c->client->InCount() > 16; });
    EXPECT_TRUE(handed.empty());
    ASSERT_EQ(write(peer, "\r\n", 2), 2);
    poll_until(pool, [&] { return !handed.empty(); });
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(std::string(c->client->in_buf, c->client->InCount()),
              "GET / HTTP/1.1\r\nHost: h\r\n\r\n");

    CONNECTION_T* late = client(&peer, 0);
    late->header_timeout = 1;
    ASSERT_EQ(write(peer, "GET / HTTP/1.1\r\n", 16), 16);
    ASSERT_TRUE(wait_readable(late->client->Fd()));
    EXPECT_EQ(header_progress(late), HeaderProgress::WAITING);
    late->header_started -= 5; // began long ago
    EXPECT_EQ(header_progress(late), HeaderProgress::OVERDUE);
    pool.Add(late);
    ASSERT_EQ(write(peer, "X: 1\r\n", 6), 6);
    poll_until(pool, [&] { return pool.Count() == 0; });
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(pool.CloseOnce(1), 1);
    EXPECT_TRUE(peer_sees_eof(peer));
}

} // namespace
