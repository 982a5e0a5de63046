// HTTP header model and parsing.
#include "http/header.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <ctime>
#include <poll.h>
#include <string_view>
#include <strings.h>

#include "core/connection.h"
#include "base/filebuf.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "net/listen_handover.h"
#include "net/network.h"
#include "net/socket.h"

#ifndef TROVAN_VERSION
#define TROVAN_VERSION "0"
#endif

const char* const header_version_label = TROVAN_VERSION;

int (*header_cookie_filter)(CONNECTION_T*, int, const char*, std::string*) = nullptr;
int64_t (*header_net_send)(Filebuf*, CONNECTION_T*, int) = nullptr;

namespace {

// ------------------------------------------------------------ small helpers

// Lets go of a member's text: a heap string of its own is freed, a copy in
// the record's room stays there until the record is emptied.
void drop_text(HEADER* header, char*& member) {
    if (member && !header->texts.Holds(member)) xfree(member);
    member = nullptr;
}

void set_text(HEADER* header, char*& member, std::string_view value) {
    // Copied before the old text goes: the value may be that text.
    char* copy = header->texts.Copy(value.data(), value.size());
    drop_text(header, member);
    member = copy;
}

void set_text(HEADER* header, char*& member, const char* value) {
    if (!value) {
        drop_text(header, member);
        return;
    }
    set_text(header, member, std::string_view(value));
}

void set_text(HEADER* header, char*& member, const std::string& value) {
    set_text(header, member, std::string_view(value));
}

// The characters of a token, by byte value.
constexpr std::array<bool, 256> tchar_table() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; c++)
        table[c] = true;
    for (int c = 'a'; c <= 'z'; c++)
        table[c] = table[c - 'a' + 'A'] = true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p; p++)
        table[static_cast<unsigned char>(*p)] = true;
    return table;
}
constexpr std::array<bool, 256> tchars = tchar_table();

bool is_tchar(unsigned char c) {
    return tchars[c];
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// The lengths are compared first (a literal's is known when compiling), so
// most names are told apart without looking at a character.
inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), b.size()) == 0;
}


std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Host name or IPv4 characters, or an IPv6 literal in brackets.
bool host_chars_ok(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        for (unsigned char c : host.substr(1, host.size() - 2))
            if (!isxdigit(c) && c != ':' && c != '.') return false;
        return true;
    }
    for (unsigned char c : host)
        if (!isalnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// Every '%' starts an escape of two hexadecimal digits that is not NUL: a
// broken or NUL escape would end the decoded text early.
bool percent_ok(std::string_view text) {
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size()) return false;
        if (!isxdigit((unsigned char)text[i + 1]) || !isxdigit((unsigned char)text[i + 2]))
            return false;
        if (text[i + 1] == '0' && text[i + 2] == '0') return false;
        i += 2;
    }
    return true;
}

