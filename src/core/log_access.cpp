// Access-log records: code texts, the native and extended line layouts,
// field escaping, and writing through the shared log-file procedure.
#include "core/log_access.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <pthread.h>
#include <unistd.h>

#include "base/log.h"
#include "core/logentry.h"
#include "base/options.h"

const char access_legend[] = "#start_time_in_seconds.milliseconds elapsed_time client "
                             "cachecode/status size method url username peercode/peer mime\n";
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

bool (*log_access_trusted_proxy)(const char* address) = nullptr;

namespace {

const char* const cache_texts[] = {
    "UNSPECIFIED",
    "TCP_HIT",
    "TCP_MISS",
    "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",
    "TCP_CLIENT_REFRESH",
    "TCP_IMS_HIT",
    "TCP_IMS_MISS",
    "TCP_DENIED",
    "UDP_HIT",
    "UDP_MISS",
    "UDP_HIT_OBJ",
    "UDP_DENIED",
    "UDP_INVALID",
    "DNS_FAILED",
    "TCP_CONNECTION_FAILED",
};

const char* const peer_texts[] = {
    "NONE",
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char hex_digits[] = "0123456789ABCDEF";

bool is_ip_address(const std::string& text) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
        b++;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
        e--;
    return std::string(text.substr(b, e - b));
}

// Whole milliseconds from start to end; a clock stepped backwards gives 0.
int64_t elapsed_ms(const struct timeval& start, const struct timeval& end) {
    int64_t us = (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000 +
                 (static_cast<int64_t>(end.tv_usec) - start.tv_usec);
    return us < 0 ? 0 : us / 1000;
}

// "%u.%.3d" of a time value: seconds, a point, three digits of milliseconds.
void append_int(std::string& out, int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// seconds "." milliseconds (three digits)
void append_time(std::string& out, const struct timeval& t) {
    append_int(out, static_cast<int64_t>(t.tv_sec));
    int ms = static_cast<int>(t.tv_usec / 1000);
    char frac[4] = {'.', static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10)};
    out.append(frac, 4);
}

// "[%d/%b/%Y:%H:%M:%S]" in local time, with English month names whatever
// the locale.
// Local time with its offset from UTC, as web servers write it:
// [13/Dec/2026:15:30:00 +0100].
void append_date(std::string& out, time_t when) {
    struct tm tm {};
    localtime_r(&when, &tm);
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char buf[80];
    snprintf(buf, sizeof buf, "[%02d/%s/%d:%02d:%02d:%02d %c%02ld%02ld]", tm.tm_mday,
             month_names[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             sign, offset / 60, offset % 60);
    out += buf;
}

// The quoted form of text appended to out (see log_access_quoted).
void append_quoted_text(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    append_quoted_text(out, text);
    out += '"';
}

// The token form of text appended to out (see log_access_token).
void append_token(std::string& out, std::string_view text, bool keep_empty = false) {
    if (text.empty()) {
        if (!keep_empty) out += '-';
        return;
    }
    // Runs of plain characters go in at once.
    size_t i = 0;
    while (i < text.size()) {
        size_t plain = i;
        while (plain < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[plain]);
            if (c <= 0x20 || c >= 0x7f || c == '"') break;
            plain++;
        }
        out.append(text.data() + i, plain - i);
        if (plain == text.size()) break;
        unsigned char c = static_cast<unsigned char>(text[plain]);
        char escape[3] = {'%', hex_digits[c >> 4], hex_digits[c & 0xf]};
        out.append(escape, 3);
        i = plain + 1;
    }
}

// The URL as the log shows it (see log_access_url): a view of the URL itself
// unless a password must go, else of `scratch`.
std::string_view logged_url(std::string_view url, std::string& scratch);

// A line's work area of the thread, its storage kept from one line to the next.
std::string& scratch_text() {
    thread_local std::string text;
    text.clear();
    return text;
}

// The legend as it starts a file: whole lines, like the records after it.
std::string legend_head(const char* legend) {
    std::string head(legend);
    if (!head.empty() && head.back() != '\n') head += '\n';
    return head;
}

// Hands a line to the shared log-file procedure; 0, or the error number of a
// file that could not be opened.
int write_line(LOGFILE_T* file, const std::string& line, const std::string& legend) {
    if (!file->path || !*file->path) return 0;
    if (logfile_write(file, line.data(), line.size(), legend.c_str()) < 0)
        return errno ? errno : EIO;
    return 0;
}

} // namespace

std::string log_access_token(std::string_view text, bool keep_empty) {
    std::string out;
    out.reserve(text.size() + 8);
    append_token(out, text, keep_empty);
    return out;
}

std::string log_access_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_quoted_text(out, text);
    return out;
}

