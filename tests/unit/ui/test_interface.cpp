/*
 * Tests the admin interface's form parser, login sessions, address lockout and the cache listing
 * page. Session and lockout calls take the current time as an argument, so each test drives the
 * clock with plain numbers. Session state is global and cleared around each session test. The
 * cache test loads a cache section, stores two objects in memory, and checks the rendered listing.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cache/cache.h"
#include "documents_fixture.h"
#include "http/header.h"
#include "ui/interface.h"
#include "ui/session.h"

namespace {

// Each case parses one query string and reads one name. A name that was never set reads as an
// empty string, as the last case shows.
TEST(CGIMap, ParseTable) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
    } cases[] = {
        {"a=1&b=2", "b", "2"},
        {"a=1&a=2", "a", "2"},                 // a later piece replaces
        {"flag&a=1", "flag", ""},              // no '=': ignored
        {"q=a%20b+c%26d", "q", "a b c&d"},     // decoded, '+' is a space
        {"%6Eame=x", "name", "x"},             // names are decoded too
        {"empty=&b=1", "empty", ""},
        {"v=a=b", "v", "a=b"},                 // the first '=' splits
        {"", "a", ""},
    };
    for (const Case& c : cases) {
        CGIMap form;
        ASSERT_TRUE(form.parse(c.text)) << c.text;
        EXPECT_EQ(form.get(c.name), c.value) << c.text;
    }
    // "flag" has no '=' and is not stored, so only "a" counts.
    CGIMap form;
    form.parse("flag&a=1");
    EXPECT_EQ(form.size(), 1u);
}

// The trailing '&' leaves an empty piece that does not count against the limit. A 257th pair makes
// the whole parse fail.
TEST(CGIMap, AtMost256Parameters) {
    std::string text;
    for (int i = 0; i < 256; i++)
        text += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
    CGIMap ok;
    EXPECT_TRUE(ok.parse(text));
    EXPECT_EQ(ok.get("p255"), "255");
    CGIMap over;
    EXPECT_FALSE(over.parse(text + "one=more"));
}

// Only names go to the log, including pieces without '='.
TEST(CGIMap, LogTextNamesParametersNeverValues) {
    EXPECT_EQ(CGIMap::names_of("username=admin&password=hunter2"), "username,password");
    EXPECT_EQ(CGIMap::names_of("flag&x=1"), "flag,x");
}

// Sessions and login failures live in global tables, cleared before and after each test so tests
// do not see each other's entries.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override { session_clear(); }
    void TearDown() override { session_clear(); }
};

// Tokens are 64 characters and never contain the password. Changing one character must make the
// check fail.
TEST_F(Sessions, TokenIsRandomAndBoundToTheCredentials) {
    std::string csrf1, csrf2, csrf;
    std::string t1 = session_create("admin", "pw", &csrf1, 1000);
    std::string t2 = session_create("admin", "pw", &csrf2, 1000);
    EXPECT_EQ(t1.size(), 64u);
    EXPECT_NE(t1, t2); // a second login draws a new value
    EXPECT_NE(csrf1, csrf2);
    EXPECT_EQ(t1.find("pw"), std::string::npos);

    EXPECT_TRUE(session_check(t1, "admin", "pw", &csrf, 1500));
    EXPECT_EQ(csrf, csrf1);
    std::string forged = t1;
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(session_check(forged, "admin", "pw", &csrf, 1500));
    EXPECT_FALSE(session_check("", "admin", "pw", &csrf, 1500));
    // A new password ends the sessions made for the old one.
    EXPECT_FALSE(session_check(t2, "admin", "new", &csrf, 1500));
    // The failed check with the new password has already dropped t2, so the old password no longer
    // revives it.
    EXPECT_FALSE(session_check(t2, "admin", "pw", &csrf, 1500));
}

// Created at 1000 and checked at 4000, 3000 seconds later, which renews it. At 7000 it is again
// only 3000 seconds idle. One full lifetime after that it has expired.
TEST_F(Sessions, RenewedOnUseExpiresAfterAnHourIdle) {
    std::string csrf;
    std::string t = session_create("admin", "pw", &csrf, 1000);
    EXPECT_TRUE(session_check(t, "admin", "pw", &csrf, 1000 + 3000));
    EXPECT_TRUE(session_check(t, "admin", "pw", &csrf, 1000 + 6000)); // renewed at 4000
    EXPECT_FALSE(session_check(t, "admin", "pw", &csrf, 1000 + 6000 + SESSION_LIFETIME));
}

// After SESSION_MAX later logins the table stays at SESSION_MAX entries, so the login made at 1000
// was evicted.
TEST_F(Sessions, TableIsBounded) {
    std::string csrf;
    std::string first = session_create("admin", "pw", &csrf, 1000);
    for (size_t i = 0; i < SESSION_MAX; i++)
        session_create("admin", "pw", &csrf, 1001 + static_cast<time_t>(i));
    EXPECT_EQ(session_count(), SESSION_MAX);
    EXPECT_FALSE(session_check(first, "admin", "pw", &csrf, 2000)); // the oldest went
}

TEST_F(Sessions, FiveFailuresAMinuteLockTheAddressOutAMinute) {
    for (int i = 0; i < 4; i++)
        login_failed("10.0.0.1", 100 + i);
    EXPECT_FALSE(login_locked("10.0.0.1", 105));
    login_failed("10.0.0.1", 105);
    EXPECT_TRUE(login_locked("10.0.0.1", 106));
    EXPECT_FALSE(login_locked("10.0.0.2", 106));
    EXPECT_FALSE(login_locked("10.0.0.1", 105 + LOGIN_WINDOW));
    // Failures spread over more than a minute do not lock.
    for (int i = 0; i < 5; i++)
        login_failed("10.0.0.3", 1000 + i * 20);
    EXPECT_FALSE(login_locked("10.0.0.3", 1100));
}

} // namespace

namespace {

// Stores url in memory with a small body.
void store_in_memory(const std::string& url) {
    // The response's Content-Length of 4 matches the four-byte body added below.
    HEADER* response = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    ASSERT_NE(response, nullptr);
    CACHEMAP* object = cache_open(nullptr, url.c_str(), response, 1);
    http_header_free(response);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(add(object, "body", 4), 0);
    cache_close(object, 1);
}

// The cache listing links an object to its cache page only for the schemes
// the proxy fetches itself: a key of any other scheme is shown, never made a
// link (a "javascript:" one would run in the administrator's browser).
TEST(CachePage, LinksOnlyTheSchemesTheProxyFetches) {
    AllSections sections;
    tinyxml2::XMLDocument doc;
    const std::string cache =
        "<enabled>true</enabled><violations>false</violations><memsize>8M</memsize>"
        "<memextra>0</memextra><minsize>0</minsize><maxsize>0</maxsize>"
        "<prefetchwindow>0</prefetchwindow><icpport>0</icpport><icptimeout>0</icptimeout>"
        "<storepolicy>leastbytes</storepolicy><journal>0</journal><cleaninterval>0</cleaninterval>"
        "<refresh><enabled>true</enabled><comment/><profiles/><cache>true</cache>"
        "<minmodage>0</minmodage><maxage>3600</maxage><defaultage>3600</defaultage>"
        "<lmfactor>0</lmfactor></refresh>";
    ASSERT_EQ(doc.Parse(document_text({{"cache", cache}}).c_str()), tinyxml2::XML_SUCCESS);
    cache_section->load(doc, 1);
    store_in_memory("http://a.test:80/page");
    store_in_memory("javascript://a.test/%0aalert(1)");

    // show=yes&allsizes=on asks for the listing with every size. The token is empty.
    CGIMap form;
    ASSERT_TRUE(form.parse("show=yes&allsizes=on"));
    const std::string token;
    std::string page;
    interface_page_cache(page, InterfaceRequest{nullptr, form, token, false});
    EXPECT_NE(page.find("listed 2 files"), std::string::npos) << page;
    // The http key becomes a link through the xx--cache host form. The javascript key appears only
    // as cell text.
    EXPECT_NE(page.find("href=\"http://xx--cache.a.test:80/page\""), std::string::npos) << page;
    EXPECT_NE(page.find("<td>javascript://a.test/%0aalert(1)</td>"), std::string::npos) << page;
    EXPECT_EQ(page.find("href=\"javascript"), std::string::npos) << page;
}

} // namespace
