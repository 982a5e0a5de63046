/*
 * Tests the keyword filter, which adds up the scores of rules whose keyword pattern occurs in a
 * response body. configure writes a keywords-filtering XML body with a threshold and the rules,
 * then loads it into a KeywordSection. score() builds a client with a synthetic response of the
 * given content type, copies text into a Filebuf and returns the total from check. Every respond
 * is paired with an unrespond that frees the response. keyword_respcheck blocks and sends the
 * template page, and keyword_buffcheck reports whether the body must be buffered for searching.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/filebuf.h"
#include "core/processors.h"
#include "filter/keyword.h"
#include "section_fixture.h"
#include "ui/template.h"

using fixture::Client;
using fixture::Response;

namespace {

// mime is a pattern matched against the response content type. Empty mime or profiles leaves that
// condition element empty.
struct RULE {
    const char* keyword;
    int score;
    const char* mime = "";
    const char* profiles = "";
};

class KeywordTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    // Members initialise in declaration order, so the template section exists before the keyword
    // section. Its "blocked" page is the one BlocksAtTheThreshold reads.
    std::unique_ptr<TemplateSection> templates = std::make_unique<TemplateSection>(schema.get());
    std::unique_ptr<KeywordSection> keywords = std::make_unique<KeywordSection>(schema.get());

    void configure(const std::vector<RULE>& rules, int threshold = 10, bool enabled = true) {
        std::string body = std::string("<keywords-filtering><enabled>") +
                           (enabled ? "true" : "false") + "</enabled><threshold>" +
                           std::to_string(threshold) + "</threshold><template/>";
        for (const RULE& r : rules)
            body += std::string("<keywords><enabled>true</enabled><comment/><groups/><profiles>") +
                    r.profiles + "</profiles><mime>" + r.mime + "</mime><keyword>" + r.keyword +
                    "</keyword><score>" + std::to_string(r.score) + "</score></keywords>";
        keywords->load(*fixture::document(body + "</keywords-filtering>"), 1);
    }

    static void respond(Client& c, const char* type) {
        c.conn.response = header_new();
        c.conn.response->type = HT_RESPONSE;
        // A null type leaves the content type unset; the "^$" mime case relies on that.
        if (type) c.conn.response->content_type = xstrdup(type);
    }
    static void unrespond(Client& c) {
        http_header_free(c.conn.response);
        c.conn.response = nullptr;
    }

    int score(const std::string& text, const char* type = "text/html") {
        Client c;
        respond(c, type);
        Filebuf body;
        body.Add(text.data(), text.size());
        int total = keywords->check(&c.conn, &body);
        unrespond(c);
        return total;
    }
};

const std::vector<RULE> kCasino = {{"casino", 6}, {"roulette", 5}, {"jackpot", -3}};

TEST_F(KeywordTest, ScoresEveryMatchingRuleOnce) {
    struct Case {
        const char* what;
        std::vector<RULE> rules;
        std::string body;
        const char* type;
        int expect;
    };
    const std::string big = "casino" + std::string(1 << 20, 'x') + "roulette";
    // Each matching rule adds its score once, however often the keyword occurs: 6 + 5 − 3 = 8 with
    // jackpot. Matching ignores case, continues past NUL bytes and reaches both ends of a body
    // over 1 MiB. A rule with no keyword adds its score without searching, and an unmet mime or
    // profile condition adds nothing.
    const Case cases[] = {
        {"one word", kCasino, "the casino", "text/html", 6},
        {"two words", kCasino, "casino roulette", "text/html", 11},
        {"negative score", kCasino, "casino roulette jackpot", "text/html", 8},
        {"repeats count once", kCasino, "casino casino casino", "text/html", 6},
        {"case ignored", kCasino, "CASINO", "text/html", 6},
        {"after NUL bytes", kCasino, std::string("\0\0casino", 8), "text/html", 6},
        {"both ends of 1 MiB", kCasino, big, "text/html", 11},
        {"no keyword counts unsearched", {{"", 4}}, "anything", "text/html", 4},
        {"type condition", {{"casino", 6, "^text/"}}, "casino", "image/png", 0},
        {"type condition on no type", {{"casino", 6, "^$"}}, "casino", nullptr, 6},
        {"profile condition", {{"casino", 6, "", "kids"}}, "casino", "text/html", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        configure(k.rules);
        EXPECT_EQ(score(k.body, k.type), k.expect);
    }
}

TEST_F(KeywordTest, RunawayPatternGivesUpWithoutMatching) {
    // This nested quantifier backtracks heavily on 30000 "a" followed by "!". The search must give
    // up and count no score instead of hanging.
    configure({{"^(a+)+$", 10}});
    EXPECT_EQ(score(std::string(30000, 'a') + "!"), 0);
}

TEST_F(KeywordTest, SwitchesOff) {
    configure(kCasino, 10, false);
    EXPECT_EQ(score("casino roulette"), 0);
    configure(kCasino);
    Client c;
    respond(c, "text/html");
    Filebuf body;
    body.Add("casino", 6);
    // The keyword bypass bit makes both check and check_match report 0, though "casino" is
    // present.
    c.conn.bypass = BP_KEYWORD;
    EXPECT_EQ(keywords->check(&c.conn, &body), 0);
    EXPECT_EQ(keywords->check_match(&c.conn), 0);
    unrespond(c);
    Client interface("trovan.cfg", "/");
    respond(interface, "text/html");
    // Requests to the interface host are neither scored nor buffered.
    EXPECT_EQ(keyword_respcheck(&interface.conn, &body), 0);
    EXPECT_EQ(keyword_buffcheck(&interface.conn, nullptr), 0);
    unrespond(interface);
}

TEST_F(KeywordTest, BufferingIsAskedOnlyWhenAPatternMustSearch) {
    struct Case {
        std::vector<RULE> rules;
        const char* type;
        int expect;
    };
    // Buffering is asked for only when a rule's mime condition allows the response and the rule
    // has a keyword to search for.
    const Case cases[] = {
        {kCasino, "text/html", 1},
        {{{"", 5}}, "text/html", 0},
        {{{"casino", 5, "^text/"}}, "image/png", 0},
        {{}, "text/html", 0},
    };
    for (const Case& k : cases) {
        configure(k.rules);
        Client c;
        respond(c, k.type);
        EXPECT_EQ(keyword_buffcheck(&c.conn, nullptr), k.expect) << k.type;
        unrespond(c);
    }
}

TEST_F(KeywordTest, BlocksAtTheThreshold) {
    struct Case {
        std::string body;
        int threshold;
        int expect;
    };
    // A total at or above the threshold blocks: 11 ≥ 10 and 6 ≥ 6. The jackpot case totals 8,
    // which is under 10 and passes. A total of 0 never blocks, even against a threshold of 0.
    const Case cases[] = {
        {"casino roulette", 10, 1}, // 11
        {"casino", 6, 1},           // equal blocks
        {"casino roulette jackpot", 10, 0},
        {"nothing", 0, 0}, // a total of 0 never blocks
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        configure(kCasino, k.threshold);
        Client c;
        respond(c, "text/html");
        Filebuf body;
        body.Add(k.body.data(), k.body.size());
        EXPECT_EQ(keyword_respcheck(&c.conn, &body), k.expect);
        Response r(c.received());
        if (k.expect) {
            EXPECT_EQ(r.field("X-Template"), "blocked");
            EXPECT_EQ(c.conn.variables["FILTER"], "KeyWord Filter");
            // REASON is built from the recorded SCORE variable and the configured threshold; the
            // log reason holds the bare score.
            EXPECT_EQ(c.conn.variables["REASON"],
                      "score: " + c.conn.variables["SCORE"] +
                          " exceeded threshold: " + std::to_string(k.threshold));
            EXPECT_EQ(c.conn.log.filter, "keyword-filter");
            EXPECT_EQ(c.conn.log.reason, c.conn.variables["SCORE"]);
            EXPECT_EQ(c.conn.log.cache_code, CC_TCP_DENIED);
            EXPECT_EQ(c.conn.log.status, 403);
        } else {
            // A passing response writes nothing to the client.
            EXPECT_EQ(r.head, "");
        }
        unrespond(c);
    }
}

} // namespace
