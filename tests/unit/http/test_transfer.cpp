/*
 * Exercises the relay functions of http/transfer on a Wired pair of sockets: net_transfer for
 * downloads and uploads, net_filebuf_read and the two send functions for buffered bodies,
 * net_proxy for tunnels, and proxy_socks5's refusals. Helper threads play origin and browser on
 * the peer ends while the function under test runs on the test thread. They are joined before
 * checking the count moved, the bytes received, and the CF_FAILED and keep-alive flags. Input
 * placed in a socket's buffer with PushFront stands for bytes read earlier and must be relayed
 * before new input.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/connection.h"
#include "base/filebuf.h"
#include "app/main.h"
#include "base/mem.h"
#include "net/network.h"
#include "http/transfer.h"
#include "upstream_test_util.h"

using namespace upstream_test;

namespace {

// Downloads of every size class arrive byte-identical and count exactly.
TEST(Transfer, DownloadOfKnownLengthArrivesIntact) {
    // One byte, one on either side of 8192, and 3 MiB, so that many reads and writes are needed.
    for (size_t size : {size_t(1), size_t(8191), size_t(8193), size_t(3) << 20}) {
        Wired w;
        std::string data = pattern(size);
        std::thread origin([&] { write_all(w.server_peer, data); });
        std::string got;
        std::thread browser([&] { got = read_n(w.client_peer, size); });
        int64_t moved = net_transfer(&w.c, XFER_DOWNLOAD, static_cast<int64_t>(size));
        origin.join();
        browser.join();
        EXPECT_EQ(moved, static_cast<int64_t>(size));
        EXPECT_TRUE(got == data) << size;
        EXPECT_FALSE(w.c.flags & CF_FAILED);
    }
}

// Input already buffered in the source socket (read with the header) is
// relayed first.
TEST(Transfer, BufferedInputGoesFirst) {
    Wired w;
    // The 3 buffered bytes must precede the 4 still in the kernel: 3 + 4 = 7 bytes, in order.
    w.c.server->PushFront("abc", 3);
    write_all(w.server_peer, "defg");
    EXPECT_EQ(net_transfer(&w.c, XFER_DOWNLOAD, 7), 7);
    EXPECT_EQ(read_n(w.client_peer, 7), "abcdefg");
}

// Read callbacks (byte counting, download limits) see every relayed byte,
// those that came with the header included; a refusing callback ends it.
TEST(Transfer, ReadCallbacksSeeBufferedInputToo) {
    for (bool refuse : {false, true}) {
        Wired w;
        struct Seen {
            int64_t bytes = 0;
            bool refuse = false;
        } seen;
        seen.refuse = refuse;
        // Each call adds its length; returning -1 refuses. With refuse set, the first call covers
        // only the 3 buffered bytes, so seen stays at 3, fewer than 7 bytes move, and the transfer
        // is marked failed.
        w.c.server->CallBackAdd(
            [](void* data, int64_t length, const char*) {
                auto* s = static_cast<Seen*>(data);
                s->bytes += length;
                return s->refuse ? -1 : 0;
            },
            &seen, CB_READ);
        w.c.server->PushFront("abc", 3);
        write_all(w.server_peer, "defg");
        int64_t moved = net_transfer(&w.c, XFER_DOWNLOAD, 7);
        if (refuse) {
            EXPECT_EQ(seen.bytes, 3);
            EXPECT_LT(moved, 7);
            EXPECT_TRUE(w.c.flags & CF_FAILED);
        } else {
            EXPECT_EQ(seen.bytes, 7);
            EXPECT_EQ(moved, 7);
            EXPECT_EQ(read_n(w.client_peer, 7), "abcdefg");
        }
    }
}

// Within the first block or after several: an early end is a failure.
TEST(Transfer, ServerClosingEarlyFailsTheTransfer) {
    struct {
        size_t sent, promised;
    } cases[] = {{400, 1000}, {200000, 300000}};
    for (auto& k : cases) {
        Wired w;
        // Keep-alive starts on so the test can see that an early end turns it off on both sides.
        w.c.keepalive_client = w.c.keepalive_server = 1;
        std::thread origin([&] {
            write_all(w.server_peer, pattern(k.sent));
            w.close_server_peer();
        });
        std::string got;
        std::thread browser([&] { got = read_n(w.client_peer, k.sent); });
        // The return value is what actually arrived, not the promised length.
        EXPECT_EQ(net_transfer(&w.c, XFER_DOWNLOAD, static_cast<int64_t>(k.promised)),
                  static_cast<int64_t>(k.sent));
        origin.join();
        browser.join();
        EXPECT_EQ(got.size(), k.sent);
        EXPECT_TRUE(w.c.flags & CF_FAILED) << k.sent;
        EXPECT_EQ(w.c.keepalive_client, 0);
        EXPECT_EQ(w.c.keepalive_server, 0);
    }
}

TEST(Transfer, UnknownLengthEndsWhenTheServerCloses) {
    Wired w;
    std::string data = pattern(100000);
    std::thread origin([&] {
        write_all(w.server_peer, data);
        w.close_server_peer();
    });
    std::string got;
    std::thread browser([&] { got = read_n(w.client_peer, data.size()); });
    // A length of -1 means the body runs until the server closes, and that close is a clean end.
    EXPECT_EQ(net_transfer(&w.c, XFER_DOWNLOAD, -1), 100000);
    origin.join();
    browser.join();
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(w.c.flags & CF_FAILED);
}

// A close-delimited body cut by silence is not a complete body.
TEST(Transfer, UnknownLengthCutByTimeoutFails) {
    Wired w;
    // With a 1 second timeout and a peer that stays open and silent, the 7 bytes move, but the
    // body counts as failed.
    w.c.connect_timeout = 1;
    write_all(w.server_peer, "partial");
    EXPECT_EQ(net_transfer(&w.c, XFER_DOWNLOAD, -1), 7);
    EXPECT_TRUE(w.c.flags & CF_FAILED);
}

TEST(Transfer, UploadRelaysTheClientBody) {
    Wired w;
    std::string data = pattern(50000);
    // Upload runs the other way: client peer to server peer.
    std::thread browser([&] { write_all(w.client_peer, data); });
    std::string got;
    std::thread origin([&] { got = read_n(w.server_peer, data.size()); });
    EXPECT_EQ(net_transfer(&w.c, XFER_UPLOAD, 50000), 50000);
    browser.join();
    origin.join();
    EXPECT_TRUE(got == data);
}

// A pipelined next request arriving during a download is kept, not lost.
TEST(Transfer, PipelinedClientInputIsParked) {
    Wired w;
    // The pipelined request is already waiting before the download starts, and the origin answers
    // only after 100 ms, so the transfer sees client input mid-download. That input must be left
    // in the client socket's in_buf.
    write_all(w.client_peer, "GET /next HTTP/1.1\r\n\r\n");
    std::string data = pattern(20000);
    std::thread origin([&] {
        usleep(100000);
        write_all(w.server_peer, data);
    });
    std::string got;
    std::thread browser([&] { got = read_n(w.client_peer, data.size()); });
    EXPECT_EQ(net_transfer(&w.c, XFER_DOWNLOAD, 20000), 20000);
    origin.join();
    browser.join();
    EXPECT_TRUE(got == data);
    std::string parked(w.c.client->in_buf, static_cast<size_t>(w.c.client->in_count));
    EXPECT_EQ(parked, "GET /next HTTP/1.1\r\n\r\n");
}

TEST(Transfer, ClientGoneEndsADownloadWithoutCacheReaders) {
    Wired w;
    // The client end is closed before anything is sent, so the download has no reader and must
    // stop early with CF_FAILED.
    w.close_client_peer();
    std::thread origin([&] { write_all(w.server_peer, pattern(1 << 20)); });
    int64_t moved = net_transfer(&w.c, XFER_DOWNLOAD, 1 << 20);
    // Otherwise write_all of 1 MiB would block forever on a full buffer that nobody drains.
    shutdown(w.server_peer, SHUT_RDWR); // releases the origin thread
    origin.join();
    EXPECT_LT(moved, 1 << 20);
    EXPECT_TRUE(w.c.flags & CF_FAILED);
}

// A client that half-closes after its request still reads the answer.
TEST(Transfer, HalfClosedClientStillGetsTheBody) {
    Wired w;
    // SHUT_WR gives the proxy end-of-file on the client side; that alone must not end the
    // download.
    shutdown(w.client_peer, SHUT_WR);
    std::string data = pattern(200000);
    std::thread origin([&] { write_all(w.server_peer, data); });
    std::string got;
    std::thread browser([&] { got = read_n(w.client_peer, data.size()); });
    EXPECT_EQ(net_transfer(&w.c, XFER_DOWNLOAD, 200000), 200000);
    origin.join();
    browser.join();
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(w.c.flags & CF_FAILED);
}

TEST(FilebufRead, ReadsExactLengthAndStopsAtMax) {
    Wired w;
    write_all(w.server_peer, pattern(30000));
    Filebuf b;
    // A known length of 30000 reads exactly that many bytes.
    EXPECT_EQ(net_filebuf_read(&b, &w.c, 1, 30000), 30000);
    EXPECT_TRUE(std::string(b.data, b.size) == pattern(30000));

    write_all(w.server_peer, pattern(30000));
    Filebuf part;
    // Length -1 (unknown) with a maximum of 1000 stops at 1000 bytes and is not a failure, though
    // more input is waiting.
    EXPECT_EQ(net_filebuf_read(&part, &w.c, 1, -1, 1000), 1000);
    EXPECT_EQ(part.size, 1000u);
    EXPECT_FALSE(w.c.flags & CF_FAILED);
}

TEST(FilebufRead, CloseDelimitedBodyEndsCleanlyOrFails) {
    {
        Wired w;
        write_all(w.server_peer, "complete body");
        w.close_server_peer();
        Filebuf b;
        // Close-delimited: all 13 bytes arrive and the close ends the body cleanly.
        EXPECT_EQ(net_filebuf_read(&b, &w.c, 1, -1), 13);
        EXPECT_FALSE(w.c.flags & CF_FAILED);
    }
    {
        Wired w;
        write_all(w.server_peer, pattern(400));
        w.close_server_peer();
        Filebuf b;
        // 1000 bytes were promised but the server closes after 400; the 400 stay in the buffer and
        // the read is marked failed.
        net_filebuf_read(&b, &w.c, 1, 1000);
        EXPECT_EQ(b.size, 400u);
        EXPECT_TRUE(w.c.flags & CF_FAILED);
    }
}

// Body size and the exact chunked bytes expected on the wire.
struct ChunkCase {
    size_t size;
    const char* frame;
};

TEST(FilebufSend, ChunkedFramingByBlocksize) {
    // BLOCKSIZE is global, so it is pinned to 8192 for predictable chunks and restored at the end.
    int saved = BLOCKSIZE;
    BLOCKSIZE = 8192;
    // An empty body yields only the terminating chunk; 5 bytes yield one chunk with a hex size of
    // 5.
    for (ChunkCase k : {ChunkCase{0, "0\r\n\r\n"}, ChunkCase{5, "5\r\nxxxxx\r\n0\r\n\r\n"}}) {
        Wired w;
        Filebuf b;
        b.Add(std::string(k.size, 'x').data(), k.size);
        EXPECT_EQ(net_filebuf_send_chunked(&b, &w.c, 0), static_cast<int64_t>(k.size));
        EXPECT_EQ(read_n(w.client_peer, strlen(k.frame)), k.frame);
    }
    Wired w;
    Filebuf b;
    std::string data = pattern(20000);
    b.Add(data.data(), data.size());
    EXPECT_EQ(net_filebuf_send_chunked(&b, &w.c, 0), 20000);
    // 20000 = 8192 + 8192 + 3616, written as chunks of hex 2000, 2000 and e20, then the
    // terminator.
    std::string expect = "2000\r\n" + data.substr(0, 8192) + "\r\n2000\r\n" +
                         data.substr(8192, 8192) + "\r\ne20\r\n" + data.substr(16384) +
                         "\r\n0\r\n\r\n";
    EXPECT_TRUE(read_n(w.client_peer, expect.size()) == expect);
    BLOCKSIZE = saved;
}

TEST(FilebufSend, ClientGoneCountsAsSent) {
    Wired w;
    // With the client marked gone, both send functions report the full 5 bytes as sent.
    w.c.flags |= CF_CLIENT_GONE;
    Filebuf b;
    b.Add("hello", 5);
    EXPECT_EQ(net_filebuf_send(&b, &w.c, 0), 5);
    EXPECT_EQ(net_filebuf_send_chunked(&b, &w.c, 0), 5);
}

TEST(Tunnel, RelaysBothWaysUntilOneSideCloses) {
    Wired w;
    std::string up = pattern(70000), down = pattern(90000);
    std::string got_up, got_down;
    std::thread origin([&] {
        got_up = read_n(w.server_peer, up.size());
        write_all(w.server_peer, down);
    });
    std::thread browser([&] {
        write_all(w.client_peer, up);
        got_down = read_n(w.client_peer, down.size());
        w.close_client_peer();
    });
    // A limit of -1 means no limit; the total counts both directions, 70000 up plus 90000 down =
    // 160000.
    int64_t total = net_proxy(&w.c, -1);
    origin.join();
    browser.join();
    EXPECT_EQ(total, 160000);
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
}

// What one side sent right before closing still reaches the other side, and
// a tunnel whose socket holds input from before is relayed all the same.
TEST(Tunnel, LastBytesBeforeACloseArriveWhole) {
    for (bool buffered : {false, true}) {
        Wired w;
        // "hi" waits in the client socket's buffer and must reach the origin first, so the total
        // is 3 MiB + 2.
        if (buffered) w.c.client->PushFront("hi", 2);
        std::string down = pattern(3 << 20);
        std::string got_down, got_up;
        std::thread origin([&] {
            if (buffered) got_up = read_n(w.server_peer, 2);
            write_all(w.server_peer, down);
            w.close_server_peer();
        });
        std::thread browser([&] { got_down = read_n(w.client_peer, down.size()); });
        int64_t total = net_proxy(&w.c, -1);
        origin.join();
        browser.join();
        EXPECT_EQ(total, static_cast<int64_t>(down.size()) + (buffered ? 2 : 0)) << buffered;
        EXPECT_TRUE(got_down == down) << buffered;
        EXPECT_EQ(got_up, buffered ? "hi" : "");
    }
}

TEST(Tunnel, StopsAtTheLimit) {
    Wired w;
    write_all(w.client_peer, pattern(5000));
    // 5000 bytes are waiting, but the limit of 1000 stops the relay at exactly 1000.
    EXPECT_EQ(net_proxy(&w.c, 1000), 1000);
    EXPECT_EQ(read_n(w.server_peer, 1000).size(), 1000u);
}

// Names, users and passwords that do not fit one length byte are refused
// before anything goes to the SOCKS server.
TEST(Socks5, OverlongFieldsAreRefusedUnsent) {
    Wired w;
    HEADER* r = header_new();
    // A 256 character host cannot fit the one-byte length field, whose maximum is 255.
    r->host = xstrdup(std::string(256, 'a').c_str());
    r->port = 80;
    w.c.request = r;
    EXPECT_EQ(proxy_socks5(&w.c), -2);
    // A 100 ms poll that stays empty shows nothing was written to the SOCKS side.
    pollfd p{w.server_peer, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);
}

TEST(Socks5, OverlongPasswordRefusedAfterMethodChoice) {
    Wired w;
    HEADER* r = header_new();
    r->host = xstrdup("example.org");
    r->port = 80;
    w.c.request = r;
    w.c.proxy_user = "user";
    w.c.proxy_password = std::string(300, 'p');
    std::string hello;
    std::thread socks([&] {
        // The fake server reads the 4-byte greeting, which offers no authentication and user
        // name/password. It replies by choosing user name/password.
        hello = read_n(w.server_peer, 4);
        write_all(w.server_peer, std::string("\x05\x02", 2));
    });
    EXPECT_EQ(proxy_socks5(&w.c), -2);
    socks.join();
    // Only the greeting went out: version 5 and two methods.
    EXPECT_EQ(hello, std::string("\x05\x02\x00\x02", 4));
    pollfd p{w.server_peer, POLLIN, 0};
    // The 300-byte password is refused after the method choice.
    EXPECT_EQ(poll(&p, 1, 100), 0); // no credentials were sent
}

TEST(Socks, SilentServerTimesOut) {
    Wired w;
    // The peer never answers the greeting; with a 1 second timeout the handshake gives up with -2.
    w.c.connect_timeout = 1;
    HEADER* r = header_new();
    r->host = xstrdup("example.org");
    r->port = 80;
    w.c.request = r;
    EXPECT_EQ(proxy_socks5(&w.c), -2);
}

} // namespace
