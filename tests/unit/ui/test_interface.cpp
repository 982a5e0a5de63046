#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ui/interface.h"
#include "ui/session.h"

namespace {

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
    CGIMap form;
    form.parse("flag&a=1");
    EXPECT_EQ(form.size(), 1u);
}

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

TEST(CGIMap, LogTextNamesParametersNeverValues) {
    EXPECT_EQ(CGIMap::names_of("username=admin&password=hunter2"), "username,password");
    EXPECT_EQ(CGIMap::names_of("flag&x=1"), "flag,x");
}

class Sessions : public ::testing::Test {
protected:
    void SetUp() override { session_clear(); }
    void TearDown() override { session_clear(); }
};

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
    EXPECT_FALSE(session_check(t2, "admin", "pw", &csrf, 1500));
}

TEST_F(Sessions, RenewedOnUseExpiresAfterAnHourIdle) {
    std::string csrf;
    std::string t = session_create("admin", "pw", &csrf, 1000);
    EXPECT_TRUE(session_check(t, "admin", "pw", &csrf, 1000 + 3000));
    EXPECT_TRUE(session_check(t, "admin", "pw", &csrf, 1000 + 6000)); // renewed at 4000
    EXPECT_FALSE(session_check(t, "admin", "pw", &csrf, 1000 + 6000 + SESSION_LIFETIME));
}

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
