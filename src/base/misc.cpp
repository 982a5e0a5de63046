/*
 * Provides the proxy's small shared helpers: URL parsing, building, comparison and canonical
 * forms; percent encoding and decoding; bounded C-string and string-array routines; HTML escaping;
 * time-range tests; size and mode formatting; FTP PORT strings; and status-text lookups. Every
 * char* these helpers return is allocated through the xmalloc family and is released with xfree,
 * or with array_free for arrays. VARIABLES is an open-addressed hash table of name/value entries.
 * A cleared set replays its previous names in order without hashing them again, and a released set
 * hands its entries to a per-thread pool that the thread's next new set starts from.
 */
#include "base/misc.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <cstring>

#include "base/log.h"
#include "base/mem.h"

// ---------------------------------------------------------------- URLs

namespace {

// Copies the bytes with xmemdup, so embedded NUL bytes are kept and the copy is always terminated.
char* dup_string(const std::string& s) {
    return xmemdup(s.data(), s.size());
}

bool host_name_char(unsigned char c) {
    return isalnum(c) || c == '-' || c == '.' || c == '_';
}

// Checks a decoded host: a name of letters, digits, '-', '.', '_' or an IPv6
// literal "[...]" of hex digits, ':' and '.'. Control bytes, blanks, NUL and
// everything else make the host unacceptable.
bool host_valid(const std::string& host) {
    // Only the set of characters is checked. For example, "[::1]" passes, and so does any other
    // run of hex digits, ':' and '.' between brackets.
    if (host.empty()) return false;
    if (host[0] == '[') {
        // "[]" and a bracket with no closing ']' are rejected.
        if (host.size() < 3 || host.back() != ']') return false;
        for (size_t i = 1; i + 1 < host.size(); i++) {
            unsigned char c = host[i];
            if (!isxdigit(c) && c != ':' && c != '.') return false;
        }
        return true;
    }
    for (unsigned char c : host)
        if (!host_name_char(c)) return false;
    return true;
}

// Example: "a%41b" becomes "aAb". A '%' without two hex digits after it is copied as it stands. A
// decoded byte can be anything, NUL included, which is why host_valid runs after this step.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) &&
            isxdigit((unsigned char)s[i + 2])) {
            char hex[3] = {s[i + 1], s[i + 2], 0};
            out += static_cast<char>(strtol(hex, nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Stops at '#' and drops bytes up to 0x20 and from 0x80 up. For example, "/a b?q#f" becomes
// "/ab?q".
std::string path_fix(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (c == '#') break;
        if (c > 0x20 && c < 0x80) out += static_cast<char>(c);
    }
    return out;
}

} // namespace

// The scheme is matched without regard to case. Any scheme other than http and ftp gives 0.
int protocol_port(const char* scheme) {
    if (!scheme) return 0;
    if (!strcasecmp(scheme, "http")) return 80;
    if (!strcasecmp(scheme, "ftp")) return 21;
    return 0;
}

URL* url_parse(const char* text) {
    if (!text) return nullptr;
    std::string_view t(text);
    size_t colon = t.find(':');
    // A text without ':' and a text with an empty scheme are both rejected.
    if (colon == std::string_view::npos || colon == 0) return nullptr;
    std::string scheme(t.substr(0, colon));
    for (char& c : scheme) {
        unsigned char u = c;
        if (!isalnum(u) && c != '+' && c != '-' && c != '.') return nullptr;
        c = static_cast<char>(tolower(u));
    }
    if (t.substr(colon + 1, 2) != "//") return nullptr;
    std::string_view rest = t.substr(colon + 3);

    // The authority ends at the path, the query or the fragment.
    size_t aend = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, aend);
    // tail is empty when the authority runs to the end of the text.
    std::string_view tail = aend == std::string_view::npos ? std::string_view() : rest.substr(aend);

    std::string user, password;
    bool has_user = false;
    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        size_t sep = info.find(':');
        // The first '@' ends the userinfo and the first ':' in it ends the user. A user without a
        // password ("u@host") is rejected, as is an empty part or a part over 128 bytes.
        if (sep == std::string_view::npos) return nullptr;
        std::string_view u = info.substr(0, sep), p = info.substr(sep + 1);
        if (u.empty() || p.empty() || u.size() > 128 || p.size() > 128) return nullptr;
        // Control bytes would end up in FTP commands and header lines.
        for (unsigned char c : info)
            if (c < 0x20 || c == 0x7f) return nullptr;
        user = std::string(u);
        password = std::string(p);
        has_user = true;
        authority = authority.substr(at + 1);
    }

    std::string_view hostpart = authority, portpart;
    bool has_port = false;
    // In a bracketed IPv6 literal, a port is looked for only after the ']'.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return nullptr;
        hostpart = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return nullptr;
            portpart = after.substr(1);
            has_port = true;
        }
    } else {
        // The first ':' starts the port. "host:80:90" leaves "80:90", which the digit check below
        // rejects.
        size_t pc = authority.find(':');
        if (pc != std::string_view::npos) {
            hostpart = authority.substr(0, pc);
            portpart = authority.substr(pc + 1);
            has_port = true;
        }
    }

    // The default comes from the scheme: 80 for http, 21 for ftp, 0 for other schemes.
    int port = protocol_port(scheme.c_str());
    if (has_port) {
        // The port needs 1 to 5 digits and a value from 1 to 65535, so ":" and ":0" are rejected.
        if (portpart.empty() || portpart.size() > 5) return nullptr;
        long value = 0;
        for (char c : portpart) {
            if (c < '0' || c > '9') return nullptr;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return nullptr;
        port = static_cast<int>(value);
    }

    // The host is decoded before it is checked, so an escaped byte is judged as the byte it stands
    // for. It is lowercased last.
    std::string host = percent_decode(hostpart);
    if (!host_valid(host)) return nullptr;
    for (char& c : host)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));

    // A path is kept from its '/'. A tail that is only a query gets a '/' in front ("?q" becomes
    // "/?q"). A tail that is only a fragment, or no tail at all, leaves file empty, and it becomes
    // "/".
    std::string file;
    if (!tail.empty() && tail[0] == '/')
        file = path_fix(tail);
    else if (!tail.empty() && tail[0] == '?')
        file.append(1, '/').append(path_fix(tail));
    if (file.empty()) file.assign(1, '/');

    // user and password are filled in only when the authority had userinfo. Every string comes
    // from xmemdup, which is what url_free expects.
    URL* url = new URL;
    if (has_user) {
        url->user = dup_string(user);
        url->password = dup_string(password);
    }
    url->protocol = dup_string(scheme);
    url->host = dup_string(host);
    url->file = dup_string(file);
    url->port = port;
    return url;
}

