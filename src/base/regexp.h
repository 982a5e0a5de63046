// Regular expressions on PCRE2. Patterns are compiled once (JIT where the
// library can) and may be shared between threads; every match runs under
// match, depth and heap limits, so no outside text can make a match run away
// or exhaust a stack. A limit hit counts as "no match" and is logged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/misc.h"

class Filebuf;

// Plain matching (POSIX-style results: 0 means the text matches).
enum { REG_ICASE_FLAG = 1 };
struct REGEX_T;
// Flag 1 ignores case. Null after logging
// "failed to compile regular expression: %s" at LOG_ERROR.
REGEX_T* reg_compile(const char* pattern, int flags);
int reg_exec(const REGEX_T* compiled, const char* text); // 0 on a match
int reg_exec_n(const REGEX_T* compiled, const char* data, size_t length);
void reg_free(REGEX_T* compiled);
// Whether the pattern runs as JIT-compiled machine code.
bool reg_is_jit(const REGEX_T* compiled);

// Substitution.
struct REGSUB_T;
enum { REG_MAX_STRINGS = 16 }; // the whole match and up to 15 groups
struct REGMATCH_T {
    size_t start = 0;                 // match start (byte offset into the subject)
    size_t end = 0;                   // match end
    int count = 0;                    // captured strings, the whole match included
    std::vector<std::string> strings; // count entries; unset groups are empty
};
// `options` are PCRE2 compile options (see pcre_options). Null after logging.
REGSUB_T* reg_sub_compile(const char* pattern, uint32_t options);
REGMATCH_T* reg_sub_exec(const REGSUB_T* compiled, const char* text);
// Searches data[0, length) from `offset` (the subject stays whole, so '^' and
// look-behind see the real start). Null when nothing matches.
REGMATCH_T* reg_sub_exec_n(const REGSUB_T* compiled, const char* data, size_t length,
                           size_t offset);
void reg_sub_free(REGSUB_T* compiled);
void reg_sub_match_free(REGMATCH_T* match);
// Option letters (any case): i caseless, m multiline, s dot-all, x extended,
// u ungreedy; other letters are ignored.
uint32_t pcre_options(const char* letters);

// Expands a replacement for one match: "@NAME@" variables (when `variables`
// is given), "$n" captured strings, "$$", and the backslash escapes. Values
// are inserted literally (never expanded again).
std::string reg_sub_parse(const char* replacement, const REGMATCH_T* match, VARIABLES* variables);

// Replaces every match in data[0, length); returns the count and, when it is
// non-zero, the new content in `out`. An empty match copies one byte and
// moves on, so every pattern terminates.
int reg_replace_bytes(const char* data, size_t length, const REGSUB_T* compiled,
                      const char* replacement, VARIABLES* variables, std::string& out);
// The same into a Filebuf (whose storage a caller can take over with Swap).
int reg_replace_bytes(const char* data, size_t length, const REGSUB_T* compiled,
                      const char* replacement, VARIABLES* variables, Filebuf& out);
// What reg_replace_bytes gives for a caseless pattern that is nothing but
// one word, without running a pattern: every occurrence of the word, left
// to right and not overlapping, replaced by the replacement expanded for it
// ($0 is the occurrence). Returns the count (0: nothing done) and in *size
// the result's length. A result over `limit` bytes is not written;
// otherwise it goes over the text itself when it never gets ahead of the
// text still to be read (*in_place: data[0, *size) holds it), else into
// `out`. No list of occurrences is kept: a replacement that cannot grow
// the text is written in the one pass that finds them, any other is
// measured in a first pass.
class CaselessWord;
int reg_replace_word(char* data, size_t length, const CaselessWord& word, const char* replacement,
                     VARIABLES* variables, uint64_t limit, Filebuf& out, uint64_t* size,
                     bool* in_place);
// Replaces every occurrence of `from` (non-empty) by `to` (null removes).
int string_replace_bytes(const char* data, size_t length, const char* from, const char* to,
                         std::string& out);

// The same over a byte buffer with public `data`, `size`, `Resize(n)` and
// `Add(bytes, length)` (a Filebuf). Returns the number of replacements; the
// content is left alone when there were none.
template <class Buffer>
int reg_replace(Buffer* buffer, const REGSUB_T* compiled, const char* replacement,
                VARIABLES* variables) {
    if (!buffer || !compiled || !buffer->data) return 0;
    std::string out;
    int n = reg_replace_bytes(reinterpret_cast<const char*>(buffer->data), buffer->size, compiled,
                              replacement, variables, out);
    if (n) {
        buffer->Resize(0);
        if (!out.empty()) buffer->Add(out.data(), out.size());
    }
    return n;
}

template <class Buffer> int string_replace(Buffer* buffer, const char* from, const char* to) {
    if (!buffer || !buffer->data) return 0;
    std::string out;
    int n = string_replace_bytes(reinterpret_cast<const char*>(buffer->data), buffer->size, from,
                                 to, out);
    if (n) {
        buffer->Resize(0);
        if (!out.empty()) buffer->Add(out.data(), out.size());
    }
    return n;
}

// Owns a substitution pattern of a rule object, compiled with PCRE2 options
// when update() builds the rule. Empty text, or a pattern that does not
// compile (reg_sub_compile logs it), leaves no pattern.
class SubPattern {
  public:
    SubPattern() = default;
    SubPattern(const std::string& text, uint32_t options)
        : compiled(text.empty() ? nullptr : reg_sub_compile(text.c_str(), options)) {}
    SubPattern(SubPattern&& other) noexcept : compiled(other.compiled) { other.compiled = nullptr; }
    SubPattern& operator=(SubPattern&& other) noexcept {
        if (this != &other) {
            reg_sub_free(compiled);
            compiled = other.compiled;
            other.compiled = nullptr;
        }
        return *this;
    }
    SubPattern(const SubPattern&) = delete;
    SubPattern& operator=(const SubPattern&) = delete;
    ~SubPattern() { reg_sub_free(compiled); }
    bool present() const { return compiled != nullptr; }
    const REGSUB_T* get() const { return compiled; }

  private:
    REGSUB_T* compiled = nullptr;
};