// Plain decimal port 1..65535.
bool parse_port(std::string_view text, int* port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (unsigned char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

// A Host field value: host [":" port].
bool host_field_ok(std::string_view value) {
    std::string_view host = value, port;
    if (!value.empty() && value.front() == '[') {
        size_t close = value.find(']');
        if (close == std::string_view::npos) return false;
        host = value.substr(0, close + 1);
        if (close + 1 < value.size()) {
            if (value[close + 1] != ':') return false;
            port = value.substr(close + 2);
            int p;
            if (!port.empty() && !parse_port(port, &p)) return false;
        }
    } else {
        size_t colon = value.find(':');
        if (colon != std::string_view::npos) {
            host = value.substr(0, colon);
            port = value.substr(colon + 1);
            int p;
            if (!port.empty() && !parse_port(port, &p)) return false;
        }
    }
    std::string canonical;
    return host_chars_ok(host) && url_host_canonical(host, canonical);
}

// Content-Length: one or more identical plain decimal numbers, comma separated.
bool parse_content_length(std::string_view value, uint64_t* out) {
    bool have = false;
    uint64_t result = 0;
    while (true) {
        size_t comma = value.find(',');
        std::string_view part = trim_ows(value.substr(0, comma));
        if (part.empty()) return false;
        // Lengths are signed 64-bit further on: 2^63 and beyond are refused.
        uint64_t n = 0;
        for (unsigned char c : part) {
            if (c < '0' || c > '9') return false;
            unsigned d = c - '0';
            if (n > ((uint64_t)INT64_MAX - d) / 10) return false;
            n = n * 10 + d;
        }
        if (have && n != result) return false;
        result = n;
        have = true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    *out = result;
    return true;
}

const char* default_label(CONNECTION_T* connection, int from_server) {
    if (!from_server) return connection->ip.c_str();
    if (connection->request && connection->request->host) return connection->request->host;
    return "server";
}

void fail_request(HEADER* header, HEADER_STATUS st, HEADER_STATUS* status) {
    putlog(LOG_ERROR | LOG_SECURITY, "malformatted request header");
    putlog(LOG_DEBUG | LOG_SECURITY, "request header refused: %s", header_status_text(st));
    http_header_free(header);
    if (status) *status = st;
}

// The first line of text, without its CR LF; *next is where the fields start.
std::string_view first_line(const char* text, const char** next) {
    const char* lf = strchr(text, '\n');
    const char* end = lf ? lf : text + strlen(text);
    *next = lf ? lf + 1 : end;
    std::string_view line(text, end - text);
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The text of a header block being written: appends are inline copies into
// room that is kept between blocks (a literal's copy is a few moves).
class BlockText {
  public:
    void clear() { size_ = 0; }
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    void append(const char* text, size_t length) {
        if (cap_ - size_ < length) grow(length);
        memcpy(data_.get() + size_, text, length);
        size_ += length;
    }
    BlockText& operator+=(std::string_view text) {
        append(text.data(), text.size());
        return *this;
    }
    BlockText& operator+=(char c) {
        if (cap_ == size_) grow(1);
        data_[size_++] = c;
        return *this;
    }

  private:
    void grow(size_t length) {
        size_t cap = std::max<size_t>(cap_ * 2, 1024);
        while (cap - size_ < length)
            cap *= 2;
        std::unique_ptr<char[]> data(new char[cap]);
        if (size_) memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        cap_ = cap;
    }
    std::unique_ptr<char[]> data_;
    size_t size_ = 0, cap_ = 0;
};

// The lengths are known (a literal's when compiling): each part is one copy.
template <class Out> inline void add_line(Out& out, std::string_view name, std::string_view value) {
    out.append(name.data(), name.size());
    out.append(": ", 2);
    out.append(value.data(), value.size());
    out.append("\r\n", 2);
}

// A value that would split the header (CR, LF, NUL) is not written.
bool value_safe(const char* value) {
    return value && !strpbrk(value, "\r\n");
}

template <class Out> inline void add_member(Out& out, std::string_view name, const char* value) {
    if (!value) return;
    if (!value_safe(value)) {
        putlog(LOG_WARNING | LOG_HEADER, "dropped field %.*s: line break in value",
               static_cast<int>(name.size()), name.data());
        return;
    }
    add_line(out, name, value);
}

// Percent-encodes everything but the unreserved characters, so that a user
// name or password cannot change how the URL around it is read ('/', '@',
// ':', '+', blanks, bytes above 0x7f).
std::string userinfo_encode(const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = (const unsigned char*)text; p && *p; p++) {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            out += (char)*p;
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

// A status line: protocol "/" digit "." digit, as in "HTTP/1.1 200" or "ICAP/1.0 204".
// The protocol name is 1 to 10 characters other than "/"; blanks may come
// before the number, which may carry a sign.
bool status_line_shape(const char* line, int* code) {
    const char* p = line;
    int n = 0;
    while (n < 10 && p[n] && p[n] != '/')
        n++;
    if (n == 0 || p[n] != '/') return false;
    p += n + 1;
    if (!isdigit((unsigned char)p[0]) || p[1] != '.' || !isdigit((unsigned char)p[2]))
        return false;
    p += 3;
    while (isspace((unsigned char)*p))
        p++;
    const bool sign = *p == '-' || *p == '+';
    if (sign) p++;
    if (!isdigit((unsigned char)*p)) return false;
    // The code is exactly three digits; anything else has the shape but no
    // usable code (-1).
    int value = 0, digits = 0;
    for (; isdigit((unsigned char)*p); p++)
        if (++digits <= 3) value = value * 10 + (*p - '0');
    const bool ends = *p == '\0' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n';
    if (code) *code = !sign && digits == 3 && ends && value >= 100 ? value : -1;
    return true;
}

const char* CHALLENGE_JOIN = "\r\nWWW-Authenticate: ";

} // namespace

// ------------------------------------------------------------ status texts

int header_status_code(HEADER_STATUS status, int from_server) {
    switch (status) {
    case HEADER_OK:
        return 200;
    case HEADER_BAD_REQUEST:
    case HEADER_BAD_FRAMING:
    case HEADER_BAD_HOST:
        return from_server ? 502 : 400;
    case HEADER_TOO_LARGE:
        return from_server ? 502 : 431;
    case HEADER_URI_TOO_LONG:
        return from_server ? 502 : 414;
    case HEADER_TIMEOUT:
    case HEADER_CLOSED:
        return 0;
    }
    return 400;
}

const char* header_status_text(HEADER_STATUS status) {
    switch (status) {
    case HEADER_OK:
        return "ok";
    case HEADER_BAD_REQUEST:
        return "malformed header";
    case HEADER_BAD_FRAMING:
        return "ambiguous message framing";
    case HEADER_BAD_HOST:
        return "invalid host";
    case HEADER_TOO_LARGE:
        return "header too large";
    case HEADER_URI_TOO_LONG:
        return "request URI too long";
    case HEADER_TIMEOUT:
        return "header timeout";
    case HEADER_CLOSED:
        return "connection closed";
    }
    return "unknown";
}

// ------------------------------------------------------------ block end tests

// A line ends at LF, with at most one CR before it; a CR anywhere else is
// not a line end (and makes the block malformed). The block ends at the
// first empty line.
bool detect_end_of_headers(const char* text, size_t length) {
    if (!text || length < 2 || text[length - 1] != '\n') return false;
    size_t at = length - 1; // the LF of the last line
    if (at > 0 && text[at - 1] == '\r') at--;
    return at > 0 && text[at - 1] == '\n';
}

size_t header_length(const char* text, size_t max) {
    if (!text) return 0;
    const size_t limit = strnlen(text, max);
    const char* end = text + limit;
    const char* p = text;
    while (p < end) {
        const char* lf = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
        if (!lf) break;
        const char* q = lf + 1;
        if (q < end && *q == '\r') q++;
        if (q < end && *q == '\n') return (size_t)(q + 1 - text);
        p = lf + 1;
    }
    return limit;
}

size_t header_line_content(const char* line, size_t length) {
    if (length > 0 && line[length - 1] == '\n') {
        length--;
        if (length > 0 && line[length - 1] == '\r') length--;
    }
    return length;
}

bool header_block_ready(const char* data, size_t length) {
    if (length >= HEADER_BLOCK_MAX) return true; // refused as too large
    const char* p = data;
    const char* end = data + length;
    bool started = false; // past the empty lines before the start line
    while (p < end) {
        const char* lf = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
        // A bare CR or a NUL makes the block malformed, complete or not.
        const char* stop = lf ? lf : end;
        size_t content = lf ? header_line_content(p, (size_t)(lf + 1 - p)) : (size_t)(end - p);
        if (!lf && content > 0 && p[content - 1] == '\r') content--; // its LF is on the way
        if (memchr(p, '\r', content) || memchr(p, '\0', (size_t)(stop - p))) return true;
        if (!lf) return false;
        if (content == 0 && started) return true;
        if (content > 0) started = true;
        p = lf + 1;
    }
    return false;
}

// ------------------------------------------------------------ records

namespace {

// Records freed on this thread, kept with the room of their field lists for
// the next header_new: a keep-alive connection's requests and responses reuse
// them instead of allocating a record and its list for every message.
constexpr size_t SPARE_HEADERS = 4;
// Lists grown beyond this many fields are not kept.
constexpr size_t SPARE_FIELDS_MAX = 256;
struct SpareHeaders {
    HEADER* record[SPARE_HEADERS];
    size_t count = 0;
    ~SpareHeaders() {
        while (count)
            delete record[--count];
    }
};
thread_local SpareHeaders spare_headers;

} // namespace

HeaderTexts::~HeaderTexts() {
    for (int i = 0; i < count_; i++)
        delete[] block_[i];
}

void HeaderTexts::Reserve(size_t length) {
    if (count_ == BLOCKS || (count_ > 0 && size_[count_ - 1] - used_ >= length)) return;
    block_[count_] = new char[length];
    size_[count_] = length;
    count_++;
    used_ = 0;
}

char* HeaderTexts::Copy(const char* text, size_t length) {
    if (count_ == 0 || size_[count_ - 1] - used_ < length + 1) {
        if (count_ == BLOCKS) return xstrndup(text, length);
        // Blocks of a few KiB, or of the text's own size: a message whose
        // texts outgrow the room its parse reserved takes little more.
        const size_t size = count_ ? 4096 : 256;
        Reserve(size < length + 1 ? length + 1 : size);
    }
    char* to = block_[count_ - 1] + used_;
    memcpy(to, text, length);
    to[length] = '\0';
    used_ += length + 1;
    return to;
}

void HeaderTexts::Swap(HeaderTexts& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(size_, other.size_);
    std::swap(count_, other.count_);
    std::swap(used_, other.used_);
}

bool HeaderTexts::Holds(const char* text) const {
    // Compared as addresses: pointers into different blocks are not ordered.
    const uintptr_t at = reinterpret_cast<uintptr_t>(text);
    for (int i = 0; i < count_; i++) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(block_[i]);
        if (at >= start && at < start + size_[i]) return true;
    }
    return false;
}

void HeaderTexts::Reset() {
    // The largest block of a usual size stays, as the first; a record kept
    // for reuse does not hold on to the room of one huge message.
    constexpr size_t KEEP_MAX = 8192;
    int keep = -1;
    for (int i = 0; i < count_; i++)
        if (size_[i] <= KEEP_MAX && (keep < 0 || size_[i] > size_[keep])) keep = i;
    for (int i = 0; i < count_; i++)
        if (i != keep) delete[] block_[i];
    count_ = 0;
    if (keep >= 0) {
        block_[0] = block_[keep];
        size_[0] = size_[keep];
        count_ = 1;
    }
    used_ = 0;
}

HEADER* header_new() {
    if (spare_headers.count) return spare_headers.record[--spare_headers.count];
    return new HEADER();
}

// Every text member of the record.
static std::array<char**, 31> text_members(HEADER* h) {
    return {&h->raw,
            &h->url,
            &h->user,
            &h->password,
            &h->method,
            &h->protocol,
            &h->host,
            &h->file,
            &h->referer,
            &h->user_agent,
            &h->location,
            &h->content_type,
            &h->content_encoding,
            &h->accept_encoding,
            &h->www_authenticate,
            &h->authorization,
            &h->range,
            &h->proxy_authenticate,
            &h->proxy_authorization,
            &h->host_header,
            &h->cache_control,
            &h->expires,
            &h->if_modified_since,
            &h->last_modified,
            &h->warning,
            &h->age,
            &h->x_cache,
            &h->x_forwarded_for,
            &h->via,
            &h->encapsulated,
            &h->mime_type};
}

void http_header_free(HEADER* header) {
    if (!header) return;
    for (char** t : text_members(header))
        if (*t && !header->texts.Holds(*t)) xfree(*t);
    if (spare_headers.count == SPARE_HEADERS || header->header.capacity() > SPARE_FIELDS_MAX ||
        header->filtered_header.capacity() > SPARE_FIELDS_MAX) {
        delete header;
        return;
    }
    // Back to a new record's state, keeping the lists' and the texts' room.
    std::vector<HTTP_HEADER> fields = std::move(header->header);
    std::vector<HTTP_HEADER> filtered = std::move(header->filtered_header);
    HeaderTexts texts = std::move(header->texts);
    fields.clear();
    filtered.clear();
    texts.Reset();
    // Made anew in its place: no whole record built aside and assigned.
    header->~HEADER();
    new (header) HEADER();
    header->header = std::move(fields);
    header->filtered_header = std::move(filtered);
    header->texts = std::move(texts);
    spare_headers.record[spare_headers.count++] = header;
}

HEADER* http_header_dup(const HEADER* h) {
    if (!h) return nullptr;
    // A kept record where there is one: its lists and its texts' room are
    // used again. Scalars and both lists are copied; the texts are still
    // shared (assigning keeps the record's own room).
    HEADER* d = header_new();
    *d = *h;
    // One block of the size the texts take.
    size_t room = 0;
    for (char** t : text_members(d))
        if (*t) room += strlen(*t) + 1;
    if (room) d->texts.Reserve(room);
    for (char** t : text_members(d))
        if (*t) *t = d->texts.Copy(*t, strlen(*t));
    return d;
}

void header_set(HEADER* header, char*& member, const char* value) {
    if (!header) return;
    set_text(header, member, value);
}

void header_complete(HEADER* header) {
    if (!header) return;
    static thread_local std::string url;
    url.clear();
    url += header->protocol ? header->protocol : "";
    url += "://";
    url += header->host ? header->host : "";
    url += ':';
    char port[16];
    url.append(port, std::to_chars(port, port + sizeof port, header->port).ptr - port);
    url += header->file ? header->file : "";
    set_text(header, header->url, url);
}

// ------------------------------------------------------------ field parsing

namespace {

// The fields the parser acts on.
enum FieldKind : uint8_t {
    FK_OTHER,
    FK_CONTENT_LENGTH,
    FK_TRANSFER_ENCODING,
    FK_CONTENT_TYPE,
    FK_CONTENT_ENCODING,
    FK_ACCEPT_ENCODING,
    FK_LOCATION,
    FK_HOST,
    FK_WWW_AUTHENTICATE,
    FK_AUTHORIZATION,
    FK_PROXY_AUTHENTICATE,
    FK_PROXY_AUTHORIZATION,
    FK_REFERER,
    FK_USER_AGENT,
    FK_CACHE_CONTROL,
    FK_EXPIRES,
    FK_IF_MODIFIED_SINCE,
    FK_LAST_MODIFIED,
    FK_RANGE,
    FK_VIA,
    FK_ENCAPSULATED,
    FK_X_FORWARDED_FOR,
    FK_WARNING,
    FK_AGE,
    FK_X_CACHE,
    FK_HOP, // TE, Trailers, Upgrade: dropped
    FK_KEEP_ALIVE,
    FK_CONNECTION,
    FK_PROXY_CONNECTION,
};

struct KnownField {
    std::string_view name;
    FieldKind kind;
};

constexpr KnownField known_fields[] = {
    {"Content-Length", FK_CONTENT_LENGTH},
    {"Transfer-Encoding", FK_TRANSFER_ENCODING},
    {"Content-Type", FK_CONTENT_TYPE},
    {"Content-Encoding", FK_CONTENT_ENCODING},
    {"Accept-Encoding", FK_ACCEPT_ENCODING},
    {"Location", FK_LOCATION},
    {"Host", FK_HOST},
    {"WWW-Authenticate", FK_WWW_AUTHENTICATE},
    {"Authorization", FK_AUTHORIZATION},
    {"Proxy-Authenticate", FK_PROXY_AUTHENTICATE},
    {"Proxy-Authorization", FK_PROXY_AUTHORIZATION},
    {"Referer", FK_REFERER},
    {"User-Agent", FK_USER_AGENT},
    {"Cache-Control", FK_CACHE_CONTROL},
    {"Expires", FK_EXPIRES},
    {"If-Modified-Since", FK_IF_MODIFIED_SINCE},
    {"Last-Modified", FK_LAST_MODIFIED},
    {"Range", FK_RANGE},
    {"Via", FK_VIA},
    {"Encapsulated", FK_ENCAPSULATED},
    {"X-Forwarded-For", FK_X_FORWARDED_FOR},
    {"Warning", FK_WARNING},
    {"Age", FK_AGE},
    {"X-Cache", FK_X_CACHE},
    {"TE", FK_HOP},
    {"Trailers", FK_HOP},
    {"Upgrade", FK_HOP},
    {"Keep-Alive", FK_KEEP_ALIVE},
    {"Connection", FK_CONNECTION},
    {"Proxy-Connection", FK_PROXY_CONNECTION},
};

// The names' length and first letter tell them apart: one candidate per
// pair (a second one would fail to compile), confirmed by one comparison.
constexpr size_t KNOWN_LENGTH_MAX = 19;
using KnownIndex = std::array<std::array<uint8_t, 26>, KNOWN_LENGTH_MAX + 1>;
constexpr KnownIndex known_index() {
    KnownIndex index{};
    for (size_t i = 0; i < std::size(known_fields); i++) {
        const std::string_view name = known_fields[i].name;
        uint8_t& slot = index.at(name.size()).at((name[0] | 0x20) - 'a');
        if (slot) throw "two known fields share a length and a first letter";
        slot = static_cast<uint8_t>(i + 1);
    }
    return index;
}
constexpr KnownIndex known_by_shape = known_index();

FieldKind field_kind(std::string_view name) {
    if (name.empty() || name.size() > KNOWN_LENGTH_MAX) return FK_OTHER;
    const unsigned letter = (static_cast<unsigned char>(name[0]) | 0x20u) - 'a';
    if (letter >= 26) return FK_OTHER;
    const uint8_t i = known_by_shape[name.size()][letter];
    if (!i || !iequals(name, known_fields[i - 1].name)) return FK_OTHER;
    return known_fields[i - 1].kind;
}

// The options of a Connection (or Proxy-Connection) field: "close" and
// "keep-alive" set the wish (a close is final), any other option names a
// field that ends at this hop.
void connection_options(std::string_view value, int* keepalive, bool* closed,
                        std::vector<std::string>* named) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view option = trim_ows(value.substr(0, comma));
        if (iequals(option, "close")) {
            *closed = true;
            *keepalive = 0;
        } else if (iequals(option, "keep-alive")) {
            if (!*closed) *keepalive = 1;
        } else if (!option.empty()) {
            named->emplace_back(option);
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

// Takes the fields named as Connection options out of what is forwarded.
// The framing fields and Host are never taken: they say where this message
// ends and where it goes, not how this hop behaves.
void drop_hop_by_hop(HEADER* header, const std::vector<std::string>& named) {
    struct Member {
        const char* name;
        char* HEADER::*text;
    };
    static const Member members[] = {
        {"Referer", &HEADER::referer},
        {"User-Agent", &HEADER::user_agent},
        {"Range", &HEADER::range},
        {"Cache-Control", &HEADER::cache_control},
        {"If-Modified-Since", &HEADER::if_modified_since},
        {"Via", &HEADER::via},
        {"X-Forwarded-For", &HEADER::x_forwarded_for},
    };
    for (const std::string& option : named) {
        if (iequals(option, "Content-Length") || iequals(option, "Transfer-Encoding") ||
            iequals(option, "Host"))
            continue;
        for (HTTP_HEADER& field : header->header)
            if (iequals(field.name, option)) field.forward = 0;
        for (const Member& m : members) {
            if (!iequals(option, m.name)) continue;
            drop_text(header, header->*m.text);
        }
    }
}

// Whether a field value holds no control byte but tab. Eight bytes are
// looked at together; only a group with a byte below 0x20 byte by byte.
bool value_chars_ok(std::string_view value) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const char* p = value.data();
    const size_t n = value.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        memcpy(&x, p + i, 8);
        if (((x - 0x20 * ones) & ~x & highs) == 0) continue; // no byte below 0x20
        for (size_t j = i; j < i + 8; j++) {
            const unsigned char c = static_cast<unsigned char>(p[j]);
            if (c < 0x20 && c != '\t') return false;
        }
    }
    for (; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 && c != '\t') return false;
    }
    return true;
}

// Appends a field built in its place: no temporary record to move and free.
inline void add_field(HEADER* header, int forward, std::string_view name, std::string_view value) {
    HTTP_HEADER& field = header->header.emplace_back();
    field.forward = forward;
    // (Appending to the new, empty strings: a plain copy.)
    field.name.append(name.data(), name.size());
    field.value.append(value.data(), value.size());
}

} // namespace

HEADER_STATUS http_header_list_parse(HEADER* header, const char* text) {
    if (!header || !text) return HEADER_BAD_REQUEST;
    const bool request = header->type != HT_RESPONSE && header->type != HT_ICAP_RESPONSE &&
                         header->type != HT_ICAP_RESPONSE2;
    const char* p = strchr(text, '\n');
    if (!p) return HEADER_OK;
    p++;
    bool seen_length = false;
    bool seen_host = false;
    // Room for a usual block at once; kept under 1 KiB, where the allocator
    // serves from its per-thread cache instead of sorting its free lists.
    constexpr size_t USUAL_FIELDS = 1000 / sizeof(HTTP_HEADER);
    if (header->header.capacity() < USUAL_FIELDS) header->header.reserve(USUAL_FIELDS);
    std::vector<std::string> codings; // transfer codings of every Transfer-Encoding field
    // Fields the Connection options name: they end at this hop. A "close"
    // stays, whatever option or field follows it.
    std::vector<std::string> hop_by_hop;
    bool close_conn = false, close_proxy = false;

    while (*p) {
        const char* lf = strchr(p, '\n');
        const char* end = lf ? lf + 1 : p + strlen(p);
        std::string_view line(p, end - p);
        p = end;
        line = line.substr(0, header_line_content(line.data(), line.size()));
        if (line.empty()) break;
        if (line.size() > HEADER_LINE_MAX) return HEADER_TOO_LARGE;
        if (line.find('\r') != std::string_view::npos) return HEADER_BAD_REQUEST;
        // A field line continued on the next one (obsolete folding).
        if (line.front() == ' ' || line.front() == '\t') return HEADER_BAD_FRAMING;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        if (name.empty()) continue;
        if (name.back() == ' ' || name.back() == '\t') return HEADER_BAD_FRAMING;
        if (!is_token(name)) return HEADER_BAD_REQUEST;
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (!value_chars_ok(value)) return HEADER_BAD_REQUEST;

        const FieldKind kind = field_kind(name);
        if (kind == FK_CONTENT_LENGTH) {
            uint64_t length;
            if (!parse_content_length(value, &length)) return HEADER_BAD_FRAMING;
            if (seen_length && length != header->content_length) return HEADER_BAD_FRAMING;
            seen_length = true;
            header->content_length = length;
            header->flags |= HF_LENGTH;
            add_field(header, 0, name, value);
            continue;
        }
        if (kind == FK_TRANSFER_ENCODING) {
            if (value.empty()) return HEADER_BAD_FRAMING;
            std::string_view rest = value;
            while (true) {
                size_t comma = rest.find(',');
                std::string_view coding = trim_ows(rest.substr(0, comma));
                if (!coding.empty()) codings.emplace_back(coding);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            add_field(header, 0, name, value);
            continue;
        }
        if (value.empty()) continue;
        int forward = 0;
        switch (kind) {
        case FK_CONTENT_TYPE:
            set_text(header, header->content_type, value);
            set_text(header, header->mime_type, value.substr(0, value.find(';')));
            break;
        case FK_CONTENT_ENCODING:
            set_text(header, header->content_encoding, value);
            break;
        case FK_ACCEPT_ENCODING:
            set_text(header, header->accept_encoding, value);
            break;
        case FK_LOCATION:
            set_text(header, header->location, value);
            break;
        case FK_HOST:
            if (request) {
                if (seen_host) return HEADER_BAD_REQUEST;
                if (!host_field_ok(value)) return HEADER_BAD_HOST;
            }
            seen_host = true;
            set_text(header, header->host_header, value);
            break;
        case FK_WWW_AUTHENTICATE:
            header->flags |= HF_CREDENTIALS;
            if (!header->www_authenticate) {
                set_text(header, header->www_authenticate, value);
            } else {
                std::string joined = header->www_authenticate;
                joined += CHALLENGE_JOIN;
                joined += value;
                if (joined.size() <= 8191)
                    set_text(header, header->www_authenticate, joined);
                else
                    putlog(LOG_WARNING | LOG_HEADER, "too many WWW-Authenticate challenges");
            }
            break;
        case FK_AUTHORIZATION:
            set_text(header, header->authorization, value);
            header->flags |= HF_CREDENTIALS;
            break;
        case FK_PROXY_AUTHENTICATE:
            set_text(header, header->proxy_authenticate, value);
            break;
        case FK_PROXY_AUTHORIZATION:
            set_text(header, header->proxy_authorization, value);
            break;
        case FK_REFERER:
            set_text(header, header->referer, value);
            break;
        case FK_USER_AGENT:
            set_text(header, header->user_agent, value);
            break;
        case FK_CACHE_CONTROL:
            // A list: repeated lines are one list, joined, so that an earlier
            // "private" or "no-store" is neither lost nor dropped on the way.
            if (!header->cache_control) {
                set_text(header, header->cache_control, value);
            } else {
                std::string joined = header->cache_control;
                joined += ", ";
                joined += value;
                if (joined.size() <= 8191) set_text(header, header->cache_control, joined);
                else return HEADER_BAD_REQUEST; // no directive is dropped unseen
            }
            break;
        case FK_EXPIRES:
            set_text(header, header->expires, value);
            break;
        case FK_IF_MODIFIED_SINCE:
            set_text(header, header->if_modified_since, value);
            break;
        case FK_LAST_MODIFIED:
            set_text(header, header->last_modified, value);
            break;
        case FK_RANGE:
            set_text(header, header->range, value);
            break;
        case FK_VIA:
            set_text(header, header->via, value);
            break;
        case FK_ENCAPSULATED:
            set_text(header, header->encapsulated, value);
            break;
        case FK_X_FORWARDED_FOR:
            set_text(header, header->x_forwarded_for, value);
            break;
        case FK_WARNING:
            set_text(header, header->warning, value);
            break;
        case FK_AGE:
            set_text(header, header->age, value);
            break;
        case FK_X_CACHE:
            if (!header->x_cache)
                set_text(header, header->x_cache, value);
            else
                forward = 1;
            break;
        case FK_HOP:
            // hop-by-hop: dropped
            break;
        case FK_KEEP_ALIVE:
            // hop-by-hop parameters: dropped; an old peer's keep-alive wish,
            // but never against a close
            if (!close_conn) header->conn_keepalive = 1;
            break;
        case FK_CONNECTION:
            connection_options(value, &header->conn_keepalive, &close_conn, &hop_by_hop);
            break;
        case FK_PROXY_CONNECTION:
            connection_options(value, &header->proxy_keepalive, &close_proxy, &hop_by_hop);
            break;
        default:
            forward = 1;
            break;
        }
        add_field(header, forward, name, value);
    }

    if (!hop_by_hop.empty()) drop_hop_by_hop(header, hop_by_hop);

    if (!codings.empty()) {
        // Only "chunked", once and last: any other coding would be passed on
        // undecoded, and a length that cannot be told is a smuggling vector.
        for (size_t i = 0; i < codings.size(); i++) {
            if (!iequals(codings[i], "chunked") || i + 1 != codings.size())
                return HEADER_BAD_FRAMING;
        }
        if (seen_length) return HEADER_BAD_FRAMING;
        // An HTTP/1.0 request cannot frame its body with chunks.
        if (request && header->type != HT_ICAP_REQUEST && header->version != HV_11)
            return HEADER_BAD_FRAMING;
        header->chunked = 1;
    }
    return HEADER_OK;
}

// ------------------------------------------------------------ request parsing

HEADER* http_header_parse_request(const char* text, HEADER_STATUS* status) {
    if (status) *status = HEADER_OK;
    HEADER* header = header_new();
    if (!text || !*text) {
        fail_request(header, HEADER_BAD_REQUEST, status);
        return nullptr;
    }
    // The member texts are parts of the block (the block itself among them):
    // one block of room holds them all.
    const size_t block = header_length(text, strlen(text));
    header->texts.Reserve(2 * block + 256);
    const char* fields;
    std::string_view line = first_line(text, &fields);
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            fail_request(header, HEADER_BAD_REQUEST, status);
            return nullptr;
        }
    }
    // method SP uri [SP version]; a fourth token is only counted
    std::string_view tokens[3];
    size_t token_count = 0;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ')
            i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ')
            i++;
        if (i > start) {
            if (token_count < 3) tokens[token_count] = line.substr(start, i - start);
            token_count++;
        }
    }
    if (token_count < 2 || token_count > 3 || tokens[0].size() > HEADER_METHOD_MAX ||
        !is_token(tokens[0])) {
        fail_request(header, HEADER_BAD_REQUEST, status);
        return nullptr;
    }
    if (tokens[1].size() > HEADER_URI_MAX) {
        fail_request(header, HEADER_URI_TOO_LONG, status);
        return nullptr;
    }
    std::string method(tokens[0]);
    std::string_view uri = tokens[1];
    std::string version = token_count == 3 ? std::string(tokens[2].substr(0, 9)) : "";

    if (strcasecmp(method.c_str(), "CONNECT") == 0)
        header->type = HT_CONNECT;
    else if (uri[0] == '/')
        header->type = HT_ORIGIN;
    else
        header->type = HT_ABSOLUTE;

    if (token_count == 3 && strncasecmp(version.c_str(), "HTTP/1.1", 8) == 0) {
        header->version = HV_11;
        if (header->type == HT_ORIGIN)
            header->conn_keepalive = 1;
        else
            header->proxy_keepalive = 1;
    } else {
        header->version = HV_10;
    }

    if (header->type == HT_ORIGIN) {
        set_text(header, header->protocol, "http");
        header->port = 80;
        set_text(header, header->file, url_path_canonical(url_path_fixed(uri)));
    } else {
        // The authority and path, in a per-thread string that keeps its room.
        static thread_local std::string rest;
        if (header->type == HT_ABSOLUTE) {
            size_t colon = uri.find(':');
            if (colon == std::string_view::npos || colon == 0 ||
                uri.compare(colon, 3, "://") != 0) {
                fail_request(header, HEADER_BAD_REQUEST, status);
                return nullptr;
            }
            std::string scheme(uri.substr(0, colon));
            for (char& c : scheme) {
                if (!isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') {
                    fail_request(header, HEADER_BAD_REQUEST, status);
                    return nullptr;
                }
                c = (char)tolower((unsigned char)c);
            }
            set_text(header, header->protocol, scheme);
            rest.assign(uri.substr(colon + 3));
        } else {
            set_text(header, header->protocol, "connect");
            rest.assign(uri);
        }
        size_t slash = rest.find('/');
        if (slash != std::string::npos) {
            set_text(header, header->file,
                     url_path_canonical(url_path_fixed(std::string_view(rest).substr(slash))));
            rest.resize(slash);
        } else {
            set_text(header, header->file, "/");
        }
        size_t at = rest.find('@');
        if (at != std::string::npos) {
            std::string userinfo = rest.substr(0, at);
            size_t colon = userinfo.find(':');
            if (colon != std::string::npos && colon >= 1 && colon <= 128 &&
                userinfo.size() - colon - 1 >= 1 && userinfo.size() - colon - 1 <= 128) {
                std::string u = userinfo.substr(0, colon), pw = userinfo.substr(colon + 1);
                header->user = url_decode(u.c_str(), u.size());
                header->password = url_decode(pw.c_str(), pw.size());
                header->flags |= HF_CREDENTIALS;
            }
            rest.erase(0, at + 1);
        }
        // host [":" port], the host possibly an IPv6 literal in brackets
        size_t port_colon = std::string::npos;
        if (!rest.empty() && rest[0] == '[') {
            size_t close = rest.find(']');
            if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
                port_colon = close + 1;
            else if (close == std::string::npos || close + 1 != rest.size()) {
                fail_request(header, HEADER_BAD_HOST, status);
                return nullptr;
            }
        } else {
            port_colon = rest.find(':');
        }
        if (port_colon != std::string::npos && port_colon + 1 < rest.size()) {
            if (!parse_port(std::string_view(rest).substr(port_colon + 1), &header->port)) {
                fail_request(header, HEADER_BAD_REQUEST, status);
                return nullptr;
            }
            rest.resize(port_colon);
        } else {
            if (port_colon != std::string::npos) rest.resize(port_colon); // "host:" = default
            header->flags |= HF_NO_PORT;
            header->port = header->type == HT_CONNECT ? 443 : protocol_port(header->protocol);
        }
        static thread_local std::string host;
        url_decode_into(rest.c_str(), rest.size(), host);
        for (char& ch : host)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // After decoding, nothing but host-name or IP-literal characters.
        // Filters, the cache and the connection all see one spelling of it.
        std::string canonical;
        if (!percent_ok(rest) || !host_chars_ok(host) || !url_host_canonical(host, canonical)) {
            fail_request(header, HEADER_BAD_HOST, status);
            return nullptr;
        }
        set_text(header, header->host, canonical);
        header_complete(header);
    }

    set_text(header, header->method, method);
    HEADER_STATUS st = http_header_list_parse(header, text);
    if (st != HEADER_OK) {
        fail_request(header, st, status);
        return nullptr;
    }
    if ((header->flags & HF_LENGTH) || header->chunked) header->flags |= HF_BODY_PENDING;
    header->raw = header->texts.Copy(text, block);
    return header;
}

