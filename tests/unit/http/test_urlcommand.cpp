/*
 * Exercises the URL-command labels, which are leading "xx--name[options]." host labels.
 * url_command_parse strips them from a text in place and returns them as an array that ends at the
 * first entry with a null name. The tests follow that array through several calls.
 * url_command_find looks commands up and url_command_create re-encodes them. url_command_add
 * prefixes redirect targets, and url_command_extract takes commands from a connection's request or
 * its Referer. url_command_detach removes labels from raw header text, with url_command_labelled
 * as its quick pre-check. Conn builds each connection over a socket pair, so any reply the code
 * writes to its client can be read back from the peer end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connection.h"
#include "http/header.h"
#include "base/mem.h"
#include "net/socket.h"
#include "http/urlcommand.h"

namespace {

// Flattens a command array into one comparable string of "name[options];" pieces. For example,
// nocache followed by template with options "blocked" gives "nocache;template[blocked];". A null
// array, or one whose first entry has no name, gives "", which the tables use to mean no commands.
std::string names(const URL_COMMAND* commands) {
    std::string out;
    for (const URL_COMMAND* c = commands; c && c->name; c++) {
        out += c->name;
        // Brackets are added only when options is non-null, so an empty option list prints as
        // "t[]" and stays distinct from a command with none.
        if (c->options) out += std::string("[") + c->options + "]";
        out += ";";
    }
    return out;
}

// One row of the Labels table: the input, the expected names() of the result, what the buffer must
// hold after parsing, and whether the invalid flag must end up set.
struct ParseCase {
    const char* text;
    const char* commands; // names() of the result
    const char* rest;     // text afterwards
    bool invalid;
};

TEST(UrlCommandParse, Labels) {
    // The invalid rows leave the text exactly as given and yield no commands, so a malformed label
    // is neither stripped nor half-applied. A label with no '.' after it, or one that follows a
    // non-command label, stops the scan: "xx--a.xx--foo" keeps "xx--foo" as the rest.
    const ParseCase cases[] = {
        {"xx--nocache.xx--template[blocked].www.example.com", "nocache;template[blocked];",
         "www.example.com", false},
        {"XX--Fresh.host", "Fresh;", "host", false},
        {"xx--bypass[-f+h].host", "bypass[-f+h];", "host", false},
        {"xx--t[].host", "t[];", "host", false},
        {"xx--foo", "", "xx--foo", false},               // no '.' after it: not a command
        {"www.xx--a.host", "", "www.xx--a.host", false}, // only leading labels count
        {"xx--a.xx--foo", "a;", "xx--foo", false},
        {"xx--.host", "", "xx--.host", true}, // empty name
        {"xx--a b.host", "", "xx--a b.host", true},
        {"xx--a\r\nb.host", "", "xx--a\r\nb.host", true},
        {"xx--t[a<b].host", "", "xx--t[a<b].host", true},
        {"xx--t[a\x01].host", "", "xx--t[a\x01].host", true},
        {"xx--t[open.host", "", "xx--t[open.host", true},
        {"xx--t[a]b.host", "", "xx--t[a]b.host", true},
    };
    for (const ParseCase& c : cases) {
        // url_command_parse rewrites its argument in place, so each row parses a heap copy instead
        // of the string literal.
        char* text = xstrdup(c.text);
        bool invalid = false;
        URL_COMMAND* commands = url_command_parse(text, &invalid);
        // Each expectation streams the input text, so a failing row is named in the output.
        EXPECT_EQ(names(commands), c.commands) << c.text;
        EXPECT_STREQ(text, c.rest) << c.text;
        EXPECT_EQ(invalid, c.invalid) << c.text;
        url_command_free(commands);
        xfree(text);
    }
}

// The loop runs URL_COMMAND_MAX + 1 times, one label past the limit. The whole text is then
// refused: no partial array comes back, and invalid is set.
TEST(UrlCommandParse, TooManyCommandsAreRefused) {
    std::string text;
    for (int i = 0; i <= URL_COMMAND_MAX; i++)
        text += "xx--a.";
    text += "host";
    bool invalid = false;
    EXPECT_EQ(url_command_parse(text.data(), &invalid), nullptr);
    EXPECT_TRUE(invalid);
}

// Lookup ignores case, so "TEMPLATE" finds "template", and a null array simply gives null.
// url_command_create writes every command back as an "xx--name[options]." label, keeping the final
// dot.
TEST(UrlCommand, FindCreateAndRoundTrip) {
    char text[] = "xx--nocache.xx--template[blocked].host";
    URL_COMMAND* commands = url_command_parse(text);
    ASSERT_NE(commands, nullptr);
    URL_COMMAND* t = url_command_find(commands, "TEMPLATE");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->options, "blocked");
    EXPECT_EQ(url_command_find(commands, "fresh"), nullptr);
    EXPECT_EQ(url_command_find(nullptr, "fresh"), nullptr);
    char* created = url_command_create(commands);
    EXPECT_STREQ(created, "xx--nocache.xx--template[blocked].");
    // Because the created text ends in '.', the text is a complete label sequence on its own, and
    // parsing it reproduces the same names() string.
    URL_COMMAND* again = url_command_parse(created);
    EXPECT_EQ(names(again), names(commands));
    url_command_free(again);
    xfree(created);
    url_command_free(commands);
}

// A connection whose request is parsed from `text`, with a socket pair as
// its client.
struct Conn {
    // Holds the parsed request, the client Socket and whatever url_command_extract stores in
    // url_command; the destructor releases all three.
    CONNECTION_T c;
    // The test's end of the socket pair; bytes the code under test writes to c.client arrive here.
    int peer = -1;
    // fds[0] becomes the connection's client Socket and fds[1] is kept as peer. The request is
    // parsed from text, and a parse failure is reported together with the text.
    explicit Conn(const char* text) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c.client = new Socket(fds[0]);
        peer = fds[1];
        c.ip = "127.0.0.1";
        c.request = http_header_parse_request(text);
        EXPECT_NE(c.request, nullptr) << text;
    }
    // url_command is freed here as well, because extract may have filled it in on any path; the
    // peer descriptor is closed last.
    ~Conn() {
        url_command_free(c.url_command);
        http_header_free(c.request);
        delete c.client;
        close(peer);
    }
    // Flushes the Socket's buffered output first, then reads the peer until no data arrives for
    // 200 ms. An empty result therefore means nothing was sent.
    std::string received() {
        c.client->Flush();
        std::string out;
        char buf[4096];
        struct pollfd p = {peer, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            ssize_t n = read(peer, buf, sizeof buf);
            // Zero means the other end closed, and a negative value means an error; either one
            // ends the drain.
            if (n <= 0) break;
            out.append(buf, n);
        }
        return out;
    }
};

TEST(UrlCommandAdd, RedirectTargets) {
    Conn conn("GET http://www.example.com:8080/dir/page.html?q=1 HTTP/1.1\r\n\r\n");
    char label[] = "xx--nocache.";
    conn.c.url_command = url_command_parse(label);
    struct {
        const char* location;
        const char* expected;
    } cases[] = {
        {"https://other.example/x", "http://xx--nocache.other.example/x"},
        {"/abs", "http://xx--nocache.www.example.com:8080/abs"},
        {"rel.html", "http://xx--nocache.www.example.com:8080/dir/rel.html"},
    };
    for (auto& c : cases) {
        char* out = url_command_add(&conn.c, c.location);
        EXPECT_STREQ(out, c.expected) << c.location;
        xfree(out);
    }
    // An 8001-character path is longer than the result can hold. It comes back cut to 4095
    // characters rather than as a failure.
    std::string huge = "/" + std::string(8000, 'a');
    char* out = url_command_add(&conn.c, huge.c_str());
    EXPECT_EQ(strlen(out), 4095u);
    xfree(out);
}

// For an absolute URL, commands come from the leading host labels; host and url lose the labels
// and url gains an explicit :80. For an origin-form path, they come from a first segment made of
// labels. A request with neither still returns 1 and leaves url_command null.
TEST(UrlCommandExtract, FromHostAndPathSegment) {
    {
        Conn conn("GET http://xx--fresh.www.example.com/a HTTP/1.1\r\n\r\n");
        EXPECT_EQ(url_command_extract(&conn.c), 1);
        EXPECT_EQ(names(conn.c.url_command), "fresh;");
        EXPECT_STREQ(conn.c.request->host, "www.example.com");
        EXPECT_STREQ(conn.c.request->url, "http://www.example.com:80/a");
    }
    {
        // The first path segment "xx--nocache.xx--offline." is cut out whole, and the remaining
        // path keeps its leading slash.
        Conn conn("GET /xx--nocache.xx--offline./rest/of HTTP/1.1\r\n\r\n");
        EXPECT_EQ(url_command_extract(&conn.c), 1);
        EXPECT_EQ(names(conn.c.url_command), "nocache;offline;");
        EXPECT_STREQ(conn.c.request->file, "/rest/of");
    }
    {
        Conn conn("GET /plain/path HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
        EXPECT_EQ(url_command_extract(&conn.c), 1);
        EXPECT_EQ(conn.c.url_command, nullptr);
        EXPECT_STREQ(conn.c.request->file, "/plain/path");
    }
}

// The return values seen here: 0 comes with a 302 written to the client, 1 with nothing written,
// and -1 with the request refused and nothing written.
TEST(UrlCommandExtract, RefererCommands) {
    // A GET without commands of its own is redirected to carry them.
    {
        Conn conn("GET http://www.example.com/x HTTP/1.1\r\n"
                  "Referer: http://xx--nocache.site.example/page\r\n\r\n");
        EXPECT_EQ(url_command_extract(&conn.c), 0);
        std::string sent = conn.received();
        // rfind with position 0 returns 0 only when the reply starts with this status line.
        EXPECT_EQ(sent.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << sent;
        // The Referer's commands go in front of the requested host, with port 80 written out as in
        // the extracted url.
        EXPECT_NE(sent.find("Location: http://xx--nocache.www.example.com:80/x\r\n"),
                  std::string::npos)
            << sent;
        EXPECT_NE(sent.find("Content-Length: 0\r\n"), std::string::npos);
    }
    // A POST takes them over; the Referer loses them.
    {
        Conn conn("POST http://www.example.com/x HTTP/1.1\r\nContent-Length: 0\r\n"
                  "Referer: http://xx--nocache.site.example/page\r\n\r\n");
        EXPECT_EQ(url_command_extract(&conn.c), 1);
        EXPECT_EQ(names(conn.c.url_command), "nocache;");
        // After a POST takes the commands over, the Referer shows the plain site host, and nothing
        // is written to the client.
        EXPECT_STREQ(conn.c.request->referer, "http://site.example/page");
        EXPECT_EQ(conn.received(), "");
    }
    // Own commands win over the Referer's.
    {
        Conn conn("GET http://xx--fresh.www.example.com/x HTTP/1.1\r\n"
                  "Referer: http://xx--nocache.site.example/page\r\n\r\n");
        EXPECT_EQ(url_command_extract(&conn.c), 1);
        EXPECT_EQ(names(conn.c.url_command), "fresh;");
    }
    // A malformed label in the Referer is refused and never sent back.
    {
        // %0d%0a is a percent-encoded CR LF inside the label. extract returns -1 and the peer
        // receives no bytes, so that text never becomes part of a reply header.
        Conn conn("GET http://www.example.com/x HTTP/1.1\r\n"
                  "Referer: http://xx--a%0d%0aSet-Cookie:x.site.example/\r\n\r\n");
        EXPECT_EQ(url_command_extract(&conn.c), -1);
        EXPECT_EQ(conn.received(), "");
    }
}

// url_command_detach works on raw header text and returns the cleaned text, with the commands
// passed out through a parameter. It takes labels from the request-line host, whether absolute,
// with user info and a port, or a CONNECT authority. In origin form it takes them from the Host
// field, whose name matches in any case. In absolute form a labelled Host field is still cleaned,
// but its commands are thrown away.
TEST(UrlCommandDetach, TakesLabelsOffTheHeaderText) {
    struct {
        const char* text;
        const char* clean;
        const char* commands;
        bool invalid;
    } cases[] = {
        {"GET http://xx--template[blocked].a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n",
         "GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n", "template[blocked];", false},
        {"GET http://u:p@xx--fresh.a.example:81/ HTTP/1.1\r\n\r\n",
         "GET http://u:p@a.example:81/ HTTP/1.1\r\n\r\n", "fresh;", false},
        {"CONNECT xx--https.a.example:443 HTTP/1.1\r\n\r\n",
         "CONNECT a.example:443 HTTP/1.1\r\n\r\n", "https;", false},
        {"GET /x HTTP/1.1\r\nhost: xx--template[nofile].a.example:8080\r\n\r\n",
         "GET /x HTTP/1.1\r\nhost: a.example:8080\r\n\r\n", "template[nofile];", false},
        // absolute form: the Host field's labels are dropped, not used
        {"GET http://a.example/ HTTP/1.1\r\nHost: xx--fresh.a.example\r\n\r\n",
         "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", "", false},
        {"GET http://xx--a<b.a.example/ HTTP/1.1\r\n\r\n", nullptr, "", true},
    };
    // commands and invalid are reset for every row, so one row's result cannot leak into the next
    // check.
    for (auto& c : cases) {
        URL_COMMAND* commands = nullptr;
        bool invalid = false;
        std::string clean = url_command_detach(c.text, &commands, &invalid);
        EXPECT_EQ(invalid, c.invalid) << c.text;
        // The invalid row has no expected text, so only its flag and its empty command list are
        // checked.
        if (c.clean) {
            EXPECT_EQ(clean, c.clean);
        }
        EXPECT_EQ(names(commands), c.commands) << c.text;
        url_command_free(commands);
    }
}

} // namespace

namespace {

// The label test lets the pipeline skip detaching; a text it calls plain must
// come out of url_command_detach unchanged, with no commands.
TEST(UrlCommandDetach, LabelTestAgreesWithDetach) {
    // The plain rows are near-misses: hyphen pairs not preceded by xx (a-b--c, -x--), a leading
    // "--", and an empty text. The labelled rows show that the xx prefix matches in any case and
    // even inside a path.
    const struct {
        const char* text;
        bool labelled;
    } cases[] = {
        {"GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\nConnection: keep-alive\r\n\r\n",
         false},
        {"GET http://a-b--c.example/x-y HTTP/1.1\r\nUser-Agent: x-x-x\r\n\r\n", false},
        {"GET /x HTTP/1.1\r\nHost: a.example\r\nX-Trace: -x--\r\n\r\n", false},
        {"--GET / HTTP/1.1\r\n\r\n", false},
        {"", false},
        {"GET http://xx--fresh.a.example/ HTTP/1.1\r\n\r\n", true},
        {"GET http://XX--fresh.a.example/ HTTP/1.1\r\n\r\n", true},
        {"GET /x HTTP/1.1\r\nhost: xX--template[nofile].a.example\r\n\r\n", true},
        // a label elsewhere than at a host still counts: detach then decides
        {"GET /xx--y HTTP/1.1\r\nHost: a.example\r\n\r\n", true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(url_command_labelled(c.text), c.labelled) << c.text;
        if (c.labelled) continue;
        URL_COMMAND* commands = nullptr;
        // invalid starts true, so the check proves that detach clears it for plain text rather
        // than leaving it alone.
        bool invalid = true;
        EXPECT_EQ(url_command_detach(c.text, &commands, &invalid), c.text);
        EXPECT_EQ(commands, nullptr) << c.text;
        EXPECT_FALSE(invalid) << c.text;
    }
    // A null text counts as unlabelled rather than being rejected.
    EXPECT_FALSE(url_command_labelled(nullptr));
}

} // namespace
