#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/redirect.h"
#include "http/urlcommand.h"
#include "section_fixture.h"
#include "ui/template.h"

using fixture::Client;
using fixture::Response;

namespace {

struct RULE {
    const char* pattern;
    const char* replacement;
    const char* direction = "both";
    bool send = false;
    const char* encoding = "";
    int port = -1;
    bool enabled = true;
};

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '&')
            out += "&amp;";
        else if (ch == '<')
            out += "&lt;";
        else
            out += ch;
    }
    return out;
}

class RedirectTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    std::unique_ptr<TemplateSection> templates = std::make_unique<TemplateSection>(schema.get());
    std::unique_ptr<RedirectSection> redirect = std::make_unique<RedirectSection>(schema.get());

    void configure(const std::vector<RULE>& rules) {
        std::string body = "<redirect><enabled>true</enabled>";
        for (const RULE& r : rules)
            body += std::string("<rule><enabled>") + (r.enabled ? "true" : "false") +
                    "</enabled><comment/><groups/><profiles/><pattern>" + xml_escape(r.pattern) +
                    "</pattern><replacement>" + xml_escape(r.replacement) + "</replacement><port>" +
                    std::to_string(r.port) + "</port><send_redirect>" +
                    (r.send ? "true" : "false") + "</send_redirect><encoding>" + r.encoding +
                    "</encoding><direction>" + r.direction + "</direction></rule>";
        redirect->load(*fixture::document(body + "</redirect>"), 1);
    }

    // The target the rules give the subject ("-" for none).
    std::string target(const std::string& subject, int response_mode = 0) {
        Client c;
        const Redirect* rule = nullptr;
        std::string out;
        SectionReadLock guard(*redirect);
        return redirect->find(&c.conn, subject, response_mode, &rule, &out) ? out : "-";
    }
};

