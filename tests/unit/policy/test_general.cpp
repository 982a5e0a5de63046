/*
 * Tests the general policy section. Each test builds a configuration document with the fixture
 * helpers, loads it into the shared general_section, and queries the getters against a connection
 * whose profiles, groups and timeout fields they read or set. A later load resets the globals it
 * omits, such as TLS verification and the CA file, so each test starts from its own load call.
 * Entries are consulted in order, and the first enabled entry that applies to the connection
 * decides.
 */
#include <gtest/gtest.h>

#include "core/connection.h"
#include "documents_fixture.h"
#include "policy/general.h"
#include "net/socket.h"
#include "app/main.h"
#include "base/mem.h"
#include "base/misc.h"

namespace {

class GeneralTest : public ::testing::Test {
  protected:
    AllSections sections;
    CONNECTION_T conn;

    // The entries follow the globals inside one "general" section. Passing a custom globals string
    // replaces the default general_globals() text as a whole. ASSERT_EQ here only returns from
    // load, so a parse failure stops the load but not the calling test.
    void load(const std::string& entries, const std::string& globals = general_globals()) {
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(document_text({{"general", globals + entries}}).c_str()),
                  tinyxml2::XML_SUCCESS);
        general_section->load(doc, 1);
    }
};

TEST_F(GeneralTest, DefaultsWithoutEntries) {
    load("");
    conn.connect_timeout = conn.timeout = conn.keepalive_timeout = 5;
    // With no entries every timeout falls back to 60, and set_general_properties overwrites the 5s
    // placed in conn rather than leaving them. Its result is that same timeout.
    EXPECT_EQ(general_section->set_general_properties(&conn), 60);
    EXPECT_EQ(conn.connect_timeout, 60);
    EXPECT_EQ(conn.timeout, 60);
    EXPECT_EQ(conn.keepalive_timeout, 60);
    EXPECT_EQ(general_section->maxdbuffer_get(&conn), 0u);
    EXPECT_EQ(general_section->maxubuffer_get(&conn), 0u);
    EXPECT_EQ(general_section->bufferwait_get(&conn), 0);
    EXPECT_EQ(general_section->compressout_get(&conn), 0);
    EXPECT_EQ(general_section->compressin_get(&conn), COMPRESSIN_DISABLE);
    EXPECT_EQ(general_section->xforwardedfor_get(&conn), 0);
    EXPECT_EQ(general_section->via_get(&conn), 0);
    // With no cportrange entry both ends of the port range, 1 and 65535, are accepted.
    EXPECT_TRUE(general_section->cportrange_check(&conn, 1));
    EXPECT_TRUE(general_section->cportrange_check(&conn, 65535));
    EXPECT_FALSE(general_section->encodemime_check(&conn, "text/html"));
}

TEST_F(GeneralTest, EveryGetterReadsTheChosenEntry) {
    load(general_entry({{"ctimeout", "11"},
                        {"timeout", "12"},
                        {"keeptimeout", "13"},
                        {"maxdbuffer", "5G"},
                        {"maxubuffer", "10k"},
                        {"bufferwait", "7"},
                        {"cportrange", "443,563"},
                        {"encodemime", "^text/"},
                        {"compressout", "true"},
                        {"compressin", "force"},
                        {"xforwardedfor", "true"},
                        {"via", "true"}}));
    // Each timeout getter returns the value and also stores it in the matching conn field.
    EXPECT_EQ(general_section->ctimeout_get(&conn), 11);
    EXPECT_EQ(conn.connect_timeout, 11);
    EXPECT_EQ(general_section->timeout_get(&conn), 12);
    EXPECT_EQ(conn.timeout, 12);
    EXPECT_EQ(general_section->keeptimeout_get(&conn), 13);
    EXPECT_EQ(conn.keepalive_timeout, 13);
    // "5G" becomes 5 << 30 = 5368709120, which only fits because the size is 64-bit.
    EXPECT_EQ(general_section->maxdbuffer_get(&conn), 5ull << 30); // sizes are 64-bit
    // "10k" is 10 × 1024 = 10240.
    EXPECT_EQ(general_section->maxubuffer_get(&conn), 10240u);
    EXPECT_EQ(general_section->bufferwait_get(&conn), 7);
    EXPECT_EQ(general_section->compressout_get(&conn), 1);
    EXPECT_EQ(general_section->compressin_get(&conn), COMPRESSIN_FORCE);
    EXPECT_EQ(general_section->xforwardedfor_get(&conn), 1);
    EXPECT_EQ(general_section->via_get(&conn), 1);
    EXPECT_TRUE(general_section->cportrange_check(&conn, 443));
    EXPECT_TRUE(general_section->cportrange_check(&conn, 563));
    EXPECT_FALSE(general_section->cportrange_check(&conn, 80));
    EXPECT_TRUE(general_section->encodemime_check(&conn, "TEXT/html")); // ignoring case
    EXPECT_FALSE(general_section->encodemime_check(&conn, "image/png"));
    EXPECT_FALSE(general_section->encodemime_check(&conn, nullptr));
}

