#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/mime.h"
#include "http/urlcommand.h"
#include "section_fixture.h"
#include "ui/template.h"

using fixture::Client;
using fixture::Response;

namespace {

struct RULE {
    const char* comment;
    const char* mime = "";
    const char* host = "";
    const char* file = "";
    const char* profiles = "";
    const char* templ = "";
};

std::string rule_xml(const char* list, const RULE& r) {
    return std::string("<") + list + "><enabled>true</enabled><comment>" + r.comment +
           "</comment><groups/><profiles>" + r.profiles + "</profiles><host>" + r.host +
           "</host><file>" + r.file + "</file><mime>" + r.mime + "</mime><template>" + r.templ +
           "</template></" + list + ">";
}

class MimeTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    std::unique_ptr<TemplateSection> templates = std::make_unique<TemplateSection>(schema.get());
    std::unique_ptr<MimeSection> mime = std::make_unique<MimeSection>(schema.get());

    void configure(bool allow_first, const std::vector<RULE>& allow, const std::vector<RULE>& deny,
                   const char* templ = "") {
        std::string body = std::string("<mime-filtering><enabled>true</enabled><allow_first>") +
                           (allow_first ? "true" : "false") + "</allow_first><template>" + templ +
                           "</template>";
        for (const RULE& r : allow)
            body += rule_xml("allow", r);
        for (const RULE& r : deny)
            body += rule_xml("deny", r);
        mime->load(*fixture::document(body + "</mime-filtering>"), 1);
    }

    // Response with that Content-Type (null: none).
    static void respond(Client& c, const char* type) {
        c.conn.response = header_new();
        c.conn.response->type = HT_RESPONSE;
        c.conn.response->code = 200;
        if (type) c.conn.response->content_type = xstrdup(type);
    }

    // The blocking rule's comment, "default" for the default rule, "" to pass.
    std::string verdict(const char* type, const char* host = "www.example.org",
                        const char* path = "/") {
        Client c(host, path);
        respond(c, type);
        SectionReadLock guard(*mime);
        const Mime* rule = mime->check(&c.conn);
        std::string out = !rule ? "" : rule->item_id < 0 ? "default" : rule->comment;
        http_header_free(c.conn.response);
        c.conn.response = nullptr;
        return out;
    }
};