char* url_create(const URL* url) {
    if (!url) return nullptr;
    std::string s = std::string(url->protocol ? url->protocol : "") + "://" +
                    (url->host ? url->host : "") + ":" + std::to_string(url->port) +
                    (url->file ? url->file : "");
    return dup_string(s);
}

// Returns 1 when the URLs match and 0 when they don't. Two null URLs match, one null URL does not.
// User and password are compared only when both sides have them. Scheme and host are compared
// without regard to case, the path with it.
int urlcmp(const URL* a, const URL* b) {
    if (!a || !b) return a == b;
    if (a->user && b->user && strcmp(a->user, b->user)) return 0;
    if (a->password && b->password && strcmp(a->password, b->password)) return 0;
    if (a->port != b->port) return 0;
    auto ieq = [](const char* x, const char* y) {
        return (!x && !y) || (x && y && !strcasecmp(x, y));
    };
    if (!ieq(a->protocol, b->protocol) || !ieq(a->host, b->host)) return 0;
    // A null file matches only another null file.
    if (!a->file || !b->file) return a->file == b->file;
    return strcmp(a->file, b->file) == 0;
}

// Accepts null. Frees each string with xfree, then the struct with delete, matching how url_parse
// allocated them.
void url_free(URL* url) {
    if (!url) return;
    xfree(url->user);
    xfree(url->password);
    xfree(url->protocol);
    xfree(url->host);
    xfree(url->file);
    delete url;
}

// Reads at most max bytes. Space becomes '+', letters, digits, bytes from 0x80 up and "+,-./" are
// kept, and every other byte becomes lowercase %xx. For example, "a b&c" becomes "a+b%26c".
char* url_encode(const char* text, size_t max) {
    if (!text) return nullptr;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    size_t n = strnlen(text, max);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = text[i];
        if (c == ' ')
            out += '+';
        else if (isalnum(c) || c >= 0x80 || c == '+' || c == ',' || c == '-' || c == '.' ||
                 c == '/')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return dup_string(out);
}

char* url_decode(const char* text, size_t max) {
    if (!text) return nullptr;
    std::string out;
    url_decode_into(text, max, out);
    return dup_string(out);
}

// '+' becomes a space. A '%' as the last byte is copied as it stands.
void url_decode_into(const char* text, size_t max, std::string& out) {
    out.clear();
    if (!text) return;
    size_t n = strnlen(text, max);
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 1 < n) {
            // Up to two hexadecimal digits; the value 0 ends the text.
            size_t take = (i + 2 < n) ? 2 : 1;
            int value = 0;
            for (size_t k = 1; k <= take; k++) {
                unsigned char d = text[i + k];
                if (!isxdigit(d)) break;
                value = value * 16 + (isdigit(d) ? d - '0' : tolower(d) - 'a' + 10);
            }
            i += take;
            if (value == 0) break;
            out += static_cast<char>(value);
        } else {
            out += c;
        }
    }
}

char* url_path_fix(const char* path) {
    if (!path) return nullptr;
    return dup_string(path_fix(path));
}

std::string url_path_fixed(std::string_view path) {
    return path_fix(path);
}

// Works in place and keeps only bytes from 0x21 to 0x7f, so the text can only get shorter.
void url_strip(char* text) {
    if (!text) return;
    char* w = text;
    for (const char* r = text; *r; r++) {
        unsigned char c = *r;
        if (c > 0x20 && c < 0x80) *w++ = *r;
    }
    *w = '\0';
}

// Builds a row of links, one per path component. For example, "/a/b" gives links "/" → "/", "a/" →
// "/a/" and "b/" → "/a/b/", each href and label HTML-escaped. Empty components are skipped, so "/"
// or "" gives an empty string.
char* path_to_url(const char* path) {
    if (!path) return nullptr;
    std::string out, running = "/";
    bool first = true;
    std::string_view p(path);
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) {
            if (first) out = "<a href=\"/\">/</a>";
            first = false;
            std::string component(p.substr(i, j - i));
            running += component + "/";
            std::string href = html_escape(running), label = html_escape(component);
            out += "<a href=\"" + href + "\">" + label + "/</a>";
        }
        i = j + 1;
    }
    return dup_string(out);
}

// Checks only the characters and the count of dots. The value and length of each part are not
// checked.
bool isip(const char* text) {
    if (!text || !*text) return false;
    int dots = 0;
    for (const char* p = text; *p; p++) {
        if (*p == '.')
            dots++;
        else if (*p < '0' || *p > '9')
            return false;
    }
    return dots == 3;
}