// ------------------------------------------------------------ response parsing

HEADER* http_header_parse_response(const char* text, HEADER_STATUS* status) {
    if (status) *status = HEADER_OK;
    const char* lf = text ? strchr(text, '\n') : nullptr;
    if (!lf || lf - text + 1 > 255) {
        if (text) {
            std::string shown(text, text + strnlen(text, 255));
            putlog(LOG_ERROR | LOG_HEADER, "malformatted server response:\n%s", shown.c_str());
        } else {
            putlog(LOG_ERROR | LOG_HEADER, "malformatted server response:\n%s", "");
        }
        if (status) *status = HEADER_BAD_REQUEST;
        return nullptr;
    }
    // The status line, in a per-thread string that keeps its room.
    static thread_local std::string line;
    line.assign(text, lf - text + 1);
    HEADER* header = header_new();
    header->type = HT_RESPONSE;
    const size_t block = header_length(text, strlen(text));
    header->texts.Reserve(2 * block + 256);

    int code = 0;
    if (status_line_shape(line.c_str(), &code)) {
        // The version is the first word (as far as its first 10 characters).
        const char* v = line.c_str();
        while (isspace((unsigned char)*v))
            v++;
        size_t vlen = 0;
        while (vlen < 10 && v[vlen] && !isspace((unsigned char)v[vlen]))
            vlen++;
        header->version = vlen == 8 && strncasecmp(v, "HTTP/1.1", 8) == 0 ? HV_11 : HV_10;
        header->code = code;
        if (code < 100 || code > 999 ||
            memchr(line.data(), '\r', header_line_content(line.data(), line.size()))) {
            putlog(LOG_ERROR | LOG_HEADER, "malformatted server response:\n%s", line.c_str());
            http_header_free(header);
            if (status) *status = HEADER_BAD_REQUEST;
            return nullptr;
        }
        HEADER_STATUS st = http_header_list_parse(header, text);
        if (st != HEADER_OK) {
            putlog(LOG_ERROR | LOG_HEADER, "malformatted server response:\n%s", line.c_str());
            putlog(LOG_DEBUG | LOG_HEADER, "response header refused: %s", header_status_text(st));
            http_header_free(header);
            if (status) *status = st;
            return nullptr;
        }
        header->raw = header->texts.Copy(text, block);
    } else {
        header->version = HV_09;
        header->code = 200;
        putlog(LOG_DEBUG, "HTTP/0.9 header");
        set_text(header, header->raw, "HTTP/1.1 200 OK\r\n\r\n");
    }
    if (header->code == 401 || header->code == 407) header->flags |= HF_CREDENTIALS;
    return header;
}

