#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/main.h"
#include "net/network.h"
#include "net/socket.h"
#include "base/stats.h"

extern char** environ;

namespace {

// A connected loopback pair: `fd` for the Socket under test, `peer` raw.
struct Pair {
    int fd = -1, peer = -1;
    Pair() {
        signal(SIGPIPE, SIG_IGN);
        int l = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        listen(l, 4);
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
        fd = net_connect("127.0.0.1", ntohs(sa.sin_port), 5);
        peer = accept(l, nullptr, nullptr);
        close(l);
    }
    ~Pair() {
        if (peer >= 0) close(peer);
    }
    std::string Drain(size_t want) {
        std::string got;
        char buf[4096];
        while (got.size() < want) {
            ssize_t n = read(peer, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

void put(int fd, const std::string& s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), (ssize_t)s.size());
}

TEST(Socket, ReadServesBufferThenDescriptorAndKeepsTheRest) {
    Pair p;
    ASSERT_GE(p.fd, 0);
    Socket s(p.fd);
    s.PushFront("0123", 4);
    put(p.peer, "abcdefghijklmnopqrst");
    char buf[16] = {};
    EXPECT_EQ(s.Read(buf, 10, 5), 10);
    EXPECT_EQ(std::string(buf, 10), "0123abcdef");
    EXPECT_EQ(s.InCount(), 14);
    EXPECT_EQ(s.Read(buf, 14, 5), 14);
    EXPECT_EQ(std::string(buf, 14), "ghijklmnopqrst");
    EXPECT_EQ(s.BytesIn(), 20);
    // Idle connection: the time-out gives 0; a closed peer gives 0 too.
    EXPECT_EQ(s.Read(buf, 10, 1), 0);
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(s.Read(buf, 10, 5), 0);
}

// A look without waiting, on a blocking or non-blocking descriptor: nothing
// yet is 0 and no failure, input is read, a closed peer reads 0, a reset
// marks the socket failed.
TEST(Socket, ZeroWaitReadNeverBlocksAndTellsAResetApart) {
    for (bool blocking : {true, false}) {
        Pair p;
        ASSERT_GE(p.fd, 0);
        Socket s(p.fd);
        s.Blocking(blocking);
        EXPECT_EQ(s.Read(nullptr, -1, 0), 0);
        EXPECT_FALSE(s.Failed());
        put(p.peer, "GET ");
        for (int i = 0; i < 100 && s.InCount() == 0; i++)
            if (s.Read(nullptr, -1, 0) == 0) usleep(10000);
        EXPECT_EQ(s.InCount(), 4);
        EXPECT_FALSE(s.Failed());
        struct linger hard = {1, 0};
        setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(p.peer);
        p.peer = -1;
        int64_t r = 0;
        for (int i = 0; i < 100 && !s.Failed(); i++) {
            r = s.Read(nullptr, -1, 0);
            if (!s.Failed()) usleep(10000);
        }
        EXPECT_LT(r, 0) << (blocking ? "blocking" : "non-blocking");
        EXPECT_TRUE(s.Failed());
    }
}

// "<prefix>0\n<prefix>1\n..." up to at least `size` bytes.
std::string numbered_lines(const std::string& prefix, size_t size) {
    std::string data;
    for (int i = 0; data.size() < size; i++)
        data += prefix + std::to_string(i) + "\n";
    return data;
}

// A socket whose peer sends a stream of numbered lines from its own thread.
struct StreamedLines {
    Pair p;
    Socket s{p.fd};
    std::string data;
    std::thread sender;
    StreamedLines(const std::string& prefix, size_t size)
        : data(numbered_lines(prefix, size)), sender([this] { put(p.peer, data); }) {}
    // A test that stopped early leaves the sender blocked: cut it off.
    ~StreamedLines() {
        if (!sender.joinable()) return;
        shutdown(p.fd, SHUT_RDWR);
        sender.join();
    }
};

// Input taken from the front of the buffer is skipped, not moved; whatever
// comes after (fill reads, reads into the caller's memory, a push to the
// front, lines) sees the stream in order, across the buffer's growth.
TEST(Socket, InputTakenInPiecesKeepsTheStreamInOrder) {
    StreamedLines in("line ", 200000);
    ASSERT_GE(in.p.fd, 0);
    Socket& s = in.s;
    const std::string& data = in.data;
    std::string got;
    std::vector<char> area(70000);
    char* buf = area.data();
    char line[64];
    for (int step = 0; got.size() < data.size(); step++) {
        switch (step % 4) {
        case 0: // fill the buffer, then take a line off its front
            s.Read(nullptr, -1, 5);
            if (s.GetLine(line, sizeof line, 5) > 0) got += line;
            break;
        case 1: { // more than is buffered, into the caller's memory
            int64_t want = std::min<int64_t>(60001, static_cast<int64_t>(data.size() - got.size()));
            int64_t n = s.Read(buf, want, 5);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            break;
        }
        case 2: { // a byte pushed back in front of what is left
            int64_t n = s.Read(buf, 1, 5);
            if (n == 1) s.PushFront(buf, 1);
            break;
        }
        default: // a few bytes only
            if (int64_t n = s.Read(buf, 7, 5); n > 0) got.append(buf, static_cast<size_t>(n));
        }
        ASSERT_LT(step, 100000);
    }
    in.sender.join();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(s.InCount(), 0);
}

// Lines taken one by one off a buffer that holds more than a chunk, with
// more input appended after them now and then.
TEST(Socket, LinesTakenOffALargeBufferKeepTheStreamInOrder) {
    StreamedLines in("l", 600000);
    ASSERT_GE(in.p.fd, 0);
    Socket& s = in.s;
    const std::string& data = in.data;
    for (int i = 0; i < 1000 && s.InCount() < 150000; i++)
        s.Read(nullptr, -1, 5);
    ASSERT_GE(s.InCount(), 150000);
    std::string got;
    char line[64];
    for (int n = 0; got.size() < data.size(); n++) {
        ASSERT_GT(s.GetLine(line, sizeof line, 5), 0) << got.size();
        got += line;
        if (n % 50 == 0) s.Read(nullptr, -1, 0);
    }
    in.sender.join();
    EXPECT_TRUE(got == data);
}

TEST(Socket, PushFrontReturnsPreviousCount) {
    Socket s;
    EXPECT_EQ(s.PushFront("cd", 2), 0);
    EXPECT_EQ(s.PushFront("ab", 2), 2);
    char buf[4];
    EXPECT_EQ(s.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    std::string moved;
    s.PushFront("xyz", 3);
    EXPECT_EQ(s.XferToString(moved, 0), 3);
    EXPECT_EQ(moved, "xyz");
    EXPECT_EQ(s.InCount(), 0);
}

TEST(Socket, GetLineCutsCopiesAndRemovesWholeLine) {
    Pair p;
    Socket s(p.fd);
    put(p.peer, "abcdefgh\nxy\r\nabcd\n");
    struct Case {
        int64_t size;
        int64_t result;
        const char* text;
    } cases[] = {
        {5, 5, "abcd"},   // cut: size-1 bytes and a NUL
        {-1, 4, nullptr}, // discarded
        {5, 5, "abcd"},   // line as long as the area: cut as well
    };
    for (const auto& c : cases) {
        char line[16];
        memset(line, 'Z', sizeof(line));
        EXPECT_EQ(s.GetLine(c.size == -1 ? nullptr : line, c.size, 5), c.result);
        if (c.text) {
            EXPECT_STREQ(line, c.text);
        }
    }
    EXPECT_EQ(s.InCount(), 0);
    put(p.peer, "par");
    char line[16];
    EXPECT_EQ(s.GetLine(line, sizeof(line), 1), 0); // time-out without newline
    put(p.peer, "tial\n");
    EXPECT_EQ(s.GetLine(line, sizeof(line), 5), 8);
    EXPECT_STREQ(line, "partial\n");
}

// A peer that never sends a newline cannot make the buffer grow without limit.
TEST(Socket, GetLineIsBounded) {
    Pair p;
    Socket s(p.fd);
    std::thread sender([&] {
        std::string mb(1 << 20, 'x');
        size_t off = 0;
        while (off < mb.size()) {
            ssize_t n = write(p.peer, mb.data() + off, mb.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    });
    char line[128];
    EXPECT_EQ(s.GetLine(line, sizeof(line), 5), -1);
    EXPECT_LE(s.in_capacity, SOCKET_MAX_LINE + 2 * 65536 + BLOCKSIZE);
    shutdown(p.fd, SHUT_RDWR);
    sender.join();
}

TEST(Socket, FrozenWriteQueuesUntilFlush) {
    Pair p;
    Socket s(p.fd);
    s.Freeze(true);
    std::string data(100, 'q');
    EXPECT_EQ(s.Write(data.data(), 100), 0);
    EXPECT_EQ(s.OutCount(), 100);
    EXPECT_EQ(s.Write(data.data(), 100), 0);
    s.Flush();
    EXPECT_EQ(s.OutCount(), 0);
    EXPECT_EQ(p.Drain(200), std::string(200, 'q'));
    EXPECT_EQ(s.BytesOut(), 200);
    EXPECT_EQ(s.PutSock("%s %d\r\n", "HTTP/1.1", 200), 14);
    EXPECT_EQ(p.Drain(14), "HTTP/1.1 200\r\n");
}

TEST(Socket, WriteQueuesOnEagainAndLeavesDescriptorBlocking) {
    Pair p;
    Socket s(p.fd);
    s.Blocking(false);
    std::string chunk(1 << 16, 'w');
    int64_t total = 0;
    // The kernel takes what fits; then a write from the queue meets EAGAIN.
    for (int i = 0; i < 1000; ++i) {
        int64_t n = s.Write(chunk.data(), static_cast<int64_t>(chunk.size()));
        ASSERT_GE(n, 0);
        total += n;
        if (n == 0) break;
    }
    ASSERT_GT(s.OutCount(), 0);
    EXPECT_FALSE(fcntl(p.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(s.Failed());
    int64_t queued = s.OutCount();
    std::thread reader([&] { p.Drain(static_cast<size_t>(total + queued)); });
    s.Flush();
    reader.join();
    EXPECT_EQ(s.BytesOut(), total + queued);
}

// A client that stops reading cannot hold a writer beyond the write time-out.
TEST(Socket, WriteFailsWhenPeerNeverReads) {
    Pair p;
    Socket s(p.fd);
    s.Set_write_timeout(1);
    std::string chunk(1 << 16, 'w');
    int64_t r = 0;
    for (int i = 0; i < 4096 && r >= 0; ++i)
        r = s.Write(chunk.data(), (int64_t)chunk.size());
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(s.Failed());
    s.Flush(); // drops what is queued, sends nothing more
    EXPECT_EQ(s.OutCount(), 0);
}

// A file of `size` bytes 0, 1, 2, ... (mod 251) in the test's temp dir.
int numbered_file(size_t size, std::string* bytes) {
    char path[] = "/tmp/socket-sendfile-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    bytes->resize(size);
    for (size_t i = 0; i < size; ++i)
        (*bytes)[i] = static_cast<char>(i % 251);
    EXPECT_EQ(write(fd, bytes->data(), size), static_cast<ssize_t>(size));
    return fd;
}

// A file slice goes out behind the queued header, in order, and a file
// that ends early gives a short count and a failed socket.
TEST(Socket, SendFileFollowsTheQueuedHeader) {
    std::string file;
    int ffd = numbered_file(3 << 20, &file);
    struct Case {
        int64_t offset, length, sent;
        bool failed;
    } cases[] = {
        {0, 3 << 20, 3 << 20, false},   // whole, larger than the socket buffers
        {1000, 70000, 70000, false},    // a slice
        {(3 << 20) - 10, 100, 10, true} // the file ends before the length
    };
    for (const Case& c : cases) {
        Pair p;
        Socket s(p.fd);
        s.Queue("HEAD\r\n", 6);
        std::string got;
        std::thread reader([&] { got = p.Drain(static_cast<size_t>(6 + c.sent)); });
        EXPECT_EQ(s.SendFile(ffd, c.offset, c.length), c.sent);
        reader.join();
        EXPECT_EQ(s.Failed(), c.failed);
        EXPECT_EQ(s.OutCount(), 0);
        EXPECT_EQ(s.BytesOut(), 6 + c.sent);
        EXPECT_TRUE(got == "HEAD\r\n" + file.substr(static_cast<size_t>(c.offset),
                                                    static_cast<size_t>(c.sent)))
            << "offset " << c.offset;
    }
    close(ffd);
}

// A client that stops reading cannot hold a file send beyond the write
// time-out either.
TEST(Socket, SendFileFailsWhenPeerNeverReads) {
    char path[] = "/tmp/socket-sendfile-XXXXXX";
    int ffd = mkstemp(path);
    unlink(path);
    const int64_t size = 64 << 20;
    ASSERT_EQ(ftruncate(ffd, size), 0);
    Pair p;
    Socket s(p.fd);
    s.Set_write_timeout(1);
    int64_t sent = s.SendFile(ffd, 0, size);
    EXPECT_GE(sent, 0);
    EXPECT_LT(sent, size);
    EXPECT_TRUE(s.Failed());
    close(ffd);
}

int count_cb(void* data, int64_t length, const char*);

// A socket that must see or meter its bytes leaves the file to its caller,
// with the queued bytes untouched.
TEST(Socket, SendFileLeavesMeteredSocketsToTheCaller) {
    std::string file;
    int ffd = numbered_file(1000, &file);
    Pair p;
    Socket s(p.fd);
    int64_t writes = 0;
    s.CallBackAdd(count_cb, &writes, CB_WRITE);
    s.Queue("HEAD\r\n", 6);
    EXPECT_EQ(s.SendFile(ffd, 0, 1000), Socket::NO_FILE_SEND);
    EXPECT_EQ(s.OutCount(), 6);
    EXPECT_EQ(s.SendFile(-1, 0, 1000), Socket::NO_FILE_SEND);
    EXPECT_EQ(writes, 0);
    close(ffd);
}

int count_cb(void* data, int64_t length, const char*) {
    auto* total = static_cast<int64_t*>(data);
    if (length > 0) *total += length;
    return 0;
}

TEST(Socket, CallbacksSeeReadsAndWrites) {
    Pair p;
    Socket s(p.fd);
    int64_t reads = 0, writes = 0;
    int kr = s.CallBackAdd(count_cb, &reads, CB_READ);
    int kw = s.CallBackAdd(count_cb, &writes, CB_WRITE);
    EXPECT_EQ(kr, 0);
    EXPECT_EQ(kw, 1);
    put(p.peer, "12345");
    char buf[8];
    EXPECT_EQ(s.Read(buf, 5, 5), 5);
    EXPECT_EQ(s.Write("abc", 3), 3);
    EXPECT_EQ(reads, 5);
    EXPECT_EQ(writes, 3);
    s.CallBackMaskSet(kr, 0); // switched off
    put(p.peer, "67");
    EXPECT_EQ(s.Read(buf, 2, 5), 2);
    EXPECT_EQ(reads, 5);
    EXPECT_EQ(s.CallBackMaskGet(kr), 0);
    EXPECT_EQ(s.CallBackRemove(kw), 1);
    s.Write("de", 2);
    EXPECT_EQ(writes, 3);
}

// Two sockets on one write group share one budget: no window lets more than
// the quota through, whichever socket asks.
TEST(Socket, LimitGroupSharesOneBudget) {
    auto* slow = new LimitGroup(5);
    EXPECT_EQ(slow->quota, 1); // never a zero quota
    EXPECT_TRUE(slow->Delete());
    delete slow;
    auto* g = new LimitGroup(10000);
    EXPECT_EQ(g->quota, 1000);
    Pair pa, pb;
    {
        Socket a(pa.fd), b(pb.fd);
        a.SetRate(nullptr, g);
        b.SetRate(nullptr, g);
        EXPECT_EQ(g->Refs(), 3);
        std::string data(3000, 'r');
        int64_t sent_a = 0, sent_b = 0;
        for (int i = 0; i < 3; ++i) {
            int64_t na = a.Write(data.data(), 1000);
            EXPECT_LE(g->count, g->quota);
            int64_t nb = b.Write(data.data(), 1000);
            EXPECT_LE(g->count, g->quota);
            EXPECT_LE(na, 1000);
            EXPECT_LE(nb, 1000);
            sent_a += na;
            sent_b += nb;
        }
        EXPECT_GT(sent_a, 0);
        EXPECT_GT(sent_b, 0);
        a.Flush();
        b.Flush();
        EXPECT_EQ(a.BytesOut(), 3000);
        EXPECT_EQ(b.BytesOut(), 3000);
        EXPECT_EQ(pa.Drain(3000).size(), 3000u);
        EXPECT_EQ(pb.Drain(3000).size(), 3000u);
    }
    EXPECT_EQ(g->Refs(), 1); // both sockets let go
    EXPECT_TRUE(g->Delete());
    delete g;
}

TEST(Socket, DestructionAddsBytesToPerformanceLog) {
    uint64_t in = perflog().get_bytes_in(), out = perflog().get_bytes_out();
    {
        Pair p;
        Socket s(p.fd);
        put(p.peer, "abc");
        char buf[3];
        EXPECT_EQ(s.Read(buf, 3, 5), 3);
        EXPECT_EQ(s.Write("hello", 5), 5);
    }
    EXPECT_EQ(perflog().get_bytes_in(), in + 3);
    EXPECT_EQ(perflog().get_bytes_out(), out + 5);
}

TEST(Socket, ServerModeIsRefused) {
    Pair p;
    Socket s(p.fd);
    EXPECT_FALSE(s.Encrypt(0, "localhost"));
    EXPECT_FALSE(s.Encrypted());
}

// ---------------------------------------------------------------- TLS

int run(const std::string& cmd) {
    return system(("(" + cmd + ") >/dev/null 2>&1").c_str());
}

class SocketTls : public ::testing::Test {
  protected:
    static std::string dir;
    pid_t server = -1;
    int port = 0;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/trovan-tlsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ASSERT_EQ(run("cd " + dir + " && openssl req -x509" + ec +
                      "-keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
                      " -addext basicConstraints=critical,CA:TRUE"
                      " -addext keyUsage=critical,keyCertSign,cRLSign"),
                  0);
        for (const char* name : {"localhost", "other.example"}) {
            std::string n = name;
            ASSERT_EQ(run("cd " + dir + " && printf 'subjectAltName=DNS:" + n + "\\n' > " + n +
                          ".ext && openssl req" + ec + "-keyout " + n + ".key -out " + n +
                          ".csr -subj /CN=" + n + " && openssl x509 -req -in " + n +
                          ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + n +
                          ".pem -extfile " + n + ".ext"),
                      0);
        }
    }
    static void TearDownTestSuite() { run("rm -rf " + dir); }

    int saved_blocksize = BLOCKSIZE;
    void StartServer(const std::string& cert, const char* mode = "-www") {
        BLOCKSIZE = 512;
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        close(probe);
        std::string accept = "127.0.0.1:" + std::to_string(port);
        std::string c = dir + "/" + cert + ".pem", k = dir + "/" + cert + ".key";
        const char* argv[] = {"openssl", "s_server", "-quiet", mode,      "-accept", accept.c_str(),
                              "-cert",   c.c_str(),  "-key",   k.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawnp(&server, "openssl", &fa, nullptr, const_cast<char**>(argv), environ),
                  0);
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 100; ++i) { // wait until it listens
            int fd = net_connect("127.0.0.1", port, 1);
            if (fd >= 0) {
                close(fd);
                return;
            }
            usleep(50000);
        }
        FAIL() << "openssl s_server did not start";
    }

    void TearDown() override {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        BLOCKSIZE = saved_blocksize;
        tls_ca_file.clear();
        tls_verify_peer = true;
        tls_client_reset();
    }

    bool Handshake(const char* host) {
        Socket s(net_connect("127.0.0.1", port, 5));
        if (!s.Encrypt(1, host)) return false;
        EXPECT_TRUE(s.Encrypted());
        EXPECT_GT(s.PutSock("GET / HTTP/1.0\r\n\r\n"), 0);
        char line[256];
        EXPECT_GT(s.GetLine(line, sizeof(line), 5), 0);
        EXPECT_EQ(strncmp(line, "HTTP/1.0 200", 12), 0) << line;
        // The rest of the page. With a small read step most of a TLS record
        // stays decrypted inside the session, where poll cannot see it.
        std::string page;
        while (s.GetLine(line, sizeof(line), 5) > 0)
            page += line;
        EXPECT_NE(page.find("</HTML>"), std::string::npos);
        return true;
    }
};
std::string SocketTls::dir;

TEST_F(SocketTls, VerifiedPeerWithTestCa) {
    StartServer("localhost");
    tls_ca_file = dir + "/ca.pem";
    tls_client_reset();
    EXPECT_TRUE(Handshake("localhost"));
}

TEST_F(SocketTls, CertificateForAnotherNameIsRefused) {
    StartServer("other.example");
    tls_ca_file = dir + "/ca.pem";
    tls_client_reset();
    EXPECT_FALSE(Handshake("localhost"));
    // An administrator may switch verification off.
    tls_verify_peer = false;
    EXPECT_TRUE(Handshake("localhost"));
}

TEST_F(SocketTls, UnknownIssuerIsRefused) {
    StartServer("localhost");
    tls_client_reset(); // system CAs only: the test CA is not among them
    EXPECT_FALSE(Handshake("localhost"));
}

} // namespace

namespace {
// The reply arrives as one TLS record larger than the read step: the bytes
// left decrypted inside the session must be delivered although the kernel
// has nothing more and the server stays silent.
TEST_F(SocketTls, BytesDecryptedAheadAreDelivered) {
    StartServer("localhost", "-rev");
    tls_ca_file = dir + "/ca.pem";
    tls_client_reset();
    Socket s(net_connect("127.0.0.1", port, 5));
    ASSERT_TRUE(s.Encrypt(1, "localhost"));
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += static_cast<char>('a' + i % 26);
    ASSERT_EQ(s.Write(text.data(), 3000), 3000);
    ASSERT_EQ(s.Write("\n", 1), 1);
    std::vector<char> line(4096);
    ASSERT_EQ(s.GetLine(line.data(), 4096, 5), 3001);
    EXPECT_EQ(std::string(line.data(), 3000), std::string(text.rbegin(), text.rend()));
}
} // namespace