namespace {

// One part of a numeric IPv4 host: decimal, octal after a leading 0, hex
// after 0x. At least one digit; values beyond 32 bits fail.
bool ipv4_part(std::string_view part, uint64_t* value) {
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return false;
    uint64_t v = 0;
    for (unsigned char c : part) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && isxdigit(c))
            d = (unsigned)(tolower(c) - 'a' + 10);
        else
            return false;
        if (d >= base) return false;
        v = v * base + d;
        // Checking after every digit keeps v within 64 bits, however long the part is.
        if (v > 0xffffffffu) return false;
    }
    *value = v;
    return true;
}

// A label that reads as a number: decimal digits, or 0x and hex digits.
bool numeric_label(std::string_view label) {
    if (label.empty()) return false;
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (unsigned char c : label.substr(2))
            if (!isxdigit(c)) return false;
        return true;
    }
    for (unsigned char c : label)
        if (c < '0' || c > '9') return false;
    return true;
}

bool unreserved(unsigned char c) {
    return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 3986 5.2.4 on a path that starts with '/'.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.substr(0, 3) == "../")
            in.remove_prefix(3);
        else if (in.substr(0, 2) == "./")
            in.remove_prefix(2);
        else if (in.substr(0, 3) == "/./")
            in.remove_prefix(2);
        else if (in == "/.")
            in = "/";
        else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            size_t last = out.rfind('/');
            out.resize(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..")
            in = {};
        else {
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            size_t take = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, take));
            in.remove_prefix(take);
        }
    }
    return out;
}

} // namespace

namespace {
// The usual spelling, four decimal parts without leading zeros ("127.0.0.1"),
// read in one pass; false for anything else, which the general reading
// below then takes.
bool ipv4_dotted_decimal(std::string_view text, uint32_t* address) {
    uint32_t result = 0, part = 0;
    size_t digits = 0, parts = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            // "010" is octal 8 in the general reading, so it must not be read here as decimal 10.
            if (digits == 1 && part == 0) return false; // leading zero: octal
            part = part * 10 + static_cast<uint32_t>(c - '0');
            if (++digits > 3 || part > 255) return false;
        } else if (c == '.' && digits && parts < 3) {
            result = (result << 8) | part;
            part = 0;
            digits = 0;
            parts++;
        } else {
            return false;
        }
    }
    if (!digits || parts != 3) return false;
    *address = (result << 8) | part;
    return true;
}
} // namespace

// Reads one to four parts in the inet_aton style. Example: "127.1" fails the fast path and gives
// parts 127 and 1. The 127 goes into the top byte, and the 1 must fit the remaining 24 bits, which
// gives 0x7F000001. "0x7f000001" is a single part that fills all 32 bits.
bool ipv4_numeric(std::string_view text, uint32_t* address) {
    if (ipv4_dotted_decimal(text, address)) return true;
    uint64_t parts[4];
    size_t count = 0;
    while (true) {
        // A fifth part is rejected.
        if (count == 4) return false;
        size_t dot = text.find('.');
        // An empty part fails in ipv4_part, so "1..2" and a trailing dot are rejected.
        if (!ipv4_part(text.substr(0, dot), &parts[count])) return false;
        count++;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    uint64_t result = 0;
    for (size_t i = 0; i + 1 < count; i++) {
        if (parts[i] > 0xff) return false;
        result |= parts[i] << (8 * (3 - i));
    }
    // The last part fills the bytes the others left.
    uint64_t room = 8 * (5 - count);
    if (parts[count - 1] >= (uint64_t(1) << room)) return false;
    result |= parts[count - 1];
    *address = static_cast<uint32_t>(result);
    return true;
}

// Returns false and leaves out untouched when the host is unusable. An IPv6 literal is rewritten
// by inet_ntop. Trailing dots are removed. Any numeric IPv4 form becomes a dotted quad. Any other
// name is lowercased.
bool url_host_canonical(std::string_view host, std::string& out) {
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        std::string literal(host.substr(1, host.size() - 2));
        struct in6_addr a;
        char text[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, literal.c_str(), &a) != 1 ||
            !inet_ntop(AF_INET6, &a, text, sizeof text))
            return false;
        out = std::string("[") + text + "]";
        return true;
    }
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (host.empty()) return false;
    uint32_t address;
    if (ipv4_numeric(host, &address)) {
        // Dotted quad, written without the cost of a formatted print (every
        // request to an address host comes here).
        out.clear();
        for (int shift = 24; shift >= 0; shift -= 8) {
            unsigned byte = (address >> shift) & 0xff;
            if (byte >= 100) out += static_cast<char>('0' + byte / 100);
            if (byte >= 10) out += static_cast<char>('0' + byte / 10 % 10);
            out += static_cast<char>('0' + byte % 10);
            if (shift) out += '.';
        }
        return true;
    }
    size_t dot = host.rfind('.');
    if (numeric_label(dot == std::string_view::npos ? host : host.substr(dot + 1))) return false;
    out.assign(host);
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return true;
}

