#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/literals.h"
#include "base/regexp.h"

namespace {

TEST(LiteralSet, PlainOnlyWithoutPatternSyntax) {
    const struct {
        const char* text;
        bool plain;
    } cases[] = {
        {"casino", true},   {"free spins!", true}, {"a-b_c,d;e:f'g\"h#i%j&k/l=m<n>o@p~q", true},
        {"x", false},       {"", false},           {"cas.no", false},
        {"^casino", false}, {"casino$", false},    {"a|b", false},
        {"ab?", false},     {"ab*", false},        {"ab+", false},
        {"(ab)", false},    {"[ab]", false},       {"a{2}", false},
        {"a\\b", false},    {"tab\there", false},  {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LiteralSet::plain(c.text), c.plain) << c.text;
}

// The one pass finds exactly what a caseless search for each word finds.
TEST(LiteralSet, FindsWhatTheCaselessPatternFinds) {
    const std::vector<std::string> words = {"casino", "roulette", "jackpot", "bingo", "Bi go",
                                            "ca",     "a1",       "z%",      "99%",   "bingob"};
    LiteralSet set;
    std::vector<REGEX_T*> patterns;
    for (const std::string& w : words) {
        EXPECT_EQ(set.add(w), static_cast<int>(patterns.size()));
        patterns.push_back(reg_compile(w.c_str(), REG_ICASE_FLAG));
    }
    const std::string alphabet = std::string("abcgijknoprstuBCGINO 19%[z\xc1\xe1") + '\0';
    std::mt19937 random(7);
    std::vector<std::string> texts = {"",
                                      "c",
                                      "CASINO",
                                      "xxcAsInO",
                                      std::string("\0bingo", 6),
                                      "bingo\xe1",
                                      "bi go bInGoB",
                                      "roulett",
                                      "a1a1"};
    for (int n = 0; n < 400; n++) {
        std::string t(random() % 60, ' ');
        for (char& ch : t)
            ch = alphabet[random() % alphabet.size()];
        texts.push_back(t);
    }
    const uint64_t all = (uint64_t{1} << words.size()) - 1;
    for (const std::string& t : texts) {
        uint64_t expected = 0;
        for (size_t i = 0; i < words.size(); i++)
            if (reg_exec_n(patterns[i], t.data(), t.size()) == 0) expected |= uint64_t{1} << i;
        EXPECT_EQ(set.find(t.data(), t.size(), all), expected) << t;
        // Only the wanted words are reported.
        EXPECT_EQ(set.find(t.data(), t.size(), 0x5), expected & 0x5) << t;
    }
    for (REGEX_T* p : patterns)
        reg_free(p);
}

TEST(LiteralSet, HoldsAtMostSixtyFourWordsAndClears) {
    LiteralSet set;
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(set.add("word" + std::to_string(i)), i);
    EXPECT_EQ(set.add("more"), -1);
    EXPECT_EQ(set.add("x"), -1);
    const std::string text = "... WORD63 ...";
    EXPECT_EQ(set.find(text.data(), text.size(), ~uint64_t{0}), (uint64_t{1} << 63) | (1u << 6));
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.find(text.data(), text.size(), ~uint64_t{0}), 0u);
    EXPECT_EQ(set.add("word63"), 0);
    EXPECT_EQ(set.find(text.data(), text.size(), 1), 1u);
}

} // namespace
