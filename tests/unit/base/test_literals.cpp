/*
 * Checks the literal-word fast paths against the regular-expression engine they stand in for.
 * LiteralSet::plain decides whether a pattern is a bare word, LiteralSet gathers up to 64 words
 * and reports in one pass, as a bit mask, which occur caselessly, CaselessWord finds one word from
 * a given start, and pattern_literal reads from a pattern the word every match must hold. Each
 * search is compared with a slow reference on fixed texts and on seeded random ones, so a failure
 * repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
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
    // In these cases an empty or one-byte text is not plain, nor is any text holding a pattern
    // metacharacter, a tab or a byte above 127, while the listed punctuation is.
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
        // add returns the new word's index, which is its bit in the mask find returns, so word i
        // is bit i here.
        EXPECT_EQ(set.add(w), static_cast<int>(patterns.size()));
        patterns.push_back(reg_compile(w.c_str(), REG_ICASE_FLAG));
    }
    // The NUL is appended apart because a literal would end there; the two bytes above 127 differ
    // only in the 0x20 bit, like a letter's two cases, and must be treated as the caseless pattern
    // treats them.
    const std::string alphabet = std::string("abcgijknoprstuBCGINO 19%[z\xc1\xe1") + '\0';
    // A fixed seed keeps the 400 random texts the same on every run.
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
    // One bit per word: ten words give 0x3ff.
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

// Where the lower-case word begins in the text from `from`, found plainly.
size_t naive_find(const std::string& text, const std::string& word, size_t from) {
    // Only A-Z are lowered, by setting the 0x20 bit; every other byte compares as it is, so the
    // word must already be folded.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : char(c); };
    // When from is past size minus the word length the loop never runs and the result is npos,
    // which covers starts beyond the end.
    for (size_t i = from; i + word.size() <= text.size(); i++) {
        size_t k = 0;
        while (k < word.size() && lower(text[i + k]) == word[k])
            k++;
        if (k == word.size()) return i;
    }
    return std::string::npos;
}

// Returns from 0 up to `most` bytes, each drawn from alphabet.
std::string random_text(std::mt19937& random, const std::string& alphabet, size_t most) {
    std::string t(random() % (most + 1), ' ');
    for (char& ch : t)
        ch = alphabet[random() % alphabet.size()];
    return t;
}

// Sixteen places at a time finds what a plain search finds, at every start,
// for words whose ends are letters, other bytes and bytes that differ from
// a letter only in the case bit.
TEST(CaselessWord, FindsWhatAPlainSearchFinds) {
    const std::vector<std::string> words = {"a", "ab", "colour", "@[", "x.y", "aaaa", "k\x01z", "Q`"};
    const std::string alphabet = std::string("abcoluryxqkzABCOLURQ@[`{.\x01\x21\xc1\xe1 ") + '\0';
    std::mt19937 random(11);
    for (const std::string& w : words) {
        CaselessWord word(w);
        std::string folded = w;
        // Folds only A-Z, the same rule naive_find applies to the text.
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : char(c); });
        for (int n = 0; n < 300; n++) {
            // The last 50 texts run up to 400 bytes so most searches cover many sixteen-byte
            // steps.
            std::string t = random_text(random, alphabet, n < 250 ? 70 : 400);
            // Every third text long enough gets the word written over it at a start from 0 to size
            // - length - 1, so a hit exists.
            if (n % 3 == 0 && t.size() > w.size()) t.replace(random() % (t.size() - w.size()), w.size(), w);
            // Starts step by 1 to 7 and reach up to size + 1, past the end, where both searches
            // must return npos.
            for (size_t from = 0; from <= t.size() + 1; from += 1 + random() % 7)
                ASSERT_EQ(word.find(t.data(), t.size(), from), naive_find(t, folded, from))
                    << w << " in " << t << " from " << from;
        }
    }
}

TEST(PatternLiteral, ReadsWhatEveryMatchHolds) {
    const struct {
        const char* pattern;
        const char* required;
        bool whole;
    } cases[] = {
        {"colour", "colour", true},
        {"Colour", "colour", true},
        {"a b\\ c", "ab c", true},              // blanks ignored, an escaped one kept
        {"a\\.b\\/c", "a.b/c", true},
        {"^http://nomatch7\\.example/(.*)$", "http://nomatch7.example/", false},
        {"ab*cdef", "cdef", false},             // b may be missing
        {"abcd?ef", "abc", false},
        {"abc+de", "abc", false},               // c stays, what follows is not next to it
        {"a+?bcd", "bcd", false},
        {"x(ab|cd)yz", "yz", false},
        {"(?:ab)?xyz[0-9]+", "xyz", false},
        {"[)(|]abc", "abc", false},
        {"[]x]abc", "abc", false},
        {"[[:alpha:]]ab", "ab", false},
        {"(?<=ab)cd", "cd", false},
        {"(?<name>x)yz", "yz", false},
        {"\\bword\\b", "word", false},
        {"\\d\\d-abc", "-abc", false},
        {"a|b", "", false},                     // alternatives at the top
        {"ab{2}c", "", false},                  // counted repeat
        {"(?i)abc", "", false},                 // inline options
        {"(?-x)a b", "", false},
        {"x(?-x: )y", "", false},
        {"\\Qa.b\\E", "", false},
        {"\\x41bc", "", false},
        {"\\1abc", "", false},
        {"(*CR)abc", "", false},
        {"abc # note", "", false},
        {"caf\xc3\xa9", "", false},
        {"abc)", "", false},
        {"(abc", "", false},
        {"", "", false},
        {".*", "", false},
    };
    for (const auto& c : cases) {
        // true turns on the extended reading, in which unescaped blanks are ignored.
        PatternLiteral got = pattern_literal(c.pattern, true);
        // required is the lower-case word every match holds, empty when the pattern yields none;
        // whole says the pattern is that word and nothing more.
        EXPECT_EQ(got.required, c.required) << c.pattern;
        EXPECT_EQ(got.whole, c.whole) << c.pattern;
    }
    // Without the extended option a blank is a character like any other.
    EXPECT_EQ(pattern_literal("a b", false).required, "a b");
    EXPECT_TRUE(pattern_literal("a b", false).whole);
    EXPECT_EQ(pattern_literal("a #b", false).required, "a #b");
}

// The claim holds against the pattern itself: a text the pattern matches
// holds the word, and a whole word matches exactly where it occurs.
TEST(PatternLiteral, EveryMatchHoldsTheWord) {
    const char* patterns[] = {"aBc",         "a b\\ c",    "^ab(c|d)+a", "ab*c d",
                              "(?:x|d)?abc", "[ab]?c\\.d", "ab+c",        "\\bab\\w+cd",
                              "a(?=b)bc",    "(?<=x)ab",   "a\\ b?cd",    "ab.cd"};
    const std::string alphabet = "abcdxAB. ";
    std::mt19937 random(5);
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        PatternLiteral literal = pattern_literal(p, true);
        ASSERT_FALSE(literal.required.empty());
        // The options include caseless and extended matching, the reading pattern_literal was
        // given and the one CaselessWord searches with.
        REGSUB_T* compiled = reg_sub_compile(p, pcre_options("imsx"));
        ASSERT_NE(compiled, nullptr);
        CaselessWord word(literal.required);
        int matched = 0;
        for (int n = 0; n < 5000; n++) {
            std::string t = random_text(random, alphabet, 16);
            // A null result means no match; each result is freed below.
            REGMATCH_T* m = reg_sub_exec_n(compiled, t.data(), t.size(), 0);
            size_t at = word.find(t.data(), t.size(), 0);
            if (m) {
                matched++;
                EXPECT_NE(at, std::string::npos) << t;
                // For a whole word the leftmost match starts at the first occurrence, so the two
                // positions must agree.
                if (literal.whole) {
                    EXPECT_EQ(at, m->start) << t;
                }
            } else if (literal.whole) {
                EXPECT_EQ(at, std::string::npos) << t;
            }
            reg_sub_match_free(m);
        }
        EXPECT_GT(matched, 0); // the texts do reach the pattern
        reg_sub_free(compiled);
    }
}

// Long texts go through the vector search (32 places a step, where the
// processor has it): the same words as without it and as the patterns.
TEST(LiteralSet, VectorSearchFindsWhatThePatternsFind) {
    // The second set holds '@', '[', '`' and '{', which differ from one another only in the 0x20
    // bit like a letter's cases, and caseless matching keeps them apart.
    const std::vector<std::vector<std::string>> sets = {
        {"casino", "roulette", "jackpot", "poker", "lottery", "betting", "wager", "slots",
         "blackjack", "baccarat", "bingo", "sweepstake", "craps", "keno", "pachinko",
         "bookmaker", "parlay", "handicap", "croupier", "dealer"},
        {"ab", "Ba", "@[", "`{"},
        {"abc", "xyz"},
        {"http://nomatch7.example/", "http://nomatch12.example/"},
    };
    std::mt19937 random(9);
    for (const auto& words : sets) {
        LiteralSet set;
        std::vector<REGEX_T*> patterns;
        // A blank, the two high bytes, the case-bit punctuation and a NUL, then each word's bytes
        // in both cases, so words also occur by chance.
        std::string alphabet = " \xc1\xe1@[`{";
        alphabet += '\0';
        for (const std::string& w : words) {
            // add_word takes words of any bytes, such as the dots and slashes of the address
            // words.
            ASSERT_GE(set.add_word(w), 0);
            std::string quoted;
            for (char ch : w)
                quoted += std::string(strchr(".[{", ch) ? "\\" : "") + ch;
            patterns.push_back(reg_compile(quoted.c_str(), REG_ICASE_FLAG));
            for (char ch : w)
                alphabet += {ch, static_cast<char>(toupper(static_cast<unsigned char>(ch)))};
        }
        const uint64_t all = (uint64_t{1} << words.size()) - 1;
        for (int n = 0; n < 300; n++) {
            std::string t = random_text(random, alphabet, 600);
            // Words planted in some texts, at the ends too.
            if (n % 2 && !t.empty()) {
                const std::string& w = words[random() % words.size()];
                // Only odd n plant a word: n % 6 == 1 at the start, 3 at the very end, 5 at a
                // random inside place.
                const size_t at = n % 6 == 1 ? 0 : n % 6 == 3 ? t.size() : random() % t.size();
                t.insert(at, w);
            }
            uint64_t expected = 0;
            for (size_t i = 0; i < words.size(); i++)
                if (reg_exec_n(patterns[i], t.data(), t.size()) == 0) expected |= uint64_t{1} << i;
            ASSERT_EQ(set.find(t.data(), t.size(), all), expected) << t;
            // find_scalar searches without vector steps; both paths must agree with the patterns.
            ASSERT_EQ(set.find_scalar(t.data(), t.size(), all), expected) << t;
            // 0x6 asks only for words 1 and 2.
            ASSERT_EQ(set.find(t.data(), t.size(), 0x6), expected & 0x6) << t;
        }
        for (REGEX_T* p : patterns)
            reg_free(p);
    }
}

TEST(LiteralSet, HoldsAtMostSixtyFourWordsAndClears) {
    LiteralSet set;
    // The result mask is 64 bits wide, so indices 0 to 63 fill the set.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(set.add("word" + std::to_string(i)), i);
    // A full set refuses any further word with -1.
    EXPECT_EQ(set.add("more"), -1);
    EXPECT_EQ(set.add("x"), -1);
    EXPECT_EQ(set.add_word("a.b"), -1); // full also for words of any bytes
    const std::string text = "... WORD63 ...";
    // Caselessly "WORD63" holds word63 (bit 63) and also its prefix word6 (bit 6).
    EXPECT_EQ(set.find(text.data(), text.size(), ~uint64_t{0}), (uint64_t{1} << 63) | (1u << 6));
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.find(text.data(), text.size(), ~uint64_t{0}), 0u);
    // After clear, indices start again at 0.
    EXPECT_EQ(set.add("word63"), 0);
    // Mask 1 asks only for word 0, now word63, so the result is 1.
    EXPECT_EQ(set.find(text.data(), text.size(), 1), 1u);
}

} // namespace