// Only the part before '?' is changed, and the query is appended as it was. Example:
// "/a//b/%2E%2E/c?x=1" decodes to "/a//b/../c", merges to "/a/b/../c", and comes out as
// "/a/c?x=1".
std::string url_path_canonical(std::string_view file) {
    size_t query = file.find('?');
    std::string_view path = file.substr(0, query);
    // Escapes first, so that an encoded dot or slash is judged as what it is.
    std::string decoded;
    decoded.reserve(path.size());
    for (size_t i = 0; i < path.size(); i++) {
        if (path[i] == '%' && i + 2 < path.size() &&
            isxdigit((unsigned char)path[i + 1]) && isxdigit((unsigned char)path[i + 2])) {
            char hex[3] = {path[i + 1], path[i + 2], 0};
            unsigned char byte = static_cast<unsigned char>(strtoul(hex, nullptr, 16));
            // Escapes of unreserved bytes are decoded ("%7E" becomes "~"). Every other escape
            // keeps its form with uppercase hex ("%2f" becomes "%2F"), so an encoded slash never
            // turns into a separator.
            if (unreserved(byte)) {
                decoded += static_cast<char>(byte);
            } else {
                decoded += '%';
                decoded += static_cast<char>(toupper((unsigned char)hex[0]));
                decoded += static_cast<char>(toupper((unsigned char)hex[1]));
            }
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    std::string merged;
    merged.reserve(decoded.size());
    for (char c : decoded)
        if (c != '/' || merged.empty() || merged.back() != '/') merged += c;
    // Dot segments are removed only from a path that starts with '/'. An empty result becomes "/".
    std::string out = merged.empty() || merged[0] != '/' ? merged : remove_dot_segments(merged);
    if (out.empty()) out = "/";
    if (query != std::string_view::npos) out.append(file.substr(query));
    return out;
}

// ---------------------------------------------------------------- strings

char* s_strncpy(char* dst, const char* src, size_t size) {
    // Copies at most size - 1 bytes and always terminates. A null src gives an empty string. With
    // size 0, nothing is written, not even a NUL.
    if (!dst || size == 0) return dst;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char* s_strncat(char* dst, const char* src, size_t size) {
    if (!dst || size == 0) return dst;
    // Example: size 8, dst "abc" and src "defghij" give "abcdefg", because four bytes fit after
    // the three already there. A dst with no NUL in its first size - 1 bytes only gets a NUL at
    // dst[size - 1].
    size_t have = strnlen(dst, size - 1);
    s_strncpy(dst + have, src, size - have);
    return dst;
}

size_t s_strnlen(const char* text, size_t max) {
    return text ? strnlen(text, max) : 0;
}

const char* s_strcasestr(const char* haystack, const char* needle) {
    // An empty haystack gives null, even for an empty needle.
    if (!haystack || !needle || !*haystack) return nullptr;
    return strcasestr(haystack, needle);
}

// Replaces every `from` with `to`. When `to` is NUL, only the first match is replaced, since the
// string ends there.
void s_strip_char(char* text, char from, char to) {
    if (!text) return;
    for (char* p = text; *p; p++) {
        if (*p == from) {
            *p = to;
            if (to == '\0') return;
        }
    }
}

void string_tolower(char* text) {
    if (!text) return;
    for (char* p = text; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

// The block may move, so only the returned pointer is valid afterwards. A null text starts a new
// string.
char* string_append(char* text, const char* more) {
    size_t a = text ? strlen(text) : 0, b = more ? strlen(more) : 0;
    char* p = static_cast<char*>(xrealloc(text, a + b + 1));
    if (b) memcpy(p + a, more, b);
    p[a + b] = '\0';
    return p;
}

// Empty fields are skipped: "a,,b," gives {"a", "b"}. With no field at all, the array holds one
// empty string. It ends with a null pointer and is freed with array_free.
char** string_break(const char* text, char separator) {
    if (!text) return nullptr;
    std::vector<std::string> fields;
    std::string_view t(text);
    size_t i = 0;
    while (i < t.size()) {
        size_t j = t.find(separator, i);
        if (j == std::string_view::npos) j = t.size();
        if (j > i) fields.emplace_back(t.substr(i, j - i));
        i = j + 1;
    }
    if (fields.empty()) fields.emplace_back();
    char** array = static_cast<char**>(xmalloc((fields.size() + 1) * sizeof(char*)));
    for (size_t k = 0; k < fields.size(); k++)
        array[k] = dup_string(fields[k]);
    array[fields.size()] = nullptr;
    return array;
}

size_t array_length(char** array) {
    size_t n = 0;
    if (array)
        while (array[n])
            n++;
    return n;
}

char* array_merge(char** array, char separator) {
    std::string out;
    // A null array gives an empty string.
    for (size_t i = 0; array && array[i]; i++) {
        if (i) out += separator;
        out += array[i];
    }
    return dup_string(out);
}

void array_free(char** array) {
    if (!array) return;
    for (size_t i = 0; array[i]; i++)
        xfree(array[i]);
    xfree(array);
}

// True for null, and when neither the first max bytes nor the bytes before the NUL hold a visible
// (isgraph) character.
bool isempty(const char* text, size_t max) {
    if (!text) return true;
    for (size_t i = 0; i < max && text[i]; i++) {
        unsigned char c = text[i];
        if (isgraph(c)) return false;
    }
    return true;
}

// Copies up to size bytes without a terminating NUL and returns how many were copied. bytes must
// have room for size bytes.
size_t signed_to_unsigned_char(const char* text, unsigned char* bytes, size_t size) {
    if (!text || !*text || !bytes) return 0;
    size_t n = strnlen(text, size);
    memcpy(bytes, text, n);
    return n;
}

// Weak symbol: any strong definition elsewhere in the program replaces this 80.
__attribute__((weak)) int linelength_get() {
    return 80;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// With HTML_BACKSLASH set, a quote is backslashed rather than HTML-escaped, because that test
// comes first.
char* string_to_html(const char* text, int flags) {
    if (!text) return nullptr;
    static const char backslashed[] = "';.?/\\[]{}()+*|$";
    // Line breaking applies only when flags is exactly HTML_NEWLINE_BR, not when that flag is
    // combined with others.
    int linelength = flags == HTML_NEWLINE_BR ? linelength_get() : 0;
    if (flags == HTML_NEWLINE_BR && linelength < 1) linelength = 1;
    std::string out;
    long counter = 0;
    for (const char* p = text; *p; p++) {
        char c = *p;
        if ((flags & HTML_BACKSLASH) && strchr(backslashed, c)) {
            out += '\\';
            out += c;
        } else if (c == '"' || c == '<' || c == '>' || c == '&' || c == '\'') {
            out += html_escape(std::string_view(p, 1));
        } else if ((flags & HTML_NEWLINE_BR) && c == '\n') {
            out += "<br>";
        } else if ((flags & HTML_BLANK_NBSP) && c == ' ') {
            out += "&nbsp;";
        } else {
            out += c;
        }
        if (linelength) {
            // The count restarts at each space, so "<br>" is added after every linelength bytes of
            // a run without spaces. With a linelength of 80, a 160-byte word gets one after byte
            // 80 and one after byte 160.
            if (c == ' ') counter = 0;
            counter++;
            if (counter % linelength == 0) out += "<br>";
        }
    }
    return dup_string(out);
}

// Returns 2 to the power n. For n of 64 or more the shift would be undefined, so 0 is returned.
uint64_t xpow(unsigned n) {
    return n >= 64 ? 0 : uint64_t(1) << n;
}

// ---------------------------------------------------------------- time and sizes

namespace {
// Any index not listed gives the minute.
int tm_component(const struct tm* t, int i) {
    switch (i) {
    case TMP_YEAR:
        return t->tm_year;
    case TMP_MONTH:
        return t->tm_mon;
    case TMP_DAY:
        return t->tm_mday;
    case TMP_WEEKDAY:
        return t->tm_wday;
    case TMP_HOUR:
        return t->tm_hour;
    default:
        return t->tm_min;
    }
}
} // namespace

// Compares t with start and end field by field in index order, skipping unset fields, the first
// difference deciding. Example: start 9:30, end 17:00, t 10:05. Hour 10 > 9 ends the start check,
// and 10 < 17 makes t fall inside.
bool in_absolutetimerange(const struct tm* t, const tm_partial* start, const tm_partial* end) {
    if (!t) return false;
    if (start) {
        for (int i = 0; i < TMP_FIELDS; i++) {
            if (!start->field[i].set) continue;
            int v = tm_component(t, i);
            if (v < start->field[i].value) return false;
            if (v > start->field[i].value) break;
        }
    }
    if (end) {
        for (int i = 0; i < TMP_FIELDS; i++) {
            if (!end->field[i].set) continue;
            int v = tm_component(t, i);
            if (v > end->field[i].value) return false;
            if (v < end->field[i].value) return true;
        }
    }
    return true;
}

// Each field from TMP_YEAR through TMP_WEEKDAY must lie within its own bounds. Hour and minute are
// then compared as one time of day. Example: start 09:30 with t 09:15 fails, because the hours are
// equal and 15 < 30.
bool in_alltimerange(const struct tm* t, const tm_partial* start, const tm_partial* end) {
    if (!t) return false;
    for (int i = TMP_YEAR; i <= TMP_WEEKDAY; i++) {
        int v = tm_component(t, i);
        if (start && start->field[i].set && v < start->field[i].value) return false;
        if (end && end->field[i].set && v > end->field[i].value) return false;
    }
    if (start) {
        const auto &h = start->field[TMP_HOUR], &m = start->field[TMP_MINUTE];
        if (h.set) {
            if (t->tm_hour < h.value) return false;
            if (t->tm_hour == h.value && m.set && t->tm_min < m.value) return false;
        } else if (m.set && t->tm_min < m.value) {
            return false;
        }
    }
    if (end) {
        const auto &h = end->field[TMP_HOUR], &m = end->field[TMP_MINUTE];
        if (h.set) {
            if (t->tm_hour > h.value) return false;
            if (t->tm_hour == h.value && m.set && t->tm_min > m.value) return false;
        } else if (m.set && t->tm_min > m.value) {
            return false;
        }
    }
    return true;
}

// Set by gmtoffset_init to the negated tm_gmtoff: -3600 where local time is one hour ahead of UTC.
long gmtoffset = 0;

// The offset is taken once, when this is called, so a later daylight-saving change shows up only
// after another call.
void gmtoffset_init() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    gmtoffset = -local.tm_gmtoff;
}

// Returns time() plus gmtoffset, and also stores it in *out when out is not null.
time_t utc_time(time_t* out) {
    time_t t = time(nullptr) + gmtoffset;
    if (out) *out = t;
    return t;
}

// Returns b minus a in microseconds, which is positive when b is later. timeval_diff_ms truncates
// that value toward zero.
int64_t timeval_diff_us(const struct timeval* a, const struct timeval* b) {
    return (int64_t(b->tv_sec) - a->tv_sec) * 1000000 + (int64_t(b->tv_usec) - a->tv_usec);
}

int64_t timeval_diff_ms(const struct timeval* a, const struct timeval* b) {
    return timeval_diff_us(a, b) / 1000;
}

// Only the sign is meant to be used. The value is the difference in seconds, or in microseconds
// when the seconds are equal.
int64_t timeval_cmp(const struct timeval* a, const struct timeval* b) {
    if (a->tv_sec != b->tv_sec) return int64_t(a->tv_sec) - b->tv_sec;
    return int64_t(a->tv_usec) - b->tv_usec;
}

char* timeval_to_string(const struct timeval* duration) {
    if (!duration) return nullptr;
    int64_t secs = duration->tv_sec;
    char text[96];
    // Hours are not wrapped at 24, and the fraction is in hundredths. Example: 3725 s and 500000
    // µs give "01:02:05.50".
    snprintf(text, sizeof text, "%.2lld:%.2d:%.2d.%.2d", static_cast<long long>(secs / 3600),
             static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
             static_cast<int>(duration->tv_usec / 10000));
    return xstrdup(text);
}

char* filesize(uint64_t bytes) {
    char text[64];
    double b = static_cast<double>(bytes);
    // The limits are binary. Below 1024 bytes the unit is B, below 1 MiB it is KB, below 1 GiB it
    // is MB, and above that GB. For example, 1536 gives "1.5 KB".
    if (bytes > 1073741823)
        snprintf(text, sizeof text, "%.1f GB", b / 1073741824.0);
    else if (bytes > 1048575)
        snprintf(text, sizeof text, "%.1f MB", b / 1048576.0);
    else if (bytes < 1024)
        snprintf(text, sizeof text, "%.1f B", b);
    else
        snprintf(text, sizeof text, "%.1f KB", b / 1024.0);
    return xstrdup(text);
}

double s_filesize(int64_t value, char* unit) {
    // The size is measured on the magnitude, negated in unsigned arithmetic so INT64_MIN works
    // too. The returned value keeps its sign.
    uint64_t a = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    double v = static_cast<double>(value);
    char u;
    if (a > 1073741823) {
        u = 'G';
        v /= 1073741824.0;
    } else if (a > 1048575) {
        u = 'M';
        v /= 1048576.0;
    } else if (a < 1024) {
        u = 'B';
    } else {
        u = 'K';
        v /= 1024.0;
    }
    if (unit) *unit = u;
    return v;
}

// Any letter other than B, K, M and G gives "U".
const char* unit_to_string(char letter) {
    switch (letter) {
    case 'B':
        return "B";
    case 'G':
        return "GB";
    case 'K':
        return "KB";
    case 'M':
        return "MB";
    default:
        return "U";
    }
}

// Reads a listing-style mode of at least 10 characters, ignoring the first. Example: "-rwxr-x---"
// gives 0x1E8 (octal 0750). 's' in the owner's execute position adds 04100, 'S' in the group's
// adds 02010, and 't' in the other's adds 01001. Text shorter than 10 characters gives 0.
int mode_parse(const char* text) {
    if (!text || strnlen(text, 10) < 10) return 0;
    int mode = 0;
    if (text[1] == 'r') mode |= 0x100;
    if (text[2] == 'w') mode |= 0x80;
    if (text[3] == 'x') mode |= 0x40;
    if (text[3] == 's') mode |= 0x840;
    if (text[4] == 'r') mode |= 0x20;
    if (text[5] == 'w') mode |= 0x10;
    if (text[6] == 'x') mode |= 0x8;
    if (text[6] == 'S') mode |= 0x408;
    if (text[7] == 'r') mode |= 0x4;
    if (text[8] == 'w') mode |= 0x2;
    if (text[9] == 'x') mode |= 0x1;
    if (text[9] == 't') mode |= 0x201;
    return mode;
}

// ---------------------------------------------------------------- protocol helpers

struct sockaddr_in* ftpport_parse(const char* text) {
    if (!text) return nullptr;
    int value[6];
    int count = 0;
    const char* p = text;
    while (true) {
        while (*p == ' ' || *p == '\t')
            p++;
        int digits = 0, v = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3) return nullptr;
            v = v * 10 + (*p++ - '0');
        }
        // The count == 6 test stops a seventh value before it is written past the array.
        if (!digits || v > 255 || count == 6) return nullptr;
        value[count++] = v;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == ',') {
            p++;
            continue;
        }
        if (*p) return nullptr;
        break;
    }
    if (count != 6) return nullptr;
    int port = value[4] * 256 + value[5];
    // A port of 0 is refused.
    if (port == 0) return nullptr;
    auto* address = static_cast<struct sockaddr_in*>(xmalloc(sizeof(struct sockaddr_in)));
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    address->sin_addr.s_addr = htonl((uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) |
                                     (uint32_t(value[2]) << 8) | uint32_t(value[3]));
    return address;
}

char* ftpport_create(const struct sockaddr_in* address) {
    if (!address) return nullptr;
    // Reverses ftpport_parse. The address and port are converted back from network byte order
    // before each byte is printed.
    uint32_t a = ntohl(address->sin_addr.s_addr);
    unsigned port = ntohs(address->sin_port);
    char text[64];
    snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", int(a >> 24), int((a >> 16) & 255),
             int((a >> 8) & 255), int(a & 255), int(port >> 8), int(port & 255));
    putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
    return xstrdup(text);
}

// Maps a status code to its reason text; any code not listed gives "Unknown".
const char* code_to_error(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Document Moved";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 407:
        return "Proxy Authentication Required";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Service Temporarily Unavailable";
    case 503:
        return "Connection Failed";
    case 530:
        return "Login incorrect";
    default:
        return "Unknown";
    }
}

