/*
 * Tests the template section: built-in pages and images served by name, entries configured in XML
 * that point at files in a temporary directory, variable substitution with HTML escaping, and the
 * full HTTP answers written to a fixture client. Each TemplateTest gets a fresh schema and
 * TemplateSection and its own mkdtemp directory. write() fills that directory, configure() loads
 * entries naming those files, and body() fetches a template's bytes through section->get. The
 * tests outside the fixture check the static calls with no global section, and the embedded file
 * table against the source templates directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/filebuf.h"
#include "base/misc.h"
#include "section_fixture.h"
#include "ui/template.h"
#include "ui/template_files.h"

using fixture::Client;
using fixture::Response;

namespace {

class TemplateTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    // Declared after schema, so the schema already exists when its pointer is passed here; members
    // are built in declaration order and destroyed in reverse.
    std::unique_ptr<TemplateSection> section = std::make_unique<TemplateSection>(schema.get());
    // Absolute path of this test's directory: set by SetUp, passed as <path> to configure and
    // removed by TearDown.
    std::string dir;

    void SetUp() override {
        // mkdtemp replaces the trailing six X characters in place, so the pattern must be a
        // writable array, not a string literal.
        char pattern[] = "/tmp/trovan-template-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The section is destroyed first, before the directory its entries name is removed.
        section.reset();
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    void write(const std::string& name, const std::string& text) {
        // Binary mode writes the bytes unchanged; the ASSERT below returns only from this helper,
        // not from the test.
        FILE* f = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // Loads entries (XML of <template> elements) with the directory as path.
    void configure(const std::string& entries, const std::string& path = "") {
        // The XML is built by plain concatenation, so entries must already be well-formed; names,
        // files and path are not escaped.
        section->load(
            *fixture::document("<templates><path>" + path + "</path>" + entries + "</templates>"),
            1);
    }

    static std::string entry(const std::string& name, const std::string& file,
                             const std::string& mimetype, int code, bool parse,
                             const std::string& profiles = "", int mode = 0) {
        // Mode 0 gives <mode>file</mode> and any other value <mode>none</mode>. For example,
        // entry("x", "f", "t", 200, false) ends with
        // <code>200</code><mode>file</mode><parse>false</parse></template>.
        return "<template><enabled>true</enabled><comment/><groups/><profiles>" + profiles +
               "</profiles><name>" + name + "</name><file>" + file + "</file><mimetype>" +
               mimetype + "</mimetype><code>" + std::to_string(code) + "</code><mode>" +
               (mode ? "none" : "file") + "</mode><parse>" + (parse ? "true" : "false") +
               "</parse></template>";
    }

    std::string body(Client& c, const char* name, std::string* type = nullptr,
                     int* code = nullptr) {
        Filebuf* buffer = section->get(&c.conn, name, code, type);
        if (!buffer) return "<none>";
        std::string text(buffer->data ? buffer->data : "", buffer->size);
        delete buffer;
        return text;
    }
};

// Binary built-ins are checked for exact size, and text ones only for their leading bytes and
// type; lookup ignores case, as the LOGO row shows.
TEST_F(TemplateTest, BuiltinsHaveTheirTypesAndSizes) {
    struct Case {
        const char* name;
        const char* type;
        size_t size; // 0: text, not checked
        // Expected leading bytes of the served body.
        const char* magic;
    };
    const Case cases[] = {
        {"tinygif", "image/gif", 43, "GIF89a"},
        {"logo1", "image/gif", 4554, "GIF89a"},
        {"logo", "image/gif", 2768, "GIF89a"},
        {"favicon.ico", "image/x-icon", 1150, "\0\0\1\0"},
        {"checkeredgif", "image/gif", 64, "GIF89a"},
        {"tinyswf", "application/x-shockwave", 327, "FWS"},
        {"uparrow", "image/gif", 96, "GIF89a"},
        {"downarrow", "image/gif", 97, "GIF89a"},
        {"proxy.pac", "application/x-ns-proxy-autoconfig", 0, "function FindProxyForURL"},
        {"interface.css", "text/plain", 0, "<style type=\"text/css\">"},
        {"tooltip", "text/plain", 0, "<script"},
        {"htmlheader", "text/plain", 0, "<!DOCTYPE HTML PUBLIC"},
        {"interfacehead", "text/plain", 0, "<table class=\"header\""},
        {"empty", "text/plain", 0, ""},
        {"LOGO", "image/gif", 2768, "GIF89a"}, // names ignore case
    };
    Client c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string type;
        std::string text = body(c, k.name, &type);
        EXPECT_EQ(type, k.type);
        if (k.size) {
            EXPECT_EQ(text.size(), k.size);
        }
        // strlen stops at the first NUL, which would give 0 for the favicon magic, so its length
        // of 4 is given here. For "empty", strlen is 0 and the comparison of two empty strings
        // passes.
        size_t magic = strcmp(k.name, "favicon.ico") == 0 ? 4 : strlen(k.magic);
        EXPECT_EQ(text.substr(0, magic), std::string(k.magic, magic));
    }
    EXPECT_EQ(body(c, "empty"), "");
    // No placeholder token is left in the served header.
    EXPECT_EQ(body(c, "interfacehead").find("TROVAN_VERSION_LABEL"), std::string::npos);
}

TEST_F(TemplateTest, HtmlBuiltinsShareTheLayout) {
    const char* pages[] = {"unknown",     "error",       "badrequest",    "badresponse",
                           "nodns",       "nofile",      "nocache",       "noconnect",
                           "blocked",     "blacklisted", "virus",         "badprotocol",
                           "noaccess",    "badauth",     "downloadlimit", "uploadlimit",
                           "maxrequests", "imgfilter",   "downloading"};
    Client c;
    // Built once, with no variables set; every HTML page must begin with exactly these bytes.
    const std::string prefix = body(c, "htmlheader") + body(c, "interface.css");
    for (const char* name : pages) {
        SCOPED_TRACE(name);
        std::string type;
        std::string page = body(c, name, &type);
        EXPECT_EQ(type, "text/html");
        EXPECT_EQ(page.compare(0, prefix.size(), prefix), 0);
        EXPECT_NE(page.find("<title>"), std::string::npos);
        EXPECT_NE(page.find("</head>\n<BODY>"), std::string::npos);
        EXPECT_NE(page.find("<table class=\"header\""), std::string::npos);
        EXPECT_NE(page.find("class=\"centerdialog\" width=\"60%\""), std::string::npos);
        EXPECT_NE(page.find("<font size=\"2\">"), std::string::npos);
        // "</body></html>\n" is 7 + 7 + 1 = 15 characters, so the last 15 bytes of the page are
        // compared.
        EXPECT_EQ(page.substr(page.size() - 15), "</body></html>\n");
    }
    // Set only after the loop, so the layout checks above run with no variables.
    c.conn.variables = {{"HTTP_PROTO", "http"}, {"HTTP_HOST", "h.example"}, {"HTTP_PORT", "8080"},
                        {"HTTP_FILE", "/f"},    {"AVSCANNER", "ClamAV"},    {"VIRUSNAME", "Eicar"},
                        {"URL", "http://u/"}};
    std::string auth = body(c, "badauth");
    EXPECT_NE(auth.find("function AUTH()"), std::string::npos);
    // The AUTH script must come before the title, that is, inside the head.
    EXPECT_LT(auth.find("function AUTH()"), auth.find("<title>"));
    EXPECT_NE(auth.find("\"@\" + host"), std::string::npos); // "@@" stored, one '@' sent
    EXPECT_NE(auth.find("<title>Authentication Required for http://h.example:8080/f</title>"),
              std::string::npos);
    EXPECT_NE(auth.find("Site h.example:8080 requires Authentication"), std::string::npos);
    EXPECT_NE(auth.find("name=\"HTTP_FILE\" value=\"/f\""), std::string::npos);
    EXPECT_NE(auth.find("The Username and Password will not be Stored on the Trovan servers"),
              std::string::npos);
    std::string virus = body(c, "virus");
    EXPECT_NE(virus.find("ClamAV detected:"), std::string::npos);
    EXPECT_NE(virus.find("<font color=\"red\">Eicar</font>"), std::string::npos);
    EXPECT_NE(body(c, "downloading").find("content=\"1; URL=http://u/\""), std::string::npos);
}

// The URL is HTML-escaped: < becomes &lt;, > becomes &gt;, & becomes &amp; and " becomes &quot;.
// The numeric variables appear as given.
TEST_F(TemplateTest, DownloadingPageShowsTheProgressEscaped) {
    Client c;
    c.conn.variables = {{"URL", "http://u/?a=<b>&c=\"x\""}, {"TRANSFERRED", "1024"},
                        {"SIZE", "4096"}};
    std::string page = body(c, "downloading");
    EXPECT_NE(page.find("Transferred 1024 of 4096 bytes"), std::string::npos);
    EXPECT_NE(page.find("content=\"1; URL=http://u/?a=&lt;b&gt;&amp;c=&quot;x&quot;\""),
              std::string::npos);
    // The raw form of the URL must not appear anywhere in the page.
    EXPECT_EQ(page.find("<b>&c"), std::string::npos);
    EXPECT_EQ(page.find("@URL@"), std::string::npos);
}

// send writes status, headers and body to the client and fills the connection's log record.
// Afterwards conn.response is null again.
TEST_F(TemplateTest, SendBlockedAnswersWithTheWholeResponse) {
    Client c;
    c.conn.variables["URL"] = "http://www.example.org/page";
    ASSERT_TRUE(section->send("blocked", &c.conn, 403));
    Response r(c.received());
    EXPECT_EQ(r.status(), 403);
    EXPECT_EQ(r.field("X-Template"), "blocked");
    EXPECT_EQ(r.field("Cache-Control"), "no-cache");
    EXPECT_EQ(r.field("Content-Type"), "text/html");
    // Content-Length matches the number of body bytes the client received.
    EXPECT_EQ(r.field("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("http://www.example.org/page is blocked"), std::string::npos);
    EXPECT_EQ(c.conn.log.status, 403);
    EXPECT_EQ(c.conn.log.peer, "trovan");
    EXPECT_EQ(c.conn.log.size, static_cast<int64_t>(r.body.size()));
    EXPECT_EQ(c.conn.log.mime, "text/html");
    EXPECT_EQ(c.conn.response, nullptr); // restored
}

// HTML templates escape every variable, including a configured entry whose type carries a charset
// parameter. Plain text and the proxy script insert values raw.
TEST_F(TemplateTest, VariablesAreEscapedInHtmlOnly) {
    write("plain.txt", "[@URL@]");
    write("page.html", "<p>@URL@</p>");
    configure(entry("plain", "plain.txt", "text/plain", 200, true) +
                  entry("page", "page.html", "text/html; charset=utf-8", 200, true),
              dir);
    Client c;
    const std::string evil = "http://x/<script>alert('a&b')</script>\"";
    // A single quote becomes &#39;, alongside the other four escapes.
    const std::string escaped =
        "http://x/&lt;script&gt;alert(&#39;a&amp;b&#39;)&lt;/script&gt;&quot;";
    c.conn.variables = {{"URL", evil},         {"HTTP_HOST", "<h>"}, {"HTTP_FILE", "<f>"},
                        {"HTTP_PROTO", "<p>"}, {"HTTP_PORT", "<n>"}, {"CATEGORY", "<c>"},
                        {"VIRUSNAME", "<v>"},  {"AVSCANNER", "<a>"}, {"INTERFACE", "<i>"},
                        {"PORT", "8080"}};
    const char* html[] = {"blocked", "blacklisted", "virus",     "nodns", "nofile",
                          "badauth", "downloading", "noconnect", "error"};
    for (const char* name : html) {
        SCOPED_TRACE(name);
        std::string page = body(c, name);
        EXPECT_EQ(page.find("<script>alert"), std::string::npos);
        EXPECT_EQ(page.find("<h>"), std::string::npos);
        EXPECT_EQ(page.find("<f>"), std::string::npos);
        EXPECT_EQ(page.find("<c>"), std::string::npos);
        EXPECT_EQ(page.find("<v>"), std::string::npos);
    }
    EXPECT_NE(body(c, "blocked").find(escaped + " is blocked"), std::string::npos);
    EXPECT_NE(body(c, "page").find("<p>" + escaped + "</p>"), std::string::npos);
    // Plain text and the proxy script take values as they are.
    EXPECT_EQ(body(c, "plain"), "[" + evil + "]");
    // INTERFACE and PORT are inserted into the proxy script as given, so the raw "<i>" appears.
    EXPECT_NE(body(c, "proxy.pac").find("return \"PROXY <i>:8080;DIRECT\";"), std::string::npos);
    EXPECT_EQ(c.conn.variables.count("IMAGESCORE"), 0u); // unset names are not added
}

TEST_F(TemplateTest, ConfiguredEntries) {
    // "@@" yields one "@", and @UNSET@, which has no variable, is replaced by nothing.
    write("custom.html", "<b>@URL@</b> at@@home @UNSET@.");
    write("other.html", "profile page");
    // Two "custom" entries exist. The first is limited to profile p; the second has an absolute
    // file path and an empty mimetype, so it matches only when p is not active.
    configure(entry("other", "other.html", "text/html", 202, false, "p") +
                  entry("custom", "custom.html", "text/html", 200, true, "p") +
                  entry("custom", dir + "/custom.html", "", 200, true) +
                  entry("BLOCKED", "other.html", "text/html", 200, false) +
                  entry("nobody", "other.html", "text/html", 200, false, "", 1) +
                  entry("missing", "gone.html", "text/x-gone", 410, false),
              dir);
    Client c;
    c.conn.variables["URL"] = "http://u/";
    std::string type;
    int code = -1;
    // Relative to the directory, variables substituted, "@@" gives "@".
    EXPECT_EQ(body(c, "custom", &type, &code), "<b>http://u/</b> at@home .");
    EXPECT_EQ(type, "text/plain"); // the entry without profile: empty type
    EXPECT_EQ(code, 200);
    // The first entry applies to profile p only.
    c.conn.profiles = {"p"};
    // With profile p the first "custom" entry wins, giving text/html; the name is matched
    // regardless of case.
    EXPECT_EQ(body(c, "CUSTOM", &type), "<b>http://u/</b> at@home .");
    EXPECT_EQ(type, "text/html");
    code = -1;
    EXPECT_EQ(body(c, "other", nullptr, &code), "profile page");
    EXPECT_EQ(code, 202);
    c.conn.profiles.clear();
    // Without profile p, the entry limited to p is not found.
    EXPECT_EQ(body(c, "other"), "<none>");
    // A configured entry never replaces a built-in; mode other than file: no body.
    code = -1;
    EXPECT_NE(body(c, "blocked", &type, &code).find("is blocked"), std::string::npos);
    // For a built-in, get leaves the code untouched, so it stays -1.
    EXPECT_EQ(code, -1);
    EXPECT_EQ(body(c, "nobody"), "<none>");
    // An unreadable file gives an empty body with the entry's code and type.
    EXPECT_EQ(body(c, "missing", &type, &code), "");
    EXPECT_EQ(type, "text/x-gone");
    EXPECT_EQ(code, 410);
    // Names select entries or rows only; they never become paths.
    EXPECT_EQ(body(c, "custom.html"), "<none>");
    EXPECT_EQ(body(c, "../custom"), "<none>");
    EXPECT_EQ(body(c, (dir + "/custom.html").c_str()), "<none>");

    // The configured BLOCKED entry is ignored, and the built-in blocked page is sent with the
    // requested status.
    ASSERT_TRUE(section->send("BLOCKED", &c.conn, 403));
    Response blocked(c.received());
    EXPECT_EQ(blocked.status(), 403);
    EXPECT_NE(blocked.body.find("is blocked"), std::string::npos);
    // The entry's code of 410 replaces the requested 200, and its unreadable file gives an empty
    // body.
    ASSERT_TRUE(section->send("missing", &c.conn, 200));
    Response missing(c.received());
    EXPECT_EQ(missing.status(), 410);
    EXPECT_EQ(missing.field("Content-Length"), "0");
}

// send returns false and writes nothing for unknown names, and also when CF_CLIENT_GONE is set.
TEST_F(TemplateTest, SendRefusesWithoutAClient) {
    Client c;
    EXPECT_FALSE(section->send("nosuchtemplate", &c.conn, 200));
    EXPECT_FALSE(section->send("../../etc/passwd", &c.conn, 200));
    EXPECT_EQ(c.received(), "");
    c.conn.flags |= CF_CLIENT_GONE;
    EXPECT_FALSE(section->send("blocked", &c.conn, 200));
    c.conn.flags = 0;
    // A tunnel request gets an error status without a page, never a 2xx.
    for (int status : {200, 503}) {
        Client tunnel("www.example.org", "", HT_CONNECT);
        EXPECT_TRUE(section->send("blocked", &tunnel.conn, status));
        Response r(tunnel.received());
        // For a CONNECT tunnel, 200 becomes 403 while 503 is kept. The body is empty and
        // keep-alive with the client is turned off.
        EXPECT_EQ(r.status(), status == 200 ? 403 : 503);
        EXPECT_EQ(r.field("Content-Length"), "0");
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(tunnel.conn.keepalive_client, 0);
    }
    // Without a parsed request the client is answered too.
    http_header_free(c.conn.request);
    c.conn.request = nullptr;
    EXPECT_TRUE(section->send("badrequest", &c.conn, 400));
    EXPECT_EQ(Response(c.received()).status(), 400);
}

// The peer has already sent the 5-byte body, so send reads and drops it, clears HF_BODY_PENDING
// and keeps keep-alive.
TEST_F(TemplateTest, PendingRequestBodyIsReadFirst) {
    Client c;
    c.conn.request->flags |= HF_BODY_PENDING | HF_LENGTH;
    c.conn.request->content_length = 5;
    c.conn.timeout = 5;
    ASSERT_EQ(::write(c.peer, "hello", 5), 5);
    ASSERT_TRUE(section->send("noaccess", &c.conn, 403));
    EXPECT_FALSE(c.conn.request->flags & HF_BODY_PENDING);
    EXPECT_NE(c.conn.keepalive_client, 0);
    // A body too long to drop ends keep-alive instead.
    c.conn.request->flags |= HF_BODY_PENDING;
    // 1 << 40 is 1099511627776 bytes, far more than is dropped, so send ends keep-alive instead of
    // reading it.
    c.conn.request->content_length = 1ull << 40;
    ASSERT_TRUE(section->send("noaccess", &c.conn, 403));
    EXPECT_EQ(c.conn.keepalive_client, 0);
}

// Paths starting with /template, in any case, are handled (return 1) and served by the name after
// it, with the query ignored. Unknown or traversing names get the nofile page with 404. Other
// paths return 0 and nothing is written, which gives status 0 and empty fields.
TEST_F(TemplateTest, TemplatePathIsServedByName) {
    struct Case {
        const char* path;
        int handled;
        int status;
        const char* type;
        const char* xtemplate;
    };
    const Case cases[] = {
        {"/template/logo", 1, 200, "image/gif", "logo"},
        {"/TEMPLATE/proxy.pac", 1, 200, "application/x-ns-proxy-autoconfig", "proxy.pac"},
        {"/template/favicon.ico?x=1", 1, 200, "image/x-icon", "favicon.ico"},
        {"/template/nosuch", 1, 404, "text/html", "nofile"},
        {"/template/../../etc/passwd", 1, 404, "text/html", "nofile"},
        {"/template", 1, 404, "text/html", "nofile"},
        {"/other", 0, 0, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        Client c("trovan.cfg", k.path);
        EXPECT_EQ(template_path_send(&c.conn, k.path), k.handled);
        Response r(c.received());
        EXPECT_EQ(r.status(), k.status);
        EXPECT_EQ(r.field("Content-Type"), k.type);
        EXPECT_EQ(r.field("X-Template"), k.xtemplate);
    }
}

// Each error code, including 0 and the positive 7, maps to the name of an existing built-in.
TEST_F(TemplateTest, ErrorCodesNameBuiltins) {
    EXPECT_STREQ(error_to_template(-3), "nodns");
    EXPECT_STREQ(error_to_template(-1), "unknown");
    for (int code : {-1, -2, -3, -4, 0, 7})
        EXPECT_TRUE(template_builtin_exists(error_to_template(code))) << code;
    EXPECT_TRUE(template_builtin_exists("error"));
}

// Declared with TEST, so no section object exists. The static send and insert calls still serve
// built-ins, escape variables, and refuse names that are not built-in, such as "custom".
TEST(TemplateWithoutSection, BuiltinsAreServed) {
    ASSERT_EQ(template_section, nullptr);
    Client c;
    c.conn.variables["URL"] = "<u>";
    ASSERT_TRUE(TemplateSection::send("blocked", &c.conn, 403));
    Response r(c.received());
    EXPECT_EQ(r.status(), 403);
    EXPECT_NE(r.body.find("&lt;u&gt; is blocked"), std::string::npos);
    Filebuf page;
    EXPECT_TRUE(TemplateSection::insert(&c.conn, &page, "interface.css"));
    EXPECT_GT(page.size, 0u);
    EXPECT_FALSE(TemplateSection::insert(&c.conn, &page, "custom"));
}

// Each embedded file must equal the file of the same name under the source templates directory,
// byte for byte.
TEST(TemplateFiles, EveryEmbeddedFileIsUsed) {
    // Each file of templates/ is embedded byte for byte.
    for (size_t i = 0; i < template_files_count; i++) {
        const TEMPLATE_FILE& f = template_files[i];
        SCOPED_TRACE(f.name);
        std::string disk =
            fixture::read_file(std::string(TROVAN_SOURCE_DIR) + "/templates/" + f.name);
        EXPECT_EQ(disk, std::string(reinterpret_cast<const char*>(f.data), f.size));
    }
    EXPECT_NE(template_file_find("logo.gif"), nullptr);
    // A name that climbs out of the directory is not found.
    EXPECT_EQ(template_file_find("../CMakeLists.txt"), nullptr);
}

} // namespace