// ------------------------------------------------------------ derived headers

void conditional_header(HEADER* header, time_t modified) {
    if (!header) return;
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t;
    if (!gmtime_r(&modified, &t)) return;
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday % 7],
             t.tm_mday, months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    set_text(header, header->if_modified_since, text);
}

void via_header_update(CONNECTION_T* connection) {
    if (!connection || !connection->request) return;
    HEADER* request = connection->request;
    // Built in a per-thread string that keeps its capacity between requests.
    static thread_local std::string via;
    via.clear();
    if (request->via) {
        via += request->via;
        via += ", ";
    }
    via += connection->interface;
    via += ':';
    char port[16];
    via.append(port, std::to_chars(port, port + sizeof port, connection->port).ptr - port);
    via += " (Trovan ";
    via += header_version_label;
    via += ')';
    set_text(request, request->via, via);
}

void xcache_header_update(CONNECTION_T* connection, int miss) {
    if (!connection || !connection->response) return;
    HEADER* response = connection->response;
    static thread_local std::string value;
    value.clear();
    if (response->x_cache) {
        value += response->x_cache;
        value += ", ";
    }
    value += miss ? "MISS" : "HIT";
    value += " from Trovan ";
    value += header_version_label;
    set_text(response, response->x_cache, value);
}

HEADER* auth_header(int origin_style, int connection_auth, const char* realm) {
    HEADER* header = header_new();
    header->type = HT_RESPONSE;
    header->version = HV_11;
    header->code = origin_style ? 401 : 407;
    header->content_length = 0;
    header->flags |= HF_LENGTH;
    const char* name = origin_style ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (connection_auth) {
        header->header.push_back({1, name, "Negotiate"});
        header->header.push_back({1, name, "NTLM"});
    }
    // The realm is configured text: keep it inside its quotes.
    std::string quoted;
    for (const char* r = realm ? realm : ""; *r; r++) {
        unsigned char c = *r;
        if (c < 0x20 || c == 0x7f) continue;
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += (char)c;
    }
    header->header.push_back({1, name, "Basic realm=\"" + quoted + "\""});
    return header;
}