// Maps the negative error codes -4, -3 and -2 to template names; any other code gives "unknown".
const char* error_to_template(int code) {
    switch (code) {
    case -4:
        return "badauth";
    case -3:
        return "nodns";
    case -2:
        return "noconnect";
    default:
        return "unknown";
    }
}

// Maps 0, 1 and -1 to an authentication message; any other code gives "OK".
const char* tvn_ldaperror(int code) {
    switch (code) {
    case 0:
        return "Authentication failed";
    case 1:
        return "Authentication successful";
    case -1:
        return "Authentication could not be performed";
    default:
        return "OK";
    }
}

namespace {

// Entries a released set leaves for the thread's next new one; a set grown
// beyond this many is let go.
constexpr size_t SPARE_VARIABLES = 128;
// The per-thread pool that a released set fills and the thread's next new set starts from.
// spare_hashes runs parallel to it, one hash per entry.
thread_local std::vector<std::unique_ptr<VARIABLES::value_type>> spare_entries;
thread_local std::vector<uint32_t> spare_hashes;

// Names are told apart by their length and first and last eight bytes;
// equal hashes are compared in full.
uint32_t name_hash(std::string_view name) {
    const size_t n = name.size();
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        memcpy(&a, name.data(), 8);
        memcpy(&b, name.data() + n - 8, 8);
    } else {
        for (size_t i = 0; i < n; i++)
            a |= (uint64_t)(unsigned char)name[i] << (8 * i);
    }
    // Names of up to 8 bytes are packed whole into a. Longer names are mixed only from their first
    // and last eight bytes and their length, so names that differ only in the middle collide, and
    // index then compares them in full.
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ n;
    h ^= h >> 31;
    return (uint32_t)((h * 0x165667B19E3779F9ull) >> 32);
}

