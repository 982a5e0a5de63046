// Shared small library: the URL record, URL encoding, string and string-array
// helpers, HTML escaping, template variables, time spans, sizes, the FTP
// address notation, status and template tables, configuration value lists,
// and MD5, Base64 and Blowfish. Everything is reentrant; the only shared
// state is the Blowfish key-schedule cache (locked) and `gmtoffset`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/time.h>

#include "base/config_error.h"

// ---------------------------------------------------------------- URLs

struct URL {
    char* user = nullptr;     // before '@', or null
    char* password = nullptr; // before '@', or null
    char* protocol = nullptr; // scheme, lower case
    char* host = nullptr;     // lower case; only name or IP-literal characters
    char* file = nullptr;     // path and query, "/" when absent, fragment removed
    int port = 0;             // explicit port, else the scheme's default
};

// New record or null. Fails on: no "scheme://", a user part that is not
// user ':' password (each 1..128 characters), an empty host or a host holding
// anything but letters, digits, '-', '.', '_' (or '[', ']', ':' inside an IPv6
// literal "[...]"), a port that is not 1..65535.
URL* url_parse(const char* text);
// New text "%s://%s:%d%s" (protocol, host, port, file); null for a null record.
char* url_create(const URL* url);
// 1 when equal, else 0.
int urlcmp(const URL* a, const URL* b);
void url_free(URL* url);
// New text; at most `max` input characters are encoded / decoded.
char* url_encode(const char* text, size_t max);
char* url_decode(const char* text, size_t max);
// url_decode into out (replaced).
void url_decode_into(const char* text, size_t max, std::string& out);
// New text: the path cut at '#' and stripped (url_strip).
char* url_path_fix(const char* path);
// The same as a string.
std::string url_path_fixed(std::string_view path);
// Removes, in place, every byte that is 0x20 or lower or 0x80 or higher.
void url_strip(char* text);
// 80 for "http", 21 for "ftp" (any case), otherwise 0.
int protocol_port(const char* scheme);
// New HTML text with one link per directory level (components are escaped).
char* path_to_url(const char* path);
// True when the text has only digits and dots and exactly three dots.
bool isip(const char* text);

// The host as filters match it and connections use it: lower case, trailing
// dots removed, an IPv4 address in any spelling inet_aton accepts (1 to 4
// parts, each decimal, octal with a leading 0 or hexadecimal with 0x) as the
// dotted quad, an IPv6 literal "[...]" in its compressed form. False for a
// host that cannot be used: empty, a broken IPv6 literal, or a name whose
// last label is a number (decimal or 0x hex) that is no IPv4 address.
bool url_host_canonical(std::string_view host, std::string& out);
// The address of a numeric IPv4 host in any inet_aton spelling, host order.
bool ipv4_numeric(std::string_view text, uint32_t* address);
// The path (and query) as filters match it and the origin receives it:
// escapes of unreserved characters (ALPHA DIGIT - . _ ~) decoded, the other
// escapes kept with upper-case hex digits, repeated slashes merged and "."
// and ".." segments removed. The query, from the first '?', is left as is.
std::string url_path_canonical(std::string_view file);

// ---------------------------------------------------------------- strings

char* s_strncpy(char* dst, const char* src, size_t size);
char* s_strncat(char* dst, const char* src, size_t size);
size_t s_strnlen(const char* text, size_t max);
const char* s_strcasestr(const char* haystack, const char* needle);
void s_strip_char(char* text, char from, char to);
void string_tolower(char* text);
// Grows the heap text (or starts one when null) and appends `more`.
char* string_append(char* text, const char* more);
// Null-terminated array of heap strings; free with array_free.
char** string_break(const char* text, char separator);
size_t array_length(char** array);
char* array_merge(char** array, char separator);
void array_free(char** array);
bool isempty(const char* text, size_t max);
// Copies the characters of a non-empty text into `bytes` (at most `size`);
// returns the count (0 for null or empty).
size_t signed_to_unsigned_char(const char* text, unsigned char* bytes, size_t size);