// Copies n bytes, A-Z made lower case, any other byte as it is; eight bytes
// at a time.
static void ascii_lower(char* to, const char* from, size_t n) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        memcpy(&x, from + i, 8);
        const uint64_t low7 = x & ~highs;
        // High bit of each byte: its low seven bits are >= 'A', and > 'Z'.
        const uint64_t from_a = low7 + (0x80 - 'A') * ones;
        const uint64_t past_z = low7 + (0x7f - 'Z') * ones;
        const uint64_t upper = (from_a & ~past_z) & ~x & highs; // and the byte is ASCII
        x |= upper >> 2;                                        // 0x80 >> 2 == 0x20
        memcpy(to + i, &x, 8);
    }
    for (; i < n; i++) {
        const char ch = from[i];
        to[i] = (ch >= 'A' && ch <= 'Z') ? (char)(ch + ('a' - 'A')) : ch;
    }
}

void header_variables(CONNECTION_T* connection, const char* prefix,
                      const std::vector<HTTP_HEADER>& list) {
    if (!connection) return;
    const char* head = prefix ? prefix : "";
    const size_t head_len = strlen(head);
    static thread_local std::string key;
    key.assign(head, head_len);
    key += '[';
    const size_t open = key.size();
    for (const HTTP_HEADER& field : list) {
        size_t n = std::min<size_t>(field.name.size(), 1023);
        key.resize(open + n + 1);
        char* to = key.data() + open;
        ascii_lower(to, field.name.data(), n);
        to[n] = ']';
        variable_set(connection->variables, key, field.value);
    }
}

