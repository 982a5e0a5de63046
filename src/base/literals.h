// A set of plain words searched in one pass over a text, ignoring the case
// of ASCII letters. For rule patterns that hold no pattern syntax at all:
// one pass for all of them instead of one regular expression search each.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class LiteralSet {
  public:
    static constexpr size_t MAX_WORDS = 64; // a found set is one 64-bit mask

    // Whether a pattern text, compiled without options other than caseless,
    // matches exactly the texts that hold it as a word ignoring ASCII case:
    // at least two printable ASCII characters, none of them pattern syntax.
    static bool plain(const std::string& pattern);

    // Adds a word (plain() must hold); its index, or -1 when the set is full.
    int add(const std::string& word);
    // Adds any text of at least two bytes as a word, pattern syntax or not;
    // its index, or -1 when the set is full or the text is shorter.
    int add_word(const std::string& word);
    size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }
    void clear();

    // The words of `wanted` (bit i: word i) that occur in data[0, length),
    // as a mask. The pass ends once every wanted word has been seen.
    uint64_t find(const char* data, size_t length, uint64_t wanted) const;
    // The same without vector instructions: what find does on a processor
    // without AVX2.
    uint64_t find_scalar(const char* data, size_t length, uint64_t wanted) const;

  private:
    size_t window_ = 0; // the shortest word's length (at most 255)
    // By the two bytes at the window's end (low byte first, in any case of
    // their letters): how far the window may move without passing a word.
    std::vector<uint8_t> shift_ = std::vector<uint8_t>(65536);
    std::vector<std::string> words_; // lower case
    // (the two bytes ending a word's first window_ bytes, lower case; word index), sorted
    std::vector<std::pair<uint16_t, uint16_t>> index_;
    // The vector search looks at the first prints_ bytes of every place at
    // once: by each byte's low and high half a table says which of eight
    // buckets of words may begin there. Only places left with a bucket are
    // compared with the bucket's words.
    static constexpr int BUCKETS = 8;
    int prints_ = 0; // 2 or 3 (at most the shortest word's length)
    uint8_t low_[3][16] = {}, high_[3][16] = {};
    std::vector<uint8_t> bucket_words_[BUCKETS];

    void build();
    template <int F>
    __attribute__((target("avx2"))) uint64_t find_vector(const unsigned char* text, size_t length,
                                                         uint64_t wanted) const;
    uint64_t check_places(const unsigned char* text, size_t length, size_t i, unsigned places,
                          const uint8_t* hits, uint64_t wanted) const;
    uint64_t at(const unsigned char* text, size_t length, size_t pos, uint64_t wanted) const;
};

// One word searched ignoring the case of ASCII letters, sixteen places at a
// time (first and last byte compared at once, the rest only where both fit).
class CaselessWord {
  public:
    explicit CaselessWord(const std::string& word); // not empty
    // Where the word next begins in data[from, length); npos when nowhere.
    size_t find(const char* data, size_t length, size_t from) const;
    size_t size() const { return word_.size(); }

  private:
    std::string word_; // lower case
};

// What the text of a regular expression tells for certain about every text
// it matches. Read conservatively: any syntax not known here (inline
// options, quoting, counted repeats, alternatives at the top, comments,
// bytes outside printable ASCII) makes it tell nothing.
struct PatternLiteral {
    // The longest run of characters that stands in a row in every match,
    // lower case (a match holds it ignoring ASCII case); empty: none known.
    std::string required;
    // The pattern is nothing but `required`: compiled caseless, it matches
    // exactly its occurrences ignoring ASCII case, and captures nothing.
    bool whole = false;
};
// `extended`: the pattern is compiled with the extended option (white space
// outside classes is ignored).
PatternLiteral pattern_literal(const std::string& pattern, bool extended);
