#include "base/literals.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <immintrin.h>

// The search is Wu and Manber's: a window as long as the shortest word slides
// over the text; the byte pair at its end says how far it may move on at
// once, by where that pair stands in the words' beginnings. Only a pair that
// ends some word's beginning stops the window, and only the words with that
// pair there are compared in full.

namespace {

inline unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

inline unsigned char upper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c & ~0x20) : c;
}

inline uint16_t pair_of(unsigned char a, unsigned char b) {
    return static_cast<uint16_t>(a | (b << 8));
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Whether the text at p holds the lower-case word.
inline bool same_folded(const unsigned char* p, const std::string& word) {
    for (size_t i = 0; i < word.size(); i++)
        if (lower(p[i]) != static_cast<unsigned char>(word[i])) return false;
    return true;
}

} // namespace

bool LiteralSet::plain(const std::string& pattern) {
    if (pattern.size() < 2) return false;
    for (unsigned char c : pattern) {
        if (c < 0x20 || c > 0x7e) return false;
        if (strchr("\\^$.|?*+()[]{}", c)) return false;
    }
    return true;
}

int LiteralSet::add(const std::string& word) {
    return plain(word) ? add_word(word) : -1;
}

int LiteralSet::add_word(const std::string& word) {
    if (words_.size() >= MAX_WORDS || word.size() < 2) return -1;
    std::string folded(word);
    for (char& c : folded)
        c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    words_.push_back(std::move(folded));
    build();
    return static_cast<int>(words_.size()) - 1;
}

void LiteralSet::build() {
    window_ = SIZE_MAX;
    for (const std::string& w : words_)
        window_ = std::min(window_, w.size());
    window_ = std::min<size_t>(window_, 255);
    std::fill(shift_.begin(), shift_.end(), static_cast<uint8_t>(window_ - 1));
    index_.clear();
    for (size_t k = 0; k < words_.size(); k++) {
        const auto* w = reinterpret_cast<const unsigned char*>(words_[k].data());
        // The pair ending at j moves the window by window_ - 1 - j.
        for (size_t j = 1; j < window_; j++) {
            const auto s = static_cast<uint8_t>(window_ - 1 - j);
            for (unsigned char a : {w[j - 1], upper(w[j - 1])})
                for (unsigned char b : {w[j], upper(w[j])}) {
                    uint8_t& entry = shift_[pair_of(a, b)];
                    entry = std::min(entry, s);
                }
        }
        index_.emplace_back(pair_of(w[window_ - 2], w[window_ - 1]), static_cast<uint16_t>(k));
    }
    std::sort(index_.begin(), index_.end());

    // Buckets: words in the order of their first bytes, cut in eight runs,
    // so that words sharing a beginning share a bucket.
    prints_ = static_cast<int>(std::min<size_t>(window_, 3));
    std::vector<uint16_t> order(words_.size());
    for (size_t k = 0; k < order.size(); k++)
        order[k] = static_cast<uint16_t>(k);
    std::sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) {
        return words_[a].compare(0, prints_, words_[b], 0, prints_) < 0;
    });
    memset(low_, 0, sizeof low_);
    memset(high_, 0, sizeof high_);
    for (auto& list : bucket_words_)
        list.clear();
    for (size_t n = 0; n < order.size(); n++) {
        const size_t b = n * BUCKETS / order.size();
        const uint16_t k = order[n];
        bucket_words_[b].push_back(static_cast<uint8_t>(k));
        for (int j = 0; j < prints_; j++)
            for (unsigned char c : {static_cast<unsigned char>(words_[k][j]),
                                    upper(static_cast<unsigned char>(words_[k][j]))}) {
                low_[j][c & 15] |= static_cast<uint8_t>(1u << b);
                high_[j][c >> 4] |= static_cast<uint8_t>(1u << b);
            }
    }
}

void LiteralSet::clear() {
    words_.clear();
    index_.clear();
    window_ = 0;
    prints_ = 0;
    for (auto& list : bucket_words_)
        list.clear();
}

// The words whose first window_ bytes end in the pair at `end` (the window
// starts at pos) and occur there; kept out of the search loop, which runs
// through every window and should stay small.
__attribute__((noinline)) uint64_t LiteralSet::at(const unsigned char* text, size_t length,
                                                  size_t pos, uint64_t wanted) const {
    const unsigned char* end = text + pos + window_ - 2;
    const uint16_t folded = pair_of(lower(end[0]), lower(end[1]));
    uint64_t found = 0;
    auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(folded, uint16_t{0}));
    for (; it != index_.end() && it->first == folded; ++it) {
        const uint64_t bit = uint64_t{1} << it->second;
        if (!(wanted & bit)) continue;
        const std::string& word = words_[it->second];
        if (word.size() <= length - pos && same_folded(text + pos, word)) found |= bit;
    }
    return found;
}

