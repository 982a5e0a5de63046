#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "core/processors.h"
#include "filter/rewrite.h"
#include "section_fixture.h"

using fixture::Client;

namespace {

struct RULE {
    const char* pattern;
    const char* replacement;
    const char* applies_to = "client_header,server_header,body,post_body";
    const char* mime = "";
    const char* profiles = "";
};

class RewriteTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    std::unique_ptr<RewriteSection> rewrite = std::make_unique<RewriteSection>(schema.get());

    void configure(const std::vector<RULE>& rules, bool enabled = true) {
        std::string body =
            std::string("<rewrite><enabled>") + (enabled ? "true" : "false") + "</enabled>";
        for (const RULE& r : rules)
            body += std::string("<rule><enabled>true</enabled><comment/><profiles>") + r.profiles +
                    "</profiles><mime>" + r.mime + "</mime><pattern>" + r.pattern +
                    "</pattern><replacement>" + r.replacement + "</replacement><applies_to>" +
                    r.applies_to + "</applies_to></rule>";
        rewrite->load(*fixture::document(body + "</rewrite>"), 1);
    }

    // The text after rewriting it as `kind` for a response of that type.
    std::string run(const std::string& text, int kind, const char* type = "text/html") {
        Client c;
        c.conn.response = header_new();
        c.conn.response->type = HT_RESPONSE;
        if (type) c.conn.response->content_type = xstrdup(type);
        c.conn.variables["USERNAME"] = "ann";
        Filebuf buffer;
        buffer.Add(text.data(), text.size());
        rewrite->rewrite_do(&c.conn, &buffer, kind);
        http_header_free(c.conn.response);
        c.conn.response = nullptr;
        return std::string(buffer.data ? buffer.data : "", buffer.size);
    }
};

TEST_F(RewriteTest, ReplacesEveryMatchRuleAfterRule) {
    struct Case {
        const char* what;
        std::vector<RULE> rules;
        std::string text;
        int kind;
        std::string expect;
    };
    const Case cases[] = {
        {"every match, case ignored",
         {{"colour", "color"}},
         "colour Colour",
         RW_BODY,
         "color color"},
        {"rules chain", {{"a", "b"}, {"b", "c"}}, "ab", RW_BODY, "cc"},
        {"empty replacement deletes",
         {{"\\s*&lt;script&gt;.*?&lt;/script&gt;", ""}},
         "x <script>y</script>z",
         RW_BODY,
         "xz"},
        {"empty pattern does nothing", {{"", "x"}}, "text", RW_BODY, "text"},
        {"broken pattern does nothing", {{"(", "x"}}, "((", RW_BODY, "(("},
        {"blank in the pattern is ignored", {{"a b", "X"}}, "ab a b", RW_BODY, "X a b"},
        {"escaped blank matches", {{"a\\ b", "X"}}, "ab a b", RW_BODY, "ab X"},
        {"groups and variables", {{"(\\w+)=1", "$1=@USERNAME@"}}, "k=1", RW_BODY, "k=ann"},
        {"group beyond the pattern is empty", {{"(k)", "[$1$7]"}}, "k", RW_BODY, "[k]"},
        {"lines are anchors",
         {{"^X-A:\\ old", "X-A: new"}},
         "GET / HTTP/1.1\r\nX-A: old\r\n\r\n",
         RW_CLIENT_HEADER,
         "GET / HTTP/1.1\r\nX-A: new\r\n\r\n"},
        {"kind not chosen", {{"a", "b", "body"}}, "a", RW_POST_BODY, "a"},
        {"NUL bytes are text",
         {{"b", "c"}},
         std::string("a\0b", 3),
         RW_BODY,
         std::string("a\0c", 3)},
        {"profile not held", {{"a", "b", "body", "", "kids"}}, "a", RW_BODY, "a"},
        // Plain words are searched without the pattern; the text shortens in
        // place or grows into a new one, and the rules after see the result.
        {"word shortens, then a pattern",
         {{"colour", "color"}, {"col(o)r", "[$1]"}},
         "a colour, COLOUR",
         RW_BODY,
         "a [o], [o]"},
        {"word grows, then shortens",
         {{"ab", "abab"}, {"a b a b", "ab"}},
         "xabyAB",
         RW_BODY,
         "xabyab"},
        {"the found text as it was", {{"a\\.b", "[$0]"}}, "a.B A.b axb", RW_BODY,
         "[a.B] [A.b] axb"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        configure(k.rules);
        EXPECT_EQ(run(k.text, k.kind), k.expect);
    }
}

TEST_F(RewriteTest, TypeConditionSelectsResponseBodies) {
    struct Case {
        const char* mime;
        int kind;
        const char* type;
        int expect;
    };
    const Case cases[] = {
        {"^text/html", RW_BODY, "text/html; charset=utf-8", 1},
        {"^text/html", RW_BODY, "image/png", 0},
        {"^text/html", RW_CLIENT_HEADER, "text/html", 0}, // tried on the empty text
        {"^text/html", RW_SERVER_HEADER, "text/html", 0},
        {"^(text/html)?$", RW_SERVER_HEADER, "image/png", 1},
        {"^(text/html)?$", RW_BODY, nullptr, 1},
        {"", RW_POST_BODY, "image/png", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mime) + " " + std::to_string(k.kind));
        configure({{"a", "b", "client_header,server_header,body,post_body", k.mime}});
        Client c;
        c.conn.response = header_new();
        if (k.type) c.conn.response->content_type = xstrdup(k.type);
        EXPECT_EQ(rewrite->check_match(&c.conn, k.kind), k.expect);
        http_header_free(c.conn.response);
        c.conn.response = nullptr;
    }
}

