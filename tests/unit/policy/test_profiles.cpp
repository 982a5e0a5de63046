/*
 * Tests profile matching and the profile section that grows and shrinks a connection's profile
 * names. profile_find judges a wanted list against held names, TIME_WINDOW::holds judges a time,
 * and profiles_apply walks the loaded profile entries in order, adding and removing names on the
 * connection for given facts and a given time. profiles_update gathers the facts from the
 * connection itself and reads the time through the replaceable profile_clock; profile_text joins
 * names for the log. Entries are written as XML by profile_entry and loaded through
 * profile_section->load.
 */
#include <gtest/gtest.h>

#include "core/connection.h"
#include "documents_fixture.h"
#include "http/header.h"
#include "base/mem.h"
#include "policy/profiles.h"
#include "http/urlcommand.h"

namespace {

using Names = std::vector<std::string>;

// Read in order, the rows show how a wanted list is judged: an empty list accepts, a plain name
// accepts when held, a "!" name rejects when held, and the first entry that decides wins, so
// "staff,!guest" accepts a holder of both while "!guest,staff" rejects. A list of negations alone
// accepts a connection with some other name but rejects one with no names. Names compare
// case-sensitively.
TEST(ProfileFind, Table) {
    struct Case {
        Names have, want;
        bool accepted;
    } cases[] = {
        {{}, {}, true},
        {{"a"}, {}, true},
        {{}, {"!guest"}, false},
        {{"admin"}, {"!guest"}, true},
        {{"guest"}, {"!guest"}, false},
        {{"guest", "staff"}, {"staff", "!guest"}, true},
        {{"guest", "staff"}, {"!guest", "staff"}, false},
        {{"staff"}, {"Staff"}, false},
        {{"x"}, {"a", "b"}, false},
        {{"b"}, {"a", "b"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(profile_find(c.have, c.want), c.accepted)
            << ::testing::PrintToString(c.have) << " / " << ::testing::PrintToString(c.want);
}

// The month is zero-based as in tm_mon and passed through unchanged, so at(y, 11, ...) is the
// twelfth month; timegm normalises the fields and gmtime_r then refills them, weekday included.
struct tm at(int year, int month, int mday, int hour, int minute) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    time_t when = timegm(&t);
    gmtime_r(&when, &t); // fills in the weekday
    return t;
}

// The rows show: in recurring mode both bounds of 1..5 and 09:00..17:30 are inside; an absolute
// window whose start month lies after its end matches nothing; an absolute stretch runs from the
// 24th at 18:00 up to the 26th at 08:59, the unset minute covering all of hour 8; a recurring
// 22..6 hour range does not wrap past midnight; a window with nothing set always holds.
TEST(TimeWindow, Table) {
    // 2026-12-14 is a Monday; 2026-12-19 a Saturday.
    TIME_WINDOW workdays;
    workdays.start.set[TW_WDAY] = workdays.end.set[TW_WDAY] = true;
    workdays.start.value[TW_WDAY] = 1;
    workdays.end.value[TW_WDAY] = 5;
    workdays.start.set[TW_HOUR] = workdays.end.set[TW_HOUR] = true;
    workdays.start.value[TW_HOUR] = 9;
    workdays.end.value[TW_HOUR] = 17;
    workdays.start.set[TW_MINUTE] = workdays.end.set[TW_MINUTE] = true;
    workdays.start.value[TW_MINUTE] = 0;
    workdays.end.value[TW_MINUTE] = 30;

    TIME_WINDOW winter; // month 11 to 0
    winter.start.set[TW_MONTH] = winter.end.set[TW_MONTH] = true;
    winter.start.value[TW_MONTH] = 11;
    winter.end.value[TW_MONTH] = 0;

    TIME_WINDOW stretch; // day 24 to 26, hour 18 to 8
    stretch.start.set[TW_MDAY] = stretch.end.set[TW_MDAY] = true;
    stretch.start.value[TW_MDAY] = 24;
    stretch.end.value[TW_MDAY] = 26;
    stretch.start.set[TW_HOUR] = stretch.end.set[TW_HOUR] = true;
    stretch.start.value[TW_HOUR] = 18;
    stretch.end.value[TW_HOUR] = 8;

    TIME_WINDOW night; // hour 22 to 6
    night.start.set[TW_HOUR] = night.end.set[TW_HOUR] = true;
    night.start.value[TW_HOUR] = 22;
    night.end.value[TW_HOUR] = 6;

    TIME_WINDOW none;

    struct Case {
        const char* what;
        const TIME_WINDOW* window;
        // 1 is the recurring mode and 0 the absolute one, as the row labels show.
        int timematch;
        struct tm now;
        bool holds;
    } cases[] = {
        {"monday 09:00", &workdays, 1, at(2026, 11, 14, 9, 0), true},
        {"monday 12:45", &workdays, 1, at(2026, 11, 14, 12, 45), true},
        {"monday 17:30", &workdays, 1, at(2026, 11, 14, 17, 30), true},
        {"monday 17:31", &workdays, 1, at(2026, 11, 14, 17, 31), false},
        {"monday 08:59", &workdays, 1, at(2026, 11, 14, 8, 59), false},
        {"saturday 10:00", &workdays, 1, at(2026, 11, 19, 10, 0), false},
        {"december, absolute 11..0", &winter, 0, at(2026, 11, 1, 0, 0), false},
        {"january, absolute 11..0", &winter, 0, at(2026, 0, 1, 0, 0), false},
        {"24th 18:00", &stretch, 0, at(2026, 2, 24, 18, 0), true},
        {"24th 17:59", &stretch, 0, at(2026, 2, 24, 17, 59), false},
        {"25th 03:00", &stretch, 0, at(2026, 2, 25, 3, 0), true},
        {"26th 08:59", &stretch, 0, at(2026, 2, 26, 8, 59), true},
        {"26th 09:00", &stretch, 0, at(2026, 2, 26, 9, 0), false},
        {"23:00 recurring 22..6", &night, 1, at(2026, 2, 2, 23, 0), false},
        {"nothing set", &none, 0, at(2026, 2, 2, 23, 0), true},
        {"nothing set, recurring", &none, 1, at(2026, 2, 2, 23, 0), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.window->holds(c.timematch, c.now), c.holds) << c.what;
}

// Entry builder: fields by name over the defaults of the section file.
std::string profile_entry(const std::vector<std::pair<std::string, std::string>>& set) {
    // Every field is written in this fixed order, so a caller names only what differs; enabled
    // defaults to true, log_profiles to false, timematch to absolute and the rest to empty text.
    // Values go into the XML unescaped.
    static const char* const names[] = {
        "enabled",     "comment",       "log_profiles",  "groups",         "profiles",
        "protocol",    "host",          "file",          "mimetype",       "ports",
        "urlcommands", "proxyname",     "requestheader", "responseheader", "month",
        "day",         "weekday",       "hour",          "minute",         "timematch",
        "addprofiles", "removeprofiles"};
    std::string text = "<profile>";
    for (const char* name : names) {
        std::string value = std::string(name) == "enabled"        ? "true"
                            : std::string(name) == "log_profiles" ? "false"
                                                                  : "";
        std::string attribute;
        bool found = false;
        // A name given twice takes its last value.
        for (const auto& [n, v] : set)
            if (n == name) {
                value = v;
                found = true;
            }
        // Among these names the substring search matches exactly the five time fields; only they
        // carry an active attribute, true just when the caller set them.
        bool range = std::string("month day weekday hour minute").find(name) != std::string::npos &&
                     std::string(name).size() > 2;
        if (std::string(name) == "timematch" && !found) value = "absolute";
        if (range) attribute = found ? " active=\"true\"" : " active=\"false\"";
        text += std::string("<") + name + attribute + ">" + value + "</" + name + ">";
    }
    return text + "</profile>";
}

class ProfilesTest : public ::testing::Test {
  protected:
    AllSections sections;
    CONNECTION_T conn;
    // Weekday 1 and hour 10; every apply call in this fixture judges time windows at this moment.
    struct tm now = at(2026, 11, 14, 10, 0); // a Monday morning

    void load(const std::string& entries) {
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(document_text({{"profiles", entries}}).c_str()), tinyxml2::XML_SUCCESS)
            << document_text({{"profiles", entries}});
        profile_section->load(doc, 1);
    }
    Names apply(const PROFILE_FACTS& facts) {
        profile_section->profiles_apply(&conn, facts, now);
        return conn.profiles;
    }
};

// A request with no response side, for conditions that need only the request.
PROFILE_FACTS request_facts() {
    PROFILE_FACTS f;
    f.request = true;
    f.protocol = "http";
    f.host = "www.example.com";
    f.file = "/index.html";
    f.port = 80;
    f.request_raw = "GET http://www.example.com/index.html HTTP/1.1\r\nHost: www.example.com\r\n";
    return f;
}

// The first entry adds p1 unconditionally; the second needs p1 and adds p2 and p1 again. Getting
// p1,p2 shows that a later entry sees names added earlier in the same pass and that a name already
// held is not added twice.
TEST_F(ProfilesTest, EntriesChainWithinOnePass) {
    load(profile_entry({{"addprofiles", "p1"}}) +
         profile_entry({{"profiles", "p1"}, {"addprofiles", "p2,p1"}}));
    EXPECT_EQ(apply(request_facts()), (Names{"p1", "p2"}));
}

// Both copies of "a" go, the absent "zzz" changes nothing, and turning on log_profiles does not
// alter the result.
TEST_F(ProfilesTest, RemoveTakesEveryCopy) {
    load(profile_entry({{"removeprofiles", "a,zzz"}, {"log_profiles", "true"}}));
    conn.profiles = {"a", "b", "a"};
    EXPECT_EQ(apply(request_facts()), (Names{"b"}));
}

// Each row loads one entry that adds "hit", so the result shows whether it applied. The rows show
// host matching ignoring case, request conditions failing on empty facts except ports, which are
// then skipped, mimetype and response header needing a response, url commands needing the listed
// command, a pattern that does not compile never applying, and a month range checked against the
// fixture's month 11.
TEST_F(ProfilesTest, ConditionsTable) {
    PROFILE_FACTS with_response = request_facts();
    with_response.response = true;
    with_response.content_type = "text/html; charset=utf-8";
    with_response.response_raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    PROFILE_FACTS commands = request_facts();
    commands.url_commands = Names{"bypass", "nocache"};
    PROFILE_FACTS nothing;

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fields;
        const PROFILE_FACTS* facts;
        bool applies;
    } cases[] = {
        {"no conditions", {}, &nothing, true},
        {"disabled", {{"enabled", "false"}}, &nothing, false},
        {"host matches ignoring case", {{"host", "EXAMPLE\\.com$"}}, &with_response, true},
        {"host differs", {{"host", "^other"}}, &with_response, false},
        {"host without request", {{"host", "example"}}, &nothing, false},
        {"protocol", {{"protocol", "^https?$"}}, &with_response, true},
        {"file", {{"file", "\\.html$"}}, &with_response, true},
        {"ports hold", {{"ports", "80,443"}}, &with_response, true},
        {"ports differ", {{"ports", "443"}}, &with_response, false},
        {"ports skipped without request", {{"ports", "443"}}, &nothing, true},
        {"mimetype before response", {{"mimetype", "text/html"}}, &commands, false},
        {"mimetype after response", {{"mimetype", "^text/html"}}, &with_response, true},
        {"request header", {{"requestheader", "Host: www"}}, &with_response, true},
        {"response header missing", {{"responseheader", "200"}}, &commands, false},
        {"response header", {{"responseheader", " 200 OK"}}, &with_response, true},
        {"url command present", {{"urlcommands", "nocache"}}, &commands, true},
        {"url command absent", {{"urlcommands", "other"}}, &commands, false},
        {"no url commands", {{"urlcommands", "nocache"}}, &with_response, false},
        {"broken pattern never applies", {{"host", "exa(mple"}}, &with_response, false},
        {"month outside", {{"month", "january,march"}}, &with_response, false},
        {"weekday inside, recurring",
         {{"weekday", "monday,friday"}, {"hour", "9,17"}, {"timematch", "recurring"}},
         &with_response,
         true},
        {"hour outside, recurring",
         {{"hour", "11,12"}, {"timematch", "recurring"}},
         &with_response,
         false},
    };
    for (const Case& c : cases) {
        auto fields = c.fields;
        fields.emplace_back("addprofiles", "hit");
        load(profile_entry(fields));
        // Drops the "hit" a previous row may have left.
        conn.profiles.clear();
        EXPECT_EQ(apply(*c.facts), c.applies ? Names{"hit"} : Names{}) << c.what;
    }
}

// The proxyname pattern is matched against the host name loaded into the general section first, so
// the entry applies even with empty facts.
TEST_F(ProfilesTest, ProxyNameUsesGeneralHostname) {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(document_text({{"general", general_globals("gw.example")}}).c_str()),
              tinyxml2::XML_SUCCESS);
    general_section->load(doc, 1);
    load(profile_entry({{"proxyname", "^gw\\."}, {"addprofiles", "gw"}}));
    EXPECT_EQ(apply(PROFILE_FACTS()), (Names{"gw"}));
}

// mktime reads the fields as local time, so this clock returns that Saturday's 10:00 in whatever
// zone the test runs in.
time_t fixed_clock() {
    struct tm t = at(2026, 11, 19, 10, 0); // a Saturday
    t.tm_isdst = -1;
    return mktime(&t);
}

// The timeouts 5, 6 and 7 come from the general entry that asks for "weekend", a name the
// connection holds only after the profile entry added it on the Saturday clock; "base" stays and
// the log text joins both names with a comma.
TEST_F(ProfilesTest, UpdateReadsTheClockAndSetsTextAndTimeouts) {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(document_text({{"general",
                                        general_globals() + general_entry({{"profiles", "weekend"},
                                                                           {"ctimeout", "5"},
                                                                           {"timeout", "6"},
                                                                           {"keeptimeout", "7"}})}})
                            .c_str()),
              tinyxml2::XML_SUCCESS);
    general_section->load(doc, 1);
    load(profile_entry({{"weekday", "saturday,saturday"},
                        {"timematch", "recurring"},
                        {"addprofiles", "weekend"}}));
    // Restored before the expectations, so later tests read the real clock.
    PROFILE_CLOCK saved = profile_clock;
    profile_clock = fixed_clock;
    conn.profiles = {"base"};
    profile_section->profiles_update(&conn);
    profile_clock = saved;
    EXPECT_EQ(conn.profiles, (Names{"base", "weekend"}));
    EXPECT_EQ(conn.log.profiles, "base,weekend");
    EXPECT_EQ(conn.connect_timeout, 5);
    EXPECT_EQ(conn.timeout, 6);
    EXPECT_EQ(conn.keepalive_timeout, 7);
}