namespace {

inline uint16_t pair_at(const unsigned char* p) {
    uint16_t key;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(&key, p, 2);
#else
    key = pair_of(p[0], p[1]);
#endif
    return key;
}

} // namespace

uint64_t LiteralSet::find(const char* data, size_t length, uint64_t wanted) const {
    if (words_.size() < MAX_WORDS) wanted &= (uint64_t{1} << words_.size()) - 1;
    if (!data || !wanted || length < window_) return 0;
    if (have_avx2()) {
        const auto* text = reinterpret_cast<const unsigned char*>(data);
        return prints_ == 2 ? find_vector<2>(text, length, wanted)
                            : find_vector<3>(text, length, wanted);
    }
    return find_scalar(data, length, wanted);
}

namespace {

// The buckets the byte at each of 32 places allows by its two halves.
__attribute__((target("avx2"))) inline __m256i allowed(const unsigned char* at, __m256i low,
                                                       __m256i high) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
}

} // namespace

// The words of the buckets that may begin at each place of a step with
// hits, compared in full; kept out of the search loop.
__attribute__((noinline)) uint64_t LiteralSet::check_places(const unsigned char* text,
                                                            size_t length, size_t i,
                                                            unsigned places, const uint8_t* hits,
                                                            uint64_t wanted) const {
    uint64_t found = 0;
    do {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(places));
        places &= places - 1;
        const size_t pos = i + k;
        unsigned bucket = hits[k];
        do {
            const unsigned b = static_cast<unsigned>(__builtin_ctz(bucket));
            bucket &= bucket - 1;
            for (uint8_t w : bucket_words_[b]) {
                const uint64_t bit = uint64_t{1} << w;
                if (!(wanted & bit) || (found & bit)) continue;
                const std::string& word = words_[w];
                if (word.size() <= length - pos && same_folded(text + pos, word)) found |= bit;
            }
        } while (bucket);
    } while (places);
    return found;
}

// Thirty-two places per step: for each of the first F bytes of every
// place, the buckets its low half allows and those its high half allows
// (one table look-up for 32 bytes each), all ANDed together.
template <int F>
__attribute__((target("avx2"))) uint64_t
LiteralSet::find_vector(const unsigned char* text, size_t length, uint64_t wanted) const {
    uint64_t found = 0;
    __m256i low[F], high[F];
    for (int j = 0; j < F; j++) {
        low[j] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low_[j])));
        high[j] =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high_[j])));
    }
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    alignas(32) uint8_t hits[32];
    for (; length - i >= 32 + (F - 1); i += 32) {
        __m256i m = allowed(text + i, low[0], high[0]);
        for (int j = 1; j < F; j++)
            m = _mm256_and_si256(m, allowed(text + i + j, low[j], high[j]));
        const unsigned places =
            ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, zero)));
        if (!places) continue;
        _mm256_store_si256(reinterpret_cast<__m256i*>(hits), m);
        found |= check_places(text, length, i, places, hits, wanted & ~found);
        if (found == wanted) return found;
    }
    // The last places, each looked up alone.
    for (; i + window_ <= length; i++) {
        found |= at(text, length, i, wanted & ~found);
        if (found == wanted) break;
    }
    return found;
}

uint64_t LiteralSet::find_scalar(const char* data, size_t length, uint64_t wanted) const {
    if (words_.size() < MAX_WORDS) wanted &= (uint64_t{1} << words_.size()) - 1;
    uint64_t found = 0;
    if (!data || !wanted || length < window_) return found;
    const auto* text = reinterpret_cast<const unsigned char*>(data);
    const uint8_t* shift = shift_.data();
    const size_t back = window_ - 2;
    // A window is known by where its last pair begins: back .. length - 2.
    // Each step's table look-up waits for the one before it, so four windows
    // slide at once, each over a quarter of the text: a word belongs to the
    // quarter its window's last pair begins in.
    constexpr int LANES = 4;
    const size_t first = back, end = length - 1, span = end - first;
    size_t at_[LANES], stop[LANES];
    for (int k = 0; k < LANES; k++) {
        at_[k] = first + span * k / LANES;
        stop[k] = first + span * (k + 1) / LANES;
    }
    auto slow = [&](size_t& i) {
        found |= at(text, length, i - back, wanted & ~found);
        i++;
    };
    while (at_[0] < stop[0] && at_[1] < stop[1] && at_[2] < stop[2] && at_[3] < stop[3]) {
        const uint8_t s0 = shift[pair_at(text + at_[0])];
        const uint8_t s1 = shift[pair_at(text + at_[1])];
        const uint8_t s2 = shift[pair_at(text + at_[2])];
        const uint8_t s3 = shift[pair_at(text + at_[3])];
        at_[0] += s0;
        at_[1] += s1;
        at_[2] += s2;
        at_[3] += s3;
        if ((s0 == 0) | (s1 == 0) | (s2 == 0) | (s3 == 0)) {
            if (!s0) slow(at_[0]);
            if (!s1) slow(at_[1]);
            if (!s2) slow(at_[2]);
            if (!s3) slow(at_[3]);
            if (found == wanted) return found;
        }
    }
    for (int k = 0; k < LANES; k++) {
        size_t i = at_[k];
        while (i < stop[k]) {
            const uint8_t s = shift[pair_at(text + i)];
            if (s) {
                i += s;
                continue;
            }
            slow(i);
            if (found == wanted) return found;
        }
    }
    return found;
}