// The table size must stay a power of two, because every index is masked with size - 1.
constexpr size_t MIN_SLOTS = 64; // a power of two, room for a usual request's names

} // namespace

// A name listed twice keeps its last value, since set overwrites.
VARIABLES::VARIABLES(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
    for (const auto& [name, value] : list)
        set(name, value);
}

// Copies only the set entries, one by one through set. The copy's table and storage are its own.
VARIABLES::VARIABLES(const VARIABLES& other) {
    for (const auto& [name, value] : other)
        set(name, value);
}

VARIABLES& VARIABLES::operator=(const VARIABLES& other) {
    if (this != &other) {
        clear();
        for (const auto& [name, value] : other)
            set(name, value);
    }
    return *this;
}

// Uses linear probing. A slot holds an entry index plus one, and 0 marks it empty. A missing name
// gives count_. place keeps at most half the slots in use, so the probe always reaches an empty
// slot.
size_t VARIABLES::index(std::string_view name, uint32_t hash) const {
    if (slots_.empty()) return count_;
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const uint32_t slot = slots_[at];
        if (!slot) return count_;
        const size_t i = slot - 1;
        if (hashes_[i] != hash) continue;
        const std::string& key = entries_[i]->first;
        if (key.size() == name.size() && memcmp(key.data(), name.data(), name.size()) == 0)
            return i;
    }
}