// The first update sees only the request host, so only "site" is added; the second also sees the
// response's content type and the url command, adds both other names and does not repeat "site".
// The command array ends with an element whose name is null. Cleanup clears the connection's
// pointers around the frees so the fixture's connection holds no freed memory.
TEST_F(ProfilesTest, UpdateReadsTheConnectionsRequestAndResponse) {
    load(profile_entry({{"host", "^www\\.example\\.com$"}, {"addprofiles", "site"}}) +
         profile_entry({{"mimetype", "^image/"}, {"addprofiles", "image"}}) +
         profile_entry({{"urlcommands", "nocache"}, {"addprofiles", "command"}}));
    conn.request = header_new();
    conn.request->host = xstrdup("www.example.com");
    conn.request->port = 80;
    profile_section->profiles_update(&conn);
    EXPECT_EQ(conn.profiles, (Names{"site"}));
    conn.response = header_new();
    conn.response->content_type = xstrdup("image/png");
    URL_COMMAND commands[2] = {{xstrdup("nocache"), nullptr}, {nullptr, nullptr}};
    conn.url_command = commands;
    profile_section->profiles_update(&conn);
    EXPECT_EQ(conn.profiles, (Names{"site", "image", "command"}));
    conn.url_command = nullptr;
    xfree(commands[0].name);
    http_header_free(conn.request);
    http_header_free(conn.response);
    conn.request = conn.response = nullptr;
}

// A size of 8 modulo 9 means k whole names joined, 9k-1 characters; within the two bounds only
// k=226 (2033) or k=227 (2042) fit, so the text stops at a name boundary close to the limit.
TEST(ProfileText, WholeNamesWithinTheLimit) {
    EXPECT_EQ(profile_text({}), "");
    EXPECT_EQ(profile_text({"a", "b"}), "a,b");
    Names many(400, "abcdefgh"); // 9 characters each with the comma
    std::string text = profile_text(many);
    EXPECT_LE(text.size(), 2045u);
    EXPECT_EQ(text.size() % 9, 8u); // never a name cut in the middle
    EXPECT_GT(text.size(), 2030u);
}

} // namespace