// ------------------------------------------------------------ serialisation

namespace {

// RENDERED_FIELDS::lengths of a field not written as received.
constexpr uint32_t RENDERED_SKIPPED = UINT32_MAX;

// Whether a cookie field: the cookie filter sees each one as it is written.
bool cookie_name(const std::string& name) {
    const char first = static_cast<char>(name[0] | 0x20);
    return (first == 's' && strncasecmp(name.c_str(), "Set-Cookie", 10) == 0) ||
           (first == 'c' && strncasecmp(name.c_str(), "Cookie", 6) == 0);
}

// Whether fields are, in number, lengths and bytes, those the text was
// written from (and so would be written the same way again).
bool fields_as_rendered(const RENDERED_FIELDS& r, const std::vector<HTTP_HEADER>& fields) {
    if (fields.size() != r.lengths.size()) return false;
    const char* at = r.text.data();
    for (size_t i = 0; i < fields.size(); i++) {
        const HTTP_HEADER& f = fields[i];
        if (r.lengths[i].first == RENDERED_SKIPPED) {
            // Written from the parsed members, not as received.
            if (f.forward || f.name.empty() || cookie_name(f.name)) return false;
            continue;
        }
        const size_t n = f.name.size(), v = f.value.size();
        if (!f.forward || n != r.lengths[i].first || v != r.lengths[i].second ||
            memcmp(at, f.name.data(), n) != 0 || memcmp(at + n + 2, f.value.data(), v) != 0)
            return false;
        at += n + v + 4; // ": " and CR LF
    }
    return true;
}

} // namespace

std::shared_ptr<const RENDERED_FIELDS> header_fields_render(const HEADER* header) {
    if (!header || header->type != HT_RESPONSE || (header->flags & HF_FILTERED)) return nullptr;
    auto r = std::make_shared<RENDERED_FIELDS>();
    for (const HTTP_HEADER& field : header->header) {
        if (!field.forward && !field.name.empty() && !cookie_name(field.name)) {
            r->lengths.emplace_back(RENDERED_SKIPPED, 0);
            continue;
        }
        if (!field.forward || !is_token(field.name) || !value_safe(field.value.c_str()) ||
            field.value.find('\0') != std::string::npos || cookie_name(field.name) ||
            field.name.size() >= RENDERED_SKIPPED || field.value.size() > UINT32_MAX)
            return nullptr;
        add_line(r->text, field.name, field.value);
        r->lengths.emplace_back(static_cast<uint32_t>(field.name.size()),
                                static_cast<uint32_t>(field.value.size()));
    }
    return r;
}

void header_send_filebuf(Filebuf* buffer, HEADER* header, CONNECTION_T* connection, int kind) {
    if (!buffer || !header) return;
    // Built in a per-thread text that keeps its room between headers.
    static thread_local BlockText out;
    out.clear();
    const char* method = header->method ? header->method : "GET";
    const char* file = header->file ? header->file : "/";
    const char* host = header->host ? header->host : "";
    const bool is_request = header->type == HT_CONNECT || header->type == HT_ABSOLUTE ||
                            header->type == HT_ORIGIN || header->type == HT_ICAP_REQUEST;
    char line[64];

    // start line
    if (header->type == HT_RESPONSE) {
        out += "HTTP/1.1 ";
        out.append(line, std::to_chars(line, line + sizeof line, header->code).ptr - line);
        out += ' ';
        out += code_to_error(header->code);
        out += "\r\n";
    } else if (header->type == HT_ICAP_REQUEST) {
        out += std::string(method) + " " + (header->url ? header->url : "") + " ICAP/1.0\r\n";
    } else if (header->type == HT_ICAP_RESPONSE || header->type == HT_ICAP_RESPONSE2) {
        snprintf(line, sizeof line, "ICAP/1.0 %d ", header->code);
        out += line;
        out += code_to_error(header->code);
        out += "\r\n";
    } else if (kind == HK_ORIGIN) {
        out += method;
        out += ' ';
        out += file;
        out += " HTTP/1.1\r\n";
    } else if (header->type == HT_CONNECT) {
        out +=
            std::string("CONNECT ") + host + ":" + std::to_string(header->port) + " HTTP/1.1\r\n";
    } else if (header->user && header->password) {
        out += std::string(method) + " " + (header->protocol ? header->protocol : "http") + "://" +
               userinfo_encode(header->user) + ":" + userinfo_encode(header->password) + "@" +
               host + ":" + std::to_string(header->port) + file + " HTTP/1.1\r\n";
    } else {
        out += method;
        out += ' ';
        out += header->url ? header->url : file;
        out += " HTTP/1.1\r\n";
    }

    // received fields
    const bool http = header->type >= HT_CONNECT && header->type <= HT_ORIGIN;
    const std::vector<HTTP_HEADER>& fields =
        (header->flags & HF_FILTERED) ? header->filtered_header : header->header;
    if (header->rendered && !(header->flags & HF_FILTERED) &&
        fields_as_rendered(*header->rendered, fields)) {
        out += header->rendered->text;
    } else {
        for (const HTTP_HEADER& field : fields) {
            if (!is_token(field.name) || !value_safe(field.value.c_str()) ||
                field.value.find('\0') != std::string::npos) {
                if (field.forward)
                    putlog(LOG_WARNING | LOG_HEADER, "dropped malformed field %s",
                           field.name.c_str());
                continue;
            }
            const char first = static_cast<char>(field.name[0] | 0x20);
            const bool cookie =
                (first == 's' && strncasecmp(field.name.c_str(), "Set-Cookie", 10) == 0) ||
                (first == 'c' && strncasecmp(field.name.c_str(), "Cookie", 6) == 0);
            if (http && cookie && header_cookie_filter && connection) {
                int direction = header->type == HT_RESPONSE ? 0 : 1;
                std::string rebuilt;
                if (!header_cookie_filter(connection, direction, field.value.c_str(), &rebuilt)) {
                    if (direction == 0)
                        putlog(LOG_COOKIE, "blocked: incoming from %s", host);
                    else
                        putlog(LOG_COOKIE, "blocked: outgoing to %s", host);
                    continue;
                }
                if (!rebuilt.empty()) {
                    if (value_safe(rebuilt.c_str())) add_line(out, field.name, rebuilt);
                    continue;
                }
            }
            if (field.forward) add_line(out, field.name, field.value);
        }
    }

    // body framing
    if (header->content_type && *header->content_type)
        add_member(out, "Content-Type", header->content_type);
    // Never both: the body is relayed in chunks when chunked is set.
    if ((header->flags & HF_LENGTH) && !header->chunked) {
        *std::to_chars(line, line + sizeof line - 1, header->content_length).ptr = '\0';
        add_line(out, "Content-Length", line);
    }
    if (header->chunked) add_line(out, "Transfer-Encoding", "chunked");

    if (is_request && (kind == HK_ORIGIN || kind == HK_PARENT)) {
        // to a parent proxy
        if (kind == HK_PARENT) {
            add_line(out, "Proxy-Connection", "keep-alive");
            if (connection && !connection->proxy_auth.empty())
                add_member(out, "Proxy-Authorization", connection->proxy_auth.c_str());
            else
                add_member(out, "Proxy-Authorization", header->proxy_authorization);
            add_member(out, "Cache-Control", header->cache_control);
        }
        // request members
        add_member(out, "Authorization", header->authorization);
        add_member(out, "If-Modified-Since", header->if_modified_since);
        add_member(out, "Referer", header->referer);
        add_member(out, "User-Agent", header->user_agent);
        add_member(out, "Range", header->range);
        add_member(out, "Accept-Encoding", header->accept_encoding);
        if (header->host) {
            if (header->type != HT_CONNECT && header->protocol &&
                header->port == protocol_port(header->protocol))
                add_member(out, "Host", header->host);
            else if (value_safe(header->host)) {
                out += "Host: ";
                out += header->host;
                out += ':';
                out.append(line, std::to_chars(line, line + sizeof line, header->port).ptr - line);
                out += "\r\n";
            } else {
                add_member(out, "Host", header->host); // refused with its warning
            }
        } else {
            add_member(out, "Host", header->host_header);
        }
        add_line(out, "Connection",
                 connection && connection->keepalive_server != 0 ? "keep-alive" : "close");
        add_member(out, "X-Forwarded-For", header->x_forwarded_for);
        add_member(out, "Via", header->via);
        add_member(out, "Encapsulated", header->encapsulated);
    } else if (kind == HK_CLIENT || kind == HK_CLIENT_ALT) {
        // response members
        add_member(out, "Cache-Control", header->cache_control);
        add_member(out, "Expires", header->expires);
        add_member(out, "Last-Modified", header->last_modified);
        add_member(out, "Location", header->location);
        if (header->www_authenticate) {
            // every received challenge on a line of its own
            std::string all = header->www_authenticate;
            size_t start = 0;
            while (true) {
                size_t next = all.find(CHALLENGE_JOIN, start);
                add_member(out, "WWW-Authenticate", all.substr(start, next - start).c_str());
                if (next == std::string::npos) break;
                start = next + strlen(CHALLENGE_JOIN);
            }
        }
        add_member(out, "Proxy-Authenticate", header->proxy_authenticate);
        add_member(out, "Content-Encoding", header->content_encoding);
        if (connection) {
            if (!(header->flags & HF_LENGTH) && !header->chunked) connection->keepalive_client = 0;
            // A draining process (SIGHUP) lets each client go after its request.
            if (listen_draining()) connection->keepalive_client = 0;
            const char* state = connection->keepalive_client != 0 ? "keep-alive" : "close";
            if (connection->request && connection->request->type == HT_ORIGIN)
                add_line(out, "Connection", state);
            else
                add_line(out, "Proxy-Connection", state);
        }
        add_member(out, "X-Cache", header->x_cache);
        add_member(out, "Age", header->age);
        add_member(out, "Warning", header->warning);
        if (header->www_authenticate)
            add_line(out, "Proxy-support", "Session-Based-Authentication");
    }

    // end of the block
    out += "\r\n";
    buffer->Add(out.data(), out.size());
}