TEST_F(RedirectTest, RuleSelectionAndTargets) {
    struct Case {
        const char* what;
        std::vector<RULE> rules;
        const char* subject;
        int response_mode;
        const char* expect;
    };
    const Case cases[] = {
        {"groups expand", {{"/old/(.*)", "/new/$1"}}, "http://h/old/x?y=1", 0, "/new/x?y=1"},
        {"replacement alone, not the subject", {{"old", "new"}}, "http://h/old", 0, "new"},
        {"group beyond the pattern is empty", {{"/(a)", "/$1$5/"}}, "http://h/a", 0, "/a/"},
        {"first matching rule decides",
         {{"nomatch", "/x"}, {"old", "/first"}, {"old", "/second"}},
         "http://h/old",
         0,
         "/first"},
        {"disabled rule skipped",
         {{"old", "/off", "both", false, "", -1, false}, {"old", "/on"}},
         "http://h/old",
         0,
         "/on"},
        {"empty pattern never matches", {{"", "/x"}}, "http://h/", 0, "-"},
        {"broken pattern never matches", {{"(", "/x"}}, "http://h/(", 0, "-"},
        {"white space in the pattern is ignored", {{"o l d", "/x"}}, "http://h/old", 0, "/x"},
        {"case ignored", {{"OLD", "/x"}}, "http://h/old", 0, "/x"},
        {"request rule ignores responses", {{"old", "/x", "request"}}, "http://h/old", 1, "-"},
        {"response rule ignores requests", {{"old", "/x", "response"}}, "http://h/old", 0, "-"},
        {"response rule", {{"old", "/x", "response"}}, "http://h/old", 1, "/x"},
        {"match on the decoded subject",
         {{"a b", "/x", "both", false, "match_decoded"}},
         "http://h/a%20b",
         0,
         "-"},
        {"match on the decoded subject, escaped blank",
         {{"a\\ b", "/x", "both", false, "match_decoded"}},
         "http://h/a%20b",
         0,
         "/x"},
        {"encode the path part",
         {{"/p/(.*)", "http://n/q/$1", "both", false, "encode"}},
         "http://h/p/a b",
         0,
         "http://n/q/a+b"},
        {"decode the path part",
         {{"/p/(.*)", "/q/$1", "both", false, "decode"}},
         "http://h/p/a%2fb",
         0,
         "/q/a/b"},
        {"encode wins over decode",
         {{"/p/(.*)", "/q/$1", "both", false, "encode,decode"}},
         "http://h/p/a b",
         0,
         "/q/a+b"},
        {"whole subject matched, no cut at 1024", {{"z$", "/end"}}, nullptr, 0, "/end"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        configure(k.rules);
        std::string subject = k.subject ? k.subject : "http://h/" + std::string(3000, 'a') + "z";
        EXPECT_EQ(target(subject, k.response_mode), k.expect);
    }
}

TEST_F(RedirectTest, AnsweredWithA302CarryingTheUrlCommands) {
    configure({{"^http://h/old/(.*)$", "http://n/new/$1", "request", true}});
    Client c("h", "/old/x?y=1");
    bool invalid = false;
    char labels[] = "xx--nocache.";
    c.conn.url_command = url_command_parse(labels, &invalid);
    EXPECT_EQ(redirect->redirect_do(&c.conn, 0), 1);
    Response r(c.received());
    EXPECT_EQ(r.status(), 302);
    EXPECT_EQ(r.field("Location"), "http://xx--nocache.n/new/x?y=1");
    EXPECT_EQ(c.conn.log.status, 302);
    url_command_free(c.conn.url_command);
    c.conn.url_command = nullptr;
}

TEST_F(RedirectTest, InternalRedirectionChangesTheRequest) {
    struct Case {
        const char* what;
        RULE rule;
        const char* host;
        int type;
        const char* url; // the rebuilt url; null when only the file changed
        const char* file;
        int port;
    };
    const Case cases[] = {
        {"full URL",
         {"/in/(.*)", "http://b.test:8081/in/$1", "request"},
         "a.test",
         HT_ABSOLUTE,
         "http://b.test:8081/in/z",
         "/in/z",
         8081},
        {"origin form becomes absolute",
         {"^/in/(.*)", "http://b.test/in/$1", "request"},
         "",
         HT_ORIGIN,
         "http://b.test:80/in/z",
         "/in/z",
         80},
        {"rule port wins",
         {"/in/(.*)", "http://b.test:8081/$1", "request", false, "", 9000},
         "a.test",
         HT_ABSOLUTE,
         "http://b.test:9000/z",
         "/z",
         9000},
        {"path only",
         {"/in/(.*)", "/out/$1", "request"},
         "a.test",
         HT_ABSOLUTE,
         nullptr,
         "/out/z",
         80},
        {"host without scheme keeps the protocol",
         {"/in/(.*)", "c.test/$1", "request"},
         "a.test",
         HT_ABSOLUTE,
         "http://c.test:80/z",
         "/z",
         80},
        {"target spelled otherwise is judged as the request would be",
         {"/in/(.*)", "http://0x7F.1./a/../b//%7a$1", "request"},
         "a.test",
         HT_ABSOLUTE,
         "http://127.0.0.1:80/b/zz",
         "/b/zz",
         80},
        {"path target spelled otherwise",
         {"/in/(.*)", "/x/./../%6Fut//$1", "request"},
         "a.test",
         HT_ABSOLUTE,
         nullptr,
         "/out/z",
         80},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        configure({k.rule});
        Client c(k.host, "/in/z", k.type);
        if (!*k.host) {
            header_set(c.conn.request, c.conn.request->host, nullptr);
        }
        EXPECT_EQ(redirect->redirect_do(&c.conn, 0), 0);
        HEADER* r = c.conn.request;
        EXPECT_STREQ(r->file, k.file);
        EXPECT_EQ(r->port, k.port);
        if (k.url) {
            EXPECT_STREQ(r->url, k.url);
            EXPECT_EQ(r->type, HT_ABSOLUTE);
            EXPECT_EQ(c.conn.log.url, k.url);
        } else {
            EXPECT_STREQ(r->host, k.host);
        }
        EXPECT_EQ(c.received(), "");
    }
}

TEST_F(RedirectTest, UnsafeTargetsAreRefused) {
    const std::string long_path(3000, 'a');
    struct Case {
        const char* what;
        RULE rule;
        const char* file;
    };
    const Case cases[] = {
        {"line break after decoding",
         {"/go/(.*)", "/went/$1", "request", true, "decode"},
         "/go/x%0d%0aSet-Cookie:%20evil=1"},
        {"line break sent on",
         {"/go/(.*)", "http://b.test/$1", "request", false, "decode"},
         "/go/x%0d%0aHost:%20evil"},
        {"host that does not parse", {"/go/(.*)", "http://b<x>/$1", "request"}, "/go/x"},
        {"host that reads as a number but is no address",
         {"/go/(.*)", "http://256.0.0.1/$1", "request"},
         "/go/x"},
        {"target beyond the URL limit", {"/go/(.*)", "/$1$1", "request", true}, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        configure({k.rule});
        std::string file = k.file ? k.file : "/go/" + long_path;
        Client c("a.test", file.c_str());
        EXPECT_EQ(redirect->redirect_do(&c.conn, 0), 1);
        Response r(c.received());
        EXPECT_EQ(r.status(), 400);
        EXPECT_EQ(r.head.find("evil"), std::string::npos);
        EXPECT_EQ(r.field("Location"), "");
        EXPECT_STREQ(c.conn.request->file, file.c_str()); // the request stays as it was
        EXPECT_EQ(c.conn.log.status, 400);
        EXPECT_EQ(c.conn.log.cache_code, CC_TCP_DENIED);
    }
}

TEST_F(RedirectTest, ResponseLocationReplacedOrLeftAlone) {
    configure({{"/target/(.*)", "http://n/relocated/$1", "response"},
               {"/bad/(.*)", "http://n/$1", "response", false, "decode"}});
    struct Case {
        const char* location;
        const char* expect;
    };
    const Case cases[] = {
        {"http://a/target/y?z=1", "http://n/relocated/y?z=1"},
        {"/target/y", "http://n/relocated/y"},
        {"http://a/other", "http://a/other"},
        {"http://a b/target/y", "http://a b/target/y"}, // does not parse: untouched
        {"http://a/bad/x%0d%0aSet-Cookie:%20e=1", "http://a/bad/x%0d%0aSet-Cookie:%20e=1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.location);
        Client c("a", "/");
        c.conn.response = header_new();
        c.conn.response->type = HT_RESPONSE;
        c.conn.response->code = 301;
        c.conn.response->location = xstrdup(k.location);
        EXPECT_EQ(redirect->redirect_do(&c.conn, 1), 0);
        EXPECT_STREQ(c.conn.response->location, k.expect);
        EXPECT_EQ(c.conn.response->code, 301);
        http_header_free(c.conn.response);
        c.conn.response = nullptr;
    }
}

TEST_F(RedirectTest, SwitchedOff) {
    configure({{"old", "/x", "both", true}});
    Client bypassed("h", "/old");
    bypassed.conn.bypass = BP_REDIRECT;
    EXPECT_EQ(redirect->redirect_do(&bypassed.conn, 0), 0);
    EXPECT_EQ(bypassed.received(), "");
    redirect->load(*fixture::document("<redirect><enabled>false</enabled></redirect>"), 1);
    Client off("h", "/old");
    EXPECT_EQ(redirect->redirect_do(&off.conn, 0), 0);
    EXPECT_STREQ(off.conn.request->file, "/old");
}

} // namespace
