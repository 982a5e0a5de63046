/*
 * Unit tests for the regexp helpers: case-insensitive matching, compile errors, runaway patterns,
 * captures, option letters, pattern and plain string replacement, @NAME@ variables, and the word
 * replacer. Each test compiles a handle with reg_compile or reg_sub_compile, runs it, and frees it
 * with the matching free call. Replacement results are read back from a TestBuf's store or from an
 * output string. The last test compares reg_replace_word against reg_replace_bytes on random
 * texts, so the pattern engine serves as the reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

// The 8-bit code unit width must be defined before pcre2.h is included; pcre2_config below comes
// from that API.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/filebuf.h"
#include "base/literals.h"
#include "base/regexp.h"

namespace {
// Keeps data and size in step with store after every change, so anything read or written through
// them matches the string the tests compare.
struct TestBuf {
    unsigned char* data = nullptr;
    uint64_t size = 0;
    std::string store;
    explicit TestBuf(const std::string& s) { Add(s.data(), s.size()); }
    void Resize(uint64_t n) {
        store.resize(n);
        size = n;
        // resize may reallocate the string, so data is fetched again; an old pointer could dangle.
        data = reinterpret_cast<unsigned char*>(store.data());
    }
    void Add(const void* b, uint64_t n) {
        store.append(static_cast<const char*>(b), n);
        size = store.size();
        data = reinterpret_cast<unsigned char*>(store.data());
    }
};

// Returns reg_replace's count through count. On a compile failure, EXPECT_NE records the error and
// the "(no pattern)" result makes the caller's comparison fail without crashing.
std::string replace(const char* pattern, uint32_t options, const std::string& subject,
                    const char* replacement, int* count = nullptr, VARIABLES* vars = nullptr) {
    REGSUB_T* re = reg_sub_compile(pattern, options);
    EXPECT_NE(re, nullptr) << pattern;
    if (!re) return "(no pattern)";
    TestBuf b(subject);
    int n = reg_replace(&b, re, replacement, vars);
    if (count) *count = n;
    reg_sub_free(re);
    return b.store;
}
} // namespace

// Option 1 is used for caseless matching, and reg_exec returns 0 on a match; the empty pattern
// matches the empty text.
TEST(Regexp, PlainMatchIgnoresCase) {
    struct {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"^www\\.example\\.com$", "WWW.Example.COM", true},
        {"ads?\\.", "http://AD.host/", true},
        {"^/banner", "/x/banner", false},
        {"(a|b)+c", "ABABAC", true},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        REGEX_T* re = reg_compile(c.pattern, 1);
        ASSERT_NE(re, nullptr);
        EXPECT_EQ(reg_exec(re, c.text) == 0, c.match);
        reg_free(re);
    }
    REGEX_T* re = reg_compile("a.c", 1);
    uint32_t jit = 0;
    // pcre2_config reports whether the library was built with JIT, and reg_is_jit must agree with
    // it.
    pcre2_config(PCRE2_CONFIG_JIT, &jit);
    EXPECT_EQ(reg_is_jit(re), jit != 0);
    // reg_exec_n takes an explicit length and sees "a\0c" past the NUL. reg_exec stops at the NUL
    // and sees only "xa".
    std::string nul("xa\0c", 4);
    EXPECT_EQ(reg_exec_n(re, nul.data(), nul.size()), 0);
    EXPECT_NE(reg_exec(re, nul.c_str()), 0);
    EXPECT_NE(reg_exec(nullptr, "x"), 0);
    reg_free(re);
}

TEST(Regexp, CompileFailureIsReported) {
    // Both compilers must reject each malformed pattern and return null rather than a handle.
    for (const char* bad : {"(", "a[", "*x", "(?<n", "\\"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(reg_compile(bad, 1), nullptr);
        EXPECT_EQ(reg_sub_compile(bad, 0), nullptr);
    }
    EXPECT_EQ(reg_compile(nullptr, 1), nullptr);
}

TEST(Regexp, RunawayPatternEndsWithoutMatch) {
    // Nested quantifiers against a long non-matching subject would backtrack
    // for ages; the limits turn it into "no match".
    std::string subject(5000, 'a');
    subject += '!';
    for (const char* pattern : {"^(a+)+$", "^(a|aa)+$", "(a*)*b", "^(\\w+\\s?)*$"}) {
        SCOPED_TRACE(pattern);
        REGEX_T* re = reg_compile(pattern, 1);
        ASSERT_NE(re, nullptr);
        EXPECT_NE(reg_exec(re, subject.c_str()), 0);
        reg_free(re);
        REGSUB_T* sub = reg_sub_compile(pattern, 0);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(reg_sub_exec(sub, subject.c_str()), nullptr);
        std::string out;
        // The byte replacer must also hit the limit and report zero replacements.
        EXPECT_EQ(reg_replace_bytes(subject.data(), subject.size(), sub, "x", nullptr, out), 0);
        reg_sub_free(sub);
    }
    // A deep but legitimate match over a long subject still works.
    std::string big(100000, 'b');
    // 100000 'b's through a repeated group must still match within the limits.
    REGEX_T* re = reg_compile("^(a|b)*$", 1);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(reg_exec(re, big.c_str()), 0);
    reg_free(re);
}

TEST(Regexp, SubExecCaptures) {
    REGSUB_T* re = reg_sub_compile("b(.)(x)?", 0);
    REGMATCH_T* m = reg_sub_exec(re, "abcd");
    ASSERT_NE(m, nullptr);
    // Offsets cover the whole match: "bc" in "abcd" runs from 1 to 3.
    EXPECT_EQ(m->start, 1u);
    EXPECT_EQ(m->end, 3u);
    // count is 2 because the optional second group took no part: strings[0] is the whole match and
    // strings[1] is group 1.
    ASSERT_EQ(m->count, 2);
    EXPECT_EQ(m->strings[0], "bc");
    EXPECT_EQ(m->strings[1], "c");
    reg_sub_match_free(m);
    EXPECT_EQ(reg_sub_exec(re, "xyz"), nullptr);
    reg_sub_free(re);
    // More than 15 groups: the first 16 strings are kept.
    std::string many;
    for (int i = 0; i < 20; i++)
        many += "(.)";
    re = reg_sub_compile(many.c_str(), 0);
    m = reg_sub_exec(re, "abcdefghijklmnopqrstuvwxyz");
    ASSERT_NE(m, nullptr);
    // With 20 groups the count is capped at REG_MAX_STRINGS, so strings[15] is group 15, the
    // fifteenth letter "o".
    EXPECT_EQ(m->count, REG_MAX_STRINGS);
    EXPECT_EQ(m->strings[15], "o");
    reg_sub_match_free(m);
    reg_sub_free(re);
}

TEST(Regexp, OptionLetters) {
    // Letters are read without regard to case, and unknown letters or a null string add no flags.
    EXPECT_EQ(pcre_options("iMsXu"), pcre_options("imsxu"));
    EXPECT_EQ(pcre_options("qz"), 0u);
    EXPECT_EQ(pcre_options(nullptr), 0u);
    EXPECT_EQ(replace("A", pcre_options("i"), "aAa", "b"), "bbb");
    EXPECT_EQ(replace("A", pcre_options(""), "aAa", "b"), "aba");
    // With m, '^' also matches after each newline; the x after 'y' is not at a line start.
    EXPECT_EQ(replace("^x", pcre_options("m"), "x\nx\nyx", "-"), "-\n-\nyx");
    EXPECT_EQ(replace("a.b", pcre_options("s"), "a\nb", "-"), "-");
    EXPECT_EQ(replace("a+", pcre_options("u"), "aaa", "-"), "---");
}

// Trace of "x*" on "axb": an empty match at 0 gives "-", 'a' is copied, "x" at 1 gives "-", an
// empty match before 'b' gives "-", 'b' is copied, and an empty match at the end gives "-", for
// "-a--b-" and 4. In replacements, $$ is a dollar sign, \q is q, a missing group such as $9 is
// empty, a trailing lone '$' stays, a trailing lone backslash is dropped, and "$!" vanishes.
TEST(Regexp, ReplaceTable) {
    struct {
        const char* pattern;
        std::string subject;
        const char* replacement;
        std::string result;
        int count;
    } cases[] = {
        {"b(.)", "abcbd", "[$1$$]", "a[c$][d$]", 2},
        // '^' matches only at the real start, not again after each replacement.
        {"^a", "aaab", "x", "xaab", 1},
        {"^", "abc", ">", ">abc", 1},
        // Empty matches advance one byte.
        {"x*", "abc", "-", "-a-b-c-", 4},
        {"x*", "axb", "-", "-a--b-", 4},
        {"q", "abc", "-", "abc", 0},
        // Embedded NUL bytes are part of the subject.
        {"b", std::string("a\0b\0b", 5), "X", std::string("a\0X\0X", 5), 2},
        {"\\x00", std::string("a\0b", 3), "_", "a_b", 1},
        // Escapes and group numbers.
        {"(a)", "a", "\\t\\n\\\\\\q$9$", "\t\n\\q$", 1},
        {"(a)", "a", "$0$1\\", "aa", 1},
        {"(a)", "a", "$!x", "x", 1},
        // Look-behind sees the text before the offset.
        {"(?<=a)b", "abab", "X", "aXaX", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + std::string(" / ") + c.replacement);
        int n = -1;
        EXPECT_EQ(replace(c.pattern, 0, c.subject, c.replacement, &n), c.result);
        EXPECT_EQ(n, c.count);
    }
    // A null replacement removes the matches.
    REGSUB_T* re = reg_sub_compile("b", 0);
    TestBuf b("abcb");
    // A null replacement deletes each match, and the return value is still the number of matches.
    EXPECT_EQ(reg_replace(&b, re, nullptr, nullptr), 2);
    EXPECT_EQ(b.store, "ac");
    reg_sub_free(re);
}

TEST(Regexp, ReplaceWithVariables) {
    VARIABLES vars{{"HOST", "example.org"}, {"EVIL", "$1\\n@HOST@"}};
    int n = 0;
    // @HOST@ is replaced by its value, @@ gives one '@', and the unknown @MISSING@ gives nothing.
    EXPECT_EQ(replace("(x)", 0, "axb", "<@HOST@:$1@@@MISSING@>", &n, &vars), "a<example.org:x@>b");
    EXPECT_EQ(n, 1);
    // Looking up the unknown name leaves a MISSING entry in the map.
    EXPECT_EQ(vars.count("MISSING"), 1u);
    // A variable's value is inserted as it stands.
    EXPECT_EQ(replace("(x)", 0, "x", "@EVIL@", nullptr, &vars), "$1\\n@HOST@");
    // Without a variable map '@' is an ordinary character.
    EXPECT_EQ(replace("x", 0, "x", "@HOST@", nullptr, nullptr), "@HOST@");
}

// from is matched literally. The replacement text is not scanned again, so "aaa" with a to aa
// gives six a's and a count of 3. An empty from replaces nothing, a null to deletes, and NUL bytes
// count as ordinary bytes.
TEST(Regexp, StringReplace) {
    struct {
        std::string subject;
        const char* from;
        const char* to;
        std::string result;
        int count;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa", 3},
        {"abcabc", "bc", nullptr, "aa", 2},
        {"abc", "x", "y", "abc", 0},
        {"abc", "", "y", "abc", 0},
        {std::string("a\0a", 3), "a", "b", std::string("b\0b", 3), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        TestBuf b(c.subject);
        EXPECT_EQ(string_replace(&b, c.from, c.to), c.count);
        EXPECT_EQ(b.store, c.result);
    }
}

// A word searched without a pattern run gives what the caseless pattern
// gives, whether written over the text or into a new one, and writes
// nothing past the limit.
TEST(Regexp, WordReplaceGivesWhatThePatternGives) {
    const char* words[] = {"colour", "ab", "a", "x.Y"};
    const char* replacements[] = {"color", "", "[$0]", "@HOST@$1", "longer than the word",
                                  "a\\$0", "$0$0"};
    // Both cases of the words' letters, a dot, a space, one high byte and a NUL, so the texts hold
    // near-misses and case variants.
    const std::string alphabet = std::string("abcolurxyABCOLURXY. \xe1") + '\0';
    // A fixed seed makes every run test the same texts.
    std::mt19937 random(3);
    for (const char* w : words) {
        // The pattern that is nothing but the word, as a rule writes it.
        std::string pattern;
        for (const char* p = w; *p; p++)
            pattern += *p == '.' ? std::string("\\.") : std::string(1, *p);
        REGSUB_T* re = reg_sub_compile(pattern.c_str(), pcre_options("imsx"));
        ASSERT_NE(re, nullptr);
        CaselessWord word(w);
        for (const char* r : replacements) {
            for (int n = 0; n < 200; n++) {
                // The first 150 texts are shorter than 40 bytes and the rest are shorter than 300;
                // odd rounds splice the word in so that matches happen.
                std::string t(random() % (n < 150 ? 40 : 300), ' ');
                for (char& ch : t)
                    ch = alphabet[random() % alphabet.size()];
                if (n % 2 && t.size() > strlen(w)) t.replace(random() % (t.size() - strlen(w)), strlen(w), w);
                SCOPED_TRACE(std::string(w) + " / " + r + " in " + t);
                // Two equal maps let the two runs add entries on their own, and the maps are
                // compared afterwards.
                VARIABLES vars_a{{"HOST", "h"}}, vars_b{{"HOST", "h"}};
                std::string expected;
                const int want = reg_replace_bytes(t.data(), t.size(), re, r, &vars_a, expected);
                std::string text = t;
                Filebuf out;
                uint64_t size = 0;
                bool in_place = false;
                // With no limit, the result lands either over text (in_place set, the first size
                // bytes) or in out.
                const int got = reg_replace_word(text.data(), text.size(), word, r, &vars_b,
                                                 UINT64_MAX, out, &size, &in_place);
                ASSERT_EQ(got, want);
                // With no match, the text must come back unchanged.
                if (!want) {
                    EXPECT_EQ(text, t);
                    continue;
                }
                EXPECT_EQ(size, expected.size());
                EXPECT_EQ(in_place ? text.substr(0, size) : std::string(out.data ? out.data : "", out.size),
                          expected);
                EXPECT_EQ(vars_a, vars_b);
                // Over the limit: counted, measured, nothing written.
                if (expected.empty()) continue;
                text = t;
                // out is emptied so the size check below shows that nothing new was written.
                out.Resize(0);
                // One byte below the needed size: the count is still returned and size still gives
                // the full length, but neither text nor out is written.
                EXPECT_EQ(reg_replace_word(text.data(), text.size(), word, r, &vars_b,
                                           expected.size() - 1, out, &size, &in_place),
                          want);
                EXPECT_EQ(size, expected.size());
                EXPECT_EQ(text, t);
                EXPECT_EQ(out.size, 0u);
            }
        }
        reg_sub_free(re);
    }
}