int64_t header_send(HEADER* header, CONNECTION_T* connection, int to_server, int kind,
                    bool hold) {
    if (!header || !connection) return 0;
    if (!to_server && (connection->flags & CF_CLIENT_GONE)) return 0;
    // One serialisation area per thread, kept between requests.
    static thread_local Filebuf buffer;
    buffer.Resize(0);
    header_send_filebuf(&buffer, header, connection, kind);
    if (log_wanted(LOG_DEBUG | LOG_HEADER)) {
        std::string text(buffer.data, buffer.size);
        const char* label = !to_server     ? connection->ip.c_str()
                            : header->host ? header->host
                                           : default_label(connection, 1);
        putlog(LOG_DEBUG | LOG_HEADER, "to %s:\n%s", label, header_mask(text.c_str()).c_str());
    }
    if (hold && !to_server && connection->client && !connection->client->Failed()) {
        connection->client->Queue(buffer.data, static_cast<int64_t>(buffer.size));
        return static_cast<int64_t>(buffer.size);
    }
    if (header_net_send) return header_net_send(&buffer, connection, to_server ? 1 : 0);
    Socket* socket = to_server ? connection->server : connection->client;
    if (!socket) return 0;
    return socket->WriteBuffer(buffer.data, (int64_t)buffer.size);
}

// ------------------------------------------------------------ log masking

std::string header_mask(const char* text) {
    std::string out;
    if (!text) return out;
    bool first = true;
    const char* p = text;
    while (*p) {
        const char* lf = strchr(p, '\n');
        const char* end = lf ? lf + 1 : p + strlen(p);
        std::string line(p, end);
        p = end;
        if (first) {
            // credentials in a URL: scheme://user:password@host
            first = false;
            size_t scheme = line.find("://");
            if (scheme != std::string::npos) {
                size_t host_start = scheme + 3;
                size_t stop = line.find_first_of("/ \r\n", host_start);
                size_t at = line.rfind('@', stop == std::string::npos ? line.size() : stop);
                if (at != std::string::npos && at >= host_start)
                    line.replace(host_start, at - host_start, "***");
            }
            out += line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string_view name = trim_ows(std::string_view(line).substr(0, colon));
            if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") ||
                iequals(name, "Cookie") || iequals(name, "Set-Cookie") ||
                iequals(name, "Cookie2") || iequals(name, "Set-Cookie2")) {
                std::string eol;
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                    eol.insert(eol.begin(), line.back());
                    line.pop_back();
                }
                line = line.substr(0, colon + 1) + " ***" + eol;
            }
        }
        out += line;
    }
    return out;
}

// ------------------------------------------------------------ reading

