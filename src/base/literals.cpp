#include "base/literals.h"

#include <algorithm>
#include <cstring>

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
    if (words_.size() >= MAX_WORDS || !plain(word)) return -1;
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
}

void LiteralSet::clear() {
    words_.clear();
    index_.clear();
    window_ = 0;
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