// Rebuilds the table for entries [0, count_). slots must be a power of two.
void VARIABLES::reindex(size_t slots) {
    slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t i = 0; i < count_; i++) {
        size_t at = hashes_[i] & mask;
        while (slots_[at])
            at = (at + 1) & mask;
        slots_[at] = (uint32_t)(i + 1);
    }
}

void VARIABLES::clear() {
    // Entries keep their names, hashes and string storage. replay_ records how many were set, so
    // that a refill with the same names in the same order skips hashing.
    replay_ = count_;
    count_ = 0;
    std::fill(slots_.begin(), slots_.end(), 0);
}

// The caller has already counted entry i in count_, so a reindex places it along with the others.
void VARIABLES::place(size_t i) {
    // At most half the slots in use: probes stay short.
    if (count_ * 2 > slots_.size()) {
        reindex(std::max(MIN_SLOTS, slots_.size() * 2));
    } else {
        const size_t mask = slots_.size() - 1;
        size_t at = hashes_[i] & mask;
        while (slots_[at])
            at = (at + 1) & mask;
        slots_[at] = (uint32_t)(i + 1);
    }
}

// Example: a set filled with "a", "b", "c" is cleared. Then "a" and "b" each match the entry at
// count_ and are taken back in place. A following "x" does not match, so it goes through the
// normal lookup.
bool VARIABLES::replay(std::string_view name) {
    if (count_ >= replay_) return false;
    const std::string& key = entries_[count_]->first;
    if (key.size() != name.size() || memcmp(key.data(), name.data(), name.size()) != 0)
        return false; // (looked up; only an addition ends the replay)
    // The entry keeps its name and its name's hash; [0, count_) are the
    // entries before it, so the name is not set yet.
    place(count_++);
    return true;
}

// The entry at count_ is reused when one exists, keeping its string storage; otherwise one is
// appended. The thread's pool is taken only by a set with no entries, meaning a new or released
// set.
size_t VARIABLES::add(std::string_view name, uint32_t hash) {
    replay_ = 0; // the entries after this one may now repeat a name
    if (entries_.empty() && !spare_entries.empty()) {
        // A new set starts with the entries a released one left on this thread.
        entries_.swap(spare_entries);
        hashes_.swap(spare_hashes);
    }
    if (count_ == entries_.size()) {
        entries_.push_back(std::make_unique<value_type>());
        hashes_.push_back(0);
    }
    entries_[count_]->first.assign(name.data(), name.size());
    hashes_[count_] = hash;
    const size_t i = count_++;
    place(i);
    return i;
}

