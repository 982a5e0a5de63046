#include <gtest/gtest.h>

#include <atomic>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/connection.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/log.h"
#include "base/mem.h"
#include "net/socket.h"

namespace {

std::string str(const char* s) {
    return s ? s : "<null>";
}

std::string serialise(HEADER* h, CONNECTION_T* c, int kind) {
    Filebuf buffer;
    header_send_filebuf(&buffer, h, c, kind);
    return std::string(buffer.data, buffer.size);
}

std::string self_via(const char* where) {
    return std::string(where) + " (Trovan " + header_version_label + ")";
}

// ------------------------------------------------------------ request forms

struct RequestCase {
    const char* line;
    int type;
    const char* protocol;
    const char* host;
    int port;
    const char* file;
    bool no_port;
    int version;
    int conn_keepalive;
    int proxy_keepalive;
    const char* url;
};

TEST(HeaderRequest, Forms) {
    const RequestCase cases[] = {
        {"GET http://WWW.Example.COM:8080/a/b?q=1#frag HTTP/1.1", HT_ABSOLUTE, "http",
         "www.example.com", 8080, "/a/b?q=1", false, HV_11, -1, 1,
         "http://www.example.com:8080/a/b?q=1"},
        {"CONNECT host.example:443 HTTP/1.0", HT_CONNECT, "connect", "host.example", 443, "/",
         false, HV_10, -1, -1, "connect://host.example:443/"},
        {"connect host.example HTTP/1.1", HT_CONNECT, "connect", "host.example", 443, "/", true,
         HV_11, -1, 1, nullptr},
        {"GET /index.html HTTP/1.1", HT_ORIGIN, "http", nullptr, 80, "/index.html", false, HV_11, 1,
         -1, nullptr},
        {"GET /a#x HTTP/1.0", HT_ORIGIN, "http", nullptr, 80, "/a", false, HV_10, -1, -1, nullptr},
        {"GET http://example.com HTTP/1.0", HT_ABSOLUTE, "http", "example.com", 80, "/", true,
         HV_10, -1, -1, "http://example.com:80/"},
        {"GET http://example.com:80/ HTTP/1.1", HT_ABSOLUTE, "http", "example.com", 80, "/", false,
         HV_11, -1, 1, nullptr},
        {"GET FTP://ftp.example.org/pub/ HTTP/1.0", HT_ABSOLUTE, "ftp", "ftp.example.org", 21,
         "/pub/", true, HV_10, -1, -1, "ftp://ftp.example.org:21/pub/"},
        {"GET gopher://g.example/ HTTP/1.0", HT_ABSOLUTE, "gopher", "g.example", 0, "/", true,
         HV_10, -1, -1, nullptr},
        {"GET http://[::1]:8080/x HTTP/1.1", HT_ABSOLUTE, "http", "[::1]", 8080, "/x", false, HV_11,
         -1, 1, nullptr},
        {"GET http://10.1.2.3/ HTTP/1.2", HT_ABSOLUTE, "http", "10.1.2.3", 80, "/", true, HV_10, -1,
         -1, nullptr},
        {"GET http://a.example/", HT_ABSOLUTE, "http", "a.example", 80, "/", true, HV_10, -1, -1,
         nullptr},
        {"GET http://h%2Dx%2eexample/ HTTP/1.0", HT_ABSOLUTE, "http", "h-x.example", 80, "/", true,
         HV_10, -1, -1, nullptr},
        {"GET http://host:/p HTTP/1.0", HT_ABSOLUTE, "http", "host", 80, "/p", true, HV_10, -1, -1,
         nullptr},
        // one spelling of host and path for everything that matches them
        {"GET http://0x7F.1./%73ecret/../a//b?x=/../%73 HTTP/1.1", HT_ABSOLUTE, "http",
         "127.0.0.1", 80, "/a/b?x=/../%73", true, HV_11, -1, 1,
         "http://127.0.0.1:80/a/b?x=/../%73"},
        {"GET //a/./%2e%2E/secret%2f HTTP/1.1", HT_ORIGIN, "http", nullptr, 80, "/secret%2F",
         false, HV_11, 1, -1, nullptr},
        {"CONNECT 2130706433:443 HTTP/1.1", HT_CONNECT, "connect", "127.0.0.1", 443, "/", false,
         HV_11, -1, 1, nullptr},
        {"GET http://[0:0:0:0:0:0:0:1]/ HTTP/1.1", HT_ABSOLUTE, "http", "[::1]", 80, "/", true,
         HV_11, -1, 1, nullptr},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = std::string(c.line) + "\r\nX-A: 1\r\n\r\n";
        HEADER_STATUS st;
        HEADER* h = http_header_parse_request(text.c_str(), &st);
        ASSERT_NE(h, nullptr) << header_status_text(st);
        EXPECT_EQ(st, HEADER_OK);
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(str(h->protocol), str(c.protocol));
        EXPECT_EQ(str(h->host), str(c.host));
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ(str(h->file), str(c.file));
        EXPECT_EQ((h->flags & HF_NO_PORT) != 0, c.no_port);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->conn_keepalive, c.conn_keepalive);
        EXPECT_EQ(h->proxy_keepalive, c.proxy_keepalive);
        if (c.url) {
            EXPECT_EQ(str(h->url), c.url);
        }
        EXPECT_EQ(str(h->raw), text);
        EXPECT_EQ(h->code, -1);
        ASSERT_EQ(h->header.size(), 1u);
        EXPECT_EQ(h->header[0].forward, 1);
        http_header_free(h);
    }
}