// string_to_html flags
enum : int {
    HTML_NEWLINE_BR = 1, // newline becomes "<br>"; alone, also breaks long words
    HTML_BLANK_NBSP = 2, // blank becomes "&nbsp;"
    HTML_BACKSLASH = 4,  // each of ';.?/\[]{}()+*|$ gets a backslash before it
};
// New HTML-escaped text: '"' "&quot;", '<' "&lt;", '>' "&gt;", '&' "&amp;",
// '\'' "&#39;", plus the flag rules.
char* string_to_html(const char* text, int flags);
// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(std::string_view text);
// The line length used by string_to_html(text, 1). The general settings
// provide the real one; this library carries a weak default of 80.
int linelength_get();

// MD5 of the text as 32 lower-case hex digits and a NUL (33 bytes).
void md5_string(const char* text, char out[33]);
void md5_hex(const void* data, size_t length, char out[33]);
void md5_digest(const void* data, size_t length, unsigned char out[16]);
// Base64, standard alphabet with padding. Decoding accepts missing padding,
// rejects any other byte outside the alphabet and returns false then.
std::string base64_encode(std::string_view data);
bool base64_decode(std::string_view text, std::string& out);
// Blowfish-derived token: text padded with NUL bytes to a multiple of 8, each
// block enciphered (ECB) and written as 12 characters of
// "./0-9a-zA-Z". New text, or null for an empty or null key.
char* blowfish_encrypt(const char* key, const char* text);
// One raw block, for tests and other users; key of 1..72 bytes.
void blowfish_encipher_block(const unsigned char* key, size_t keylength, uint32_t* left,
                             uint32_t* right);

uint64_t xpow(unsigned n);

// ---------------------------------------------------------------- time and sizes

enum { TMP_YEAR, TMP_MONTH, TMP_DAY, TMP_WEEKDAY, TMP_HOUR, TMP_MINUTE, TMP_FIELDS };
// A partial point in time: for each component a set flag and a value in the
// units of struct tm (tm_year, tm_mon, tm_mday, tm_wday, tm_hour, tm_min).
struct tm_partial {
    struct {
        bool set = false;
        int value = 0;
    } field[TMP_FIELDS];
};
bool in_absolutetimerange(const struct tm* t, const tm_partial* start, const tm_partial* end);
bool in_alltimerange(const struct tm* t, const tm_partial* start, const tm_partial* end);

// Seconds added to the system time by utc_time(); set once at start-up by
// gmtoffset_init() to minus the local zone's offset from UTC.
extern long gmtoffset;
void gmtoffset_init();
time_t utc_time(time_t* out);

int64_t timeval_diff_us(const struct timeval* a, const struct timeval* b); // b - a
int64_t timeval_diff_ms(const struct timeval* a, const struct timeval* b); // b - a
int64_t timeval_cmp(const struct timeval* a, const struct timeval* b);     // a - b
char* timeval_to_string(const struct timeval* duration);                   // "hh:mm:ss.hh"
char* filesize(uint64_t bytes);
double s_filesize(int64_t value, char* unit);
const char* unit_to_string(char letter);
int mode_parse(const char* text);

// ---------------------------------------------------------------- protocol helpers

// "h1,h2,h3,h4,p1,p2" (each 0..255, blanks around numbers allowed) into a new
// IPv4 address (free with xfree), or null.
struct sockaddr_in* ftpport_parse(const char* text);
char* ftpport_create(const struct sockaddr_in* address);
const char* code_to_error(int status);
const char* error_to_template(int code);
const char* tvn_ldaperror(int code);

// Template variables: "@NAME@" is replaced by the value of NAME (nothing when
// unset or empty; an unset name is added with an empty value), "@@" by "@".
// The reference closes within 64 bytes of its opening '@'.
//
// The set of one connection: a flat table with a hash index of the names.
// Emptying it keeps the entries with their room, so a keep-alive
// connection's requests set the same names and values without allocating;
// a released table hands its entries to the next new one on the thread.
// Iteration runs in the order the names were first set.
class VARIABLES {
    // Each entry has a place of its own: a value stays where it is while
    // others are added or erased, as a map's would.
    using Entries = std::vector<std::unique_ptr<std::pair<std::string, std::string>>>;