TEST_F(GeneralTest, CompressinOptionsByIndex) {
    const std::pair<const char*, int> cases[] = {
        {"disable", COMPRESSIN_DISABLE}, {"force", COMPRESSIN_FORCE}, {"auto", COMPRESSIN_AUTO}};
    for (const auto& [option, index] : cases) {
        load(general_entry({{"compressin", option}}));
        EXPECT_EQ(general_section->compressin_get(&conn), index) << option;
    }
}

// The first entry is disabled, so timeout 1 never applies. The second applies unless the
// connection has the profile guest. The third applies only to the group staff.
TEST_F(GeneralTest, FirstEnabledApplyingEntryDecides) {
    load(general_entry({{"enabled", "false"}, {"timeout", "1"}}) +
         general_entry({{"profiles", "!guest"}, {"timeout", "2"}}) +
         general_entry({{"groups", "staff"}, {"timeout", "3"}}));
    struct Case {
        std::vector<std::string> profiles, groups;
        int timeout;
    } cases[] = {
        {{"admin"}, {}, 2},           // the negated list accepts admin
        {{"admin", "guest"}, {}, 60}, // guest is refused; staff group missing
        {{}, {}, 60},                 // no profiles at all: a non-empty list refuses
        {{"guest"}, {"staff"}, 3},    // falls through to the group entry
    };
    for (const Case& c : cases) {
        conn.profiles = c.profiles;
        conn.groups = c.groups;
        EXPECT_EQ(general_section->timeout_get(&conn), c.timeout);
    }
}

// An encodemime pattern that fails to compile matches no type, yet compressout from the same entry
// still applies.
TEST_F(GeneralTest, BrokenEncodemimeNeverAllowsCompression) {
    load(general_entry({{"encodemime", "text/(html"}, {"compressout", "true"}}));
    EXPECT_FALSE(general_section->encodemime_check(&conn, "text/html"));
    EXPECT_EQ(general_section->compressout_get(&conn), 1); // the entry itself still applies
}

TEST_F(GeneralTest, BodyBudgetAndTlsSettingsAreGlobals) {
    load("");
    // The default body budget is 256 << 20 = 268435456 bytes.
    EXPECT_EQ(general_section->bodybudget_get(), 256ull << 20);
    EXPECT_TRUE(tls_verify_peer);
    EXPECT_EQ(tls_ca_file, "");
    // This globals string replaces the defaults entirely, so it must carry every global the
    // section needs, alongside bodybudget, tlsverify and cafile.
    load("", "<hostname>h</hostname><tempdir>/tmp</tempdir><linelength>80</linelength>"
             "<poolsize>1</poolsize><pooltimeout>1</pooltimeout><bodybudget>8M</bodybudget>"
             "<tlsverify>false</tlsverify><cafile>/etc/ca.pem</cafile>");
    EXPECT_EQ(general_section->bodybudget_get(), 8ull << 20);
    EXPECT_FALSE(tls_verify_peer);
    EXPECT_EQ(tls_ca_file, "/etc/ca.pem");
    load("");
    EXPECT_TRUE(tls_verify_peer);
    EXPECT_EQ(tls_ca_file, "");
}

TEST_F(GeneralTest, GlobalValuesAndLineLengthFloor) {
    load("", general_globals("gw.example", "0"));
    EXPECT_EQ(general_section->hostname_get(), "gw.example");
    EXPECT_EQ(general_section->tempdir_get(), "/tmp");
    EXPECT_EQ(general_section->poolsize_get(), 10);
    EXPECT_EQ(general_section->pooltimeout_get(), 20);
    // A configured line length of 0 is raised to the floor of 1. The -5 case below is raised to 1
    // as well.
    EXPECT_EQ(general_section->linelength_get(), 1);
    EXPECT_EQ(linelength_get(), 1);
    load("", general_globals("gw.example", "-5"));
    EXPECT_EQ(linelength_get(), 1);
    load("", general_globals("gw.example", "3"));
    EXPECT_EQ(linelength_get(), 3);
    // The line breaking of the HTML helper follows the configured length.
    char* html = string_to_html("abcdefg", HTML_NEWLINE_BR);
    // With a length of 3, "abcdefg" is cut after every third character: abc, def, g, joined by
    // <br>.
    EXPECT_STREQ(html, "abc<br>def<br>g");
    xfree(html);
}

TEST_F(GeneralTest, ProxyHostnamePrefersTheCommandLine) {
    load("", general_globals("gw.example"));
    // proxyhost is a global. When empty, proxy_hostname falls back to the configured hostname, and
    // when set it wins. It is cleared again at the end so later tests see it empty.
    proxyhost[0] = 0;
    EXPECT_EQ(proxy_hostname(), "gw.example");
    snprintf(proxyhost, sizeof proxyhost, "cli.example");
    EXPECT_EQ(proxy_hostname(), "cli.example");
    proxyhost[0] = 0;
}

} // namespace