// ------------------------------------------------------------ CaselessWord

namespace {

inline bool letter(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

} // namespace

CaselessWord::CaselessWord(const std::string& word) : word_(word) {
    for (char& c : word_)
        c = static_cast<char>(lower(static_cast<unsigned char>(c)));
}

namespace {

// The first place in [*i, end) where the lower-case word begins, 32 places
// per step (see CaselessWord::find); npos when there is none before the
// last 31 places, where *i is left for the caller to go on.
__attribute__((target("avx2"))) size_t find_word_avx2(const unsigned char* text, size_t* from,
                                                      size_t end, const std::string& word) {
    size_t& i = *from;
    const size_t m = word.size();
    const auto mask_of = [](unsigned char c) { return letter(c) ? char{0x20} : char{0}; };
    const unsigned char first = static_cast<unsigned char>(word[0]);
    const unsigned char last = static_cast<unsigned char>(word[m - 1]);
    const __m256i f = _mm256_set1_epi8(static_cast<char>(first));
    const __m256i fm = _mm256_set1_epi8(mask_of(first));
    const __m256i l = _mm256_set1_epi8(static_cast<char>(last));
    const __m256i lm = _mm256_set1_epi8(mask_of(last));
    for (; end - i >= 32; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + m - 1));
        unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, fm), f),
                             _mm256_cmpeq_epi8(_mm256_or_si256(b, lm), l))));
        while (bits) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(bits));
            if (same_folded(text + at, word)) return at;
            bits &= bits - 1;
        }
    }
    return std::string::npos;
}

} // namespace

size_t CaselessWord::find(const char* data, size_t length, size_t from) const {
    const size_t m = word_.size();
    if (!data || m == 0 || from > length || length - from < m) return std::string::npos;
    const auto* text = reinterpret_cast<const unsigned char*>(data);
    const unsigned char first = static_cast<unsigned char>(word_[0]);
    const unsigned char last = static_cast<unsigned char>(word_[m - 1]);
    size_t i = from;
    const size_t end = length - m + 1; // places a word may begin: [from, end)
    if (have_avx2()) {
        const size_t at = find_word_avx2(text, &i, end, word_);
        if (at != std::string::npos) return at;
    }
    {
        // A byte ORed with 0x20 equals a lower-case letter exactly when it
        // is that letter in either case; other bytes are compared as they
        // are. (With AVX2 this does the last 16 to 31 places.)
        const auto mask_of = [](unsigned char c) { return letter(c) ? char{0x20} : char{0}; };
        const __m128i f = _mm_set1_epi8(static_cast<char>(first)), fm = _mm_set1_epi8(mask_of(first));
        const __m128i l = _mm_set1_epi8(static_cast<char>(last)), lm = _mm_set1_epi8(mask_of(last));
        for (; end - i >= 16; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1));
            unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fm), f),
                              _mm_cmpeq_epi8(_mm_or_si128(b, lm), l))));
            while (bits) {
                const size_t at = i + static_cast<size_t>(__builtin_ctz(bits));
                if (same_folded(text + at, word_)) return at;
                bits &= bits - 1;
            }
        }
    }
    for (; i < end; i++)
        if (lower(text[i]) == first && same_folded(text + i, word_)) return i;
    return std::string::npos;
}

// ------------------------------------------------------------ pattern_literal

namespace {

// Reads a pattern's text at the top level; see pattern_literal.
class LiteralReader {
  public:
    LiteralReader(const std::string& pattern, bool extended) : p_(pattern), x_(extended) {}

