/*
 * Table-driven tests of the base helper library: URL parsing, rebuilding, comparison and encoding,
 * and the canonical host and path forms that filters match against; bounded string copying,
 * splitting and HTML escaping; the VARIABLES table and @NAME@ expansion; time ranges and sizes;
 * FTP PORT text; status-text tables; and MD5, Base64 and Blowfish checked against known vectors.
 * The caller owns each returned C string and releases it through take or xfree; URLs are released
 * with url_free. Some tests reuse one VARIABLES object across recycle rounds to check that nothing
 * from an earlier round shows up in the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/misc.h"

namespace {

// Copies an owned result into a std::string and frees it. A null result becomes "(null)", so it
// shows up as a mismatch instead of a crash.
std::string take(char* s) {
    std::string r = s ? s : "(null)";
    xfree(s);
    return r;
}

// One row of the parse table; when user is null, the parsed URL must have neither a user nor a
// password.
struct UrlCase {
    const char* text;
    const char* user; // null: no user
    const char* password;
    const char* protocol;
    const char* host;
    int port;
    const char* file;
};

} // namespace

// The rows show the following: the scheme and host are lowercased, and the fragment is dropped.
// The port defaults from the scheme (80 for http, 21 for ftp, 0 for gopher). A missing path
// becomes "/", and a query with no path becomes "/?q=1". A colon after the first slash stays in
// the path. A bracketed IPv6 host keeps its brackets. Blanks and tabs are removed from the path,
// and percent escapes in the host are decoded.
TEST(MiscUrl, ParsesTable) {
    const UrlCase cases[] = {
        {"http://u:p@HoSt.Example/a#b", "u", "p", "http", "host.example", 80, "/a"},
        {"ftp://files.example", nullptr, nullptr, "ftp", "files.example", 21, "/"},
        {"gopher://h/x", nullptr, nullptr, "gopher", "h", 0, "/x"},
        {"HTTP://h:8080", nullptr, nullptr, "http", "h", 8080, "/"},
        {"http://h:8080/p?q=1", nullptr, nullptr, "http", "h", 8080, "/p?q=1"},
        // A colon in the path belongs to the path.
        {"http://h/a:b", nullptr, nullptr, "http", "h", 80, "/a:b"},
        {"http://h/a:80/x", nullptr, nullptr, "http", "h", 80, "/a:80/x"},
        {"http://h?q=1", nullptr, nullptr, "http", "h", 80, "/?q=1"},
        {"http://[::1]:3128/x", nullptr, nullptr, "http", "[::1]", 3128, "/x"},
        {"http://[::1]/", nullptr, nullptr, "http", "[::1]", 80, "/"},
        {"http://h:65535/", nullptr, nullptr, "http", "h", 65535, "/"},
        {"http://h/a b\tc", nullptr, nullptr, "http", "h", 80, "/abc"},
        {"http://ex%61mple.com/", nullptr, nullptr, "http", "example.com", 80, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        URL* u = url_parse(c.text);
        ASSERT_NE(u, nullptr);
        if (c.user) {
            ASSERT_NE(u->user, nullptr);
            EXPECT_STREQ(u->user, c.user);
            // The password is checked only when a user is expected; the reject table refuses a
            // user with a missing or empty password.
            EXPECT_STREQ(u->password, c.password);
        } else {
            EXPECT_EQ(u->user, nullptr);
            EXPECT_EQ(u->password, nullptr);
        }
        EXPECT_STREQ(u->protocol, c.protocol);
        EXPECT_STREQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_STREQ(u->file, c.file);
        url_free(u);
    }
}

// Every row must give null. The rows cover a 129-byte user, a port that is empty, zero, above
// 65535, negative, followed by junk or 4000 digits long, and an empty host. They also cover host
// bytes that become CR LF, NUL or a blank once decoded, raw control bytes, a quote, broken or
// non-hex brackets, and a 100000-byte host ending in '<'.
TEST(MiscUrl, RejectsTable) {
    std::string long_user(129, 'u');
    std::string long_port = "http://h:" + std::string(4000, '9') + "/";
    std::string huge(100000, 'a');
    const std::string cases[] = {
        "no-colon",
        "http:/x",
        "://h/",
        "http://u@h/",  // user without password
        "http://u:@h/", // empty password
        "http://" + long_user + ":p@h/",
        "http://h:8080x",
        "http://h:/",
        "http://h:0/",
        "http://h:65536/",
        "http://h:-1/",
        long_port,
        "http:///path",       // empty host
        "http://h%0d%0aX:1/", // CR LF after decoding
        "http://h%00x/",      // NUL after decoding
        "http://h%20x/",      // blank after decoding
        "http://h\rx/",
        "http://u:p\r\nQUIT@h/", // control bytes in the credentials
        "http://a\"b/",
        "http://[::1/",
        "http://[::1]x/",
        "http://[zz]/",
        "http://" + huge + "<" + "/",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.substr(0, 60));
        URL* u = url_parse(c.c_str());
        EXPECT_EQ(u, nullptr);
        url_free(u);
    }
    // A null text gives null instead of a parse.
    EXPECT_EQ(url_parse(nullptr), nullptr);
}

// A 3000-byte host and a 10001-byte path are kept whole. Because the port 81 is written out,
// url_create rebuilds the exact input text.
TEST(MiscUrl, LongInputsParseWhole) {
    std::string path = "/" + std::string(10000, 'p');
    std::string text = "http://" + std::string(3000, 'h') + ":81" + path;
    URL* u = url_parse(text.c_str());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(strlen(u->host), 3000u);
    EXPECT_EQ(u->port, 81);
    EXPECT_EQ(std::string(u->file), path);
    char* built = url_create(u);
    EXPECT_EQ(std::string(built), text);
    xfree(built);
    url_free(u);
}

TEST(MiscUrl, CreateAndCompare) {
    URL* a = url_parse("http://Host/x");
    // url_create writes the port even when it is the scheme default, and lowercases "Host".
    EXPECT_EQ(take(url_create(a)), "http://host:80/x");
    struct {
        const char* other;
        int equal;
    } cases[] = {
        {"HTTP://HOST:80/x", 1}, {"http://host/X", 0},     {"http://host:81/x", 0},
        {"ftp://host:80/x", 0},  {"http://u:p@host/x", 1}, // only one side has a user
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other);
        URL* b = url_parse(c.other);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(urlcmp(a, b), c.equal);
        url_free(b);
    }
    URL* u1 = url_parse("http://u:p@host/x");
    URL* u2 = url_parse("http://U:p@host/x");
    URL* u3 = url_parse("http://u:q@host/x");
    // When both sides have credentials, they are compared with case: "U" differs from "u", and
    // password "q" differs from "p".
    EXPECT_EQ(urlcmp(u1, u2), 0);
    EXPECT_EQ(urlcmp(u1, u3), 0);
    url_free(u1);
    url_free(u2);
    url_free(u3);
    url_free(a);
}

TEST(MiscUrl, EncodeDecodeTable) {
    // A blank becomes '+', and '_' is escaped with lowercase hex. The next row shows letters,
    // digits, "+,-./" and the byte \xe9 passing unchanged.
    EXPECT_EQ(take(url_encode("a b_c", 100)), "a+b%5fc");
    EXPECT_EQ(take(url_encode("+,-./09azAZ\xe9", 100)), "+,-./09azAZ\xe9");
    EXPECT_EQ(take(url_encode("a&=?%\n", 100)), "a%26%3d%3f%25%0a");
    // The second argument caps the output: 3 keeps "abc".
    EXPECT_EQ(take(url_encode("abcdef", 3)), "abc");
    struct {
        const char* in;
        size_t max;
        std::string out;
    } dec[] = {
        {"a%2Fb+c", 100, "a/b c"},
        {"%41%42", 100, "AB"},
        {"abc%", 100, "abc%"},
        {"ab%4", 100, "ab\x04"},
        {"a%zzb", 100, "a"}, // no hex digit: byte 0 ends the text
        {"a%00b", 100, "a"},
        {"a%4zb", 100,
         "a\x04"
         "b"},
        {"%41%42", 3, "A"},
    };
    for (const auto& c : dec) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(take(url_decode(c.in, c.max)), c.out);
    }
}

TEST(MiscUrl, PathHelpers) {
    // url_path_fix removes blanks and cuts the fragment.
    EXPECT_EQ(take(url_path_fix("/a b/c#frag")), "/ab/c");
    char s[] = "a\x01 b\x80\xff"
               "c";
    // url_strip removes the control byte, the blank and the bytes \x80 and \xff in place.
    url_strip(s);
    EXPECT_STREQ(s, "abc");
    // The lookup ignores case, and an unknown scheme gives 0.
    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("Ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    // Each path step becomes a link to its prefix; the doubled slash is merged, so "//x" adds a
    // single step. "/" alone gives no links, and names are HTML-escaped both in href and in text.
    EXPECT_EQ(take(path_to_url("/pub//x/")),
              "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/x/\">x/</a>");
    EXPECT_EQ(take(path_to_url("/")), "");
    EXPECT_EQ(take(path_to_url("/<b>")),
              "<a href=\"/\">/</a><a href=\"/&lt;b&gt;/\">&lt;b&gt;/</a>");
    EXPECT_TRUE(isip("10.0.0.1"));
    // isip checks only the shape of four dot-separated digit groups, not the range: 999 passes.
    EXPECT_TRUE(isip("999.0.0.1"));
    EXPECT_FALSE(isip("10.0.0"));
    EXPECT_FALSE(isip("10.0.0.a"));
    EXPECT_FALSE(isip(""));
}

// Every spelling of one host gives the one text filters match; a host that
// reads as a number but is no address is refused (null expected).
TEST(MiscUrl, CanonicalHostTable) {
    struct {
        const char* host;
        const char* canonical;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"10.0.0.10", "10.0.0.10"},
        {"1.2.3.04", "1.2.3.4"},
        {"1.2.3.08", nullptr},
        {"1.2.3.0400", nullptr},
        {"2130706433", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"127.000.000.001", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0X7F.0x0.0.0x01", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"4294967295", "255.255.255.255"},
        {"10.65535", "10.0.255.255"},
        {"127.0.0.1.", "127.0.0.1"},
        {"Example.COM.", "example.com"},
        {"www.example.com", "www.example.com"},
        {"a-b_c.example", "a-b_c.example"},
        {"1.2.3.example", "1.2.3.example"},
        {"0x7f.example", "0x7f.example"},
        {"example.0x", nullptr},
        {"4294967296", nullptr},      // beyond 32 bits
        {"99999999999999999999999", nullptr},
        {"256.0.0.1", nullptr},
        {"1.2.3.4.5", nullptr},
        {"10.65536", "10.1.0.0"},
        {"10.16777216", nullptr},     // the last part overflows its room
        {"1.2.65536", nullptr},
        {"1.2.0x1000000", nullptr},
        {"08.0.0.1", nullptr},        // not octal
        {"0x7g.0.0.1", nullptr},      // a numeric last label, yet no address
        {"1..2.3", nullptr},
        {"example.123", nullptr},
        {".", nullptr},
        {"", nullptr},
        {"[::1]", "[::1]"},
        {"[0:0:0:0:0:0:0:1]", "[::1]"},
        {"[2001:DB8:0:0:0:0:0:1]", "[2001:db8::1]"},
        {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]"},
        {"[::1", nullptr},
        {"[1:2:3]", nullptr},
        {"[]", nullptr},
    };
    for (const auto& c : cases) {
        // out starts as "unchanged", so a failure message shows whatever a refusing call left in
        // it.
        std::string out = "unchanged";
        bool ok = url_host_canonical(c.host, out);
        if (c.canonical) {
            EXPECT_TRUE(ok) << c.host;
            EXPECT_EQ(out, c.canonical) << c.host;
        } else {
            EXPECT_FALSE(ok) << c.host << " gave " << out;
        }
    }
}

// The path as filters match it: unreserved escapes decoded, others kept in
// upper case, slashes merged, dot segments gone; the query never touched.
TEST(MiscUrl, CanonicalPathTable) {
    // Escapes of letters, digits and "-._~" are decoded; for example, "%7e%2d%5F%2E%30" becomes
    // "~-_.0". All other escapes keep their place with upper-case hex. Decoding comes before dot
    // removal, so "%2e%2E" acts as "..". But "%2F" is no slash, so "a%2F..%2Fb" stays one segment.
    // ".." at the root stays at the root. A final "." or ".." leaves a trailing slash. Everything
    // from the first '?' onwards is copied unchanged.
    struct {
        const char* file;
        const char* canonical;
    } cases[] = {
        {"/secret", "/secret"},
        {"/%73ecret", "/secret"},
        {"/%53%45%43%52%45%54", "/SECRET"},
        {"//secret", "/secret"},
        {"/./secret", "/secret"},
        {"/a/../secret", "/secret"},
        {"/a/b/../../secret", "/secret"},
        {"/../../secret", "/secret"},
        {"/%2e%2E/secret", "/secret"},
        {"/a/%2E/secret", "/a/secret"},
        {"/a//..//secret", "/secret"},
        {"/a/.", "/a/"},
        {"/a/..", "/"},
        {"/..", "/"},
        {"/.../x", "/.../x"},
        {"/a/.b/..c", "/a/.b/..c"},
        {"/", "/"},
        {"/%7e%2d%5F%2E%30", "/~-_.0"},
        {"/a%2fb", "/a%2Fb"},    // an encoded slash stays one
        {"/a%2F..%2Fb", "/a%2F..%2Fb"},
        {"/%00", "/%00"},
        {"/%20x%3f", "/%20x%3F"},
        {"/%zz/%4", "/%zz/%4"},  // broken escapes are left as they are
        {"/%", "/%"},
        {"/a/../b?x=/../%73&y=//", "/b?x=/../%73&y=//"},
        {"/?q", "/?q"},
        {"//?a/./b", "/?a/./b"},
    };
    // The second loop checks that the canonical form maps to itself.
    for (const auto& c : cases)
        EXPECT_EQ(url_path_canonical(c.file), c.canonical) << c.file;
    // Canonical once is canonical for good.
    for (const auto& c : cases)
        EXPECT_EQ(url_path_canonical(c.canonical), c.canonical) << c.canonical;
}

TEST(MiscString, CopyAndSearch) {
    char buf[8];
    // s_strncpy copies at most size - 1 bytes and terminates, so size 8 keeps 7 characters and
    // size 1 leaves an empty string.
    s_strncpy(buf, "abcdefghij", sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    s_strncpy(buf, "xyz", 1);
    EXPECT_STREQ(buf, "");
    s_strncpy(buf, "ab", sizeof buf);
    // The limit is the whole buffer, not the room left: "ab" plus 5 more bytes fills the 7.
    s_strncat(buf, "cdefghij", sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(s_strnlen(nullptr, 5), 0u);
    EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
    const char* hay = "Hello World";
    EXPECT_EQ(s_strcasestr(hay, "wORLD"), hay + 6);
    // An empty needle in an empty haystack gives null, not a match at the start.
    EXPECT_EQ(s_strcasestr("", ""), nullptr);
    EXPECT_EQ(s_strcasestr(hay, "xyz"), nullptr);
    char t[] = "a,b,c";
    s_strip_char(t, ',', ';');
    EXPECT_STREQ(t, "a;b;c");
    // Every ',' was replaced by ';' above; replacing ';' with NUL cuts the text at the first one.
    s_strip_char(t, ';', '\0');
    EXPECT_STREQ(t, "a");
    char l[] = "MiXeD";
    string_tolower(l);
    EXPECT_STREQ(l, "mixed");
    char* grown = string_append(nullptr, "ab");
    grown = string_append(grown, "cd");
    EXPECT_EQ(take(grown), "abcd");
    EXPECT_TRUE(isempty(" \t\r\n", 10));
    EXPECT_FALSE(isempty("  x", 10));
    // isempty looks at only the first n bytes, so the 'x' at offset 2 is outside a window of 2.
    EXPECT_TRUE(isempty("  x", 2));
    unsigned char bytes[4];
    // Copies up to the buffer size and returns the count; here 4 of the 6 bytes, with no room kept
    // for a terminator.
    EXPECT_EQ(signed_to_unsigned_char("abcdef", bytes, sizeof bytes), 4u);
    EXPECT_EQ(bytes[3], 'd');
    EXPECT_EQ(signed_to_unsigned_char("", bytes, sizeof bytes), 0u);
    // xpow(n) is 2 to the n as a 64-bit value, so 40 does not overflow.
    EXPECT_EQ(xpow(0), 1u);
    EXPECT_EQ(xpow(10), 1024u);
    EXPECT_EQ(xpow(40), 1ull << 40);
}

// Runs of separators and separators at either end make no fields, but a text with no fields gives
// one empty string rather than an empty array.
TEST(MiscString, BreakAndMerge) {
    struct {
        const char* text;
        std::vector<std::string> fields;
    } cases[] = {
        {"//a//b/", {"a", "b"}}, {"", {""}}, {"///", {""}}, {"a", {"a"}}, {"a/b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char** a = string_break(c.text, '/');
        ASSERT_EQ(array_length(a), c.fields.size());
        for (size_t i = 0; i < c.fields.size(); i++)
            EXPECT_EQ(std::string(a[i]), c.fields[i]);
        array_free(a);
    }
    EXPECT_EQ(string_break(nullptr, '/'), nullptr);
    EXPECT_EQ(array_length(nullptr), 0u);
    array_free(nullptr);
    char** a = string_break("x y z", ' ');
    EXPECT_EQ(take(array_merge(a, ',')), "x,y,z");
    array_free(a);
}

TEST(MiscString, HtmlEscaping) {
    // Flags 0 escapes the five HTML specials, with '\'' as &#39;.
    EXPECT_EQ(take(string_to_html("a<b&c\"d>", 0)), "a&lt;b&amp;c&quot;d&gt;");
    EXPECT_EQ(take(string_to_html("it's", 0)), "it&#39;s");
    // Flags 3 turns blanks into &nbsp; and newlines into <br>. Flags 4 puts a backslash before '.'
    // and '\'' and still escapes '<'.
    EXPECT_EQ(take(string_to_html("a b\nc", 3)), "a&nbsp;b<br>c");
    EXPECT_EQ(take(string_to_html("a.b'<", 4)), "a\\.b\\'&lt;");
    // Flags exactly 1 also break long words every linelength_get() characters.
    int n = linelength_get();
    ASSERT_GE(n, 1);
    std::string word(n, 'x');
    // A word of exactly linelength_get() characters gets a <br> after it with flags 1 but not with
    // flags 2.
    EXPECT_EQ(take(string_to_html(word.c_str(), 1)), word + "<br>");
    EXPECT_EQ(take(string_to_html(word.c_str(), 2)), word);
    EXPECT_EQ(html_escape("<a href='x'>&\"</a>"),
              "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
}

TEST(MiscString, Variables) {
    VARIABLES vars{{"IP", "10.0.0.1"}};
    std::string in = "x@IP@y@@z@NOPE@";
    // "@@" gives a literal '@'. The unknown NOPE expands to nothing and, as the next lines show,
    // is added to vars with an empty value.
    EXPECT_EQ(variables_expand(vars, in.data(), in.size()), "x10.0.0.1y@z");
    ASSERT_EQ(vars.count("NOPE"), 1u);
    EXPECT_EQ(vars["NOPE"], "");
    // No closing '@' within 64 bytes: the rest of the window is the name.
    std::string open = "a@" + std::string(70, 'N');
    // Trace: the '@' and 63 N fill the 64-byte window as a name, which is unknown and so expands
    // to empty. The remaining 70 - 63 = 7 N are copied.
    EXPECT_EQ(variables_expand(vars, open.data(), open.size()), "a" + std::string(7, 'N'));
    // Embedded NUL bytes are content like any other.
    std::string nul("a\0@IP@", 6);
    EXPECT_EQ(variables_expand(vars, nul.data(), nul.size()), std::string("a\0"
                                                                          "10.0.0.1",
                                                                          10));
    EXPECT_EQ(variables_expand(vars, "@@", 2), "@");
    // A lone '@' at the end gives nothing.
    EXPECT_EQ(variables_expand(vars, "@", 1), "");
}

// Entries reused from an earlier request carry nothing of it: names and
// values are the new ones, and what was not set again is gone.
TEST(MiscString, RecycledVariablesCarryNothingOver) {
    VARIABLES first;
    // variable_set on a name that exists replaces its value in place, so after three calls the
    // size is 2; recycling empties the table.
    variable_set(first, "CLIENT[user-agent]", "an agent with a rather long name");
    variable_set(first, "URL", "http://old.example/");
    variable_set(first, "URL", "http://older.example/"); // set twice: one entry
    EXPECT_EQ(first.size(), 2u);
    variables_recycle(first);
    EXPECT_TRUE(first.empty());

    VARIABLES second;
    variable_set(second, "IP", "10.0.0.2");
    variable_set(second, "HTTP_HOST", "new.example");
    variable_set(second, "A", "");
    // Equality ignores the order of setting, so this table of IP, HTTP_HOST, A equals one listed
    // as A, HTTP_HOST, IP.
    EXPECT_EQ(second, (VARIABLES{{"A", ""}, {"HTTP_HOST", "new.example"}, {"IP", "10.0.0.2"}}));
    std::string in = "@IP@ @URL@ @HTTP_HOST@";
    // URL was set only in the first table; here it is unknown and expands to nothing, leaving two
    // blanks.
    EXPECT_EQ(variables_expand(second, in.data(), in.size()), "10.0.0.2  new.example");
}

// The table behind the variables: overriding, erasing, adding after
// erasing, many names (its index grows), order of first setting, equality
// in any order, and a released table's entries serving the next one.
TEST(MiscString, VariablesTable) {
    // operator[] inserts, variable_set overrides, and emplace keeps an existing value. erase
    // returns how many entries it removed.
    VARIABLES v;
    v["FILTER"] = "url";
    variable_set(v, "REASON", "r1");
    variable_set(v, "FILTER", "mime"); // overrides
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.find("FILTER")->second, "mime");
    EXPECT_FALSE(v.emplace("REASON", "r2").second); // kept
    EXPECT_EQ(v["REASON"], "r1");
    EXPECT_EQ(v.erase("FILTER"), 1u);
    EXPECT_EQ(v.erase("FILTER"), 0u);
    EXPECT_EQ(v.count("FILTER"), 0u);
    EXPECT_EQ(v.find("FILTER"), v.end());
    EXPECT_EQ(v["REASON"], "r1");
    v["FILTER"] = "again";
    // A reference into the table must survive 200 insertions that grow its index, and later erases
    // of other names.
    const std::string& reason = v["REASON"]; // stays while others come and go
    for (int i = 0; i < 200; i++)
        variable_set(v, "CLIENT[x-" + std::to_string(i) + "]", std::to_string(i * 7));
    EXPECT_EQ(v.size(), 202u);
    EXPECT_EQ(reason, "r1");
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(v.find("CLIENT[x-" + std::to_string(i) + "]")->second, std::to_string(i * 7));
    EXPECT_EQ(v.erase("CLIENT[x-100]"), 1u);
    EXPECT_EQ(v.count("CLIENT[x-100]"), 0u);
    EXPECT_EQ(v.find("CLIENT[x-199]")->second, std::to_string(199 * 7));
    EXPECT_EQ(reason, "r1");
    // A copy is independent: changing it leaves v as it was.
    VARIABLES copy = v;
    EXPECT_EQ(copy, v);
    copy["FILTER"] = "changed";
    EXPECT_EQ(v["FILTER"], "again");
    std::string order;
    for (const auto& [name, value] : v)
        if (name.size() < 8) order += name + ",";
    // The name-length test skips the CLIENT entries. FILTER was erased and set again, so it now
    // comes after REASON.
    EXPECT_EQ(order, "REASON,FILTER,");
    EXPECT_EQ(VARIABLES({{"A", "1"}, {"B", "2"}}), VARIABLES({{"B", "2"}, {"A", "1"}}));
    EXPECT_FALSE(VARIABLES({{"A", "1"}}) == VARIABLES({{"A", "2"}}));

    // After recycling, the table is empty, and then takes new names. After release it is empty
    // too. A moved-from table is empty as well, and the move target keeps the entries.
    variables_recycle(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.count("REASON"), 0u);
    variable_set(v, "IP", "10.0.0.3");
    EXPECT_EQ(v.size(), 1u);
    v.release();
    EXPECT_TRUE(v.empty());
    VARIABLES next;
    EXPECT_TRUE(next.empty());
    variable_set(next, "URL", "http://n.example/");
    EXPECT_EQ(next, (VARIABLES{{"URL", "http://n.example/"}}));
    VARIABLES moved = std::move(next);
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(moved.find("URL")->second, "http://n.example/");
}

namespace {
// A minimal buffer of the Filebuf shape for the template helpers.
struct TestBuf {
    // data and size mirror store and are refreshed after each change, because growing the string
    // can move its bytes.
    unsigned char* data = nullptr;
    uint64_t size = 0;
    std::string store;
    void Resize(uint64_t n) {
        store.resize(n);
        size = n;
        data = reinterpret_cast<unsigned char*>(store.data());
    }
    void Add(const void* b, uint64_t n) {
        store.append(static_cast<const char*>(b), n);
        size = store.size();
        data = reinterpret_cast<unsigned char*>(store.data());
    }
};
} // namespace

TEST(MiscString, VariablesParseOnBuffer) {
    VARIABLES vars{{"URL", "http://x/"}};
    TestBuf b;
    b.Add("@URL@ is blocked", 16);
    // The buffer is expanded in place, and its length changes to fit the value.
    variables_parse(vars, &b);
    EXPECT_EQ(b.store, "http://x/ is blocked");
}

TEST(MiscTime, AbsoluteRange) {
    // As in struct tm, tm_year counts from 1900 and tm_mon from 0, so TMP_MONTH values here use
    // the same base.
    struct tm t = {};
    t.tm_year = 126;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 12;
    t.tm_min = 30;
    // Marks only the listed fields as set; each unlisted field keeps its default and leaves that
    // part of the range open.
    auto span = [](std::initializer_list<std::pair<int, int>> f) {
        tm_partial p;
        for (auto [i, v] : f) {
            p.field[i].set = true;
            p.field[i].value = v;
        }
        return p;
    };
    struct {
        tm_partial start, end;
        // Fields are compared from the largest set one down. Start month 5 day 16 lies after t's
        // day 15, so the second row is out. An end of year 126 month 4 is before t's month 5. Two
        // empty spans match anything.
        bool in;
    } cases[] = {
        {span({{TMP_MONTH, 3}, {TMP_DAY, 20}}), span({{TMP_MONTH, 6}, {TMP_DAY, 1}}), true},
        {span({{TMP_MONTH, 5}, {TMP_DAY, 16}}), span({{TMP_MONTH, 6}, {TMP_DAY, 1}}), false},
        {span({{TMP_MONTH, 5}, {TMP_DAY, 15}, {TMP_HOUR, 12}}), span({{TMP_MONTH, 5}}), true},
        {span({{TMP_YEAR, 125}, {TMP_MONTH, 11}}), span({{TMP_YEAR, 126}, {TMP_MONTH, 4}}), false},
        // Start date earlier by month: later day of month does not matter.
        {span({{TMP_MONTH, 4}, {TMP_DAY, 28}}), span({{TMP_MONTH, 5}, {TMP_DAY, 15}}), true},
        {span({}), span({}), true},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(in_absolutetimerange(&t, &c.start, &c.end), c.in);
    }
}

TEST(MiscTime, AllRange) {
    struct tm t = {};
    // t is a day with tm_wday 3 at 12:30; the ranges below ignore the date.
    t.tm_wday = 3;
    t.tm_hour = 12;
    t.tm_min = 30;
    auto span = [](std::initializer_list<std::pair<int, int>> f) {
        tm_partial p;
        for (auto [i, v] : f) {
            p.field[i].set = true;
            p.field[i].value = v;
        }
        return p;
    };
    struct {
        tm_partial start, end;
        bool in;
    } cases[] = {
        {span({{TMP_HOUR, 9}}), span({{TMP_HOUR, 17}}), true},
        {span({{TMP_HOUR, 12}, {TMP_MINUTE, 31}}), span({{TMP_HOUR, 17}}), false},
        {span({{TMP_HOUR, 12}, {TMP_MINUTE, 30}}), span({{TMP_HOUR, 12}, {TMP_MINUTE, 30}}), true},
        {span({{TMP_HOUR, 9}}), span({{TMP_HOUR, 12}, {TMP_MINUTE, 29}}), false},
        {span({{TMP_HOUR, 22}}), span({{TMP_HOUR, 13}}), false}, // across midnight
        {span({{TMP_MINUTE, 0}}), span({{TMP_MINUTE, 15}}), false},
        {span({{TMP_WEEKDAY, 1}}), span({{TMP_WEEKDAY, 5}}), true},
        {span({{TMP_WEEKDAY, 4}}), span({{TMP_WEEKDAY, 5}}), false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(in_alltimerange(&t, &c.start, &c.end), c.in);
    }
}

TEST(MiscTime, TimevalsAndSizes) {
    struct timeval a = {10, 900000}, b = {12, 100000};
    // Trace: (12 - 10) * 1000000 + (100000 - 900000) = 1200000 microseconds, which is 1200 ms.
    EXPECT_EQ(timeval_diff_us(&a, &b), 1200000);
    EXPECT_EQ(timeval_diff_ms(&a, &b), 1200);
    EXPECT_LT(timeval_cmp(&a, &b), 0);
    // timeval_cmp returns the difference in seconds when the seconds differ, here 2. When they are
    // equal it returns the difference in microseconds: 900000 - 100000 = 800000.
    EXPECT_EQ(timeval_cmp(&b, &a), 2);
    struct timeval c = {10, 100000};
    EXPECT_EQ(timeval_cmp(&a, &c), 800000);
    struct timeval d = {3 * 3600 + 4 * 60 + 5, 670000};
    // Hours, minutes and seconds with two digits each, then hundredths: 670000 microseconds gives
    // ".67".
    EXPECT_EQ(take(timeval_to_string(&d)), "03:04:05.67");
    struct {
        uint64_t bytes;
        const char* text;
    } sizes[] = {
        {1536, "1.5 KB"},          {1023, "1023.0 B"},  {0, "0.0 B"},
        {1024, "1.0 KB"},          {1048576, "1.0 MB"}, {1073741824, "1.0 GB"},
        {5ull << 40, "5120.0 GB"},
    };
    for (const auto& s : sizes)
        EXPECT_EQ(take(filesize(s.bytes)), s.text);
    char unit = 0;
    // The sign is kept through the scaling: -2048 gives -2.0 with unit 'K'.
    EXPECT_DOUBLE_EQ(s_filesize(-2048, &unit), -2.0);
    EXPECT_EQ(unit, 'K');
    EXPECT_DOUBLE_EQ(s_filesize(3 * 1048576, &unit), 3.0);
    EXPECT_EQ(unit, 'M');
    EXPECT_DOUBLE_EQ(s_filesize(10, &unit), 10.0);
    EXPECT_EQ(unit, 'B');
    EXPECT_STREQ(unit_to_string('G'), "GB");
    EXPECT_STREQ(unit_to_string('B'), "B");
    EXPECT_STREQ(unit_to_string('x'), "U");
    EXPECT_EQ(mode_parse("-rwsr-xr-t"), 0xBED);
    EXPECT_EQ(mode_parse("drwxr-xr-x"), 0755);
    EXPECT_EQ(mode_parse("-rw-r-Sr--"), 0x100 | 0x80 | 0x20 | 0x408 | 0x4);
    // A mode text shorter than the full ls form gives 0.
    EXPECT_EQ(mode_parse("-rwx"), 0);
    time_t out = 0;
    // utc_time both returns the time and stores it through its pointer.
    time_t now = utc_time(&out);
    EXPECT_EQ(now, out);
}

TEST(MiscProtocol, FtpPort) {
    struct {
        const char* text;
        const char* address; // null: rejected
        int port;
    } cases[] = {
        {"192,168,1,2,4,1", "192.168.1.2", 1025},
        {" 10, 0 ,0,1,0,21 ", "10.0.0.1", 21},
        {"192,168,1,2,4", nullptr, 0},
        {"192,168,1,2,4,1,7", nullptr, 0},
        {"256,168,1,2,4,1", nullptr, 0},
        {"1,2,3,4,5,999", nullptr, 0},
        {"1,2,3,4,-5,6", nullptr, 0},
        {"1,2,3,4,0,0", nullptr, 0},
        {"1,2,3,4,,6", nullptr, 0},
        {"1,2,3,4,5,6x", nullptr, 0},
        {"0001,2,3,4,5,6", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        struct sockaddr_in* a = ftpport_parse(c.text);
        if (!c.address) {
            EXPECT_EQ(a, nullptr);
            xfree(a);
            continue;
        }
        ASSERT_NE(a, nullptr);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        EXPECT_STREQ(ip, c.address);
        EXPECT_EQ(ntohs(a->sin_port), c.port);
        xfree(a);
    }
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(1025);
    inet_pton(AF_INET, "192.168.1.2", &a.sin_addr);
    // ftpport_create writes the reverse form, with no blanks.
    EXPECT_EQ(take(ftpport_create(&a)), "192,168,1,2,4,1");
}

TEST(MiscProtocol, Tables) {
    struct {
        int status;
        const char* text;
    } codes[] = {{200, "OK"},
                 {204, "No Content"},
                 {301, "Document Moved"},
                 {302, "Found"},
                 {304, "Not Modified"},
                 {400, "Bad Request"},
                 {401, "Unauthorized"},
                 {403, "Forbidden"},
                 {404, "Not Found"},
                 {407, "Proxy Authentication Required"},
                 {500, "Internal Error"},
                 {501, "Not Implemented"},
                 {502, "Service Temporarily Unavailable"},
                 {503, "Connection Failed"},
                 {530, "Login incorrect"},
                 {418, "Unknown"},
                 {0, "Unknown"}};
    // Any code not in the table, such as 418 or 0, gives "Unknown".
    for (const auto& c : codes)
        EXPECT_STREQ(code_to_error(c.status), c.text);
    EXPECT_STREQ(error_to_template(-4), "badauth");
    EXPECT_STREQ(error_to_template(-3), "nodns");
    EXPECT_STREQ(error_to_template(-2), "noconnect");
    EXPECT_STREQ(error_to_template(-1), "unknown");
    EXPECT_STREQ(tvn_ldaperror(0), "Authentication failed");
    EXPECT_STREQ(tvn_ldaperror(1), "Authentication successful");
    EXPECT_STREQ(tvn_ldaperror(-1), "Authentication could not be performed");
    // Any value other than 0, 1 and -1 gives "OK".
    EXPECT_STREQ(tvn_ldaperror(7), "OK");
}

TEST(MiscLists, StringListAndCouple) {
    struct {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {}},      {"a", {"a"}},      {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}}, {",a", {"", "a"}}, {" a , b", {" a ", " b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StringList l(c.text, ',');
        EXPECT_EQ(std::vector<std::string>(l.begin(), l.end()), c.items);
    }
    StringList l("Admins,users", ',');
    // has matches with case, so "admins" is not found, and the empty string is not a member.
    EXPECT_TRUE(l.has("users"));
    EXPECT_FALSE(l.has("admins"));
    EXPECT_FALSE(l.has(""));
    EXPECT_EQ(StringList::show_p("user", "x"), 1);
    Couple c("host,8080");
    EXPECT_EQ(c.first(), "host");
    EXPECT_EQ(c.second(), "8080");
    // Couple needs exactly two fields; one, three or an empty text throw ConfigError.
    EXPECT_THROW(Couple("one"), ConfigError);
    EXPECT_THROW(Couple("a,b,c"), ConfigError);
    EXPECT_THROW(Couple(""), ConfigError);
}

TEST(MiscCrypto, Md5Rfc1321) {
    struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},

    };
    for (const auto& c : cases) {
        char out[33];
        // md5_string writes 32 lowercase hex digits and a terminator, which is why out holds 33
        // bytes.
        md5_string(c.text, out);
        EXPECT_STREQ(out, c.digest);
    }
    std::string eighty;
    for (int i = 0; i < 8; i++)
        eighty += "1234567890";
    char out[33];
    md5_string(eighty.c_str(), out);
    EXPECT_STREQ(out, "57edf4a22be3c955ac49da2e2107b67a");
    // md5_hex hashes exactly the given length, including the inner NUL, so the digest differs from
    // that of "a".
    md5_hex("a\0b", 3, out);
    char other[33];
    md5_string("a", other);
    EXPECT_STRNE(out, other);
}

TEST(MiscCrypto, Base64Rfc4648) {
    struct {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.coded);
        std::string back;
        EXPECT_TRUE(base64_decode(c.coded, back));
        EXPECT_EQ(back, c.plain);
    }
    std::string out;
    // Padding may be left out on decode: "Zm9vYg" decodes like "Zm9vYg==".
    EXPECT_TRUE(base64_decode("Zm9vYg", out));
    EXPECT_EQ(out, "foob");
    EXPECT_EQ(base64_encode(std::string("\0\xff\xfe", 3)), "AP/+");
    // A character outside the alphabet or a blank is refused, as are a single leftover character,
    // too much padding, '=' inside the data and short padding.
    for (const char* bad : {"Zm9v!", "Z", "Zm9vY===", "Zm=v", "Zg=", "Zm 9v"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad, out));
    }
}

namespace {
// Reads pairs of hex digits into bytes; a trailing odd digit is ignored.
std::vector<unsigned char> hexbytes(const char* hex) {
    std::vector<unsigned char> v;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char b[3] = {hex[i], hex[i + 1], 0};
        v.push_back(static_cast<unsigned char>(strtoul(b, nullptr, 16)));
    }
    return v;
}
// Reads four bytes big-endian, the way the vectors write each 32-bit half of a block.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
} // namespace

TEST(MiscCrypto, BlowfishPublishedVectors) {
    struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210",
         "05044B62FA52D080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto key = hexbytes(c.key), plain = hexbytes(c.plain), cipher = hexbytes(c.cipher);
        uint32_t l = be32(plain.data()), r = be32(plain.data() + 4);
        // The key may be of any length; here it is 8 or 24 bytes, and the block goes in as its
        // left and right halves.
        blowfish_encipher_block(key.data(), key.size(), &l, &r);
        EXPECT_EQ(l, be32(cipher.data()));
        EXPECT_EQ(r, be32(cipher.data() + 4));
    }
    // Schneier's text vector: key "abcdefghijklmnopqrstuvwxyz", "BLOWFISH".
    const char* key = "abcdefghijklmnopqrstuvwxyz";
    uint32_t l = be32(reinterpret_cast<const unsigned char*>("BLOW"));
    uint32_t r = be32(reinterpret_cast<const unsigned char*>("FISH"));
    blowfish_encipher_block(reinterpret_cast<const unsigned char*>(key), strlen(key), &l, &r);
    EXPECT_EQ(l, 0x324ED0FEu);
    EXPECT_EQ(r, 0xF413A203u);
}

TEST(MiscCrypto, BlowfishToken) {
    // One block: the cipher text of 0x0000000000000000 under the all-zero key
    // is 4EF99745 6198DD78; right half first, 6-bit groups from the low end.
    const unsigned char zero[8] = {0};
    (void)zero;
    static const char alphabet[] =
        "./0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Builds the token of one block: 6 characters for each 32-bit half, right half first and low
    // bits first. 6 * 6 = 36 bits, so the last character of each half carries only its top 2 bits.
    auto expect = [&](uint32_t left, uint32_t right) {
        std::string s;
        for (int i = 0; i < 6; i++)
            s += alphabet[(right >> (6 * i)) & 63];
        for (int i = 0; i < 6; i++)
            s += alphabet[(left >> (6 * i)) & 63];
        return s;
    };
    const char* key = "abcdefghijklmnopqrstuvwxyz";
    // One 8-byte input gives one block and so 12 characters.
    std::string token = take(blowfish_encrypt(key, "BLOWFISH"));
    EXPECT_EQ(token, expect(0x324ED0FEu, 0xF413A203u));
    // Padding: 9 bytes become two blocks; the second block is "X" and 7 zeros.
    std::string two = take(blowfish_encrypt(key, "BLOWFISHX"));
    ASSERT_EQ(two.size(), 24u);
    // The first block of the two-block token equals the one-block token.
    EXPECT_EQ(two.substr(0, 12), token);
    uint32_t l = 0x58000000u, r = 0;
    blowfish_encipher_block(reinterpret_cast<const unsigned char*>(key), strlen(key), &l, &r);
    EXPECT_EQ(two.substr(12), expect(l, r));
    // An empty key gives null.
    EXPECT_EQ(blowfish_encrypt("", "x"), nullptr);
    // Different keys, more than the three cached schedules, from several threads.
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    // t % 5 spreads 8 threads over 5 keys. Each thread writes only its own slot, and the results
    // are checked against single-threaded calls after the join.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t, &results] {
            std::string k = "key" + std::to_string(t % 5);
            for (int i = 0; i < 50; i++)
                results[t] = take(blowfish_encrypt(k.c_str(), "user:pw"));
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; t++) {
        std::string k = "key" + std::to_string(t % 5);
        EXPECT_EQ(results[t], take(blowfish_encrypt(k.c_str(), "user:pw")));
    }
    // key0 and key1 must give different tokens.
    EXPECT_NE(results[0], results[1]);
}

namespace {

// Keep-alive rounds of one connection's variables against a plain list of
// (name, value) in the order of first setting: names set again in the last
// order, in another order, repeated, erased, new ones between old ones.
TEST(MiscString, RecycledVariablesFollowEachRoundsOwnSettings) {
    // Each operation is one of three kinds: "N=V" sets N, "-N" erases it, and "+N=V" emplaces,
    // adding only when N is absent. The model keeps the pairs in the order of first setting, which
    // the table's iteration must reproduce.
    const std::vector<std::vector<std::string>> rounds = {
        {"A=1", "B=2", "C=3", "D=4"},
        {"A=1", "B=2", "C=3", "D=4"},         // the same again
        {"A=5", "B=6", "D=7"},                // D where C was: D must not come twice
        {"A=1", "B=2", "D=3", "D=4", "C=5"},  // D set again after its own place
        {"A=1", "A=2", "B=3", "-A", "A=4", "C=5"},
        {"B=1", "A=2"},                       // the other order
        {"B=1", "A=2", "X=3", "B=4", "Y=", "A=5"},
        {},
        {"B=9", "A=8", "X=7", "B=6", "Y=5", "Z=4", "-X", "X=3"},
        {"+B=1", "+A=2", "+A=3", "+Y=4", "Z=5"}, // added unless set
    };
    VARIABLES v;
    for (size_t r = 0; r < rounds.size(); r++) {
        // Recycling at the start of each round empties the table, so every round is compared
        // against a fresh model.
        variables_recycle(v);
        std::vector<std::pair<std::string, std::string>> model;
        for (const std::string& op : rounds[r]) {
            if (op[0] == '-') {
                const std::string name = op.substr(1);
                std::erase_if(model, [&](const auto& e) { return e.first == name; });
                v.erase(name);
                continue;
            }
            if (op[0] == '+') {
                // op.find('=') - 1 is the length of the name after the '+': for "+A=2" it is 2 - 1
                // = 1.
                const std::string name = op.substr(1, op.find('=') - 1);
                const std::string value = op.substr(op.find('=') + 1);
                const bool absent = std::none_of(model.begin(), model.end(),
                                                 [&](const auto& e) { return e.first == name; });
                if (absent) model.emplace_back(name, value);
                // emplace must report an insert exactly when the model had no such name.
                EXPECT_EQ(v.emplace(name, value).second, absent) << op;
                continue;
            }
            const std::string name = op.substr(0, op.find('='));
            const std::string value = op.substr(op.find('=') + 1);
            auto it = std::find_if(model.begin(), model.end(),
                                   [&](const auto& e) { return e.first == name; });
            if (it == model.end())
                model.emplace_back(name, value);
            else
                it->second = value;
            // Ops of odd length use variable_set and ops of even length use operator[], so each
            // round mixes both ways of setting.
            if (op.size() % 2)
                variable_set(v, name, value);
            else
                v[name] = value;
        }
        // Iteration must give the model's names and values in the same order.
        std::vector<std::pair<std::string, std::string>> got(v.begin(), v.end());
        EXPECT_EQ(got, model) << "round " << r;
        for (const auto& [name, value] : model)
            EXPECT_EQ(v.find(name)->second, value) << "round " << r << " " << name;
        // Q is set in no round, so find must return end even on recycled entries.
        EXPECT_EQ(v.find("Q"), v.end());
    }
}

} // namespace
