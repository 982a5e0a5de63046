/*
 * Tests the cookie code from parsing to output: CookieHeader splitting a field into pairs and
 * attributes and rebuilding it, cookie_date_parse filling a struct tm, and the limits that mark a
 * field unparsable. CookieSection is then loaded with allow and deny rules written by rule_xml.
 * Its check, its field_filter, header serialisation through the header_cookie_filter hook and the
 * cookie page are each run against it. Each CookieSectionTest builds a fresh section that
 * configure reloads, so the cases in a test run in order against the latest rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connection.h"
#include "filter/cookies.h"
#include "base/filebuf.h"
#include "core/flags.h"
#include "http/header.h"
#include "section_fixture.h"

namespace {

// Each row pairs raw field text with the expected Build output. Spaces around names and values are
// trimmed and parts are joined by "; ". Path, domain, expires and version are recognised in any
// case and with a leading $, and are written lowercase at the end. A parsed expiry is rewritten
// with dashes, while other attributes keep their spelling and place.
TEST(CookieHeaderTest, ParseAndBuild) {
    struct Case {
        const char* text;
        const char* built;
    };
    const Case cases[] = {
        {"", ""},
        {"sid=1", "sid=1"},
        {"a=1; b=2", "a=1; b=2"},
        {"a=1;b=2 ;  c = 3 ", "a=1; b=2; c=3"},
        {"sid=abc; Path=/; Expires=Thu, 01-Jan-2032 10:20:30 GMT",
         "sid=abc; path=/; expires=Thu, 01-Jan-2032 10:20:30 GMT"},
        {"sid=abc; expires=Sat, 01 Jan 2033 00:00:00 GMT; DOMAIN=.example.org",
         "sid=abc; domain=.example.org; expires=Sat, 01-Jan-2033 00:00:00 GMT"},
        // Valueless and unknown attributes stay, in order.
        {"sid=1; Secure; HttpOnly; SameSite=Lax; Max-Age=60; Partitioned",
         "sid=1; Secure; HttpOnly; SameSite=Lax; Max-Age=60; Partitioned"},
        {"$Version=1; a=b; $Path=/x", "a=b; path=/x; version=1"},
        // A version that is no number is an ordinary pair.
        {"version=abc; a=1", "version=abc; a=1"},
        // An empty value is kept (a cookie being cleared).
        {"sid=; Path=/", "sid=; path=/"},
        // An expiry that does not parse stays as it came.
        {"a=1; expires=tomorrow", "a=1; expires=tomorrow"},
        {"a=1; expires=Sun, 31-Feb-2030 00:00:00 GMT",
         "a=1; expires=Sun, 31-Feb-2030 00:00:00 GMT"},
        // Only attributes: nothing to rebuild.
        {"Path=/; Domain=x", ""},
        {";;;", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CookieHeader cookie(c.text);
        // No row here passes a limit or has a nameless pair, so none may be marked unparsable.
        EXPECT_FALSE(cookie.unparsable);
        EXPECT_EQ(cookie.Build(), c.built);
    }
}

// tm_year counts from 1900, tm_mon from 0 and tm_wday from Sunday as 0. For example, 01-Jan-2038
// gives tm_mon 0, tm_mday 1 and tm_wday 5 (Friday).
TEST(CookieHeaderTest, ExpiryDates) {
    struct Case {
        const char* text;
        bool parsed;
        int year; // calendar year
        int month;
        int day;
        int weekday;
    };
    // The rejected rows cover an unknown weekday or month name, year 1600, a year that is too
    // large, 29 February in a non-leap year, day 32, a missing weekday, trailing text and the
    // empty string.
    const Case cases[] = {
        {"Fri, 01-Jan-2038 00:00:00 GMT", true, 2038, 0, 1, 5},
        {"Tue, 19 Jan 2038 03:14:08 GMT", true, 2038, 0, 19, 2},
        // Two-digit years: 70-99 are 19xx, 00-69 20xx.
        {"Thu, 01-Jan-70 00:00:00 GMT", true, 1970, 0, 1, 4},
        {"Wed, 31-Dec-69 23:59:59 GMT", true, 2069, 11, 31, 2},
        {"Mon, 01-Jan-00 00:00:00 GMT", true, 2000, 0, 1, 6},
        // The weekday comes from the date, whatever the name says.
        {"Mon, 01-Jan-2030 00:00:00 GMT", true, 2030, 0, 1, 2},
        {"Fri, 31-Dec-9999 23:59:59 GMT", true, 9999, 11, 31, 5},
        // Names in any case, weekdays and months also written out.
        {"friday, 01-jan-38 00:00:00 GMT", true, 2038, 0, 1, 5},
        {"Sat, 29 February 2036 12:00:00 GMT", true, 2036, 1, 29, 5},
        {"Xyz, 01-Jan-2038 00:00:00 GMT", false, 0, 0, 0, 0},
        {"Fri, 01-Jnu-2038 00:00:00 GMT", false, 0, 0, 0, 0},
        {"Mon, 01-Jan-1600 00:00:00 GMT", false, 0, 0, 0, 0},
        {"Mon, 01-Jan-99999999999 00:00:00 GMT", false, 0, 0, 0, 0},
        {"Mon, 29-Feb-2030 00:00:00 GMT", false, 0, 0, 0, 0},
        {"Mon, 32-Jan-2030 00:00:00 GMT", false, 0, 0, 0, 0},
        {"01-Jan-2030 00:00:00 GMT", false, 0, 0, 0, 0},
        {"Mon, 01-Jan-2030 00:00:00 GMT trailing", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        struct tm date = {};
        // ASSERT ends the whole test at the first wrong parse result, so fields are never compared
        // for an unexpected outcome.
        ASSERT_EQ(cookie_date_parse(c.text, &date), c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(date.tm_year + 1900, c.year);
        EXPECT_EQ(date.tm_mon, c.month);
        EXPECT_EQ(date.tm_mday, c.day);
        EXPECT_EQ(date.tm_wday, c.weekday);
    }
}

// Pairs past CookieHeader::PARTS_MAX are dropped and the field is marked unparsable, but
// attributes after the cap are still read, so the Domain and Expires that follow 301 pairs are
// kept. A pair with an empty name marks the field the same way, and its Path is still read.
TEST(CookieHeaderTest, OversizedAndNamelessFieldsAreMarkedButStillRead) {
    std::string many = "a=1";
    for (int i = 0; i < 300; i++)
        many += "; x" + std::to_string(i) + "=" + std::to_string(i);
    many += "; Domain=tracker.example; Expires=Fri, 01-Jan-2038 00:00:00 GMT";
    CookieHeader big(many.c_str());
    EXPECT_TRUE(big.unparsable);
    EXPECT_EQ(big.pairs.size(), CookieHeader::PARTS_MAX);
    EXPECT_EQ(big.domain, "tracker.example");
    EXPECT_TRUE(big.expires_set);

    CookieHeader nameless("=v; Path=/");
    EXPECT_TRUE(nameless.unparsable);
    EXPECT_EQ(nameless.path, "/");
}

// Positional braces fill these fields in order, so {"h", "incoming", "", "", "2020,2040", "5,7",
// true} sets year, hour and each_component. Omitted fields keep these defaults: empty domain, path
// and profiles, and inactive ranges.
struct COOKIE_RULE {
    const char* comment;
    const char* direction = "incoming";
    const char* domain = "";
    const char* path = "";
    const char* year = ""; // active when not empty
    const char* hour = "";
    bool each_component = false;
    const char* profiles = "";
};

// The element is always written. For example, range_xml("hour", "5,7", "0,23") gives <hour
// active="true">5,7</hour>, and an empty value gives <hour active="false">0,23</hour>.
std::string range_xml(const char* tag, const char* value, const char* default_value) {
    bool active = *value != 0;
    return std::string("<") + tag + " active=\"" + (active ? "true" : "false") + "\">" +
           (active ? value : default_value) + "</" + tag + ">";
}

// Writes one allow or deny rule. Month, day, weekday and minute are always inactive, so
// COOKIE_RULE can set only the year and hour ranges.
std::string rule_xml(const char* list, const COOKIE_RULE& r) {
    return std::string("<") + list + "><enabled>true</enabled><comment>" + r.comment +
           "</comment><groups/><profiles>" + r.profiles + "</profiles>" +
           range_xml("year", r.year, "1601,9999") +
           "<month active=\"false\">january,december</month>" + "<day active=\"false\">1,31</day>" +
           "<weekday active=\"false\">sunday,saturday</weekday>" +
           range_xml("hour", r.hour, "0,23") + "<minute active=\"false\">0,59</minute><domain>" +
           r.domain + "</domain><path>" + r.path + "</path><direction>" + r.direction +
           "</direction><each_component>" + (r.each_component ? "true" : "false") +
           "</each_component></" + list + ">";
}

// conn is default-constructed and shared by every case of a test, so a test that changes it, such
// as its bypass flags, must put it back.
class CookieSectionTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    std::unique_ptr<CookieSection> section;
    CONNECTION_T conn;

    void SetUp() override { section = std::make_unique<CookieSection>(schema.get()); }

    // Rebuilds the whole cookies-filtering element, with allow rules before deny rules, and loads
    // it into the same section, replacing the previous rules.
    void configure(bool allow_first, const std::vector<COOKIE_RULE>& allow,
                   const std::vector<COOKIE_RULE>& deny, bool enabled = true) {
        std::string body = std::string("<cookies-filtering><enabled>") +
                           (enabled ? "true" : "false") + "</enabled><allow_first>" +
                           (allow_first ? "true" : "false") + "</allow_first>";
        for (const COOKIE_RULE& r : allow)
            body += rule_xml("allow", r);
        for (const COOKIE_RULE& r : deny)
            body += rule_xml("deny", r);
        section->load(*fixture::document(body + "</cookies-filtering>"), 1);
    }
};

TEST_F(CookieSectionTest, RulesByDirectionDomainPathAndDate) {
    const char* tracker = "trk=1; Domain=tracker.example; Path=/";
    const char* long_lived = "long=1; Path=/; Expires=Fri, 01-Jan-2038 00:00:00 GMT";
    const char* short_lived = "sid=1; Path=/app; Expires=Mon, 01-Jan-2029 06:30:00 GMT";
    const char* session = "sess=1";
    // by_years covers expiries from 2030 to 2099, so the 2038 cookie falls inside it and the 2029
    // one does not.
    const COOKIE_RULE by_domain{"domain", "incoming", "tracker\\.example"};
    const COOKIE_RULE by_years{"years", "incoming", "", "", "2030,2099"};
    struct Case {
        const char* what;
        bool allow_first;
        std::vector<COOKIE_RULE> allow;
        std::vector<COOKIE_RULE> deny;
        int direction;
        const char* cookie;
        bool passes;
    };
    // With allow_first false, the deny list is tried first and a later allow match lets the cookie
    // back in. With it true, an allow-all rule is overridden by a deny match. Outgoing cookies are
    // matched on direction and profiles alone. The last two rows use the 2029-01-01 06:30 cookie.
    // Matched per component, 2029 lies in 2020-2040 and hour 6 in 5-7, so it is stopped. As one
    // span from 2030 05h to 2031 07h, 2029 lies before it, so it passes.
    const Case cases[] = {
        {"empty lists, deny first", false, {}, {}, CD_INCOMING, tracker, true},
        {"empty allow list first rejects", true, {}, {}, CD_INCOMING, session, false},
        {"domain rule", false, {}, {by_domain}, CD_INCOMING, tracker, false},
        {"domain rule misses", false, {}, {by_domain}, CD_INCOMING, long_lived, true},
        {"year span holds 2038", false, {}, {by_years}, CD_INCOMING, long_lived, false},
        {"year span misses 2029", false, {}, {by_years}, CD_INCOMING, short_lived, true},
        {"a ranged rule never matches a session cookie",
         false,
         {},
         {by_years},
         CD_INCOMING,
         session,
         true},
        {"path rule",
         false,
         {},
         {{"path", "incoming", "", "^/app"}},
         CD_INCOMING,
         short_lived,
         false},
        {"allowed back",
         false,
         {{"ok", "incoming", "", "^/app"}},
         {{"all", "both"}},
         CD_INCOMING,
         short_lived,
         true},
        {"allow first, allow and deny",
         true,
         {{"all", "both"}},
         {by_domain},
         CD_INCOMING,
         tracker,
         false},
        // Outgoing cookies are tested on direction and profiles only.
        {"outgoing rule", false, {}, {{"out", "outgoing"}}, CD_OUTGOING, "a=1", false},
        {"incoming rule never stops an outgoing cookie",
         false,
         {},
         {{"in", "incoming"}},
         CD_OUTGOING,
         "a=1",
         true},
        {"domain rule matches any outgoing cookie",
         false,
         {},
         {{"d", "both", "nomatch"}},
         CD_OUTGOING,
         "a=1",
         false},
        {"other profile",
         false,
         {},
         {{"p", "both", "", "", "", "", false, "p"}},
         CD_OUTGOING,
         "a=1",
         true},
        {"broken pattern never matches",
         false,
         {},
         {{"broken", "both", "(", ""}},
         CD_INCOMING,
         tracker,
         true},
        // each_component: hours 5-7 of any year; the continuous span from
        // 2030 05h to 2031 07h does not hold a 2029 date.
        {"each component",
         false,
         {},
         {{"h", "incoming", "", "", "2020,2040", "5,7", true}},
         CD_INCOMING,
         short_lived,
         false},
        {"continuous span",
         false,
         {},
         {{"h", "incoming", "", "", "2030,2031", "5,7", false}},
         CD_INCOMING,
         short_lived,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.allow_first, c.allow, c.deny);
        // check returns true when the cookie may pass.
        EXPECT_EQ(section->check(c.direction, &conn, CookieHeader(c.cookie)), c.passes);
    }
}

// field_filter returns 1 to keep a field and 0 to stop it. A field that is kept and parsed cleanly
// comes back rebuilt in the string.
TEST_F(CookieSectionTest, FieldFilterRebuildsOrPassesAsReceived) {
    configure(false, {}, {{"domain", "incoming", "tracker\\.example"}});
    std::string rebuilt;
    EXPECT_EQ(section->field_filter(&conn, CD_INCOMING, "trk=1; Domain=tracker.example", &rebuilt),
              0);
    EXPECT_EQ(section->field_filter(&conn, CD_INCOMING, "sid=1; Secure; Path=/", &rebuilt), 1);
    EXPECT_EQ(rebuilt, "sid=1; Secure; path=/");

    // Unparsable fields pass as received when allowed, and are still tested.
    std::string many = "a=1";
    for (int i = 0; i < 300; i++)
        many += "; x=1";
    // The string is cleared because the previous call left rebuilt text in it. The 301-pair field
    // is unparsable, so it passes without a rebuild, yet its trailing Domain is still matched and
    // stops the second form.
    rebuilt.clear();
    EXPECT_EQ(section->field_filter(&conn, CD_INCOMING, many.c_str(), &rebuilt), 1);
    EXPECT_TRUE(rebuilt.empty());
    EXPECT_EQ(section->field_filter(&conn, CD_INCOMING, (many + "; Domain=tracker.example").c_str(),
                                    &rebuilt),
              0);

    // Bypassed or off: every field passes byte for byte.
    conn.bypass = BP_COOKIE;
    // With BP_COOKIE set, the tracker field that was stopped above now passes, and nothing is
    // rebuilt.
    EXPECT_EQ(section->field_filter(&conn, CD_INCOMING, "trk=1; Domain=tracker.example", &rebuilt),
              1);
    EXPECT_TRUE(rebuilt.empty());
    conn.bypass = 0;
    // With the section disabled, "sid=1;Secure", which an enabled section would rebuild with
    // spaces, passes unchanged.
    configure(false, {}, {{"domain", "incoming", "tracker\\.example"}}, false);
    EXPECT_EQ(section->field_filter(&conn, CD_INCOMING, "sid=1;Secure", &rebuilt), 1);
    EXPECT_TRUE(rebuilt.empty());
}

TEST_F(CookieSectionTest, SerialisationOmitsStoppedFieldsAndWritesPassedOnesRebuilt) {
    configure(false, {}, {{"domain", "incoming", "tracker\\.example"}});
    HEADER* h = http_header_parse_response("HTTP/1.1 200 OK\r\n"
                                           "Set-Cookie: trk=1; Domain=tracker.example\r\n"
                                           "Set-Cookie: sid=1;Secure;HttpOnly\r\n"
                                           "Content-Length: 0\r\n\r\n");
    ASSERT_NE(h, nullptr);
    // header_cookie_filter is a process-wide hook. It points at cookie_header_filter only during
    // serialisation and is then restored, so later tests see it as it was.
    int (*saved)(CONNECTION_T*, int, const char*, std::string*) = header_cookie_filter;
    header_cookie_filter = cookie_header_filter;
    Filebuf out;
    header_send_filebuf(&out, h, &conn, HK_CLIENT);
    header_cookie_filter = saved;
    // The output must lack the tracker cookie and carry the kept one in rebuilt, spaced form.
    std::string head(out.data, out.size);
    EXPECT_EQ(head.find("trk="), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nSet-Cookie: sid=1; Secure; HttpOnly\r\n"), std::string::npos) << head;
    http_header_free(h);
}

TEST_F(CookieSectionTest, CookiePageEscapesEverything) {
    // The request path, a request Cookie and every part of the response Set-Cookie carry markup,
    // so every place the page prints them must escape it.
    fixture::Client client("www.example.org", "/<i>x</i>");
    client.conn.request->header.push_back({1, "Cookie", "a=<script>"});
    client.conn.response =
        http_header_parse_response("HTTP/1.1 200 OK\r\n"
                                   "Set-Cookie: x=<b>bold</b>; Path=/<p>; Domain=<d>.example; "
                                   "Expires=Fri, 01-Jan-2038 00:00:00 GMT\r\n"
                                   "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(interface_cookies_show(&client.conn));
    fixture::Response page(client.received());
    EXPECT_EQ(page.status(), 200);
    EXPECT_NE(page.body.find("<title>Cookies for www.example.org/&lt;i&gt;x&lt;/i&gt;</title>"),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("Sent cookie"), std::string::npos);
    EXPECT_NE(page.body.find("<tr><td>a</td><td>&lt;script&gt;</td></tr>"), std::string::npos);
    EXPECT_NE(page.body.find("Received cookie"), std::string::npos);
    EXPECT_NE(page.body.find("<tr><td>x</td><td>&lt;b&gt;bold&lt;/b&gt;</td></tr>"),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("<tr><td>Expires</td><td>Fri, 01-Jan-2038 00:00:00 GMT</td></tr>"),
              std::string::npos);
    EXPECT_NE(page.body.find("<tr><td>Domain</td><td>&lt;d&gt;.example</td></tr>"),
              std::string::npos);
    EXPECT_NE(page.body.find("<tr><td>Path</td><td>/&lt;p&gt;</td></tr>"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>"), std::string::npos);
    // The response is freed here and its pointer nulled, so the connection keeps no dangling
    // header.
    http_header_free(client.conn.response);
    client.conn.response = nullptr;
}

} // namespace
