/*
 * Exercises the URL filter section through the configuration it loads. Each test builds a
 * url-filtering XML body from RULE values and loads it into a fresh FilterSection. It then drives
 * fixture clients through check, check_and_block, filter_reqcheck or check_show and inspects the
 * verdict, the page written to the client and the log fields. SetUp starts the resolver before
 * building the sections, and TearDown destroys the sections before stopping the resolver. Each
 * configure call replaces the rules in force, so one test can walk a whole table of cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/filter.h"
#include "net/network.h"
#include "proxy/pipeline.h"
#include "section_fixture.h"
#include "ui/template.h"

using fixture::Client;
using fixture::Response;

namespace {

// A name that can never resolve, refused before any name server is asked
// (longer than any name the cache accepts).
const std::string kUnresolvable = std::string(600, 'a') + ".invalid";

// Table cases fill these fields by position: comment, host, file, ips, profiles, enabled,
// template. An empty string leaves that condition element empty in the XML.
struct RULE {
    const char* comment;
    const char* host = "";
    const char* file = "";
    const char* ips = "";
    const char* profiles = "";
    bool enabled = true;
    const char* templ = "";
};

// Values are pasted in without escaping. A comment that should show markup must therefore already
// be written as entities, as ShowNamesTheRuleAndEscapes does.
std::string rule_xml(const char* list, const RULE& r) {
    return std::string("<") + list + "><enabled>" + (r.enabled ? "true" : "false") +
           "</enabled><comment>" + r.comment + "</comment><groups/><profiles>" + r.profiles +
           "</profiles><host>" + r.host + "</host><file>" + r.file + "</file><ip_ranges>" + r.ips +
           "</ip_ranges><template>" + r.templ + "</template></" + list + ">";
}

class FilterTest : public ::testing::Test {
  protected:
    // Members initialise in declaration order, so the schema exists before SetUp builds both
    // sections against it.
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<FilterSection> filter;

    void SetUp() override {
        net_dns_init();
        templates = std::make_unique<TemplateSection>(schema.get());
        filter = std::make_unique<FilterSection>(schema.get());
    }
    void TearDown() override {
        filter.reset();
        templates.reset();
        net_dns_destroy();
    }

    // The body lists all deny rules before all allow rules, whatever deny_first says. The section
    // template goes into the section's own template element.
    void configure(bool deny_first, const std::vector<RULE>& deny, const std::vector<RULE>& allow,
                   bool enabled = true, const char* templ = "") {
        std::string body = std::string("<url-filtering><enabled>") + (enabled ? "true" : "false") +
                           "</enabled><deny_first>" + (deny_first ? "true" : "false") +
                           "</deny_first><template>" + templ + "</template>";
        for (const RULE& r : deny)
            body += rule_xml("deny", r);
        for (const RULE& r : allow)
            body += rule_xml("allow", r);
        filter->load(*fixture::document(body + "</url-filtering>"), 1);
    }

    // The comment of the blocking rule, "default" for the default rule, ""
    // when the request passes.
    std::string verdict(const std::string& host, const std::string& path,
                        std::vector<std::string> profiles = {}) {
        Client c(host.c_str(), path.c_str());
        c.conn.profiles = std::move(profiles);
        // check is only called while the section's read lock is held, here and in
        // ProfilesAndSwitches.
        SectionReadLock guard(*filter);
        const Filter* rule = filter->check(&c.conn);
        if (!rule) return "";
        // A negative item_id marks the built-in default rule rather than a configured one, so it
        // has no useful comment of its own.
        return rule->item_id < 0 ? "default" : rule->comment;
    }
};

TEST_F(FilterTest, BlockAndExceptionLists) {
    const RULE loopback_ips{"loopback", "", "", "127.0.0.0-127.255.255.255"};
    const RULE any_host{"any", "."};
    struct Case {
        const char* what;
        bool deny_first;
        std::vector<RULE> deny;
        std::vector<RULE> allow;
        std::string host;
        const char* path;
        const char* expect;
    };
    const Case cases[] = {
        // block list first
        {"empty lists block nothing", true, {}, {}, "www.example.org", "/", ""},
        {"host pattern", true, {{"ex", "example\\.ORG$"}}, {}, "www.example.org", "/", "ex"},
        {"host pattern misses", true, {{"ex", "example\\.org$"}}, {}, "example.com", "/", ""},
        {"path pattern with query", true, {{"q", "", "\\?id=7"}}, {}, "h", "/a?id=7", "q"},
        {"exception passes",
         true,
         {{"ex", "example"}},
         {{"pub", "", "^/public/"}},
         "www.example.org",
         "/public/x",
         ""},
        {"exception misses",
         true,
         {{"ex", "example"}},
         {{"pub", "", "^/public/"}},
         "www.example.org",
         "/private",
         "ex"},
        {"address by name", true, {loopback_ips}, {}, "localhost", "/", "loopback"},
        {"address literal", true, {loopback_ips}, {}, "127.0.0.1", "/", "loopback"},
        {"address outside", true, {loopback_ips}, {}, "10.1.2.3", "/", ""},
        {"unresolvable blocks by address",
         true,
         {loopback_ips},
         {},
         kUnresolvable,
         "/",
         "loopback"},
        {"exception by address", true, {any_host}, {loopback_ips}, "localhost", "/", ""},
        {"unresolvable is no exception",
         true,
         {any_host},
         {loopback_ips},
         kUnresolvable,
         "/",
         "any"},
        {"broken exception pattern is no exception",
         true,
         {any_host},
         {{"broken", "("}},
         "www.example.org",
         "/",
         "any"},
        {"broken block pattern matches anything",
         true,
         {{"broken", "("}},
         {},
         "a.b",
         "/",
         "broken"},
        {"disabled rule", true, {{"off", ".", "", "", "", false}}, {}, "a.b", "/", ""},
        {"first block rule wins", true, {{"one", "a"}, {"two", "b"}}, {}, "ab", "/", "one"},
        // exception list first
        {"empty lists block by default", false, {}, {}, "www.example.org", "/", "default"},
        {"exception then nothing to block", false, {}, {any_host}, "a.b", "/", ""},
        {"exception then block rule",
         false,
         {{"exe", "", "\\.exe$"}},
         {any_host},
         "a.b",
         "/setup.EXE",
         "exe"},
        {"exception then block rule misses",
         false,
         {{"exe", "", "\\.exe$"}},
         {any_host},
         "a.b",
         "/index.html",
         ""},
        {"address exception", false, {}, {loopback_ips}, "localhost", "/", ""},
        {"unresolvable gets no exception",
         false,
         {},
         {loopback_ips},
         kUnresolvable,
         "/",
         "default"},
        {"broken exception pattern", false, {}, {{"broken", "", "(["}}, "a.b", "/", "default"},
    };
    // The section is reloaded for every case, so no case sees an earlier case's rules.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        configure(k.deny_first, k.deny, k.allow);
        EXPECT_EQ(verdict(k.host, k.path), k.expect);
    }
}

TEST_F(FilterTest, ProfilesAndSwitches) {
    // The "kids" rule applies only to connections carrying that profile. "!staff" applies to any
    // connection lacking it: guest is blocked on bad.org, staff is not.
    configure(true, {{"kids", ".", "", "", "kids"}, {"notstaff", "bad", "", "", "!staff"}}, {});
    EXPECT_EQ(verdict("good.org", "/"), "");
    EXPECT_EQ(verdict("good.org", "/", {"kids"}), "kids");
    EXPECT_EQ(verdict("bad.org", "/", {"guest"}), "notstaff");
    EXPECT_EQ(verdict("bad.org", "/", {"staff"}), "");

    // Bypass bit 0x1 and a disabled section block nothing.
    configure(false, {}, {});
    Client c;
    // The URL filter bypass bit makes check return no rule even though the default rule would
    // block.
    c.conn.bypass = BP_URLFILTER;
    {
        SectionReadLock guard(*filter);
        EXPECT_EQ(filter->check(&c.conn), nullptr);
    }
    // A bypass bit for another filter does not skip this one: the default rule still blocks, so
    // check_and_block reports 1.
    c.conn.bypass = BP_HEADER;
    EXPECT_EQ(filter->check_and_block(&c.conn), 1);
    // A disabled section passes the request even where the default rule would otherwise block it.
    configure(false, {}, {}, false);
    EXPECT_EQ(verdict("a.b", "/"), "");
}

TEST_F(FilterTest, BlockSendsTheTemplateAndRecordsTheRefusal) {
    struct Case {
        const char* section_template;
        const char* rule_template;
        const char* expect;
    };
    // The rule's template takes precedence over the section's. With neither set, or when the rule
    // names a template no section provides, the "blocked" page goes out.
    const Case cases[] = {
        {"", "", "blocked"},
        {"noaccess", "", "noaccess"},
        {"noaccess", "nofile", "nofile"},
        {"", "notconfigured", "blocked"}, // a page is always sent
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expect);
        RULE rule{"r", "example"};
        rule.templ = k.rule_template;
        configure(true, {rule}, {}, true, k.section_template);
        Client c("www.example.org", "/x");
        // REASON starts as "old" so the test can show that blocking removes a stale reason rather
        // than keeping it.
        c.conn.variables = {{"URL", "http://www.example.org/x"}, {"REASON", "old"}};
        EXPECT_EQ(filter_reqcheck(&c.conn, nullptr), 1);
        Response r(c.received());
        // The page itself is sent with status 200, while the access log records the request as 403
        // and TCP_DENIED.
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.field("X-Template"), k.expect);
        EXPECT_EQ(r.field("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(c.conn.variables["FILTER"], "URL Filter");
        EXPECT_EQ(c.conn.variables.count("REASON"), 0u);
        EXPECT_EQ(c.conn.log.cache_code, CC_TCP_DENIED);
        EXPECT_EQ(c.conn.log.peer_code, 1);
        EXPECT_EQ(c.conn.log.peer, "trovan");
        EXPECT_EQ(c.conn.log.filter, "url-filter");
        EXPECT_EQ(c.conn.log.reason, "-");
        EXPECT_EQ(c.conn.log.status, 403);
    }
    // A host that matches no rule in block-first mode passes: filter_reqcheck returns 0 and writes
    // nothing to the client.
    Client pass("www.other.org", "/");
    EXPECT_EQ(filter_reqcheck(&pass.conn, nullptr), 0);
    EXPECT_EQ(pass.received(), "");
}

TEST_F(FilterTest, InterfaceRequestsAreNeverFiltered) {
    // Building the FilterSection in SetUp already registered its request check with the
    // processors.
    EXPECT_TRUE(processors.Has(Stage::RequestCheck)); // the section registered its check
    // This configuration blocks everything through the default rule, yet a request to the
    // interface host still passes untouched.
    configure(false, {}, {});
    Client c("trovan.cfg", "/template/logo");
    EXPECT_EQ(filter_reqcheck(&c.conn, nullptr), 0);
    EXPECT_EQ(c.received(), "");
}

TEST_F(FilterTest, ShowNamesTheRuleAndEscapes) {
    // The comment is given already escaped; the report must show it exactly like that, not escaped
    // a second time.
    configure(true, {{"evil &lt;rule&gt;", "", "script"}}, {});
    Client c("www.example.org", "/<script>alert(1)</script>");
    ASSERT_TRUE(filter->check_show(&c.conn));
    Response r(c.received());
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.field("Content-Type"), "text/html");
    // The script tag in the path must appear only as entities, both in the body and in the title.
    EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(r.body.find("<title>URL filter match for "
                          "www.example.org/&lt;script&gt;alert(1)&lt;/script&gt;</title>"),
              std::string::npos);
    EXPECT_NE(r.body.find("evil &lt;rule&gt;"), std::string::npos);
    EXPECT_NE(r.body.find("<style type=\"text/css\">"), std::string::npos);

    Client none("www.example.org", "/fine");
    // In block-first mode a request that matches no rule is reported as "None".
    ASSERT_TRUE(filter->check_show(&none.conn));
    EXPECT_NE(none.received().find("<td align=\"center\" colspan=\"2\">None</td>"),
              std::string::npos);

    // In exception-first mode with empty lists, the default rule decides and the report names it
    // "Global Policy".
    configure(false, {}, {});
    Client global("www.example.org", "/fine");
    ASSERT_TRUE(filter->check_show(&global.conn));
    EXPECT_NE(global.received().find("<td align=\"center\" colspan=\"2\">Global Policy</td>"),
              std::string::npos);
}

} // namespace