char* header_get(CONNECTION_T* connection, int from_server, int timeout, HEADER_STATUS* status) {
    HEADER_STATUS dummy;
    HEADER_STATUS& st = status ? *status : dummy;
    st = HEADER_CLOSED;
    if (!connection) return nullptr;
    Socket* sock = from_server ? connection->server : connection->client;
    if (!sock) return nullptr;
    const char* const label = default_label(connection, from_server);

    // The poll wait when no idle limit is given: a request with a body bounds
    // the wait for the server's answer by the connect time-out.
    int wait_ms = -1;
    if (timeout <= 0 && from_server && connection->request &&
        (connection->request->flags & HF_LENGTH) && connection->connect_timeout > 0)
        wait_ms = connection->connect_timeout * 1000;

    // The buffer lives on the heap, one per thread: worker stacks stay small
    // and a request costs no allocation of it.
    const size_t capacity = HEADER_BLOCK_MAX + 3;
    static thread_local std::unique_ptr<char[]> area;
    if (!area) area.reset(new char[capacity]);
    char* buffer = area.get();
    size_t held = 0;
    size_t skipped = 0; // empty lines before the start line
    // A client's whole block is due within `timeout` of its first byte (the
    // dispatcher notes when that came); a server's lines each within it.
    time_t last = time(nullptr);
    if (!from_server && connection->header_started > 0 && connection->header_started < last)
        last = connection->header_started;
    // A server's whole block is due within a bound of its first byte (the
    // caller's time-out, else the connection's I/O time-out): a server that
    // trickles its lines cannot hold the worker for ever. 0: no byte yet.
    const int block_limit = timeout > 0              ? timeout
                            : connection->timeout > 0 ? connection->timeout
                                                      : 60;
    time_t block_deadline = 0;
    const auto block_late = [&] { return block_deadline && time(nullptr) >= block_deadline; };
    bool finished = false;

    // Lines are copied out of the socket's buffer without consuming each one
    // (that would move the rest of the buffer, a body block with it, once per
    // line): `off` bytes are taken, and given back to the socket in one go.
    size_t off = 0;
    // A client's request has usually arrived already (the client pool saw it,
    // or the worker's look for a next request): one read, not a poll first.
    bool try_read = !from_server && !sock->Encrypted();
    while (!finished) {
        if (try_read && off == 0 && !sock->HasBufferedInput()) {
            try_read = false;
            if (sock->Read(nullptr, -1, 0) > 0) continue;
        }
        if (off > 0 && (size_t)std::max<int64_t>(sock->in_count, 0) <= off) {
            sock->ConsumeInput((int64_t)off);
            off = 0;
        }
        Socket* other = from_server ? connection->client : connection->server;
        // Input of the other side is parked in its buffer; stop watching once
        // it holds more than a header's worth.
        bool watch_other = other && !other->failed && other->in_count < (int64_t)capacity;
        int poll_ms = wait_ms;
        // Bytes that arrived in time are read even when the clock ran out since.
        const bool held_input = (size_t)std::max<int64_t>(sock->in_count, 0) > off ||
                                sock->HasBufferedInput();
        if (timeout > 0) {
            time_t remaining = timeout - (time(nullptr) - last);
            if (remaining <= 0 && !held_input) {
                putlog(LOG_NETWORK, "%s:%d %s timedout: %d", "header_get", __LINE__, label,
                       timeout);
                st = HEADER_TIMEOUT;
                break;
            }
            poll_ms = (int)remaining * 1000;
        }
        if (block_deadline) {
            const time_t remaining = block_deadline - time(nullptr);
            if (remaining <= 0 && !held_input) {
                putlog(LOG_NETWORK, "%s:%d %s header block not complete within %d s", "header_get",
                       __LINE__, label, block_limit);
                st = HEADER_TIMEOUT;
                held = 0;
                break;
            }
            if (poll_ms < 0 || remaining * 1000 < poll_ms)
                poll_ms = (int)std::max<time_t>(remaining, 0) * 1000;
        }
        // A line already held in the socket's buffer is taken without asking
        // the kernel; poll only once the buffer has run dry.
        const bool buffered = (size_t)std::max<int64_t>(sock->in_count, 0) > off ||
                              sock->HasBufferedInput();
        struct pollfd fds[2] = {{sock->Fd(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (watch_other) fds[1].fd = other->Fd();
        int rc = buffered ? 1 : poll(fds, watch_other ? 2 : 1, poll_ms);
        if (rc < 0) {
            if (errno == EINTR || errno == EINPROGRESS) continue;
            net_get_error(sock->Fd(), "header_get", __LINE__);
            if (!buffered) break;
            fds[0].revents = POLLIN;
        }
        if (rc == 0 && !buffered) {
            if (timeout > 0 || block_deadline) continue; // the clocks decide
            putlog(LOG_NETWORK, "%s:%d %s timedout: %d", "header_get", __LINE__, label,
                   wait_ms / 1000);
            st = HEADER_TIMEOUT;
            break;
        }
        if (buffered) fds[0].revents |= POLLIN;

        if (fds[0].revents & POLLIN) {
            if (from_server && !block_deadline) block_deadline = time(nullptr) + block_limit;
            bool polled_ready = !buffered && rc > 0;
            size_t space = HEADER_BLOCK_MAX - held; // bytes the line may take
            // Take in input until a whole line is there, never more than fits.
            bool line_ready = false, too_large = false;
            const char* nl = nullptr; // the LF of the line that is ready
            int64_t n = 1;
            while (true) {
                size_t avail = (size_t)std::max<int64_t>(sock->in_count, 0) - off;
                size_t look = std::min<size_t>(avail, space);
                if (look && (nl = static_cast<const char*>(memchr(sock->in_buf + off, '\n', look)))) {
                    line_ready = true;
                    break;
                }
                if (avail >= space) {
                    too_large = true;
                    break;
                }
                if (off > 0) {
                    // Only a partial line is left: move it up before reading on.
                    sock->ConsumeInput((int64_t)off);
                    off = 0;
                }
                // A line trickling in does not restart the idle clock.
                int wait = connection->timeout > 0 ? connection->timeout : 60;
                if (timeout > 0) {
                    time_t remaining = timeout - (time(nullptr) - last);
                    if (remaining <= 0) {
                        n = 0;
                        break;
                    }
                    if (wait <= 0 || remaining < wait) wait = (int)remaining;
                }
                if (block_deadline) {
                    const time_t remaining = block_deadline - time(nullptr);
                    if (remaining <= 0) {
                        n = 0;
                        break;
                    }
                    if (wait <= 0 || remaining < wait) wait = (int)remaining;
                }
                // Just seen readable by the poll above: read without a second poll.
                if (polled_ready && !sock->Encrypted()) {
                    polled_ready = false;
                    n = sock->Read(nullptr, -1, Socket::READ_POLLED);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !sock->failed) continue;
                } else {
                    n = sock->Read(nullptr, -1, wait);
                }
                if (n <= 0) break;
            }
            if (too_large) {
                // Refused rather than cut short.
                st = HEADER_TOO_LARGE;
                held = 0;
                break;
            }
        next_line:
            if (line_ready) {
                const char* start = sock->in_buf + off;
                size_t linelen = (size_t)(nl - start) + 1;
                memcpy(buffer + held, start, linelen);
                buffer[held + linelen] = '\0';
                off += linelen;
                n = (int64_t)linelen;
            }
            if (n <= 0) {
                if (block_late()) {
                    // A block cut short by the clock is no answer: not handed over.
                    putlog(LOG_NETWORK, "%s:%d %s header block not complete within %d s",
                           "header_get", __LINE__, label, block_limit);
                    st = HEADER_TIMEOUT;
                    held = 0;
                } else if (timeout > 0 && time(nullptr) - last >= timeout) {
                    putlog(LOG_NETWORK, "%s:%d %s timedout: %d", "header_get", __LINE__,
                           label, timeout);
                    st = HEADER_TIMEOUT;
                } else {
                    st = HEADER_CLOSED;
                }
                if (sock->failed && !from_server) connection->keepalive_client = 0;
                break;
            }
            if (from_server) last = time(nullptr);
            size_t len = (size_t)n < space ? (size_t)n : space;
            if (len == 0 || buffer[held + len - 1] != '\n') {
                // The line did not fit: refuse rather than cut it short.
                st = HEADER_TOO_LARGE;
                held = 0;
                break;
            }
            buffer[held + len] = '\0';
            const size_t content = header_line_content(buffer + held, len);
            if (held == 0 && content == 0) {
                // empty lines before the start line are ignored
                skipped += len;
                if (skipped > HEADER_BLOCK_MAX) {
                    st = HEADER_TOO_LARGE;
                    break;
                }
                continue;
            }
            if (held == 0 && from_server && !status_line_shape(buffer, nullptr)) {
                // No status line: an HTTP/0.9 answer; the caller relays the
                // text as body.
                held = len;
                st = HEADER_OK;
                finished = true;
                break;
            }
            if (memchr(buffer + held, '\0', len)) {
                st = HEADER_BAD_REQUEST;
                held = 0;
                break;
            }
            if (memchr(buffer + held, '\r', content)) {
                // A bare CR: no line end, and no header this side may trust.
                putlog(LOG_WARNING | LOG_HEADER, "%s %s: bare CR in header line", "header_get",
                       label);
                if (from_server) {
                    // Handed over with the line: the parser refuses it.
                    held += len;
                    st = HEADER_OK;
                    finished = true;
                    break;
                }
                st = HEADER_BAD_REQUEST;
                held = 0;
                if (!from_server) connection->keepalive_client = 0;
                break;
            }
            if (content == 0) {
                // the empty line that ends the block
                held += len;
                st = HEADER_OK;
                finished = true;
                break;
            }
            held += len;
            if (held >= HEADER_BLOCK_MAX) {
                st = HEADER_TOO_LARGE;
                held = 0;
                break;
            }
            // A next line already whole in the socket's buffer is taken at
            // once: neither the clocks nor a poll would change what it holds.
            space = HEADER_BLOCK_MAX - held;
            if (size_t look = std::min<size_t>((size_t)std::max<int64_t>(sock->in_count, 0) - off, space);
                look && (nl = static_cast<const char*>(memchr(sock->in_buf + off, '\n', look))))
                goto next_line;
            continue;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            sock->failed = true;
            if (!from_server) connection->keepalive_client = 0;
            st = HEADER_CLOSED;
            break;
        }
        if (watch_other && (fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
            int64_t got = -1;
            int error = 0;
            if (fds[1].revents & POLLIN) {
                errno = 0;
                got = other->Read(nullptr, -1, 0);
                error = errno;
            }
            if (got > 0 && from_server) continue; // e.g. the client's next request
            if (got <= 0 && error) {
                char text[128];
                putlog(LOG_ERROR | LOG_HEADER, "%s %s %s", "header_get", label,
                       strerror_r(error, text, sizeof text));
            }
            if (!from_server) {
                // The idle upstream connection closed, failed or sent something
                // no request asked for: it cannot be used again.
                delete connection->server;
                connection->server = nullptr;
                continue;
            }
            // the client went away
            connection->keepalive_client = 0;
            connection->keepalive_server = 0;
            other->failed = true;
            st = HEADER_CLOSED;
            break;
        }
    }

    if (off > 0) sock->ConsumeInput((int64_t)off);
    if (!from_server) connection->header_started = 0;
    char* result = nullptr;
    if (held > 0) {
        if (finished || from_server) {
            // A server's partial block is handed over; the parser decides.
            result = xstrndup(buffer, held);
            if (!finished && st != HEADER_TOO_LARGE) st = HEADER_OK;
        }
        // A client's incomplete request is never treated as complete.
    }
    return result;
}