TEST_F(MimeTest, AllowAndDenyLists) {
    const RULE images{"images", "^image/"};
    const RULE png_ok{"png ok", "^image/png"};
    const RULE plain_or_none{"plain or none", "^(text/plain)?$"};
    struct Case {
        const char* what;
        bool allow_first;
        std::vector<RULE> allow;
        std::vector<RULE> deny;
        const char* type;
        const char* expect;
    };
    const Case cases[] = {
        {"empty lists, deny first", false, {}, {}, "text/html", ""},
        {"empty lists, allow first", true, {}, {}, "text/html", "default"},
        {"type with a parameter", false, {}, {images}, "image/png; foo=bar", "images"},
        {"type case ignored", false, {}, {images}, "IMAGE/GIF", "images"},
        {"other type passes", false, {}, {images}, "text/html", ""},
        {"deny with an allow exception", false, {png_ok}, {images}, "image/png", ""},
        {"deny, exception misses", false, {png_ok}, {images}, "image/gif", "images"},
        {"allow first, allowed", true, {png_ok}, {}, "image/png", ""},
        {"allow first, not allowed", true, {png_ok}, {}, "image/gif", "default"},
        {"allow first, allowed then denied", true, {png_ok}, {images}, "image/png", "images"},
        {"no type never matches a type rule", false, {}, {plain_or_none}, nullptr, ""},
        {"exact type matches", false, {}, {plain_or_none}, "text/plain", "plain or none"},
        {"no type is not allowed by a type rule", true, {plain_or_none}, {}, nullptr, "default"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        configure(k.allow_first, k.allow, k.deny);
        EXPECT_EQ(verdict(k.type), k.expect);
    }
}

TEST_F(MimeTest, HostPathProfilesAndBrokenPatterns) {
    configure(false, {{"broken allow", "(", "", ""}},
              {{"host", "^image/", "example\\.org$"},
               {"path", "^text/", "", "^/docs/"},
               {"profile", "^audio/", "", "", "kids"}});
    EXPECT_EQ(verdict("image/png", "www.example.org"), "host");
    EXPECT_EQ(verdict("image/png", "example.com"), "");
    EXPECT_EQ(verdict("text/html", "h", "/docs/a"), "path");
    EXPECT_EQ(verdict("text/html", "h", "/other"), "");
    EXPECT_EQ(verdict("audio/ogg"), ""); // no profile "kids"
    // A deny pattern that does not compile drops its type condition; an
    // allow rule with one never lets anything pass.
    configure(false, {{"broken allow", "("}}, {{"broken deny", "^video/("}});
    EXPECT_EQ(verdict("application/zip"), "broken deny");
}

TEST_F(MimeTest, BlockSendsThePageAndRecordsTheRefusal) {
    configure(false, {}, {{"images", "^image/", "", "", "", "noaccess"}}, "nofile");
    Client c("www.example.org", "/a.png");
    respond(c, "image/png; foo=bar");
    c.conn.variables = {{"REASON", "old"}};
    EXPECT_EQ(mime_check_and_block(&c.conn), 1);
    Response r(c.received());
    EXPECT_EQ(r.field("X-Template"), "noaccess");
    EXPECT_EQ(c.conn.variables["FILTER"], "MiMe Filter");
    EXPECT_EQ(c.conn.variables["MIME"], "image/png; foo=bar");
    EXPECT_EQ(c.conn.variables["REASON"], "(none)");
    EXPECT_EQ(c.conn.log.cache_code, CC_TCP_DENIED);
    EXPECT_EQ(c.conn.log.peer, "trovan");
    EXPECT_EQ(c.conn.log.filter, "mime-filter");
    EXPECT_EQ(c.conn.log.reason, "image/png; foo=bar");
    EXPECT_EQ(c.conn.log.status, 403);
    http_header_free(c.conn.response);
    c.conn.response = nullptr;

    // Bypassed, or the section off: the response passes untouched.
    Client bypassed("www.example.org", "/a.png");
    respond(bypassed, "image/png");
    bypassed.conn.bypass = BP_MIME;
    EXPECT_EQ(mime_check_and_block(&bypassed.conn), 0);
    EXPECT_EQ(bypassed.received(), "");
    http_header_free(bypassed.conn.response);
    bypassed.conn.response = nullptr;
}

TEST_F(MimeTest, ShowPageNamesTheRuleAndEscapes) {
    configure(false, {}, {{"images &amp; more", "^image/"}});
    Client c("www.example.org", "/<script>x</script>");
    respond(c, "image/png");
    bool invalid = false;
    char labels[] = "xx--mime.";
    c.conn.url_command = url_command_parse(labels, &invalid);
    ASSERT_NE(c.conn.url_command, nullptr);
    EXPECT_EQ(mime_check_and_block(&c.conn), 1); // the page, not the block
    Response r(c.received());
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("<title>MIME filter match for "
                          "www.example.org/&lt;script&gt;x&lt;/script&gt;</title>"),
              std::string::npos);
    EXPECT_NE(r.body.find("images &amp; more"), std::string::npos);
    url_command_free(c.conn.url_command);
    c.conn.url_command = nullptr;
    http_header_free(c.conn.response);
    c.conn.response = nullptr;

    configure(true, {}, {});
    Client global("www.example.org", "/");
    respond(global, "text/html");
    ASSERT_TRUE(mime->check_show(&global.conn));
    EXPECT_NE(global.received().find(">Global Policy</td>"), std::string::npos);
    http_header_free(global.conn.response);
    global.conn.response = nullptr;
}

} // namespace