namespace {

std::string_view logged_url(std::string_view url, std::string& scratch) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return url;
    // The authority ends at the first '/', '?' or '#'; a password sits
    // between the first ':' and the last '@' in it.
    const size_t host = scheme + 3;
    size_t at = std::string_view::npos;
    for (size_t i = host; i < url.size(); i++) {
        const char ch = url[i];
        if (ch == '/' || ch == '?' || ch == '#') break;
        if (ch == '@') at = i;
    }
    if (at == std::string_view::npos) return url;
    size_t colon = url.substr(host, at - host).find(':');
    if (colon == std::string_view::npos) return url;
    colon += host;
    scratch.assign(url.substr(0, colon));
    scratch += url.substr(at);
    return scratch;
}

} // namespace

std::string log_access_url(std::string_view url) {
    std::string scratch;
    return std::string(logged_url(url, scratch));
}

std::string log_access_client(const char* peer_address, const char* forwarded_for) {
    std::string client = peer_address && *peer_address ? peer_address : "-";
    if (!log_access_trusted_proxy || !forwarded_for) return client;
    std::string_view rest(forwarded_for);
    // Each trusted hop vouches for the address it appended; stop at the first
    // address that no trusted proxy reported.
    while (!rest.empty() && log_access_trusted_proxy(client.c_str())) {
        size_t comma = rest.rfind(',');
        std::string hop = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        if (!is_ip_address(hop)) break;
        client = hop;
    }
    return client;
}

void log_access_close() {
    for (LOGFILE_T* file : {&access_logfile, &extended_logfile})
        logfile_close(file);
}

void LogEntry::Reset() {
    gettimeofday(&start, nullptr);
    cache_code = peer_code = 0;
    size = 0;
    status = 0;
    // One assignment each: GCC 12 at -O3 misreports chained string
    // assignments as overlapping copies (-Wrestrict).
    for (std::string* field : {&method, &url, &peer, &mime, &filter, &reason, &profiles})
        field->assign(1, '-');
}

const char* LogEntry::cachecode() const {
    if (cache_code < 1 || cache_code >= static_cast<int>(std::size(cache_texts)))
        return "UNSPECIFIED";
    return cache_texts[cache_code];
}

const char* LogEntry::peercode() const {
    if (peer_code < 1 || peer_code >= static_cast<int>(std::size(peer_texts))) return "NONE";
    return peer_texts[peer_code];
}

void LogEntry::set_client(const char* peer_address, const char* forwarded_for) {
    client = log_access_client(peer_address, forwarded_for);
}

std::string LogEntry::Build() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return Build(now);
}

// "%u.%.3d %d %s %s/%d %d %s %s %s %s/%s %s\n"
std::string LogEntry::Build(const struct timeval& now) {
    std::string line;
    BuildInto(line, now);
    return line;
}

namespace {

// The characters a token keeps as they are (the others become %XX).
constexpr auto token_plain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x21; c < 0x7f; c++)
        plain[c] = c != '"';
    return plain;
}();

// Writes a record straight into room made for it beforehand: no capacity
// check per piece.
struct RecordWriter {
    char* p;
    void put(char c) { *p++ = c; }
    void put(std::string_view text) {
        memcpy(p, text.data(), text.size());
        p += text.size();
    }
    void integer(int64_t n) { p = std::to_chars(p, p + 24, n).ptr; }
    // append_token's form: runs of plain characters copied at once, the
    // others as %XX, "-" for nothing.
    void token(std::string_view text) {
        if (text.empty()) {
            *p++ = '-';
            return;
        }
        const char* at = text.data();
        const char* const stop = at + text.size();
        while (at < stop) {
            const char* plain = at;
            while (plain < stop && token_plain[static_cast<unsigned char>(*plain)])
                plain++;
            memcpy(p, at, static_cast<size_t>(plain - at));
            p += plain - at;
            if (plain == stop) break;
            unsigned char c = static_cast<unsigned char>(*plain);
            p[0] = '%';
            p[1] = hex_digits[c >> 4];
            p[2] = hex_digits[c & 0xf];
            p += 3;
            at = plain + 1;
        }
    }
};

} // namespace