// A new or replayed name gets an empty value, while an existing name keeps its value. Entries are
// held through unique_ptr, so the reference stays valid while entries_ grows, until the entry is
// erased, cleared or released.
std::string& VARIABLES::operator[](std::string_view name) {
    if (replay(name)) {
        std::string& value = entries_[count_ - 1]->second;
        value.clear();
        return value;
    }
    const uint32_t hash = name_hash(name);
    size_t i = index(name, hash);
    if (i == count_) {
        i = add(name, hash);
        entries_[i]->second.clear();
    }
    return entries_[i]->second;
}

void VARIABLES::set(std::string_view name, std::string_view value) {
    operator[](name).assign(value.data(), value.size());
}

// Leaves an existing value unchanged and returns false for it. A new or replayed name takes value
// and returns true.
std::pair<VARIABLES::const_iterator, bool> VARIABLES::emplace(std::string_view name,
                                                                std::string_view value) {
    if (replay(name)) {
        const size_t i = count_ - 1;
        entries_[i]->second.assign(value.data(), value.size());
        return {const_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(i)), true};
    }
    const uint32_t hash = name_hash(name);
    size_t i = index(name, hash);
    const bool added = i == count_;
    if (added) {
        i = add(name, hash);
        entries_[i]->second.assign(value.data(), value.size());
    }
    return {const_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(i)), added};
}

// A missing name gives the iterator at position count_.
VARIABLES::const_iterator VARIABLES::find(std::string_view name) const {
    return const_iterator(entries_.begin() +
                          static_cast<std::ptrdiff_t>(index(name, name_hash(name))));
}

// Example: entries [a, b, c, d] with b erased become [a, c, d, b] with count_ 3. b's storage is
// kept for reuse, and the whole table is rebuilt because the indices moved.
size_t VARIABLES::erase(std::string_view name) {
    const size_t i = index(name, name_hash(name));
    if (i == count_) return 0;
    replay_ = 0;
    // The entry moves behind the set ones with its room; the others keep
    // their order and places.
    std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i),
                entries_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                entries_.begin() + static_cast<std::ptrdiff_t>(count_));
    std::rotate(hashes_.begin() + static_cast<std::ptrdiff_t>(i),
                hashes_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                hashes_.begin() + static_cast<std::ptrdiff_t>(count_));
    count_--;
    reindex(slots_.size());
    return 1;
}

// The storage goes to the thread's pool only when it holds at most SPARE_VARIABLES entries and
// more than the pool has; otherwise it is dropped. The set is empty and usable afterwards.
void VARIABLES::release() {
    clear();
    replay_ = 0; // the entries go to another set
    if (entries_.size() <= SPARE_VARIABLES && entries_.size() > spare_entries.size()) {
        entries_.swap(spare_entries);
        hashes_.swap(spare_hashes);
    }
    entries_.clear();
    hashes_.clear();
}

// Equal when both hold the same names with the same values, in any order.
bool operator==(const VARIABLES& a, const VARIABLES& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a) {
        auto it = b.find(name);
        if (it == b.end() || it->second != value) return false;
    }
    return true;
}

void variable_set(VARIABLES& variables, std::string_view name, std::string_view value) {
    variables.set(name, value);
}

// Empties the set but keeps its storage for the replay of the next fill.
void variables_recycle(VARIABLES& variables) {
    variables.clear();
}

// "@name@" is replaced by its value and "@@" becomes "@". For example, "Hi @user@!" with user set
// to "Bob" gives "Hi Bob!". A name not in the set expands to nothing and is added to variables
// with an empty value.
std::string variables_expand(VARIABLES& variables, const char* data, size_t length) {
    std::string out;
    if (!data) return out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        if (data[i] != '@') {
            const void* at = memchr(data + i, '@', length - i);
            size_t stop = at ? static_cast<size_t>(static_cast<const char*>(at) - data) : length;
            out.append(data + i, stop - i);
            i = stop;
            continue;
        }
        if (i + 1 < length && data[i + 1] == '@') {
            out += '@';
            i += 2;
            continue;
        }
        // The closing '@' is looked for only within 64 bytes of the opening one, so names longer
        // than 62 bytes are never found.
        size_t window = std::min(length, i + 64);
        size_t close = i + 1;
        while (close < window && data[close] != '@')
            close++;
        std::string_view name(data + i + 1, close - (i + 1));
        // Without a closing '@' in the window, everything up to the window's end is taken as the
        // name and consumed.
        i = close < window ? close + 1 : window;
        if (name.empty()) continue;
        auto it = variables.find(name);
        if (it == variables.end())
            variables.emplace(name, std::string());
        else
            out += it->second;
    }
    return out;
}

// ---------------------------------------------------------------- configuration lists

void StringList::parse(const std::string& text, char separator) {
    // Appends the fields to the list and keeps empty ones: "a,,b" gives "a", "", "b". A trailing
    // separator adds no final empty field, and an empty text adds nothing.
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(separator, i);
        if (j == std::string::npos) j = text.size();
        push_back(text.substr(i, j - i));
        i = j + 1;
    }
}

bool StringList::has(const std::string& text) const {
    // An empty text never matches, even when the list holds an empty string.
    if (text.empty()) return false;
    for (const auto& s : *this)
        if (s == text) return true;
    return false;
}

// Logs one line at LOG_PROFILES and returns 1 every time; a null name is written as "".
int StringList::show_p(const char* name, const std::string& element) {
    putlog(LOG_PROFILES, "%s Profile: %s", name ? name : "", element.c_str());
    return 1;
}

Couple::Couple(const std::string& text) {
    parse(text, ',');
    // Exactly two comma-separated fields are required; "a,b,c" or "a" throws ConfigError.
    if (size() != 2) throw ConfigError();
}