    PatternLiteral read() {
        PatternLiteral out;
        bool only_literals = true;
        bool last_literal = false; // the token before was a character added to run_
        size_t i = 0;
        while (i < p_.size()) {
            const unsigned char c = static_cast<unsigned char>(p_[i]);
            if (c >= 0x80) return {};
            if (space(c)) {
                if (!x_) {
                    if (c != ' ') return {};
                    add(' ');
                    last_literal = true;
                }
                i++;
                continue;
            }
            if (c < 0x20) return {};
            switch (c) {
            case '\\': {
                if (i + 1 >= p_.size()) return {};
                const unsigned char d = static_cast<unsigned char>(p_[i + 1]);
                if (d >= 0x80 || d < 0x20) return {};
                i += 2;
                if (isalnum(d)) {
                    // Escapes of one letter that stand for a set of
                    // characters, an assertion or one non-printable
                    // character; any other (numbers, \x, \Q, \p{...}) ends
                    // the reading.
                    if (!strchr("dDwWsShHvVRbBAzZGKXaefnrt", d)) return {};
                    cut();
                    last_literal = false;
                    only_literals = false;
                } else {
                    add(static_cast<char>(d));
                    last_literal = true;
                }
                continue;
            }
            case '[':
                if (!skip_class(i)) return {};
                cut();
                last_literal = false;
                only_literals = false;
                continue;
            case '(':
                if (!skip_group(i)) return {};
                cut();
                last_literal = false;
                only_literals = false;
                continue;
            case '*':
            case '?':
                // The character before may be missing from a match.
                if (last_literal) run_.pop_back();
                [[fallthrough]];
            case '+':
                cut();
                last_literal = false;
                only_literals = false;
                i++;
                continue;
            case '.':
            case '^':
            case '$':
                cut();
                last_literal = false;
                only_literals = false;
                i++;
                continue;
            case '#':
                if (x_) return {};
                break;
            case '|':
            case ')':
            case '{':
                return {};
            default:
                break;
            }
            add(static_cast<char>(c));
            last_literal = true;
            i++;
        }
        cut();
        out.required = best_;
        out.whole = only_literals && !best_.empty() && pieces_ == 1;
        return out;
    }

  private:
    const std::string& p_;
    const bool x_;
    std::string run_, best_;
    int pieces_ = 0; // runs cut so far that held something

    static bool space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    void add(char c) { run_ += static_cast<char>(lower(static_cast<unsigned char>(c))); }

    void cut() {
        if (!run_.empty()) pieces_++;
        if (run_.size() > best_.size()) best_ = run_;
        run_.clear();
    }

    // An escape inside a class or a group: false for those that read on
    // past their second character or change how the rest is read.
    bool skip_escape(size_t& i) const {
        if (i + 1 >= p_.size()) return false;
        const char d = p_[i + 1];
        if (d == 'Q' || d == 'E' || d == 'c') return false;
        i += 2;
        return true;
    }

    // From '[' past its closing ']'.
    bool skip_class(size_t& i) const {
        i++;
        if (i < p_.size() && p_[i] == '^') i++;
        if (i < p_.size() && p_[i] == ']') i++;
        while (i < p_.size()) {
            const char c = p_[i];
            if (c == '\\') {
                if (!skip_escape(i)) return false;
            } else if (c == '[' && i + 1 < p_.size() && strchr(":.=", p_[i + 1])) {
                // A POSIX class "[:name:]" and its kin.
                const char kind[3] = {p_[i + 1], ']', '\0'};
                const size_t close = p_.find(kind, i + 2);
                if (close == std::string::npos) return false;
                i = close + 2;
            } else if (c == ']') {
                i++;
                return true;
            } else {
                i++;
            }
        }
        return false;
    }

    // A group opening at i: only plain, non-capturing, named and look-around
    // groups are known.
    bool group_start_known(size_t i) const {
        if (i + 1 < p_.size() && p_[i + 1] == '*') return false;
        if (i + 1 >= p_.size() || p_[i + 1] != '?') return true;
        if (i + 2 >= p_.size()) return false;
        const char k = p_[i + 2];
        if (k == ':' || k == '=' || k == '!') return true;
        if (k != '<' || i + 3 >= p_.size()) return false;
        const char n = p_[i + 3];
        return n == '=' || n == '!' || isalpha(static_cast<unsigned char>(n));
    }

    // From '(' past its closing ')'.
    bool skip_group(size_t& i) const {
        int depth = 0;
        while (i < p_.size()) {
            const unsigned char c = static_cast<unsigned char>(p_[i]);
            if (c >= 0x80) return false;
            if (c == '\\') {
                if (!skip_escape(i)) return false;
            } else if (c == '[') {
                if (!skip_class(i)) return false;
            } else if (c == '#' && x_) {
                return false;
            } else if (c == '(') {
                if (!group_start_known(i)) return false;
                depth++;
                i++;
            } else if (c == ')') {
                i++;
                if (--depth == 0) return true;
            } else {
                i++;
            }
        }
        return false;
    }
};

} // namespace

PatternLiteral pattern_literal(const std::string& pattern, bool extended) {
    return LiteralReader(pattern, extended).read();
}