void LogEntry::BuildInto(std::string& line, const struct timeval& now) {
    end = now;
    const std::string_view shown_url = logged_url(url, scratch_text());
    const char* const cache_text = cachecode();
    const char* const peer_text = peercode();
    const size_t cache_length = strlen(cache_text), peer_length = strlen(peer_text);
    // Room for the longest record: tokens may triple, numbers take at most
    // 20 characters each (five of them), separators and the line end 16.
    const size_t room = 3 * (client.size() + method.size() + shown_url.size() + username.size() +
                             peer.size() + mime.size()) +
                        cache_length + peer_length + 6 + 5 * 24 + 16;
    line.resize(room);
    RecordWriter w{line.data()};
    // seconds "." milliseconds (three digits)
    w.integer(static_cast<int64_t>(start.tv_sec));
    const int ms = static_cast<int>(start.tv_usec / 1000);
    w.put('.');
    w.put(static_cast<char>('0' + ms / 100 % 10));
    w.put(static_cast<char>('0' + ms / 10 % 10));
    w.put(static_cast<char>('0' + ms % 10));
    w.put(' ');
    w.integer(elapsed_ms(start, end));
    w.put(' ');
    w.token(client);
    w.put(' ');
    w.put(std::string_view(cache_text, cache_length));
    w.put('/');
    w.integer(status);
    w.put(' ');
    w.integer(static_cast<int64_t>(size));
    w.put(' ');
    w.token(method);
    w.put(' ');
    w.token(shown_url);
    w.put(' ');
    w.token(username);
    w.put(' ');
    w.put(std::string_view(peer_text, peer_length));
    w.put('/');
    w.token(peer);
    w.put(' ');
    w.token(mime);
    w.put('\n');
    line.resize(static_cast<size_t>(w.p - line.data()));
}

std::string LogEntry::apache_Build() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return apache_Build(now);
}

// "\"%u.%.3d-%u-%s-%s\" %d %s \"%s\" \"%u\" %s \"%s %s\" %d %d \"%s\" \"%s\" %s
//  \"%s %s\" \"%s\" \"%s:%s\"\n"
std::string LogEntry::apache_Build(const struct timeval& now) {
    end = now;
    std::string line;
    line.reserve(256 + url.size() + user_agent.size() + referer.size());
    line += '"';
    append_time(line, start);
    line += '-';
    append_int(line, client_id);
    line += '-';
    append_token(line, interface, true);
    line += '-';
    append_token(line, interface_port, true);
    line += "\" ";
    append_int(line, elapsed_ms(start, end));
    line += ' ';
    append_token(line, client);
    line += ' ';
    append_quoted(line, username);
    line += " \"";
    append_int(line, client_id);
    line += "\" ";
    append_date(line, end.tv_sec);
    line += ' ';
    {
        std::string url_text;
        std::string& request = scratch_text();
        append_token(request, method);
        request += ' ';
        append_token(request, logged_url(url, url_text));
        append_quoted(line, request);
    }
    line += ' ';
    append_int(line, status);
    line += ' ';
    append_int(line, size);
    line += ' ';
    {
        std::string referer_text;
        append_quoted(line, logged_url(referer, referer_text));
    }
    line += ' ';
    append_quoted(line, user_agent);
    line += ' ';
    append_token(line, mime);
    line += ' ';
    {
        std::string& text = scratch_text();
        append_token(text, filter);
        text += ' ';
        text += reason;
        append_quoted(line, text);
    }
    line += ' ';
    append_quoted(line, profiles);
    line += ' ';
    {
        std::string& text = scratch_text();
        append_token(text, interface, true);
        text += ':';
        append_token(text, interface_port, true);
        append_quoted(line, text);
    }
    line += '\n';
    return line;
}

// A file that cannot be opened is reported after the access log's lock is
// released; the record is dropped and the next one tries again.
void LogEntry::Write() {
    if (!Loggable()) return;
    if (!access_logfile.path || !*access_logfile.path) return; // no record to build
    // Built in a per-thread string that keeps its capacity between records.
    static thread_local std::string line;
    struct timeval now;
    gettimeofday(&now, nullptr);
    BuildInto(line, now);
    static const std::string legend = legend_head(access_legend);
    if (int e = write_line(&access_logfile, line, legend)) {
        char text[128];
        putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, unable to open logfile %s", e,
               strerror_r(e, text, sizeof text), "Write", access_logfile.path);
    }
}

void LogEntry::apache_Write() {
    if (!Loggable()) return;
    if (!extended_logfile.path || !*extended_logfile.path) return; // no record to build
    std::string line = apache_Build();
    static const std::string legend = legend_head(apache_legend);
    if (int e = write_line(&extended_logfile, line, legend)) {
        char text[128];
        putlog(LOG_ERROR, "[system: s_open64:%d:%s], in %s, unable to open file %s", e,
               strerror_r(e, text, sizeof text), "apache_Write", extended_logfile.path);
    }
}