TEST(HeaderRequest, CredentialsInUrlAndBodyFlags) {
    HEADER* h = http_header_parse_request(
        "POST http://us%65r:p%20w@Host.Example:81/f#x HTTP/1.1\r\nContent-Length: 12\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(str(h->user), "user");
    EXPECT_EQ(str(h->password), "p w");
    EXPECT_EQ(str(h->host), "host.example");
    EXPECT_EQ(h->port, 81);
    EXPECT_EQ(str(h->file), "/f");
    EXPECT_EQ(str(h->method), "POST");
    EXPECT_EQ(h->flags & (HF_CREDENTIALS | HF_LENGTH | HF_BODY_PENDING),
              HF_CREDENTIALS | HF_LENGTH | HF_BODY_PENDING);
    EXPECT_EQ(h->content_length, 12u);
    http_header_free(h);

    // a user without password is dropped, as is the text before '@'
    h = http_header_parse_request("GET http://nopass@h.example/ HTTP/1.0\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->user, nullptr);
    EXPECT_EQ(str(h->host), "h.example");
    EXPECT_EQ(h->flags & HF_CREDENTIALS, 0u);
    http_header_free(h);
}

// ------------------------------------------------------------ refusals

struct ErrorCase {
    const char* name;
    std::string text;
    HEADER_STATUS status;
};

std::string req(const std::string& fields) {
    return "POST http://h.example/ HTTP/1.1\r\n" + fields + "\r\n";
}

TEST(HeaderRequest, RefusedWithDistinctStatus) {
    const ErrorCase cases[] = {
        {"empty", "", HEADER_BAD_REQUEST},
        {"no uri", "GET\r\n\r\n", HEADER_BAD_REQUEST},
        {"four tokens", "GET http://h.example/a b HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
        {"control in line", "GET http://h.example/\x01 HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
        {"method too long", std::string(24, 'G') + " / HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
        {"no ://", "GET http:/h.example/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
        {"scheme only", "GET http: HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
        {"port not a number", "GET http://h.example:80x/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
        {"port too big", "GET http://h.example:70000/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
        {"uri too long", "GET /" + std::string(2047, 'a') + " HTTP/1.1\r\n\r\n",
         HEADER_URI_TOO_LONG},
        // host characters after URL decoding
        {"host CR LF", "GET http://a%0d%0aInjected.example/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        {"host blank", "GET http://a%20b.example/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        {"host NUL", "GET http://a%00.evil.example/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        {"host broken escape", "GET http://a%zz.evil.example/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        {"host short escape", "GET http://a.example%2/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        {"host empty", "GET http:///x HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        {"host two @", "GET http://u:p@evil.example@good.example/ HTTP/1.1\r\n\r\n",
         HEADER_BAD_HOST},
        {"connect host CR", "CONNECT a%0d.example:443 HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        // a number that is no IPv4 address cannot be a name either
        {"host octet too big", "GET http://256.0.0.1/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        {"host five parts", "GET http://1.2.3.4.5/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        {"connect host beyond 32 bits", "CONNECT 4294967296:443 HTTP/1.1\r\n\r\n",
         HEADER_BAD_HOST},
        {"host broken IPv6", "GET http://[1:2:3]/ HTTP/1.1\r\n\r\n", HEADER_BAD_HOST},
        {"Host field not an address", req("Host: 08.0.0.1:80\r\n"), HEADER_BAD_HOST},
        {"Host field path", req("Host: h.example/x\r\n"), HEADER_BAD_HOST},
        {"Host field twice", req("Host: a.example\r\nHost: b.example\r\n"), HEADER_BAD_REQUEST},
        // request smuggling probes
        {"length and chunked", req("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
         HEADER_BAD_FRAMING},
        {"chunked and length", req("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
         HEADER_BAD_FRAMING},
        {"last coding not chunked", req("Transfer-Encoding: chunked, gzip\r\n"),
         HEADER_BAD_FRAMING},
        {"only gzip", req("Transfer-Encoding: gzip\r\n"), HEADER_BAD_FRAMING},
        {"chunked twice", req("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
         HEADER_BAD_FRAMING},
        {"empty coding", req("Transfer-Encoding:\r\n"), HEADER_BAD_FRAMING},
        {"chunked HTTP/1.0 request",
         "POST http://h.example/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         HEADER_BAD_FRAMING},
        {"lengths differ", req("Content-Length: 5\r\nContent-Length: 6\r\n"), HEADER_BAD_FRAMING},
        {"length list differs", req("Content-Length: 5, 6\r\n"), HEADER_BAD_FRAMING},
        {"length plus", req("Content-Length: +5\r\n"), HEADER_BAD_FRAMING},
        {"length minus", req("Content-Length: -1\r\n"), HEADER_BAD_FRAMING},
        {"length hex", req("Content-Length: 0x10\r\n"), HEADER_BAD_FRAMING},
        {"length suffix", req("Content-Length: 5a\r\n"), HEADER_BAD_FRAMING},
        {"length empty", req("Content-Length:\r\n"), HEADER_BAD_FRAMING},
        {"length inner blank", req("Content-Length: 1 2\r\n"), HEADER_BAD_FRAMING},
        {"length overflows", req("Content-Length: 18446744073709551616\r\n"), HEADER_BAD_FRAMING},
        {"length 2^63", req("Content-Length: 9223372036854775808\r\n"), HEADER_BAD_FRAMING},
        {"length 2^64-1", req("Content-Length: 18446744073709551615\r\n"), HEADER_BAD_FRAMING},
        {"bare CR ends no line", req("X-A: a\r\r\n"), HEADER_BAD_REQUEST},
        {"blank before colon", req("Content-Length : 5\r\n"), HEADER_BAD_FRAMING},
        {"tab before colon", req("Transfer-Encoding\t: chunked\r\n"), HEADER_BAD_FRAMING},
        {"folded line", req("X-A: 1\r\n continued\r\n"), HEADER_BAD_FRAMING},
        {"folded with tab", req("X-A: 1\r\n\tcontinued\r\n"), HEADER_BAD_FRAMING},
        {"bare CR in field", req("X-A: 1\rTransfer-Encoding: chunked\r\n"), HEADER_BAD_REQUEST},
        {"bad name", req("X(A): 1\r\n"), HEADER_BAD_REQUEST},
        {"field line too long", req("X-A: " + std::string(HEADER_LINE_MAX, 'v') + "\r\n"),
         HEADER_TOO_LARGE},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        HEADER_STATUS st = HEADER_OK;
        HEADER* h = http_header_parse_request(c.text.c_str(), &st);
        EXPECT_EQ(h, nullptr);
        http_header_free(h);
        EXPECT_EQ(st, c.status) << header_status_text(st);
    }
}

// A control byte anywhere in a field value refuses the request; a tab, DEL
// and bytes above 0x7f do not. Every position of values around the
// eight-byte steps the check takes.
TEST(HeaderRequest, ControlBytesInFieldValues) {
    for (size_t length = 1; length <= 19; length++) {
        for (size_t at = 0; at < length; at++) {
            for (const char c : {'\x01', '\x1f', '\x0b', '\t', '\x7f', '\x80', '\xff', ' '}) {
                std::string value(length, 'v');
                value[at] = c;
                // Blanks and tabs at the ends are not part of the value.
                const bool refused = static_cast<unsigned char>(c) < 0x20 && c != '\t';
                SCOPED_TRACE(std::to_string(length) + " " + std::to_string(at) + " " +
                             std::to_string(static_cast<unsigned char>(c)));
                HEADER_STATUS st = HEADER_OK;
                HEADER* h = http_header_parse_request(req("X-V: " + value + "\r\n").c_str(), &st);
                EXPECT_EQ(st, refused ? HEADER_BAD_REQUEST : HEADER_OK);
                EXPECT_EQ(h == nullptr, refused);
                http_header_free(h);
            }
        }
    }
}

TEST(HeaderRequest, LimitsAndAcceptedLengths) {
    struct {
        std::string text;
        uint64_t length;
    } cases[] = {
        {req("Content-Length: 5\r\nContent-Length: 5\r\n"), 5},
        {req("Content-Length: 7, 7\r\n"), 7},
        {req("Content-Length: 9223372036854775807\r\n"), (uint64_t)INT64_MAX},
        {req("Content-Length: 000000000000000000000042\r\n"), 42},
        {req("Content-Length: 4294967296\r\n"), 4294967296ull},
        {req("Content-Length:\t 9 \t\r\n"), 9},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        HEADER* h = http_header_parse_request(c.text.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(h->flags & HF_LENGTH);
        EXPECT_EQ(h->content_length, c.length);
        http_header_free(h);
    }
    std::string longest = "GET /" + std::string(2046, 'a') +
                          " HTTP/1.1\r\nX-A: " + std::string(HEADER_LINE_MAX - 5, 'v') + "\r\n\r\n";
    HEADER* h = http_header_parse_request(longest.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(strlen(h->file), 2047u);
    http_header_free(h);
    h = http_header_parse_request(req("Transfer-Encoding: Chunked\r\n").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->chunked, 1);
    EXPECT_EQ(h->flags & (HF_LENGTH | HF_BODY_PENDING), HF_BODY_PENDING);
    http_header_free(h);
}

TEST(HeaderStatus, MapsToAnswers) {
    const struct {
        HEADER_STATUS st;
        int client, server;
    } cases[] = {
        {HEADER_BAD_REQUEST, 400, 502},  {HEADER_BAD_FRAMING, 400, 502},
        {HEADER_BAD_HOST, 400, 502},     {HEADER_TOO_LARGE, 431, 502},
        {HEADER_URI_TOO_LONG, 414, 502}, {HEADER_TIMEOUT, 0, 0},
        {HEADER_CLOSED, 0, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(header_status_code(c.st, 0), c.client) << header_status_text(c.st);
        EXPECT_EQ(header_status_code(c.st, 1), c.server) << header_status_text(c.st);
    }
}

// ------------------------------------------------------------ responses

TEST(HeaderResponse, StatusLineAndFields) {
    struct Case {
        std::string text;
        int version, code, conn, proxy, chunked;
        bool length;
        uint64_t content_length;
        uint32_t credentials;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", HV_11, 200, -1, -1, 0, true, 10, 0},
        {"HTTP/1.0 304 Not Modified\r\n\r\n", HV_10, 304, -1, -1, 0, false, 0, 0},
        {"http/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", HV_11, 200,
         0, -1, 1, false, 0, 0},
        {"HTTP/1.0 200 OK\r\nKeep-Alive: timeout=5\r\nProxy-Connection: Keep-Alive\r\n\r\n", HV_10,
         200, 1, 1, 0, false, 0, 0},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nProxy-Connection: close\r\n\r\n", HV_11, 200,
         1, 0, 0, false, 0, 0},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", HV_11, 401, -1, -1, 0,
         false, 0, HF_CREDENTIALS},
        {"HTTP/1.1 407 Proxy\r\n\r\n", HV_11, 407, -1, -1, 0, false, 0, HF_CREDENTIALS},
        {"<html><body>old</body></html>\n", HV_09, 200, -1, -1, 0, false, 0, 0},
        {"HTTP/1.1 599\nX-A: b\n\n", HV_11, 599, -1, -1, 0, false, 0, 0},
        {"HTTP/1.1 100 Continue\r\n\r\n", HV_11, 100, -1, -1, 0, false, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        HEADER* h = http_header_parse_response(c.text.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->type, HT_RESPONSE);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->code, c.code);
        EXPECT_EQ(h->conn_keepalive, c.conn);
        EXPECT_EQ(h->proxy_keepalive, c.proxy);
        EXPECT_EQ(h->chunked, c.chunked);
        EXPECT_EQ((h->flags & HF_LENGTH) != 0, c.length);
        EXPECT_EQ(h->content_length, c.content_length);
        EXPECT_EQ(h->flags & HF_CREDENTIALS, c.credentials);
        EXPECT_EQ(str(h->raw), c.version == HV_09 ? "HTTP/1.1 200 OK\r\n\r\n" : c.text);
        if (c.version == HV_09) {
            EXPECT_TRUE(h->header.empty());
        }
        http_header_free(h);
    }
}

TEST(HeaderResponse, Refusals) {
    const ErrorCase cases[] = {
        {"no line end", "HTTP/1.1 200 OK", HEADER_BAD_REQUEST},
        {"status line too long", "HTTP/1.1 200 " + std::string(250, 'x') + "\r\n\r\n",
         HEADER_BAD_REQUEST},
        {"code zero", "HTTP/1.1 0 Nothing\r\n\r\n", HEADER_BAD_REQUEST},
        {"length and chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         HEADER_BAD_FRAMING},
        {"lengths differ", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
         HEADER_BAD_FRAMING},
        {"gzip coding last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         HEADER_BAD_FRAMING},
        {"folded", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\n\r\n", HEADER_BAD_FRAMING},
        {"blank before colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\n", HEADER_BAD_FRAMING},
        {"length not decimal", "HTTP/1.1 200 OK\r\nContent-Length: 3e2\r\n\r\n",
         HEADER_BAD_FRAMING},
        {"length 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
         HEADER_BAD_FRAMING},
        // a status code is exactly three digits
        {"code wraps to 200", "HTTP/1.1 4294967496 OK\r\n\r\n", HEADER_BAD_REQUEST},
        {"code of four digits", "HTTP/1.1 2000 OK\r\n\r\n", HEADER_BAD_REQUEST},
        {"code of two digits", "HTTP/1.1 20 OK\r\n\r\n", HEADER_BAD_REQUEST},
        {"code with sign", "HTTP/1.1 +200 OK\r\n\r\n", HEADER_BAD_REQUEST},
        {"code below 100", "HTTP/1.1 099 OK\r\n\r\n", HEADER_BAD_REQUEST},
        {"code runs into text", "HTTP/1.1 200OK\r\n\r\n", HEADER_BAD_REQUEST},
        // a CR ends no line
        {"bare CR in status line", "HTTP/1.1 200 OK\rX-A: b\r\n\r\n", HEADER_BAD_REQUEST},
        {"bare CR in field", "HTTP/1.1 200 OK\r\nX-A: a\r\r\n\r\n", HEADER_BAD_REQUEST},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        HEADER_STATUS st = HEADER_OK;
        HEADER* h = http_header_parse_response(c.text.c_str(), &st);
        EXPECT_EQ(h, nullptr);
        http_header_free(h);
        EXPECT_EQ(st, c.status) << header_status_text(st);
        EXPECT_EQ(header_status_code(st, 1), 502);
    }
}

TEST(HeaderFields, MembersForwardFlagsAndMime) {
    HEADER* h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Cache: HIT from a\r\n"
        "X-Cache: MISS from b\r\nUpgrade: h2\r\nTE: trailers\r\nSet-Cookie: a=1\r\n"
        "Empty:\r\nno colon line\r\nLocation:   /there\r\n\r\nX-After: blank\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(str(h->content_type), "text/html; charset=utf-8");
    EXPECT_EQ(str(h->mime_type), "text/html");
    EXPECT_EQ(str(h->x_cache), "HIT from a");
    EXPECT_EQ(str(h->location), "/there");
    std::string kept;
    for (const HTTP_HEADER& f : h->header)
        kept += f.name + "=" + std::to_string(f.forward) + ";";
    EXPECT_EQ(kept, "Content-Type=0;X-Cache=0;X-Cache=1;Upgrade=0;TE=0;Set-Cookie=1;Location=0;");
    http_header_free(h);
}

// Every field the parser keeps as a member, in any case; a name of the same
// length and first letter that is not one of them is forwarded untouched.
TEST(HeaderFields, EachKnownNameFillsItsMember) {
    struct Case {
        const char* name;
        char* HEADER::*member; // null: no member (checked through forward)
        int forward;
    };
    const Case cases[] = {
        {"content-type", &HEADER::content_type, 0},
        {"CONTENT-ENCODING", &HEADER::content_encoding, 0},
        {"Accept-Encoding", &HEADER::accept_encoding, 0},
        {"location", &HEADER::location, 0},
        {"WWW-Authenticate", &HEADER::www_authenticate, 0},
        {"authorization", &HEADER::authorization, 0},
        {"Proxy-Authenticate", &HEADER::proxy_authenticate, 0},
        {"proxy-authorization", &HEADER::proxy_authorization, 0},
        {"REFERER", &HEADER::referer, 0},
        {"User-Agent", &HEADER::user_agent, 0},
        {"cache-control", &HEADER::cache_control, 0},
        {"Expires", &HEADER::expires, 0},
        {"if-modified-since", &HEADER::if_modified_since, 0},
        {"Last-Modified", &HEADER::last_modified, 0},
        {"range", &HEADER::range, 0},
        {"VIA", &HEADER::via, 0},
        {"Encapsulated", &HEADER::encapsulated, 0},
        {"x-forwarded-for", &HEADER::x_forwarded_for, 0},
        {"Warning", &HEADER::warning, 0},
        {"age", &HEADER::age, 0},
        {"x-cache", &HEADER::x_cache, 0},
        {"Trailers", nullptr, 0},
        {"upgrade", nullptr, 0},
        // same length and first letter as a known name
        {"Content-Tipe", nullptr, 1},
        {"Agf", nullptr, 1},
        {"Vie", nullptr, 1},
        {"Upgradf", nullptr, 1},
        {"Proxy-Authorizatio", nullptr, 1},
        {"X-Forwarded-Fox", nullptr, 1},
        {"1E", nullptr, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string text = std::string("HTTP/1.1 200 OK\r\n") + k.name + ": v1\r\n\r\n";
        HEADER* h = http_header_parse_response(text.c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->header.size(), 1u);
        EXPECT_EQ(h->header[0].forward, k.forward);
        if (k.member) {
            EXPECT_EQ(str(h->*k.member), "v1");
        }
        http_header_free(h);
    }
}

// Members changed after parsing (set, cleared, set to their own text or to
// a heap string) stay right through copying, swapping and freeing records.
TEST(HeaderRecord, MembersChangedAfterParsing) {
    HEADER* h = http_header_parse_request(
        "GET http://h.example/p HTTP/1.1\r\nReferer: http://r.example/\r\n"
        "Accept-Encoding: br\r\nAuthorization: Basic eHg=\r\n\r\n");
    ASSERT_NE(h, nullptr);
    header_set(h, h->referer, h->referer); // its own text
    EXPECT_EQ(str(h->referer), "http://r.example/");
    header_set(h, h->accept_encoding, "gzip, deflate");
    header_set(h, h->authorization, nullptr);
    header_set(h, h->host, "other.example");
    header_set(h, h->host, "again.example"); // a text set here, replaced
    h->x_forwarded_for = xstrdup("192.0.2.1"); // an empty member takes a heap string
    header_set(h, h->via, std::string(5000, 'v').c_str()); // beyond the first block
    EXPECT_EQ(str(h->accept_encoding), "gzip, deflate");
    EXPECT_EQ(h->authorization, nullptr);
    EXPECT_EQ(str(h->host), "again.example");
    EXPECT_EQ(str(h->file), "/p");

    HEADER* d = http_header_dup(h);
    http_header_free(h);
    EXPECT_EQ(str(d->host), "again.example");
    EXPECT_EQ(str(d->x_forwarded_for), "192.0.2.1");
    EXPECT_EQ(std::string(d->via).size(), 5000u);
    header_set(d, d->x_forwarded_for, "192.0.2.2");
    EXPECT_EQ(str(d->x_forwarded_for), "192.0.2.2");

    // Swapped records take their texts along.
    HEADER* other = http_header_parse_response(
        "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(other, nullptr);
    std::swap(*d, *other);
    http_header_free(other); // the request's texts
    EXPECT_EQ(str(d->location), "/elsewhere");
    EXPECT_EQ(d->code, 302);
    http_header_free(d);
}

// Repeated Cache-Control lines are one list: none of their directives is
// lost, and they go on as one line.
TEST(HeaderRecord, RepeatedCacheControlLinesAreOneList) {
    HEADER* h = http_header_parse_response("HTTP/1.1 200 OK\r\nCache-Control: private\r\n"
                                           "Cache-Control: max-age=600\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(str(h->cache_control), "private, max-age=600");
    const std::string text = serialise(h, nullptr, HK_CLIENT);
    EXPECT_NE(text.find("\r\nCache-Control: private, max-age=600\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Cache-Control", text.find("Cache-Control") + 1), std::string::npos) << text;
    http_header_free(h);
}

// Many challenges are joined into one member: the record's room runs out of
// blocks and the member becomes a heap string of its own, freed with it; the
// record reused next starts without any of it.
TEST(HeaderRecord, RoomBeyondItsBlocks) {
    std::string text = "HTTP/1.1 401 No\r\nContent-Length: 0\r\n";
    for (int i = 0; i < 300; i++)
        text += "WWW-Authenticate: Basic realm=\"" + std::to_string(i) + "\"\r\n";
    text += "\r\n";
    for (int round = 0; round < 3; round++) {
        HEADER* h = http_header_parse_response(text.c_str());
        ASSERT_NE(h, nullptr);
        std::string all = h->www_authenticate;
        EXPECT_EQ(all.rfind("Basic realm=\"0\"", 0), 0u);
        EXPECT_LE(all.size(), 8191u);
        EXPECT_GT(all.size(), 8000u);
        EXPECT_EQ(str(h->raw), text);
        http_header_free(h);
        HEADER* fresh = header_new();
        EXPECT_EQ(fresh->www_authenticate, nullptr);
        EXPECT_EQ(fresh->raw, nullptr);
        http_header_free(fresh);
    }
}

TEST(HeaderRecord, NewDupFree) {
    HEADER* h = header_new();
    EXPECT_EQ(h->code, -1);
    EXPECT_EQ(h->conn_keepalive, -1);
    EXPECT_EQ(h->proxy_keepalive, -1);
    EXPECT_EQ(h->flags, 0u);
    EXPECT_EQ(h->host, nullptr);
    http_header_free(h);
    http_header_free(nullptr);

    h = http_header_parse_request(
        "GET http://u:p@h.example:81/x HTTP/1.1\r\nReferer: r\r\nX-A: 1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->filtered_header.push_back({1, "X-B", "2"});
    HEADER* d = http_header_dup(h);
    http_header_free(h); // the copy owns its own texts
    EXPECT_EQ(str(d->referer), "r");
    EXPECT_EQ(str(d->password), "p");
    EXPECT_EQ(str(d->url), "http://h.example:81/x");
    EXPECT_EQ(d->port, 81);
    EXPECT_EQ(d->proxy_keepalive, 1);
    ASSERT_EQ(d->header.size(), 2u);
    ASSERT_EQ(d->filtered_header.size(), 1u);
    EXPECT_EQ(d->filtered_header[0].value, "2");
    http_header_free(d);
}

// Freed records are kept for the next header_new on the thread: whatever a
// parsed message left in one, the next record starts as a new one.
TEST(HeaderRecord, ReusedRecordStartsFresh) {
    const HEADER fresh;
    for (int round = 0; round < 6; round++) {
        std::vector<HEADER*> used;
        for (int i = 0; i < 6; i++) {
            HEADER* h = http_header_parse_response(
                "HTTP/1.1 401 No\r\nContent-Length: 5\r\nContent-Type: text/html; q=1\r\n"
                "WWW-Authenticate: Basic\r\nX-Cache: HIT\r\nAge: 3\r\nConnection: close\r\n\r\n");
            ASSERT_NE(h, nullptr);
            h->filtered_header.push_back({1, "X-B", "2"});
            used.push_back(h);
        }
        for (HEADER* h : used)
            http_header_free(h);
        for (int i = 0; i < 6; i++) {
            HEADER* h = header_new();
            EXPECT_EQ(h->type, fresh.type);
            EXPECT_EQ(h->version, fresh.version);
            EXPECT_EQ(h->code, fresh.code);
            EXPECT_EQ(h->content_length, fresh.content_length);
            EXPECT_EQ(h->conn_keepalive, fresh.conn_keepalive);
            EXPECT_EQ(h->flags, fresh.flags);
            EXPECT_EQ(h->raw, nullptr);
            EXPECT_EQ(h->content_type, nullptr);
            EXPECT_EQ(h->mime_type, nullptr);
            EXPECT_EQ(h->www_authenticate, nullptr);
            EXPECT_EQ(h->x_cache, nullptr);
            EXPECT_EQ(h->age, nullptr);
            EXPECT_TRUE(h->header.empty());
            EXPECT_TRUE(h->filtered_header.empty());
            used[i] = h;
        }
        for (HEADER* h : used)
            http_header_free(h);
    }
}

TEST(HeaderBlock, EndDetectionAndLength) {
    // A line ends at LF with at most one CR before it; an empty line ends the block.
    const struct {
        const char* text;
        bool end;
    } ends[] = {
        {"GET / HTTP/1.0\r\n\r\n", true},      {"GET / HTTP/1.0\n\r\n", true},
        {"GET / HTTP/1.0\r\nA: b\n\n", true},  {"\r\n", false},
        {"GET / HTTP/1.0\r\nA: b\r\n", false}, {"GET / HTTP/1.0\r\nA: b\r\r\n", false},
        {"GET / HTTP/1.0\r\r\r", false},        {"GET / HTTP/1.0\n\r\r\n", false},
    };
    for (auto& c : ends)
        EXPECT_EQ(detect_end_of_headers(c.text, strlen(c.text)), c.end) << c.text;
    const char* block = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";
    EXPECT_EQ(header_length(block, strlen(block)), strlen(block) - 4);
    EXPECT_EQ(header_length(block, 5), 5u);
    EXPECT_EQ(header_length("A\n\nB", 100), 3u);
    // One CR at most between the two line ends; a NUL ends the text.
    struct {
        const char* text;
        size_t length;
    } blocks[] = {
        {"A\n\r\nB", 4}, {"A\n\r\r\nB", 6}, {"A\n \n\nB", 5}, {"A\r\nB\r\n", 6},
        {"", 0},         {"\n\n", 2},
    };
    for (auto& b : blocks)
        EXPECT_EQ(header_length(b.text, 100), b.length) << b.text;
    EXPECT_EQ(header_length("A\0\n\nB", 100), 1u);
}

TEST(HeaderBlock, ReadyWhenWholeOrRefusable) {
    const struct {
        std::string bytes;
        bool ready;
    } cases[] = {
        {"", false},
        {"GET / HTTP/1.1\r\nHost: h\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r", false}, // the LF is on its way
        {"\r\n\r\nGET / HTTP/1.1\r\n", false}, // empty lines before the start line
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"GET / HTTP/1.1\nHost: h\n\n", true},
        {"GET / HTTP/1.1\r\nX-A: a\r\r\n", true}, // a bare CR: refused at once
        {"GET / HTTP/1.1\r\nX-A: a\rb", true},
        {std::string("GET / HTTP/1.1\r\nX: \0", 21), true},
        {"GET / HTTP/1.1\r\n" + std::string(HEADER_BLOCK_MAX, 'x'), true},
    };
    for (auto& c : cases)
        EXPECT_EQ(header_block_ready(c.bytes.data(), c.bytes.size()), c.ready) << c.bytes;
}

// ------------------------------------------------------------ derived headers

TEST(HeaderDerived, ViaAndXCache) {
    CONNECTION_T c;
    c.interface = "10.0.0.1";
    c.port = 8080;
    c.request = http_header_parse_request("GET http://h.example/ HTTP/1.1\r\n\r\n");
    via_header_update(&c);
    EXPECT_EQ(str(c.request->via), self_via("10.0.0.1:8080"));
    http_header_free(c.request);
    c.request = http_header_parse_request("GET http://h.example/ HTTP/1.1\r\nVia: 1.1 a\r\n\r\n");
    via_header_update(&c);
    EXPECT_EQ(str(c.request->via), "1.1 a, " + self_via("10.0.0.1:8080"));

    c.response = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
    xcache_header_update(&c, 1);
    EXPECT_EQ(str(c.response->x_cache), std::string("MISS from Trovan ") + header_version_label);
    http_header_free(c.response);
    // the first X-Cache is extended, a second one from a parent passes verbatim
    c.response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nX-Cache: MISS from p1\r\nX-Cache: HIT from p2\r\n\r\n");
    xcache_header_update(&c, 0);
    EXPECT_EQ(str(c.response->x_cache),
              std::string("MISS from p1, HIT from Trovan ") + header_version_label);
    c.response->flags |= HF_LENGTH;
    std::string out = serialise(c.response, &c, HK_CLIENT);
    EXPECT_NE(out.find("\r\nX-Cache: HIT from p2\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nX-Cache: MISS from p1, HIT from Trovan "), std::string::npos) << out;
    http_header_free(c.request);
    http_header_free(c.response);
    c.request = c.response = nullptr;
}

TEST(HeaderDerived, ConditionalIsGmt) {
    const char* saved = getenv("TZ");
    std::string old = saved ? saved : "";
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    HEADER* h = header_new();
    conditional_header(h, 0);
    EXPECT_EQ(str(h->if_modified_since), "Thu, 01 Jan 1970 00:00:00 GMT");
    conditional_header(h, 1700000000);
    EXPECT_EQ(str(h->if_modified_since), "Tue, 14 Nov 2023 22:13:20 GMT");
    http_header_free(h);
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(HeaderDerived, AuthChallenges) {
    CONNECTION_T c;
    c.keepalive_client = 1;
    c.request = http_header_parse_request("GET http://h.example/ HTTP/1.1\r\n\r\n");
    HEADER* h = auth_header(0, 1, "Trovan \"proxy\"");
    EXPECT_EQ(h->code, 407);
    EXPECT_EQ(serialise(h, &c, HK_CLIENT),
              "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
              "Proxy-Authenticate: Basic realm=\"Trovan \\\"proxy\\\"\"\r\n"
              "Content-Length: 0\r\nProxy-Connection: keep-alive\r\n\r\n");
    http_header_free(h);
    h = auth_header(1, 0, "r");
    EXPECT_EQ(h->code, 401);
    ASSERT_EQ(h->header.size(), 1u);
    EXPECT_EQ(h->header[0].name, "WWW-Authenticate");
    EXPECT_EQ(h->header[0].value, "Basic realm=\"r\"");
    http_header_free(h);
    http_header_free(c.request);
    c.request = nullptr;
}

TEST(HeaderDerived, Variables) {
    CONNECTION_T c;
    HEADER* h = http_header_parse_request(
        "GET / HTTP/1.1\r\nUser-Agent: ua\r\nX-Dup: 1\r\nx-dup: 2\r\nHost: h.example\r\n\r\n");
    ASSERT_NE(h, nullptr);
    header_variables(&c, "CLIENT", h->header);
    EXPECT_EQ(c.variables["CLIENT[user-agent]"], "ua");
    EXPECT_EQ(c.variables["CLIENT[x-dup]"], "2");
    EXPECT_EQ(c.variables["CLIENT[host]"], "h.example");
    EXPECT_EQ(c.variables.size(), 3u);
    http_header_free(h);
}

// Names as they come, of every length around the eight-byte steps, with the
// bytes beside A-Z and bytes above 0x7f: only A-Z change.
TEST(HeaderDerived, VariableNamesLowerCaseOnlyAsciiLetters) {
    const std::string odd = std::string("@AZ[`az{") + "\xc1\xda\xe1\x80\xff" + "\x41";
    std::vector<std::string> names = {"A", "Content-Type", "X-ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123",
                                      odd, odd + odd, "already-lower"};
    for (size_t n = 1; n <= 17; n++)
        names.push_back(std::string(n, 'Q'));
    CONNECTION_T c;
    std::vector<HTTP_HEADER> list;
    for (const std::string& name : names)
        list.push_back({1, name, "v:" + name});
    header_variables(&c, "SERVER", list);
    for (const std::string& name : names) {
        std::string lower = name;
        for (char& ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
        SCOPED_TRACE(name);
        auto it = c.variables.find("SERVER[" + lower + "]");
        ASSERT_NE(it, c.variables.end());
        EXPECT_EQ(it->second, "v:" + name);
    }
    EXPECT_EQ(c.variables.size(), names.size());
}

// ------------------------------------------------------------ serialisation

const char* kRequest = "GET http://www.example.com/a?b HTTP/1.1\r\n"
                       "Host: www.example.com\r\n"
                       "User-Agent: ua\r\n"
                       "X-Custom: 1\r\n"
                       "Proxy-Connection: keep-alive\r\n"
                       "Connection: keep-alive\r\n"
                       "Keep-Alive: 300\r\n"
                       "Cookie: c=1\r\n"
                       "Authorization: Basic eHg=\r\n"
                       "Proxy-Authorization: Basic cHA=\r\n"
                       "Cache-Control: no-cache\r\n"
                       "Expires: never\r\n"
                       "Upgrade: h2c\r\n"
                       "TE: trailers\r\n"
                       "Referer: http://r.example/\r\n"
                       "\r\n";

TEST(HeaderSerialise, RequestToOriginAndParent) {
    CONNECTION_T c;
    c.keepalive_server = 1;
    HEADER* h = http_header_parse_request(kRequest);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(serialise(h, &c, HK_ORIGIN), "GET /a?b HTTP/1.1\r\n"
                                           "X-Custom: 1\r\n"
                                           "Cookie: c=1\r\n"
                                           "Authorization: Basic eHg=\r\n"
                                           "Referer: http://r.example/\r\n"
                                           "User-Agent: ua\r\n"
                                           "Host: www.example.com\r\n"
                                           "Connection: keep-alive\r\n"
                                           "\r\n");
    h->x_forwarded_for = xstrdup("192.0.2.7");
    h->via = xstrdup("1.1 a");
    c.keepalive_server = 0;
    EXPECT_EQ(serialise(h, &c, HK_PARENT), "GET http://www.example.com:80/a?b HTTP/1.1\r\n"
                                           "X-Custom: 1\r\n"
                                           "Cookie: c=1\r\n"
                                           "Proxy-Connection: keep-alive\r\n"
                                           "Proxy-Authorization: Basic cHA=\r\n"
                                           "Cache-Control: no-cache\r\n"
                                           "Authorization: Basic eHg=\r\n"
                                           "Referer: http://r.example/\r\n"
                                           "User-Agent: ua\r\n"
                                           "Host: www.example.com\r\n"
                                           "Connection: close\r\n"
                                           "X-Forwarded-For: 192.0.2.7\r\n"
                                           "Via: 1.1 a\r\n"
                                           "\r\n");
    // the connection's own credentials for the parent win
    c.proxy_auth = "Basic b3du";
    EXPECT_NE(serialise(h, &c, HK_PARENT).find("Proxy-Authorization: Basic b3du\r\n"),
              std::string::npos);
    http_header_free(h);
}

TEST(HeaderSerialise, StartLinesAndHost) {
    CONNECTION_T c;
    c.keepalive_server = 1;
    struct {
        const char* text;
        int kind;
        const char* start;
        const char* host;
    } cases[] = {
        {"CONNECT h.example:443 HTTP/1.1\r\n\r\n", HK_PARENT, "CONNECT h.example:443 HTTP/1.1",
         "Host: h.example:443"},
        {"GET http://h.example:8080/x HTTP/1.1\r\n\r\n", HK_ORIGIN, "GET /x HTTP/1.1",
         "Host: h.example:8080"},
        {"GET ftp://f.example/p HTTP/1.0\r\n\r\n", HK_PARENT, "GET ftp://f.example:21/p HTTP/1.1",
         "Host: f.example"},
        {"PUT http://a%2fb:p%20w%40x@h.example/ HTTP/1.1\r\n\r\n", HK_PARENT,
         "PUT http://a%2Fb:p%20w%40x@h.example:80/ HTTP/1.1", "Host: h.example"},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.text);
        HEADER* h = http_header_parse_request(t.text);
        ASSERT_NE(h, nullptr);
        std::string out = serialise(h, &c, t.kind);
        EXPECT_EQ(out.substr(0, out.find("\r\n")), t.start);
        EXPECT_NE(out.find(std::string("\r\n") + t.host + "\r\n"), std::string::npos) << out;
        http_header_free(h);
    }
}

TEST(HeaderSerialise, ResponseToClient) {
    CONNECTION_T c;
    c.keepalive_client = 1;
    c.request = http_header_parse_request("GET http://h.example/ HTTP/1.1\r\n\r\n");
    HEADER* h = http_header_parse_response(
        "HTTP/1.0 200 Fine\r\nServer: s\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
        "Connection: keep-alive\r\nCache-Control: max-age=1\r\nExpires: e\r\n"
        "Last-Modified: m\r\nContent-Encoding: gzip\r\nWWW-Authenticate: Negotiate\r\n"
        "WWW-Authenticate: Basic realm=\"x\"\r\nAge: 5\r\nWarning: w\r\nVia: 1.0 up\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(serialise(h, &c, HK_CLIENT), "HTTP/1.1 200 OK\r\n"
                                           "Server: s\r\n"
                                           "Content-Type: text/plain\r\n"
                                           "Content-Length: 3\r\n"
                                           "Cache-Control: max-age=1\r\n"
                                           "Expires: e\r\n"
                                           "Last-Modified: m\r\n"
                                           "WWW-Authenticate: Negotiate\r\n"
                                           "WWW-Authenticate: Basic realm=\"x\"\r\n"
                                           "Content-Encoding: gzip\r\n"
                                           "Proxy-Connection: keep-alive\r\n"
                                           "Age: 5\r\n"
                                           "Warning: w\r\n"
                                           "Proxy-support: Session-Based-Authentication\r\n"
                                           "\r\n");
    EXPECT_EQ(c.keepalive_client, 1);
    http_header_free(h);

    // no length and not chunked: the client connection cannot stay open; an
    // origin-form request is answered with Connection
    c.request->type = HT_ORIGIN;
    h = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
    std::string out = serialise(h, &c, HK_CLIENT);
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Proxy-Connection"), std::string::npos) << out;
    EXPECT_EQ(c.keepalive_client, 0);
    http_header_free(h);
    h = http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.keepalive_client = 1;
    h->flags |= HF_LENGTH; // a length set meanwhile is not sent next to the chunked coding
    h->content_length = 7;
    out = serialise(h, &c, HK_CLIENT);
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"),
              std::string::npos)
        << out;
    http_header_free(h);
    http_header_free(c.request);
    c.request = nullptr;
}

TEST(HeaderSerialise, FilteredListCookieHookAndInjection) {
    CONNECTION_T c;
    c.keepalive_server = 1;
    HEADER* h = http_header_parse_request(
        "GET http://h.example/ HTTP/1.1\r\nCookie: bad=1\r\nCookie: good=1; x\r\nX-A: 1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    header_cookie_filter = [](CONNECTION_T*, int direction, const char* value,
                              std::string* rebuilt) {
        EXPECT_EQ(direction, 1);
        if (strstr(value, "bad")) return 0;
        *rebuilt = "good=1";
        return 1;
    };
    std::string out = serialise(h, &c, HK_ORIGIN);
    header_cookie_filter = nullptr;
    EXPECT_EQ(out.find("bad"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nCookie: good=1\r\nX-A: 1\r\n"), std::string::npos) << out;

    // the header filter's list replaces the received one; values that would
    // split the header are not written
    h->flags |= HF_FILTERED;
    h->filtered_header.push_back({1, "X-Inserted", "yes"});
    h->filtered_header.push_back({1, "X-Evil", "a\r\nInjected: 1"});
    h->filtered_header.push_back({1, "Bad Name", "v"});
    h->referer = xstrdup("r\r\nInjected: 2");
    out = serialise(h, &c, HK_ORIGIN);
    EXPECT_NE(out.find("\r\nX-Inserted: yes\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("X-A"), std::string::npos) << out;
    EXPECT_EQ(out.find("Injected"), std::string::npos) << out;
    EXPECT_EQ(out.find("Bad Name"), std::string::npos) << out;
    http_header_free(h);
}

// A field value with CR, LF or NUL anywhere is dropped, at every position of
// values around the eight-byte steps of the check; other bytes pass.
TEST(HeaderSerialise, ValuesThatWouldSplitTheBlockAreDropped) {
    CONNECTION_T c;
    for (size_t length = 1; length <= 19; length++) {
        for (size_t at = 0; at < length; at++) {
            for (const char ch : {'\r', '\n', '\0', '\t', '\x0b', '\x7f', '\xff'}) {
                std::string value(length, 'v');
                value[at] = ch;
                const bool dropped = ch == '\r' || ch == '\n' || ch == '\0';
                SCOPED_TRACE(std::to_string(length) + " " + std::to_string(at) + " " +
                             std::to_string(static_cast<unsigned char>(ch)));
                HEADER* h = header_new();
                h->type = HT_RESPONSE;
                h->code = 200;
                h->header.push_back({1, "X-V", value});
                std::string out = serialise(h, &c, HK_CLIENT);
                EXPECT_EQ(out.find("\r\nX-V: " + value + "\r\n") != std::string::npos, !dropped)
                    << out;
                if (dropped) {
                    EXPECT_EQ(out.find("X-V"), std::string::npos) << out;
                }
                http_header_free(h);
            }
        }
    }
}

// A copy of a stored response that carries its fields written out once is
// written byte for byte as the fields themselves would be, whatever happened
// to the copy's fields meanwhile.
TEST(HeaderSerialise, RenderedFieldsWriteAsTheFieldsDo) {
    CONNECTION_T c;
    c.keepalive_client = 1;
    c.request = http_header_parse_request("GET http://h.example/ HTTP/1.1\r\n\r\n");
    header_cookie_filter = [](CONNECTION_T*, int, const char* value, std::string* rebuilt) {
        if (strstr(value, "bad")) return 0;
        *rebuilt = "kept=1";
        return 1;
    };
    const char* const stored[] = {
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Sun, 13 Dec 2026 23:34:24 GMT\r\n"
        "ETag: \"6b-400\"\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
        "Cache-Control: max-age=3600\r\nExpires: Mon, 14 Dec 2026 00:34:24 GMT\r\n"
        "Last-Modified: Sun, 13 Dec 2026 23:34:16 GMT\r\nX-Cache: HIT from up\r\n\r\n",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: 1\r\nSet-Cookie: bad=1\r\nSet-Cookie: a=1; x\r\n"
        "Content-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-Empty:\r\nVary: Accept\r\nContent-Length: 0\r\n\r\n",
    };
    using Change = void (*)(HEADER*);
    const Change changes[] = {
        [](HEADER*) {},
        [](HEADER* h) { h->header[0].value[0] ^= 1; },            // same length
        [](HEADER* h) { h->header[0].name += 'x'; },              // longer name
        [](HEADER* h) { h->header.push_back({1, "X-New", "v"}); }, // added
        [](HEADER* h) { h->header.pop_back(); },                   // removed
        [](HEADER* h) { h->header[0].forward = !h->header[0].forward; },
        [](HEADER* h) { h->header[0] = {1, "Bad Name", "v"}; },   // malformed
        [](HEADER* h) { h->header[0] = {1, "X-Evil", "a\r\nInjected: 1"}; },
        [](HEADER* h) { h->header.back() = {1, "Set-Cookie", "bad=2"}; },
        [](HEADER* h) {
            h->flags |= HF_FILTERED;
            h->filtered_header.push_back({1, "X-Filtered", "1"});
        },
    };
    int reused = 0;
    for (const char* text : stored) {
        HEADER* h = http_header_parse_response(text);
        ASSERT_NE(h, nullptr) << text;
        ASSERT_FALSE(h->header.empty()) << text;
        std::shared_ptr<const RENDERED_FIELDS> rendered = header_fields_render(h);
        // Cookie fields go through the cookie filter on every answer.
        EXPECT_EQ(rendered == nullptr, strstr(text, "Set-Cookie") != nullptr) << text;
        for (size_t i = 0; i < std::size(changes); i++) {
            HEADER* plain = http_header_dup(h);
            HEADER* fast = http_header_dup(h);
            changes[i](plain);
            changes[i](fast);
            fast->rendered = rendered;
            EXPECT_EQ(serialise(fast, &c, HK_CLIENT), serialise(plain, &c, HK_CLIENT))
                << text << " change " << i;
            http_header_free(plain);
            http_header_free(fast);
        }
        if (rendered) {
            // Unchanged fields take the text as it was written (a mark put
            // where no field's bytes are shows that it was).
            auto marked = std::make_shared<RENDERED_FIELDS>(*rendered);
            if (!marked->text.empty()) {
                marked->text[marked->text.find(':')] = '=';
                HEADER* fast = http_header_dup(h);
                fast->rendered = marked;
                const std::string out = serialise(fast, &c, HK_CLIENT);
                EXPECT_NE(out.find(marked->text), std::string::npos) << out;
                http_header_free(fast);
                reused++;
            }
        }
        http_header_free(h);
    }
    EXPECT_EQ(reused, 2);
    header_cookie_filter = nullptr;
    http_header_free(c.request);
    c.request = nullptr;
}

TEST(HeaderMask, DumpsHideCredentials) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET http://u:secret@h/ HTTP/1.1\r\nAuthorization: Basic dTpw\r\nX: y\r\n\r\n",
         "GET http://***@h/ HTTP/1.1\r\nAuthorization: ***\r\nX: y\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nset-cookie: sid=1\r\nProxy-Authorization: NTLM abc\n\r\n",
         "HTTP/1.1 200 OK\r\nset-cookie: ***\r\nProxy-Authorization: ***\n\r\n"},
        {"GET / HTTP/1.1\r\nCookie: a=b\r\nReferer: http://x@y/\r\n\r\n",
         "GET / HTTP/1.1\r\nCookie: ***\r\nReferer: http://x@y/\r\n\r\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(header_mask(c.in), c.out);
}

// ------------------------------------------------------------ reading from a socket

struct Pair {
    CONNECTION_T c;
    int peer = -1;       // the far end of the watched socket
    int other_peer = -1; // the far end of the other socket, when there is one
    Pair(bool from_server, bool with_other) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Socket* s = new Socket(sv[0]);
        peer = sv[1];
        (from_server ? c.server : c.client) = s;
        if (with_other) {
            int ov[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ov), 0);
            (from_server ? c.client : c.server) = new Socket(ov[0]);
            other_peer = ov[1];
        }
        c.ip = "192.0.2.1";
        c.timeout = 5;
    }
    ~Pair() {
        delete c.client;
        delete c.server;
        if (peer >= 0) close(peer);
        if (other_peer >= 0) close(other_peer);
    }
    void send(const std::string& s) const {
        ASSERT_EQ(write(peer, s.data(), s.size()), (ssize_t)s.size());
    }
};

TEST(HeaderGet, ReadsOneBlockLeavesTheBody) {
    Pair p(false, true);
    const std::string head = "POST http://h.example/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    std::thread writer([&] {
        p.send("\r\n"); // a stray empty line before the request is ignored
        p.send(head.substr(0, 10));
        usleep(20000);
        p.send(head.substr(10) + "body");
    });
    HEADER_STATUS st;
    char* text = header_get(&p.c, 0, 5, &st);
    writer.join();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(st, HEADER_OK);
    EXPECT_EQ(std::string(text), head);
    xfree(text);
    char body[8] = {};
    EXPECT_EQ(p.c.client->Read(body, 4, 1), 4);
    EXPECT_STREQ(body, "body");
}

// A block that arrives whole, with what follows it, in one write: the lines
// are taken from the socket's buffer one after another, and what follows the
// block stays for the next read.
TEST(HeaderGet, WholeBlockInOneWrite) {
    std::string many = "GET http://h.example/ HTTP/1.1\r\n";
    for (int i = 0; i < 40; i++)
        many += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
    many += "\r\n";
    struct Case {
        const char* name;
        bool from_server;
        std::string sent;
        const char* text; // expected block; null: none
        HEADER_STATUS status;
        const char* rest; // what stays for the next read
    };
    const Case cases[] = {
        {"client block and body", false,
         "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\nBODY",
         "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n", HEADER_OK, "BODY"},
        {"client block of many lines", false, many + "NEXT", many.c_str(), HEADER_OK, "NEXT"},
        {"mixed line ends", false, "GET / HTTP/1.1\nHost: h\r\nX-A: 1\n\r\nNEXT",
         "GET / HTTP/1.1\nHost: h\r\nX-A: 1\n\r\n", HEADER_OK, "NEXT"},
        {"NUL in a later line", false, std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 35),
         nullptr, HEADER_BAD_REQUEST, ""},
        {"bare CR in a later line", false, "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\nNEXT",
         nullptr, HEADER_BAD_REQUEST, "NEXT"},
        {"server block and body", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-A: 1\r\n\r\nBODY",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-A: 1\r\n\r\n", HEADER_OK, "BODY"},
        {"server answer without a status line", true, "hello\r\nworld\r\n\r\n", "hello\r\n",
         HEADER_OK, "world\r\n\r\n"},
        {"server bare CR handed to the parser", true,
         "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX: a\rb\r\n", HEADER_OK, "Content-Length: 0\r\n\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pair p(k.from_server, false);
        p.send(k.sent);
        shutdown(p.peer, SHUT_WR);
        HEADER_STATUS st = HEADER_OK;
        char* text = header_get(&p.c, k.from_server ? 1 : 0, 5, &st);
        EXPECT_EQ(st, k.status);
        if (k.text) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text), k.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        xfree(text);
        if (k.status != HEADER_OK) continue; // the connection is not read on
        Socket* s = k.from_server ? p.c.server : p.c.client;
        std::string rest;
        char buf[256];
        int64_t n;
        while ((n = s->Read(buf, sizeof buf, 1)) > 0)
            rest.append(buf, (size_t)n);
        EXPECT_EQ(rest, k.rest);
    }
}

TEST(HeaderGet, FailuresAreNamed) {
    {
        SCOPED_TRACE("oversized block");
        Pair p(false, false);
        std::thread writer([&] {
            std::string block = "GET / HTTP/1.1\r\n";
            while (block.size() <= HEADER_BLOCK_MAX)
                block += "X-Filler: 0123456789abcdef\r\n";
            block += "\r\n";
            ssize_t ignored = write(p.peer, block.data(), block.size());
            (void)ignored;
        });
        HEADER_STATUS st;
        char* text = header_get(&p.c, 0, 5, &st);
        writer.join();
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(st, HEADER_TOO_LARGE);
    }
    {
        SCOPED_TRACE("one endless line");
        Pair p(false, false);
        std::thread writer([&] {
            std::string line = "GET /" + std::string(HEADER_BLOCK_MAX + 10, 'a') + "\r\n\r\n";
            ssize_t ignored = write(p.peer, line.data(), line.size());
            (void)ignored;
        });
        HEADER_STATUS st;
        char* text = header_get(&p.c, 0, 5, &st);
        writer.join();
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(st, HEADER_TOO_LARGE);
    }
    {
        SCOPED_TRACE("client closes mid-header");
        Pair p(false, false);
        p.send("GET / HTTP/1.1\r\nHost: h\r\n");
        shutdown(p.peer, SHUT_WR);
        HEADER_STATUS st;
        char* text = header_get(&p.c, 0, 5, &st);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(st, HEADER_CLOSED);
    }
    {
        SCOPED_TRACE("nothing arrives");
        Pair p(false, false);
        HEADER_STATUS st;
        char* text = header_get(&p.c, 0, 1, &st);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(st, HEADER_TIMEOUT);
    }
    {
        SCOPED_TRACE("half a line, then silence");
        Pair p(false, false);
        p.send("GET / HTTP/1.1\r\nHo");
        HEADER_STATUS st;
        char* text = header_get(&p.c, 0, 1, &st);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(st, HEADER_TIMEOUT);
    }
    {
        SCOPED_TRACE("NUL inside the header");
        Pair p(false, false);
        p.send(std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27));
        HEADER_STATUS st;
        char* text = header_get(&p.c, 0, 5, &st);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(st, HEADER_BAD_REQUEST);
    }
}

TEST(HeaderGet, LineEnds) {
    {
        SCOPED_TRACE("a bare CR is refused; what follows is not read as a request");
        Pair p(false, false);
        p.send("GET http://h.example/ HTTP/1.1\r\nX-A: a\r\r\nGET http://h.example/smuggled "
               "HTTP/1.1\r\n\r\n");
        HEADER_STATUS st;
        char* text = header_get(&p.c, 0, 5, &st);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(st, HEADER_BAD_REQUEST);
        EXPECT_EQ(p.c.keepalive_client, 0);
    }
    {
        SCOPED_TRACE("LF-only line ends make a whole block");
        Pair p(false, false);
        const std::string head = "GET http://h.example/ HTTP/1.1\nHost: h.example\n\n";
        p.send(head + "NEXT");
        HEADER_STATUS st;
        char* text = header_get(&p.c, 0, 5, &st);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(st, HEADER_OK);
        EXPECT_EQ(std::string(text), head);
        HEADER* h = http_header_parse_request(text);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->host_header, "h.example");
        http_header_free(h);
        xfree(text);
    }
    {
        SCOPED_TRACE("a server's bare CR reaches the parser, which refuses it");
        Pair p(true, false);
        p.send("HTTP/1.1 200 OK\r\nX-A: a\r\r\nContent-Length: 0\r\n\r\n");
        char* text = header_get(&p.c, 1, 5);
        ASSERT_NE(text, nullptr);
        HEADER_STATUS st = HEADER_OK;
        EXPECT_EQ(http_header_parse_response(text, &st), nullptr);
        EXPECT_EQ(header_status_code(st, 1), 502);
        xfree(text);
    }
}

TEST(HeaderGet, WholeBlockIsDueWithinTheTimeout) {
    // Lines keep coming, each well within the time-out, but the block as a
    // whole does not arrive in time.
    Pair p(false, false);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        p.send("GET http://h.example/ HTTP/1.1\r\n");
        for (int i = 0; i < 40 && !stop; i++) {
            usleep(100000);
            ssize_t ignored = write(p.peer, "X-A: a\r\n", 8);
            (void)ignored;
        }
    });
    HEADER_STATUS st;
    char* text = header_get(&p.c, 0, 1, &st);
    stop = true;
    writer.join();
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(st, HEADER_TIMEOUT);
}

TEST(HeaderGet, FromServer) {
    {
        SCOPED_TRACE("HTTP/0.9 answer: the first line is handed over");
        Pair p(true, false);
        p.send("<html>old</html>\nmore\n");
        char* text = header_get(&p.c, 1, 5);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "<html>old</html>\n");
        HEADER* h = http_header_parse_response(text);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->version, HV_09);
        http_header_free(h);
        xfree(text);
    }
    {
        SCOPED_TRACE("an ICAP answer is a header block too");
        Pair p(true, false);
        const char* answer = "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, null-body=19\r\n\r\n";
        p.send(answer);
        char* text = header_get(&p.c, 1, 5);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, answer);
        xfree(text);
    }
    {
        SCOPED_TRACE("the server closes inside the header: the part read is handed over");
        Pair p(true, false);
        p.send("HTTP/1.0 200 OK\r\nServer: s\r\n");
        shutdown(p.peer, SHUT_WR);
        HEADER_STATUS st;
        char* text = header_get(&p.c, 1, 5, &st);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "HTTP/1.0 200 OK\r\nServer: s\r\n");
        xfree(text);
    }
    {
        SCOPED_TRACE("the client goes away while waiting");
        Pair p(true, true);
        p.c.keepalive_client = p.c.keepalive_server = 1;
        close(p.other_peer);
        p.other_peer = -1;
        HEADER_STATUS st;
        char* text = header_get(&p.c, 1, 5, &st);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(st, HEADER_CLOSED);
        EXPECT_EQ(p.c.keepalive_client, 0);
        EXPECT_EQ(p.c.keepalive_server, 0);
        EXPECT_TRUE(p.c.client->failed);
    }
    {
        SCOPED_TRACE("a pipelined request waits in the client's buffer");
        Pair p(true, true);
        ASSERT_EQ(write(p.other_peer, "GET /next", 9), 9);
        const int fd = p.c.client->Fd();
        std::thread writer([&] {
            // answer once the proxy has taken the client's bytes off the wire
            int waiting = 1;
            while (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)
                usleep(1000);
            p.send("HTTP/1.1 204 No Content\r\n\r\n");
        });
        char* text = header_get(&p.c, 1, 5);
        writer.join();
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "HTTP/1.1 204 No Content\r\n\r\n");
        xfree(text);
        EXPECT_EQ(p.c.client->in_count, 9);
    }
}

TEST(HeaderGet, IdleUpstreamClosingOrTalkingIsDropped) {
    for (bool talks : {false, true}) {
        SCOPED_TRACE(talks ? "sends unasked bytes" : "closes");
        Pair p(false, true);
        if (talks)
            ASSERT_EQ(write(p.other_peer, "HTTP/1.1 200 OK\r\n", 17), 17);
        else
            shutdown(p.other_peer, SHUT_WR);
        std::thread writer([&] {
            // the request follows once the proxy has let go of the upstream side
            char byte;
            while (read(p.other_peer, &byte, 1) > 0) {
            }
            p.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        });
        char* text = header_get(&p.c, 0, 5);
        writer.join();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(p.c.server, nullptr);
        xfree(text);
    }
}

TEST(HeaderSend, WritesToTheChosenSide) {
    Pair p(false, false);
    p.c.keepalive_client = 1;
    HEADER* h = auth_header(0, 0, "r");
    EXPECT_GT(header_send(h, &p.c, 0, HK_CLIENT), 0);
    char buf[512] = {};
    ssize_t n = read(p.peer, buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n).substr(0, 44), "HTTP/1.1 407 Proxy Authentication Required\r\n");
    p.c.flags |= CF_CLIENT_GONE; // nothing goes to a client that is gone
    EXPECT_EQ(header_send(h, &p.c, 0, HK_CLIENT), 0);
    http_header_free(h);
}

TEST(HeaderSend, DiagnosticDumpIsMasked) {
    char dir[] = "/tmp/trovan-header-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/debug.log";
    const int saved_level = loglevel;
    snprintf(logfile, sizeof logfile, "%s", path.c_str());
    loglevel = LOG_DEBUG | LOG_HEADER;
    {
        Pair p(true, false);
        p.c.keepalive_server = 1;
        HEADER* h = http_header_parse_request(
            "GET http://alice:pw1@h.example/ HTTP/1.1\r\nAuthorization: Basic c2VjcmV0MQ==\r\n"
            "Cookie: session=secret2\r\nProxy-Authorization: Basic c2VjcmV0Mw==\r\n\r\n");
        ASSERT_NE(h, nullptr);
        EXPECT_GT(header_send(h, &p.c, 1, HK_PARENT), 0);
        http_header_free(h);
    }
    log_close();
    logfile[0] = '\0';
    loglevel = saved_level;
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    unlink(path.c_str());
    rmdir(dir);
    const std::string dump = text.str();
    EXPECT_NE(dump.find("to h.example:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Authorization: ***"), std::string::npos) << dump;
    for (const char* secret : {"c2VjcmV0MQ", "secret2", "c2VjcmV0Mw", "pw1"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in " << dump;
}

} // namespace