TEST_F(RewriteTest, HeaderTextKeepsItsNulAndStaysWithinItsLimit) {
    configure({{"old", "new"}});
    Client c;
    const char text[] = "GET / HTTP/1.1\r\nX: old\r\n\r\n";
    Filebuf wrapped;
    wrapped.Add(text, sizeof text); // with its NUL, as the pipeline hands it over
    EXPECT_EQ(rewrite_reqheader(&c.conn, &wrapped), 1);
    ASSERT_EQ(wrapped.size, sizeof text);
    EXPECT_EQ(wrapped.data[wrapped.size - 1], '\0');
    EXPECT_STREQ(wrapped.data, "GET / HTTP/1.1\r\nX: new\r\n\r\n");

    // A result beyond the header limit is dropped; the text stays.
    configure({{"a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}});
    std::string big = "GET / HTTP/1.1\r\nX: " + std::string(1000, 'a') + "\r\n\r\n";
    EXPECT_EQ(run(big, RW_CLIENT_HEADER), big);
}

TEST_F(RewriteTest, ProcessorsAndSwitches) {
    EXPECT_TRUE(processors.Has(Stage::RequestHeaderText));
    EXPECT_TRUE(processors.Has(Stage::ResponseHeaderText));
    configure({{"a", "b", "body"}});
    Client c;
    c.conn.response = header_new();
    EXPECT_EQ(rewrite_buffcheck(&c.conn, nullptr), 1);
    c.conn.bypass = BP_REWRITE;
    EXPECT_EQ(rewrite_buffcheck(&c.conn, nullptr), 0);
    Filebuf body;
    body.Add("a", 1);
    rewrite_respmod(&c.conn, &body);
    EXPECT_EQ(std::string(body.data, body.size), "a");
    c.conn.bypass = 0;
    rewrite_respmod(&c.conn, &body);
    EXPECT_EQ(std::string(body.data, body.size), "b");
    http_header_free(c.conn.response);
    c.conn.response = nullptr;

    Client interface("trovan.cfg", "/");
    EXPECT_EQ(rewrite_buffcheck(&interface.conn, nullptr), 0);
    configure({{"a", "b", "body"}}, false);
    Client off;
    EXPECT_EQ(rewrite_buffcheck(&off.conn, nullptr), 0);

    // Whether response header text would be rewritten at all (a cache hit
    // skips the text when not).
    configure({{"a", "b", "body"}});
    EXPECT_FALSE(processors.Acts(Stage::ResponseHeaderText, &c.conn));
    configure({{"a", "b", "server_header"}});
    EXPECT_TRUE(processors.Acts(Stage::ResponseHeaderText, &c.conn));
    EXPECT_FALSE(processors.Acts(Stage::ResponseHeaderText, &interface.conn));
    c.conn.bypass = BP_REWRITE;
    EXPECT_FALSE(processors.Acts(Stage::ResponseHeaderText, &c.conn));
    configure({{"a", "b", "server_header"}}, false);
    EXPECT_FALSE(processors.Acts(Stage::ResponseHeaderText, &off.conn));
}

} // namespace
