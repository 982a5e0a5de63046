/*
 * Tests the HTTP protocol layer: chunked framing and size lines, body reading and relaying under
 * limits, the keep-alive, buffering, status and method decisions, and whole requests against a
 * local nginx origin. Most tests build a Wired, whose connection w.c sits between server_peer and
 * client_peer descriptors: the test writes origin bytes to server_peer, calls a transfer or body
 * function, then reads what reached client_peer. The Origin fixture starts nginx once per suite,
 * and its fetch helper drives protocol_start then protocol_http. Its cleanup helper pools or drops
 * the upstream the way the worker loop does, so tests that depend on pooling call it between
 * fetches.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "core/connection.h"
#include "core/flags.h"
#include "core/request_policy.h"
#include "http/fetch.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "app/main.h"
#include "base/mem.h"
#include "net/network.h"
#include "proxy/pipeline.h"
#include "http/proto_http.h"
#include "http/protocol.h"
#include "net/serverpool.h"
#include "http/transfer.h"
#include "upstream_test_util.h"

using namespace upstream_test;

namespace {

// Shorthand used for every response header the tests install on a connection.
HEADER* response(const char* text) {
    return http_header_parse_response(text);
}

// ---------------------------------------------------------------- framing

TEST(Chunked, JoinedBodyTrailersReadAndNextBytesLeft) {
    Wired w;
    w.c.response = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    write_all(w.server_peer, "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\nNEXT");
    // Reads the whole chunked body into a new Filebuf that the test deletes; the two chunks of 5
    // and 6 bytes join to "hello world", and the ";ext=1" extension and the trailer are consumed
    // without appearing in the data.
    Filebuf* b = http_transfer_filebuf(&w.c, 1);
    EXPECT_EQ(std::string(b->data, b->size), "hello world");
    EXPECT_FALSE(w.c.flags & CF_FAILED);
    // Bytes after the blank line that ends the trailers must stay unread in the server buffer, so
    // a following response on the same connection is not lost.
    EXPECT_EQ(std::string(w.c.server->in_buf, w.c.server->in_count), "NEXT");
    delete b;
}

TEST(Chunked, MalformedOrShortBodiesFail) {
    // body, whether its bytes break the framing (else they stop short)
    const struct {
        const char* body;
        bool malformed;
    } cases[] = {
        {"zz\r\nhello\r\n0\r\n\r\n", true},        // size is not hexadecimal
        {"5\rZZ\nhello\r\n0\r\n\r\n", true},       // a bare CR in the size line
        {"5\r\nhelloXX0\r\n\r\n", true},           // no CR LF after the data
        {"ffffffffffffffffff\r\n", true},          // absurd size
        {"10\r\nshort", false},                    // ends early
        {"5\r\nhel", false},                       // ends inside the data
        {"5\r\nhello\r\n0\r\nTrailer: cut", false}, // trailers never end
    };
    // Every case must fail with -1, set CF_FAILED and clear keepalive_server; only st.malformed
    // tells broken framing apart from a body that just ends early.
    for (const auto& c : cases) {
        Wired w;
        // One-second timeouts bound any wait for bytes that never come.
        w.c.connect_timeout = 1;
        w.c.timeout = 1;
        w.c.keepalive_server = 1;
        w.c.response = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        write_all(w.server_peer, c.body);
        // Closing the peer turns the short bodies into end of input instead of a stall.
        w.close_server_peer();
        BODY_STATE st;
        body_state_init(&st, &w.c, 1);
        Filebuf b;
        EXPECT_EQ(http_body_read(&w.c, 1, &b, 0, &st), -1) << c.body;
        EXPECT_EQ(st.malformed, c.malformed) << c.body;
        EXPECT_TRUE(w.c.flags & CF_FAILED) << c.body;
        EXPECT_EQ(w.c.keepalive_server, 0) << c.body;
    }
}

// chunk_size_parse takes a line and its length and returns the size or -1. Hex digits are
// case-insensitive: "1aF" is 1*256 + 10*16 + 15 = 431. Leading zeros, a space before ';' and a
// quoted extension are accepted, as is a bare LF. A leading space, a sign, "0x", a missing line
// end, a control byte or a value above INT64_MAX is rejected.
TEST(Chunked, SizeLines) {
    const struct {
        const char* line;
        int64_t size;
    } cases[] = {
        {"5\r\n", 5},
        {"5\n", 5},
        {"1aF;name=value\r\n", 0x1af},
        {"5 ; a=\"b c\"\r\n", 5},
        {"0000000000000000000000005\r\n", 5},
        {"7fffffffffffffff\r\n", INT64_MAX},
        {"5\rZZ\n", -1},              // a bare CR
        {"5\r\r\n", -1},
        {"5;a\rb\r\n", -1},
        {"8000000000000000\r\n", -1}, // needs 64 bits
        {"10000000000000005\r\n", -1}, // wraps
        {" 5\r\n", -1},
        {"5 x\r\n", -1},
        {"-5\r\n", -1},
        {"0x5\r\n", -1},
        {"5", -1},                      // no line end
        {"\r\n", -1},
        {"5;\x01\r\n", -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(chunk_size_parse(c.line, strlen(c.line)), c.size) << c.line;
}

TEST(Chunked, RelayedReframedToTheClient) {
    // One chunk of 30000 bytes is written by a separate thread, since that much data may not fit
    // the socket buffer before http_transfer starts reading.
    Wired w;
    w.c.response = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string data = pattern(30000);
    std::thread origin([&] {
        char line[32];
        // %zx writes the size in lowercase hex: 30000 becomes "7530", which is also the size line
        // expected on the client side.
        snprintf(line, sizeof line, "%zx\r\n", data.size());
        write_all(w.server_peer, line + data + "\r\n0\r\n\r\n");
    });
    EXPECT_EQ(http_transfer(&w.c, 1), 1);
    origin.join();
    // The client gets the data in a chunk of its own framing, followed by the zero-size
    // terminator.
    std::string expect = "7530\r\n" + data + "\r\n0\r\n\r\n";
    EXPECT_TRUE(read_n(w.client_peer, expect.size()) == expect);
}

// A buffered read that outgrows its limit stops inside a chunk; the relay
// goes on from exactly there.
TEST(Chunked, OutgrownBufferContinuesAsRelay) {
    // The chunks are 0x1388 = 5000 and 0x1b58 = 7000 bytes. With a 6000-byte limit, the read takes
    // all of the first chunk and 1000 bytes of the second, then returns 0 rather than -1. The
    // relay must then send the remaining 6000 data bytes from exactly that point.
    Wired w;
    w.c.response = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string a = pattern(5000), b2 = pattern(7000);
    write_all(w.server_peer, "1388\r\n" + a + "\r\n1b58\r\n" + b2 + "\r\n0\r\n\r\n");
    BODY_STATE st;
    body_state_init(&st, &w.c, 1);
    Filebuf buf;
    EXPECT_EQ(http_body_read(&w.c, 1, &buf, 6000, &st), 0);
    EXPECT_EQ(buf.size, 6000u);
    EXPECT_EQ(http_body_relay(&w.c, 1, &st, false), 1);
    std::string rest = (a + b2).substr(6000);
    EXPECT_TRUE(read_n(w.client_peer, rest.size()) == rest);
    EXPECT_FALSE(w.c.flags & CF_FAILED);
}

// Small bodies are copied through the worker, large ones spliced past it:
// the allowance holds for both.
TEST(Body, DownloadLimitStopsTheRelay) {
    // The sizes are 50000 bytes and 3 << 20 = 3145728 bytes, both far above the 1000-byte
    // allowance.
    for (size_t size : {size_t{50000}, size_t{3} << 20}) {
        Wired w;
        w.c.download_limit = 1000;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        w.c.response = response(head.c_str());
        std::thread origin([&] { write_all(w.server_peer, pattern(size)); });
        http_transfer(&w.c, 1);
        // Stopping the relay leaves the origin thread blocked in its write; shutting the peer down
        // ends that write so the join can return.
        shutdown(w.server_peer, SHUT_RDWR); // the rest is never read
        origin.join();
        EXPECT_TRUE(w.c.flags & CF_FAILED) << size;
        // The block that used the allowance up is not passed on.
        EXPECT_LT(read_all(w.client_peer, 200).size(), size) << size;
    }
}

// A large body is relayed whole, also when the first bytes came with the
// header.
TEST(Body, LargeBodyArrivesWhole) {
    Wired w;
    // 3 << 20 is 3145728, the Content-Length given in the header.
    const size_t size = size_t{3} << 20;
    w.c.response = response("HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n");
    std::string body = pattern(size);
    write_all(w.server_peer, body.substr(0, 1000));
    w.c.server->Read(nullptr, -1, 5); // the first bytes wait in the socket's buffer
    std::thread origin([&] { write_all(w.server_peer, body.substr(1000)); });
    std::string got;
    // The client side is drained on its own thread so the relay never blocks on a full client
    // socket.
    std::thread client([&] { got = read_all(w.client_peer, 1000); });
    http_transfer(&w.c, 1);
    origin.join();
    client.join();
    EXPECT_FALSE(w.c.flags & CF_FAILED);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == body);
}

// ---------------------------------------------------------------- decisions

TEST(Decisions, RespCodeCheck) {
    // Common client and server errors are rejected, while success, redirect, 304, 401, 407, 417
    // and 506 (written as 501 + 5) pass.
    for (int code : {400, 403, 404, 405, 406, 408, 413, 416, 500, 502, 505})
        EXPECT_FALSE(resp_code_check(code)) << code;
    for (int code : {200, 204, 301, 304, 401, 407, 417, 501 + 5})
        EXPECT_TRUE(resp_code_check(code)) << code;
}

// One keep-alive case: request and response text, and the expected keepalive_client and
// keepalive_server after both checks.
struct KeepCase {
    const char* request;
    const char* response;
    int client;
    int server;
};

// The buffer wait sends the client away only while its object is still
// being written: once the last bytes completed it, the client gets its body.
int object_flags_now = 0;
// The hook lambdas capture nothing, so they share state through these globals: object_flags_now is
// what cache_flags reports, and object_flags_set collects every flag passed to cache_flag_set.
int object_flags_set = 0;
TEST(Decisions, BufferWaitOnlyWhileTheObjectIsWritten) {
    // The whole policy is copied so the three hooks replaced below are restored once the loop
    // ends.
    const auto saved = request_policy;
    request_policy.cache_flags = [](CACHEMAP*) { return object_flags_now; };
    request_policy.cache_flag_set = [](CACHEMAP*, int flags) { object_flags_set |= flags; };
    request_policy.cache_send_status = [](CONNECTION_T*, CACHEMAP*) {};
    for (bool writing : {true, false}) {
        SCOPED_TRACE(writing ? "being written" : "complete");
        Wired w;
        // The hooks never look inside the CACHEMAP, so zeroed aligned storage serves as w.c.cache;
        // it is reset to null before this storage goes out of scope.
        alignas(8) char object[64] = {};
        w.c.cache = reinterpret_cast<CACHEMAP*>(object);
        w.c.flags |= CF_BUFFERED | CF_CACHE_STORE;
        // A deadline of 1 is long past, so the check treats the buffer wait as expired.
        w.c.buffer_deadline = 1; // long past
        object_flags_now = writing ? CACHE_WRITING : 0;
        object_flags_set = 0;
        buffertimeout_check(&w.c);
        // While the object is being written, the check drops the client and sets a cache flag; for
        // a complete object it keeps the client and sets no flag.
        EXPECT_EQ(w.c.client == nullptr, writing);
        EXPECT_EQ(object_flags_set != 0, writing);
        w.c.cache = nullptr;
    }
    request_policy = saved;
}

TEST(Decisions, KeepAliveBothSides) {
    const KeepCase cases[] = {
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 1, 1},
        {"GET http://h/ HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 0, 1},
        {"GET http://h/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", 1, 0},
        {"GET http://h/ HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n", 0, 0},
        // no framing: the end of the connection delimits the body
        {"GET http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", 0, 0},
        {"GET http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         1, 1},
        // no body by its nature: the connections stay usable
        {"GET http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n", 1, 1},
        {"GET http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\n", 1,
         0},
    };
    for (const KeepCase& k : cases) {
        // A bare CONNECTION_T with no sockets is enough, since both checks work only from the
        // parsed headers and the connection's fields.
        CONNECTION_T c;
        c.request = http_header_parse_request(k.request);
        c.response = response(k.response);
        ASSERT_TRUE(c.request && c.response) << k.request << k.response;
        // The server side starts as reusable; each case shows whether the response lets it stay
        // that way.
        c.keepalive_server = 1;
        keepalive_check_server(&c);
        keepalive_check_client(&c);
        EXPECT_EQ(c.keepalive_client, k.client) << k.request << k.response;
        EXPECT_EQ(c.keepalive_server, k.server) << k.request << k.response;
        http_header_free(c.request);
        http_header_free(c.response);
        c.request = c.response = nullptr;
    }
}

TEST(Decisions, FailedTransferClosesBoth) {
    // CF_FAILED must clear both sides even for an HTTP/1.1 exchange whose framing would otherwise
    // allow reuse.
    CONNECTION_T c;
    c.request = http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n");
    c.response = response("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
    c.flags |= CF_FAILED;
    keepalive_check_client(&c);
    keepalive_check_server(&c);
    EXPECT_EQ(c.keepalive_client, 0);
    EXPECT_EQ(c.keepalive_server, 0);
    http_header_free(c.request);
    http_header_free(c.response);
    c.request = c.response = nullptr;
}

TEST(Decisions, BufferCheck) {
    CONNECTION_T c;
    c.request = http_header_parse_request("GET http://h/ HTTP/1.0\r\n\r\n");
    c.response = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_TRUE(buffer_check(&c)); // chunks cannot go to an HTTP/1.0 client
    http_header_free(c.response);
    c.response =
        response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Encoding: gzip\r\n\r\n");
    EXPECT_TRUE(buffer_check(&c)); // the client takes no encoded content
    http_header_free(c.response);
    c.response = response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    // A plain body with a Content-Length can go to an HTTP/1.0 client as it arrives, so no
    // buffering is needed.
    EXPECT_FALSE(buffer_check(&c));
    http_header_free(c.request);
    http_header_free(c.response);
    c.request = c.response = nullptr;
}

TEST(Decisions, IdempotentMethods) {
    // Matching is case-sensitive: "get" and the empty string are not idempotent.
    for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        EXPECT_TRUE(method_idempotent(m)) << m;
    for (const char* m : {"POST", "PATCH", "CONNECT", "get", ""})
        EXPECT_FALSE(method_idempotent(m)) << m;
}

// ---------------------------------------------------------------- nginx origin

class Origin : public ::testing::Test {
  protected:
    // The forked nginx, or -1 before SetUpTestSuite has started it; TearDownTestSuite signals it
    // only when positive.
    static inline pid_t pid = -1;
    // port serves the files plus /conn and /tiny; short_port closes idle connections after one
    // second.
    static inline int port = 0, short_port = 0;
    static inline std::string dir;

    // Takes a connected pair, reads the local port the kernel bound for b, closes both sockets and
    // returns that port in host byte order.
    static int free_port() {
        auto [a, b] = tcp_pair();
        sockaddr_in s{};
        socklen_t len = sizeof s;
        getsockname(b, reinterpret_cast<sockaddr*>(&s), &len);
        close(a);
        close(b);
        return ntohs(s.sin_port);
    }

    // Builds the document root: small.txt, an empty file, a 3 MiB pattern file matching pattern(3
    // << 20) in the tests, and 2000 text lines that gzip will compress. It then writes an nginx
    // config with two servers on those ports. In it, /conn answers with nginx's $connection
    // number, and /tiny accepts request bodies of at most 10 bytes.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/trovan-origin-XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/www").c_str(), 0755);
        mkdir((dir + "/temp").c_str(), 0755);
        std::ofstream(dir + "/www/small.txt") << "hello from the origin\n";
        std::ofstream(dir + "/www/empty.txt");
        std::string big = pattern(3 << 20);
        std::ofstream(dir + "/www/big.bin", std::ios::binary) << big;
        std::string text;
        for (int i = 0; i < 2000; i++)
            text += "line of text for gzip " + std::to_string(i) + "\n";
        std::ofstream(dir + "/www/text.txt") << text;
        port = free_port();
        short_port = free_port();
        std::ofstream(dir + "/nginx.conf")
            << "user root;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
            << "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << dir << "/temp/body;\n proxy_temp_path " << dir
            << "/temp/p;\n fastcgi_temp_path " << dir << "/temp/f;\n uwsgi_temp_path " << dir
            << "/temp/u;\n scgi_temp_path " << dir << "/temp/s;\n"
            << " gzip on; gzip_min_length 20; gzip_types text/plain;\n"
            << " server { listen 127.0.0.1:" << port << "; root " << dir << "/www;\n"
            << "  location = /conn { return 200 \"$connection\\n\"; }\n"
            << "  location = /tiny { client_max_body_size 10; return 200 \"ok\\n\"; }\n }\n"
            << " server { listen 127.0.0.1:" << short_port << "; keepalive_timeout 1s; root " << dir
            << "/www;\n  location = /conn { return 200 \"$connection\\n\"; }\n }\n}\n";
        // The child execs nginx in the foreground ("daemon off;"), so pid is the process that
        // SIGTERM reaches at teardown; if exec fails the child exits with 127.
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(),
                  "-c", (dir + "/nginx.conf").c_str(), "-g", "daemon off;", (char*)nullptr);
            _exit(127);
        }
        // Polls up to 100 times at 50 ms, about five seconds, until the port accepts a connection;
        // if it never does, setup goes on anyway.
        for (int i = 0; i < 100; i++) {
            int fd = net_connect("127.0.0.1", port, 1);
            if (fd >= 0) {
                close(fd);
                break;
            }
            usleep(50000);
        }
        // Creates the global pool once for the suite, as cleanup and the protocol code use it.
        if (!server_pool) server_pool = new ServerPool();
    }
    static void TearDownTestSuite() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        // Removes the temporary tree; the command's status is ignored.
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) {
        }
    }

    // Runs one request through protocol_start and protocol_http; returns what
    // the client received (up to `expect` bytes, or until 1 s of silence).
    static std::string fetch(Wired& w, const std::string& request_text, size_t expect = 0,
                             Filebuf* body = nullptr) {
        // The previous request is freed first, so one Wired can serve several fetches in turn.
        http_header_free(w.c.request);
        w.c.request = http_header_parse_request(request_text.c_str());
        EXPECT_TRUE(w.c.request != nullptr);
        // CF_HEAD marks the exchange as one whose response carries no body.
        if (w.c.request->method && strcmp(w.c.request->method, "HEAD") == 0) w.c.flags |= CF_HEAD;
        delete w.c.body;
        // The connection takes ownership of the caller's body, or of a new empty one.
        w.c.body = body ? body : new Filebuf;
        w.c.request->flags &= ~HF_BODY_PENDING; // the pipeline read it already
        w.c.flags |= CF_PROCESS_BODY;
        // The client side's keep-alive is decided before the protocol runs, as the pipeline would
        // do.
        keepalive_check_client(&w.c);
        std::string got;
        // The reader runs on its own thread so large responses cannot fill the client socket and
        // block the protocol.
        std::thread browser(
            [&] { got = expect ? read_n(w.client_peer, expect) : read_all(w.client_peer, 1000); });
        EXPECT_GE(protocol_start(&w.c), 0);
        protocol_http(&w.c);
        browser.join();
        return got;
    }

    // What the worker loop does after a request: pool or drop the upstream.
    static void cleanup(Wired& w) {
        // The upstream is pooled only when it is still reusable, the exchange did not fail and a
        // pool key can be built; otherwise it is deleted.
        if (w.c.server) {
            POOL_KEY key;
            if (w.c.keepalive_server == 1 && !(w.c.flags & CF_FAILED) &&
                protocol_pool_key(&w.c, &key))
                server_pool->Add(w.c.server, key.protocol.c_str(), key.host.c_str(), key.port,
                                 nullptr, nullptr, w.c.owner);
            else
                delete w.c.server;
            w.c.server = nullptr;
        }
        delete w.c.body;
        w.c.body = nullptr;
        // Clearing the flags keeps CF_HEAD, CF_FROM_POOL and the like from leaking into the next
        // fetch.
        w.c.flags = 0;
    }

    static std::string get(int p, const char* path, const char* version = "HTTP/1.1",
                           const char* extra = "") {
        return std::string("GET http://127.0.0.1:") + std::to_string(p) + path + " " + version +
               "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }
};

std::string body_of(const std::string& response) {
    size_t at = response.find("\r\n\r\n");
    // Returns everything after the first blank line, or "" when there is none, so a missing header
    // and an empty body look the same.
    return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST_F(Origin, FilesArriveIntactWithTheirLength) {
    Wired w;
    std::string big = pattern(3 << 20);
    // With expect 0, fetch reads until a second of silence, so the whole 3 MiB body must arrive
    // before that.
    std::string got = fetch(w, get(port, "/big.bin"), 0);
    EXPECT_NE(got.find("Content-Length: 3145728"), std::string::npos);
    EXPECT_TRUE(body_of(got) == big);
    cleanup(w);
    got = fetch(w, get(port, "/empty.txt"));
    EXPECT_NE(got.find("Content-Length: 0"), std::string::npos);
    EXPECT_EQ(body_of(got), "");
    cleanup(w);
}

TEST_F(Origin, HeadCarriesNoBody) {
    Wired w;
    std::string req =
        "HEAD http://127.0.0.1:" + std::to_string(port) + "/small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string got = fetch(w, req);
    EXPECT_NE(got.find("200"), std::string::npos);
    EXPECT_EQ(body_of(got), "");
    cleanup(w);
}

// gzip makes nginx answer chunked: an HTTP/1.1 client gets the chunks, an
// HTTP/1.0 client the whole body with its length.
TEST_F(Origin, ChunkedToBothClientVersions) {
    Wired w;
    // Accept-Encoding: gzip makes nginx compress text.txt, and the HTTP/1.1 client must receive
    // the chunked terminator.
    std::string got = fetch(w, get(port, "/text.txt", "HTTP/1.1", "Accept-Encoding: gzip\r\n"));
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(got.find("\r\n0\r\n\r\n"), std::string::npos);
    cleanup(w);
    Wired w10;
    // A fresh Wired serves the HTTP/1.0 request; buffer_check forces buffering here because chunks
    // cannot go to that client.
    got = fetch(w10, get(port, "/text.txt", "HTTP/1.0", "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos);
    EXPECT_NE(got.find("Content-Length: "), std::string::npos);
    // Buffered bodies are decoded for the checks and go out plain.
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += "line of text for gzip " + std::to_string(i) + "\n";
    EXPECT_EQ(got.find("Content-Encoding"), std::string::npos);
    EXPECT_TRUE(body_of(got) == text);
    cleanup(w10);
}

TEST_F(Origin, SequentialRequestsReuseOneUpstreamConnection) {
    server_pool->Clean(1);
    Wired w;
    // /conn returns nginx's connection number, so equal bodies show that both requests used one
    // upstream connection.
    std::string first = body_of(fetch(w, get(port, "/conn")));
    EXPECT_EQ(w.c.keepalive_server, 1);
    cleanup(w);
    std::string second = body_of(fetch(w, get(port, "/conn")));
    EXPECT_TRUE(w.c.flags & CF_FROM_POOL);
    cleanup(w);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

// The origin closes an idle pooled connection: a GET is sent again on a new
// one without the client noticing.
TEST_F(Origin, DeadPooledConnectionIsRetriedForGet) {
    server_pool->Clean(1);
    Wired w;
    std::string first = body_of(fetch(w, get(short_port, "/conn")));
    cleanup(w);
    // Two seconds exceed short_port's one-second keepalive_timeout, so nginx has closed the pooled
    // connection.
    sleep(2); // keepalive_timeout 1s
    std::string got = fetch(w, get(short_port, "/conn"));
    cleanup(w);
    EXPECT_NE(got.find("200 OK"), std::string::npos);
    // A different connection number shows the GET was sent again on a new connection, and the
    // client still got 200 OK.
    EXPECT_NE(body_of(got), first);
}

TEST_F(Origin, BufferedPostArrives) {
    Wired w;
    Filebuf* body = new Filebuf;
    body->Add("a=1", 3);
    std::string req = "POST http://127.0.0.1:" + std::to_string(port) +
                      "/conn HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
    // The three-byte body is already in the connection's Filebuf and must be sent on to the
    // origin.
    std::string got = fetch(w, req, 0, body);
    EXPECT_NE(got.find("200 OK"), std::string::npos);
    cleanup(w);
}

// A final status in answer to Expect: 100-continue is the response; the body
// is not sent.
TEST_F(Origin, ExpectAnsweredWithFinalStatus) {
    Wired w;
    Filebuf* body = new Filebuf;
    std::string data(5000, 'x');
    body->Add(data.data(), data.size());
    std::string req =
        "POST http://127.0.0.1:" + std::to_string(port) +
        "/tiny HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n";
    // 5000 bytes exceed /tiny's limit of 10, so nginx answers 413 at once; that answer is passed
    // on as the response, and the upstream is not kept.
    std::string got = fetch(w, req, 0, body);
    EXPECT_NE(got.find("413"), std::string::npos);
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
    EXPECT_EQ(w.c.keepalive_server, 0);
    cleanup(w);
}

TEST_F(Origin, RefusedConnectionAnswersNoconnect) {
    Wired w;
    // Nothing listens on port 1, so the connection is refused and protocol_start returns a
    // negative value.
    w.c.request = http_header_parse_request("GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
    EXPECT_LT(protocol_start(&w.c), 0);
}

TEST_F(Origin, HttpFetch) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/small.txt";
    // http_fetch is a direct client call, without a Wired; the response is freed with
    // httpresponse_free.
    HTTPRESPONSE* r = http_fetch(url.c_str(), nullptr);
    ASSERT_TRUE(r != nullptr);
    EXPECT_EQ(r->header->code, 200);
    EXPECT_EQ(std::string(r->body->data, r->body->size), "hello from the origin\n");
    httpresponse_free(r);
    url = "http://127.0.0.1:" + std::to_string(port) + "/missing-and-empty";
    r = http_fetch(url.c_str(), nullptr);
    // The 404 is checked only when a response comes back at all.
    if (r) {
        EXPECT_EQ(r->header->code, 404);
        httpresponse_free(r);
    }
}

} // namespace