  public:
    using value_type = std::pair<std::string, std::string>;
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = VARIABLES::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;
        const_iterator() = default;
        explicit const_iterator(Entries::const_iterator at) : at_(at) {}
        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++at_;
            return old;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }
        bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

      private:
        Entries::const_iterator at_;
    };
    using iterator = const_iterator;

    VARIABLES() = default;
    VARIABLES(std::initializer_list<std::pair<std::string_view, std::string_view>> list);
    VARIABLES(const VARIABLES& other);
    VARIABLES& operator=(const VARIABLES& other);
    VARIABLES(VARIABLES&& other) noexcept { swap(other); }
    VARIABLES& operator=(VARIABLES&& other) noexcept {
        if (this != &other) {
            swap(other);
            other.clear();
        }
        return *this;
    }
    void swap(VARIABLES& other) noexcept {
        entries_.swap(other.entries_);
        hashes_.swap(other.hashes_);
        slots_.swap(other.slots_);
        std::swap(count_, other.count_);
        std::swap(replay_, other.replay_);
    }

    // The value of name, added empty when unset.
    std::string& operator[](std::string_view name);
    // Sets name to value (added when unset).
    void set(std::string_view name, std::string_view value);
    // Adds name with value unless it is set; the entry and whether it was added.
    std::pair<const_iterator, bool> emplace(std::string_view name, std::string_view value);
    const_iterator find(std::string_view name) const;
    size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
    size_t erase(std::string_view name);
    // Empties the set, keeping the entries' room.
    void clear();
    // Empties the set and gives its entries to the thread's next new set.
    void release();
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const {
        return const_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(count_));
    }
    // The same names with the same values, in whatever order.
    friend bool operator==(const VARIABLES& a, const VARIABLES& b);

  private:
    size_t index(std::string_view name, uint32_t hash) const; // count_ when unset
    size_t add(std::string_view name, uint32_t hash);         // a new entry's index
    // Sets the next entry of the last use again when `name` is its name;
    // false when it is not (the caller looks the name up).
    bool replay(std::string_view name);
    void place(size_t i); // puts entry i into the index
    void reindex(size_t slots);
    Entries entries_;              // [0, count_) are set; the rest keep their room
    std::vector<uint32_t> hashes_; // hash of each entry's name, same positions
    std::vector<uint32_t> slots_;  // open addressing: entry index + 1, 0 free
    size_t count_ = 0;
    // A keep-alive connection's requests set mostly the same names in the
    // same order: after clear(), entries [0, replay_) still hold the distinct
    // names of the last use, and while the names come in that order each is
    // taken back without a lookup or a copy of the name. Any other addition
    // or an erase ends it (0) until the next clear().
    size_t replay_ = 0;
};
std::string variables_expand(VARIABLES& variables, const char* data, size_t length);
// Sets one variable.
void variable_set(VARIABLES& variables, std::string_view name, std::string_view value);
// Empties the set for the next request, keeping its entries for reuse.
void variables_recycle(VARIABLES& variables);
// Same over a byte buffer with public `data`, `size`, `Resize(n)` and
// `Add(bytes, length)` (a Filebuf).
template <class Buffer> void variables_parse(VARIABLES& variables, Buffer* buffer) {
    if (!buffer) return;
    std::string out =
        variables_expand(variables, reinterpret_cast<const char*>(buffer->data), buffer->size);
    buffer->Resize(0);
    if (!out.empty()) buffer->Add(out.data(), out.size());
}

// ---------------------------------------------------------------- configuration lists

class StringList : public std::vector<std::string> {
  public:
    StringList() = default;
    StringList(const std::string& text, char separator) { parse(text, separator); }
    void parse(const std::string& text, char separator);
    bool has(const std::string& text) const;
    static int show_p(const char* name, const std::string& element);
};

class Couple : public StringList {
  public:
    explicit Couple(const std::string& text); // ConfigError unless exactly two elements
    const std::string& first() const { return (*this)[0]; }
    const std::string& second() const { return (*this)[1]; }
};
