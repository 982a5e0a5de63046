// The "icap" section: REQMOD and RESPMOD exchanges with ICAP servers.
#include "scan/icap.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/filebuf.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "base/options.h"
#include "core/connection.h"
#include "core/flags.h"
#include "core/processors.h"
#include "core/request_policy.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "policy/general.h"
#include "policy/profile_match.h"
#include "proxy/pipeline.h"

ICAPSection* icap_section = nullptr;

namespace {

const char* mode_name(uint32_t mode) {
    return (mode & ICAP_RESPMOD) ? "RESPMOD" : "REQMOD";
}

std::string icap_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string icap_text(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

int64_t now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// ------------------------------------------------------------ wire reading

enum ReadStatus { READ_OK, READ_TIMEOUT, READ_CLOSED, READ_TOO_LARGE };

// Waits until the socket has input in its buffer; timeout_s bounds the
// wait. Returns READ_OK when bytes are buffered.
ReadStatus fill(Socket* s, int timeout_s) {
    // Bytes already in the socket's input satisfy the wait at once, without a poll, so input read
    // ahead by an earlier call (for example by write_all) is used first.
    if (s->in_count > 0) return READ_OK;
    if (s->Failed() || s->Fd() < 0) return READ_CLOSED;
    // The deadline is fixed once, so retries after EINTR and rounds that bring no data do not
    // lengthen the total wait: timeout_s 30 allows 30000 ms in all.
    const int64_t deadline = now_ms() + (int64_t)timeout_s * 1000;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return READ_TIMEOUT;
        struct pollfd p = {s->Fd(), POLLIN, 0};
        // Each poll waits for the time still left, capped at 1000000 ms; the loop works out the
        // rest again on the next round.
        int r = poll(&p, 1, (int)std::min<int64_t>(left, 1000000));
        if (r < 0) {
            if (errno == EINTR) continue;
            return READ_CLOSED;
        }
        if (r == 0) continue;
        int64_t n = s->Read(nullptr, -1, Socket::READ_POLLED);
        if (n > 0) return READ_OK;
        // A would-block result on a socket that has not failed means the readiness was spurious,
        // so the loop polls again instead of reporting a close.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !s->Failed()) continue;
        return READ_CLOSED;
    }
}

// One line (with its LF) appended to out; at most max bytes.
ReadStatus read_line(Socket* s, std::string& out, size_t max, int timeout_s) {
    // Counts the bytes already searched for a LF, so each round searches only the bytes that
    // arrived since.
    size_t scanned = 0;
    for (;;) {
        if (s->in_count > (int64_t)scanned) {
            const char* nl = static_cast<const char*>(
                memchr(s->in_buf + scanned, '\n', (size_t)s->in_count - scanned));
            if (nl) {
                // The line starts at in_buf[0], because every earlier line was consumed, so n is
                // the line's length with its LF. For the input "AB\r\nC", n is 4: "AB\r\n" is
                // appended and "C" stays buffered.
                size_t n = (size_t)(nl - s->in_buf) + 1;
                // A line that is too long is left unconsumed; callers give up on the connection
                // when they get READ_TOO_LARGE.
                if (n > max) return READ_TOO_LARGE;
                out.append(s->in_buf, n);
                s->ConsumeInput((int64_t)n);
                return READ_OK;
            }
            scanned = (size_t)s->in_count;
        }
        // More than max bytes without a LF cannot become a line that fits, so nothing more is
        // read.
        if (scanned > max) return READ_TOO_LARGE;
        if (!s->Failed() && s->Fd() >= 0) {
            struct pollfd p = {s->Fd(), POLLIN, 0};
            int r;
            do {
                // Unlike fill, each wait here has its own timeout_s, so the bound is per read and
                // not for the whole line.
                r = poll(&p, 1, timeout_s * 1000);
            } while (r < 0 && errno == EINTR);
            if (r == 0) return READ_TIMEOUT;
            if (r < 0) return READ_CLOSED;
            int64_t n = s->Read(nullptr, -1, Socket::READ_POLLED);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !s->Failed()) continue;
        }
        // Reached when the socket has failed, has no descriptor, reports end of input or gives a
        // hard read error.
        return READ_CLOSED;
    }
}

// A header block up to and including its blank line. *any tells whether
// at least one byte arrived.
ReadStatus read_block(Socket* s, std::string& out, int timeout_s, bool* any = nullptr) {
    out.clear();
    if (any) *any = s->in_count > 0;
    for (;;) {
        size_t before = out.size();
        // The block limit is checked before each line. The line limit is one header line plus
        // CRLF, shrunk to the room the block still has.
        if (out.size() >= HEADER_BLOCK_MAX) return READ_TOO_LARGE;
        size_t max = std::min(HEADER_LINE_MAX + 2, HEADER_BLOCK_MAX - out.size());
        ReadStatus st = read_line(s, out, max, timeout_s);
        // Set as soon as any byte shows up, even if the read then fails. This lets the caller tell
        // a connection that stayed silent from one that sent part of an answer.
        if (any && (out.size() > before || s->in_count > 0)) *any = true;
        if (st != READ_OK) return st;
        size_t len = out.size() - before;
        // blank lines before the start line are skipped
        if (before == 0 && (len == 1 || (len == 2 && out[0] == '\r'))) {
            out.clear();
            continue;
        }
        // A bare LF or a CRLF after at least one line ends the block, and that blank line stays in
        // out. Callers compare lengths that include it.
        if (len == 1 || (len == 2 && out[before] == '\r')) return READ_OK;
    }
}

// Exactly n bytes appended to the buffer.
ReadStatus read_bytes(Socket* s, Filebuf* body, uint64_t n, int timeout_s) {
    // Copies in slices of whatever is buffered until n bytes have been taken. Bytes past n, such
    // as the CRLF after a chunk, stay in the socket for the next reader.
    while (n > 0) {
        ReadStatus st = fill(s, timeout_s);
        if (st != READ_OK) return st;
        uint64_t take = std::min<uint64_t>(n, (uint64_t)s->in_count);
        body->Add(s->in_buf, take);
        s->ConsumeInput((int64_t)take);
        n -= take;
    }
    return READ_OK;
}

// A chunked body into `body`, at most `cap` bytes of data. *why names a
// failure.
bool read_chunked(Socket* s, Filebuf* body, uint64_t cap, int timeout_s, std::string* why) {
    std::string line;
    for (;;) {
        line.clear();
        ReadStatus st = read_line(s, line, 4096, timeout_s);
        if (st != READ_OK) {
            *why = st == READ_TIMEOUT     ? "no chunk size in time"
                   : st == READ_TOO_LARGE ? "chunk size line too long"
                                          : "connection closed inside the body";
            return false;
        }
        size_t i = 0;
        uint64_t size = 0;
        int digits = 0;
        while (i < line.size() && isxdigit((unsigned char)line[i])) {
            // Sixteen hex digits is the most a uint64_t can hold, so refusing a seventeenth keeps
            // size from overflowing.
            if (++digits > 16) {
                *why = "chunk size over 16 hex digits";
                return false;
            }
            char c = line[i++];
            // For example, "1A" gives 1*16 + 10 = 26.
            size = size * 16 + (uint64_t)(isdigit((unsigned char)c) ? c - '0' : (tolower(c) - 'a' + 10));
        }
        if (digits == 0) {
            *why = "malformed chunk size";
            return false;
        }
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        // After the digits and any blanks, only a chunk extension (';') or the line end may
        // follow. "1A x" is refused.
        if (i < line.size() && line[i] != ';' && line[i] != '\r' && line[i] != '\n') {
            *why = "malformed chunk size";
            return false;
        }
        if (size == 0) {
            // trailer fields up to the blank line
            for (int lines = 0;; lines++) {
                line.clear();
                st = read_line(s, line, HEADER_LINE_MAX + 2, timeout_s);
                // lines is checked after each read, so at most 100 trailer fields can come before
                // the blank line; reaching 101 fails.
                if (st != READ_OK || lines > 100) {
                    *why = "malformed end of the body";
                    return false;
                }
                if (line == "\r\n" || line == "\n") return true;
            }
        }
        // Written as cap - size so the sum cannot wrap; size > cap is tested first so the
        // subtraction itself cannot wrap. For example, with cap 10 MB, 9 MB already held and a 2
        // MB chunk, 9 > 8 and the chunk is refused.
        if (size > cap || body->size > cap - size) {
            *why = "adapted body over the buffer limit";
            return false;
        }
        st = read_bytes(s, body, size, timeout_s);
        if (st != READ_OK) {
            *why = st == READ_TIMEOUT ? "body stalled" : "connection closed inside the body";
            return false;
        }
        line.clear();
        // A limit of 4 bytes admits only "\r\n" or "\n" after the chunk data. Any other bytes
        // there make the body malformed.
        st = read_line(s, line, 4, timeout_s);
        if (st != READ_OK || (line != "\r\n" && line != "\n")) {
            *why = "malformed chunk end";
            return false;
        }
    }
}

// ------------------------------------------------------------ wire writing

// Sends the bytes; meanwhile whatever the server sends back is taken into
// the socket's input (an echoing server must not stall us), at most
// `in_cap` bytes. False when the server went away, stopped taking data
// for timeout_s seconds, or talked too much.
bool write_all(Socket* s, const char* data, size_t n, int timeout_s, uint64_t in_cap) {
    if (s->Failed() || s->Fd() < 0) return false;
    int64_t last = now_ms();
    while (n > 0) {
        // Watches both directions on every round, so data the server sends while we are still
        // writing is noticed.
        struct pollfd p = {s->Fd(), POLLOUT | POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            // last moves on every send and every read-ahead, so timeout_s measures time without
            // progress, not the length of the whole write.
            if (now_ms() - last > (int64_t)timeout_s * 1000) return false;
            continue;
        }
        if (p.revents & (POLLERR | POLLNVAL)) return false;
        if (!(p.revents & POLLOUT)) {
            // Only while the server takes nothing: its answer is read
            // ahead, so that a server that answers while it reads is not
            // blocked by us (and we by it).
            if (!(p.revents & POLLIN)) return false; // hung up
            // Takes the server's early output into the socket's input. in_cap bounds how much may
            // pile up before the write is given up.
            int64_t got = s->Read(nullptr, -1, Socket::READ_POLLED);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            if ((uint64_t)s->in_count > in_cap) return false;
            if (got > 0) last = now_ms();
        } else {
            // MSG_NOSIGNAL makes a closed peer show up as an error instead of SIGPIPE.
            // MSG_DONTWAIT keeps send from blocking when the kernel takes only part of the data;
            // the rest goes on a later round.
            ssize_t w = send(s->Fd(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return false;
            }
            data += w;
            n -= (size_t)w;
            s->bytes_out += w;
            last = now_ms();
        }
    }
    return true;
}

// The bytes [from, to) of the body in chunks of at most BLOCKSIZE bytes,
// followed by `end` (the last-chunk text).
bool write_chunks(Socket* s, const Filebuf* body, uint64_t from, uint64_t to, const char* end,
                  int timeout_s, uint64_t in_cap) {
    // Falls back to 64 KiB slices when BLOCKSIZE is not positive.
    const uint64_t block = BLOCKSIZE > 0 ? (uint64_t)BLOCKSIZE : 65536;
    std::string out;
    while (from < to) {
        uint64_t n = std::min(block, to - from);
        char size_line[32];
        // The chunk size line is in hex: a 65536-byte slice gives "10000\r\n".
        snprintf(size_line, sizeof size_line, "%" PRIx64 "\r\n", n);
        out.assign(size_line);
        out.append(body->data + from, n);
        out.append("\r\n");
        from += n;
        // The end text rides on the last chunk, so the terminator goes out in the same write as
        // the data.
        if (from >= to) out.append(end);
        if (!write_all(s, out.data(), out.size(), timeout_s, in_cap)) return false;
    }
    // An empty range sends only the end text. With a preview size of 0, for example, the first
    // write carries just "0\r\n\r\n" and the body follows after a 100.
    if (out.empty()) return write_all(s, end, strlen(end), timeout_s, in_cap);
    return true;
}

// ------------------------------------------------------------ ICAP answers

struct IcapAnswer {
    int code = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    // Field names are matched case-insensitively. With duplicate fields, the first one wins.
    const std::string* get(const char* name) const {
        for (auto& f : fields)
            if (strcasecmp(f.first.c_str(), name) == 0) return &f.second;
        return nullptr;
    }
    // A missing Connection field means the connection is kept; any value that contains "close"
    // anywhere, in any case, means it is not.
    bool keepalive() const {
        const std::string* c = get("Connection");
        return !c || strcasestr(c->c_str(), "close") == nullptr;
    }
};

// Parses an ICAP answer header ("ICAP/1.0 200 OK" and fields; folded lines
// are joined). False when it is not one.
bool answer_parse(const std::string& text, IcapAnswer* a) {
    if (text.compare(0, 5, "ICAP/") != 0) return false;
    size_t p = text.find(' ');
    size_t eol = text.find('\n');
    // The status must sit on the first line: a space after the line end does not count.
    if (p == std::string::npos || eol == std::string::npos || p > eol) return false;
    while (p < eol && text[p] == ' ')
        p++;
    // Exactly three digits, followed by a space, a CR or the line end. "ICAP/1.0 2000" is refused.
    if (p + 3 > eol || !isdigit((unsigned char)text[p]) || !isdigit((unsigned char)text[p + 1]) ||
        !isdigit((unsigned char)text[p + 2]) ||
        (p + 3 < eol && text[p + 3] != ' ' && text[p + 3] != '\r'))
        return false;
    a->code = (text[p] - '0') * 100 + (text[p + 1] - '0') * 10 + (text[p + 2] - '0');
    // Codes below 100 are refused; there is no upper bound, so 999 passes here.
    if (a->code < 100) return false;
    size_t pos = eol + 1;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Parsing stops at the first blank line, and anything after it is ignored.
        if (line.empty()) break;
        // A folded line is joined to the previous field with one space. A fold before any field
        // makes the whole answer unparsable.
        if (line[0] == ' ' || line[0] == '\t') {
            if (a->fields.empty()) return false;
            size_t s = line.find_first_not_of(" \t");
            a->fields.back().second += " " + (s == std::string::npos ? "" : line.substr(s));
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        std::string value = line.substr(colon + 1);
        size_t s = value.find_first_not_of(" \t");
        value = s == std::string::npos ? "" : value.substr(s);
        // Leading and trailing blanks are trimmed: a value of "  x-y \t" is stored as "x-y".
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        a->fields.emplace_back(line.substr(0, colon), value);
    }
    return true;
}

// A value fit for a log field and a template variable: double quotes
// become single quotes, blanks "_", control characters go.
std::string verdict_text(const std::string& value) {
    // For example, `Eicar "test"` becomes `Eicar_'test'`.
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (c == '"')
            out += '\'';
        else if (c == ' ' || c == '\t')
            out += '_';
        else if (c >= 0x20 && c != 0x7f)
            out += (char)c;
    }
    return out;
}

// Drops bytes below 0x20 and DEL, so a CR or LF in a value cannot end a log line or an ICAP header
// line early.
std::string no_controls(const std::string& value) {
    std::string out;
    for (unsigned char c : value)
        if (c >= 0x20 && c != 0x7f) out += (char)c;
    return out;
}

// The threat named by c-icap's X-Infection-Found ("...; Threat=NAME;").
std::string infection_threat(const std::string& value) {
    // For example, "Type=0; Threat=EICAR; " gives "EICAR". The result is empty when there is no
    // "Threat=".
    size_t p = value.find("Threat=");
    if (p == std::string::npos) return "";
    p += 7;
    size_t e = value.find(';', p);
    std::string t = value.substr(p, e == std::string::npos ? std::string::npos : e - p);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
        t.pop_back();
    return t;
}

// The time-out of one wait for the server in an exchange.
int exchange_timeout(CONNECTION_T* c) {
    // The connection's timeout is used only when it is positive and shorter than
    // ICAP_EXCHANGE_TIMEOUT; 0 or a longer value gives the default.
    if (c && c->timeout > 0 && c->timeout < ICAP_EXCHANGE_TIMEOUT) return c->timeout;
    return ICAP_EXCHANGE_TIMEOUT;
}

uint64_t body_cap(CONNECTION_T* c) {
    // A missing general section, or a setting of 0, falls back to HTTP_BUFFER_DEFAULT_MAX.
    uint64_t cap = general_section ? general_section->maxdbuffer_get(c) : 0;
    return cap ? cap : HTTP_BUFFER_DEFAULT_MAX;
}

// An encapsulated header serialised without credentials: neither the
// client's nor this proxy's go to the ICAP server.
void serialise(Filebuf* out, HEADER* h, CONNECTION_T* c, int kind) {
    // Credentials are removed only while the header is written and are put back afterwards, so the
    // record and the connection still have them for the rest of the request.
    char* proxy_authorization = h->proxy_authorization;
    h->proxy_authorization = nullptr;
    std::string proxy_auth;
    proxy_auth.swap(c->proxy_auth);
    header_send_filebuf(out, h, c, kind);
    proxy_auth.swap(c->proxy_auth);
    h->proxy_authorization = proxy_authorization;
}

// A page as the response: header record and body.
HEADER* page_response(CONNECTION_T* c, const char* name, int status, Filebuf* page_out) {
    int code = -1;
    std::string content_type;
    Filebuf* page = policy_get_template(c, name, &code, &content_type);
    if (!page) {
        page = new Filebuf;
        const char* text = "<html><head><title>Error</title></head><body><h1>Service unavailable"
                           "</h1></body></html>\n";
        page->Add(text, strlen(text));
        content_type = "text/html";
    }
    HEADER* response = header_new();
    response->type = HT_RESPONSE;
    response->version = HV_11;
    // When the template sets no positive code, the given status is used.
    response->code = code > 0 ? code : status;
    response->header.push_back({1, "X-Template", name});
    response->content_type = xstrdup(content_type.empty() ? "text/html" : content_type.c_str());
    response->cache_control = xstrdup("no-cache");
    response->content_length = page->size;
    response->flags |= HF_LENGTH;
    // The page bytes move into page_out by Swap, and the buffer they came from, now empty, is
    // freed. page_out owns the body from here on.
    page_out->Resize(0);
    page_out->Swap(page);
    delete page;
    return response;
}

// Puts the new header record in the place of the old one: callers up the
// stack hold the old record's address, so its content is exchanged and the
// old content freed.
void header_replace(HEADER* place, HEADER* incoming) {
    std::swap(*place, *incoming);
    // After the swap, incoming holds the old content, which is freed here.
    http_header_free(incoming);
}

// Answers the client for a failed exchange under a rule without bypass.
void fail_closed(CONNECTION_T* c, Filebuf* body, uint32_t mode, const std::string& server,
                 const std::string& why) {
    std::string reason = no_controls("ICAP server " + server + " failed: " + why);
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->variables["FILTER"] = "ICAP";
    c->variables["REASON"] = reason;
    c->log.filter = "ICAP";
    c->log.reason = verdict_text(reason);
    c->log.peer = "trovan";
    c->log.status = 503;
    Filebuf page;
    HEADER* response = page_response(c, "error", 503, &page);
    // For REQMOD, or when there is no response yet, the new record takes the old one's place and
    // the old one is freed. For RESPMOD the old record's address is kept; its host and file are
    // copied over first.
    if (mode == ICAP_REQMOD || !c->response) {
        http_header_free(c->response);
        c->response = response;
    } else {
        header_set(response, response->host, c->response->host);
        header_set(response, response->file, c->response->file);
        header_replace(c->response, response);
    }
    // The body becomes the page, so the client gets the page's bytes instead of the message.
    if (body) {
        body->Resize(0);
        body->Swap(&page);
    }
    c->keepalive_server = 0;
}

// A request body still on the client connection, read now so that the
// server sees it. False when it cannot be held.
bool take_streamed_body(CONNECTION_T* c, Filebuf* body) {
    HEADER* r = c->request;
    // When nothing is still pending on the client connection, there is nothing to read and the
    // body counts as held.
    if (!(c->flags & CF_STREAM_BODY) || !(r->flags & HF_BODY_PENDING)) return true;
    const uint64_t cap = PIPELINE_BODY_BUFFER_MAX;
    // A declared length over the cap is refused before anything is reserved or read.
    if ((r->flags & HF_LENGTH) && r->content_length > cap) return false;
    // Held like every request body: within the budget of all of them.
    if (!pipeline_body_reserve(c, (r->flags & HF_LENGTH) ? r->content_length : cap)) return false;
    // The client waits for the go-ahead: it is given here, and the request
    // goes on without asking for another one.
    auto& fields = r->header;
    bool expects = false;
    // Removes every "Expect: 100-continue" field, so the request does not ask for a go-ahead again
    // later.
    for (auto it = fields.begin(); it != fields.end();) {
        if (strcasecmp(it->name.c_str(), "Expect") == 0 &&
            strncasecmp(it->value.c_str(), "100-continue", 12) == 0) {
            expects = true;
            it = fields.erase(it);
        } else {
            ++it;
        }
    }
    // Only an HTTP/1.1 client that asked is answered; 25 is the exact length of the status text.
    if (expects && r->version == HV_11 && c->client) {
        c->client->Write("HTTP/1.1 100 Continue\r\n\r\n", 25);
        c->client->Flush();
    }
    BODY_STATE st;
    body_state_init(&st, c, 0);
    // Any result other than 1 counts as a failure to hold the body.
    if (http_body_read(c, 0, body, cap, &st) != 1) return false;
    // From here on the request has a fixed length equal to the bytes held and is not chunked, so
    // the header serialised for the server matches the body sent.
    c->flags &= ~CF_STREAM_BODY;
    r->flags &= ~HF_BODY_PENDING;
    r->chunked = 0;
    r->content_length = body->size;
    r->flags |= HF_LENGTH;
    return true;
}

// Ends the use of an ICAP connection: back into the pool when the server
// keeps it open and nothing is left unread on it, else closed.
void icap_release(Socket* s, bool keep, const std::string& host, int port) {
    // A connection goes back to the pool only when nothing is left unread, since leftover bytes
    // would be taken as the start of the next answer.
    if (keep && s->in_count == 0 && !s->Failed() && server_pool) {
        s->ReleaseBuffers();
        server_pool->Add(s, "icap", host.c_str(), port, nullptr, nullptr, -1);
    } else {
        delete s;
    }
}

// What process() needs of a rule, copied under the read lock.
struct Target {
    // Copies of the rule's values, so update() can rebuild the rules while exchanges run without
    // the lock.
    std::string host, service;
    int port;
    uint32_t mode;
    bool bypass;
    ICAP rule;
};

// Servers whose OPTIONS query is under way. Loading the configuration may
// run update() twice in quick succession; a second query to the same service
// would only open a second connection to learn the same preview.
// Never destroyed: a learning thread may still run while the process exits.
std::mutex& learning_lock = *new std::mutex;
std::set<std::string>& learning = *new std::set<std::string>;

// Learns the preview sizes of rules handed over by update().
void learn_all(std::vector<ICAP> rules) {
    for (const ICAP& rule : rules) {
        // The key joins host, ':', port and service: for example, port 1344 and service "/scan"
        // give "HOST:1344/scan".
        const std::string key = rule.host + ":" + std::to_string(rule.port) + "/" + rule.service;
        {
            std::lock_guard<std::mutex> guard(learning_lock);
            // If another thread is already asking the same service, this rule is skipped; that
            // query will fill the preview.
            if (!learning.insert(key).second) continue;
        }
        // The query runs outside learning_lock, so other services are not held up by a slow
        // server.
        icap_preview_get(rule);
        std::lock_guard<std::mutex> guard(learning_lock);
        learning.erase(key);
    }
}

} // namespace

// ------------------------------------------------------------ rules

ICAP::ICAP(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      profiles(item.fields.list_at(2)), host(item.fields.text_at(3)),
      service(item.fields.text_at(4)), port(item.fields.uint_at(5)),
      mode(item.fields.mask_at(6)), bypass(item.fields.bool_at(7)) {}

SECTION_LAYOUT ICAPSection::layout() {
    // One global field, the enabled switch read by update(). Then the "servers" list, with eight
    // fields in the order the ICAP(Item) constructor reads them: enabled, comment, profiles, host,
    // service, port, mode, bypass.
    return {{FieldType::BOOL},
            {{"servers",
              {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING,
               FieldType::STRING, FieldType::UINT, FieldType::STRING_SELECT_MANY,
               FieldType::BOOL}}}};
}

ICAPSection::ICAPSection(const tinyxml2::XMLDocument* schema)
    : Section("icap", SECTION_RWLOCK, layout(), schema) {
    build_rules();
    icap_section = this;
    // Registers three processors: RequestBody runs REQMOD, ResponseBody runs RESPMOD, and
    // BufferDecision decides whether responses are buffered.
    processors.Add(icap_reqmod, Stage::RequestBody, "icap");
    processors.Add(icap_respmod, Stage::ResponseBody, "icap");
    processors.Add(icap_buffcheck, Stage::BufferDecision, "icap");
}

ICAPSection::~ICAPSection() {
    // The global pointer is cleared only if it still names this object, so deleting an older
    // section does not clear a newer one's pointer.
    if (icap_section == this) icap_section = nullptr;
}

void ICAPSection::update() {
    enabled_flag = global_fields.bool_at(0);
    rules.clear();
    if (Subsection* sub = subsection_get("servers"))
        for (const Item& item : sub->items)
            rules.emplace_back(item);
    // The OPTIONS queries go out from a thread of their own: this runs
    // under the write lock, which must not wait for the network.
    std::vector<ICAP> learn;
    // With slave set, update() starts no OPTIONS queries; preview sizes are then learned when
    // first asked for by icap_preview_get.
    if (!slave)
        for (const ICAP& rule : rules)
            if (rule.usable()) learn.push_back(rule);
    // The detached thread owns its copies of the rules, so it does not depend on this section's
    // rule list after update() returns.
    if (!learn.empty()) std::thread(learn_all, std::move(learn)).detach();
}

std::vector<ICAP> ICAPSection::rules_get() {
    SectionReadLock lock(*this);
    return rules;
}

int ICAPSection::check_match(CONNECTION_T* c, uint32_t mode) {
    SectionReadLock lock(*this);
    // Applies the same rule filter as process(), but only reports whether any rule matches;
    // nothing goes to the network.
    if (!enabled_flag || !c || (c->bypass & BP_ICAP)) return 0;
    for (const ICAP& rule : rules)
        if (rule.usable() && (rule.mode & mode) && profile_find(c->profiles, rule.profiles))
            return 1;
    return 0;
}

ICAP_ENCAPSULATION ICAPSection::encapsulation_parse(const char* text) {
    // Items are separated by commas and names are matched case-insensitively; unknown names are
    // ignored. For example, "res-hdr=0, res-body=159" sets res_hdr to 0 and res_body to 159.
    ICAP_ENCAPSULATION e;
    if (!text) return e;
    static const struct {
        const char* name;
        int64_t ICAP_ENCAPSULATION::*member;
    } names[] = {{"res-hdr=", &ICAP_ENCAPSULATION::res_hdr},
                 {"req-hdr=", &ICAP_ENCAPSULATION::req_hdr},
                 {"res-body=", &ICAP_ENCAPSULATION::res_body},
                 {"req-body=", &ICAP_ENCAPSULATION::req_body},
                 {"null-body=", &ICAP_ENCAPSULATION::null_body}};
    std::string all(text);
    size_t start = 0;
    // Using <= lets the empty part after a trailing comma be visited and skipped. Setting start
    // past the end stops the loop.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string part = all.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        start = comma == std::string::npos ? all.size() + 1 : comma + 1;
        size_t s = part.find_first_not_of(" \t");
        if (s == std::string::npos) continue;
        part = part.substr(s);
        for (const auto& n : names) {
            size_t len = strlen(n.name);
            if (strncasecmp(part.c_str(), n.name, len) != 0) continue;
            const char* v = part.c_str() + len;
            int64_t value = 0;
            int digits = 0;
            // Stops after 18 digits, so the value fits in int64_t. A 19th digit stays at *v and
            // marks the item malformed.
            while (isdigit((unsigned char)*v) && digits < 18) {
                value = value * 10 + (*v++ - '0');
                digits++;
            }
            while (*v == ' ' || *v == '\t')
                v++;
            // A missing number, or anything but blanks after it, marks the whole value malformed
            // and stores -1 for that part.
            if (digits == 0 || *v) {
                e.malformed = true;
                value = -1;
            }
            e.*(n.member) = value;
            break;
        }
    }
    return e;
}

// ------------------------------------------------------------ sockets and OPTIONS

Socket* get_icap_socket(const char* host, int port, bool* pooled) {
    if (pooled) *pooled = false;
    if (!host || !*host) return nullptr;
    // Tries the pool first, under the "icap" kind and the same host and port that icap_release
    // stores.
    Socket* s = server_pool ? server_pool->Find("icap", host, port, nullptr, nullptr, -1) : nullptr;
    if (s) {
        // An idle ICAP connection must be silent and open: input or a
        // hang-up waiting on it means the server has given up on it.
        struct pollfd p = {s->Fd(), POLLOUT | POLLIN | POLLRDHUP, 0};
        int r;
        do {
            r = poll(&p, 1, 0);
        } while (r < 0 && errno == EINTR);
        if (r != 1 || !(p.revents & POLLOUT) ||
            (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) ||
            s->HasBufferedInput()) {
            struct linger off = {0, 0};
            setsockopt(s->Fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
            delete s;
            s = nullptr;
            putlog(LOG_WARNING | LOG_NETWORK, "icap: server pool returned an unusable ICAP socket");
        } else {
            if (pooled) *pooled = true;
            return s;
        }
    }
    // A new connection gets CLIENT_POOL_TIMEOUT to connect, or 1 second when that setting is not
    // positive.
    int fd = net_connect(host, port, CLIENT_POOL_TIMEOUT > 0 ? CLIENT_POOL_TIMEOUT : 1);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: connection to %s:%d", "failed", host, port);
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_ICAP, "%s: connection to %s:%d", "successful", host, port);
    return new Socket(fd);
}

uint32_t get_max_preview(uint32_t mode, const char* host, const char* service, int port,
                         bool* answered) {
    if (answered) *answered = false;
    const char* m = mode_name(mode);
    Socket* s = get_icap_socket(host, port);
    if (!s) return ICAP_PREVIEW_NONE;
    std::string query = std::string("OPTIONS icap://") + host + ":" + std::to_string(port) +
                        service + " ICAP/1.0\r\nHost: " + host + ":" + std::to_string(port) +
                        "\r\nUser-Agent: Trovan ICAP Client/" + header_version_label +
                        "\r\nConnection: keep-alive\r\n\r\n";
    std::string text;
    ReadStatus st = READ_CLOSED;
    // Read-ahead while writing is capped at one header block, which is all an OPTIONS answer
    // should carry.
    if (write_all(s, query.data(), query.size(), ICAP_OPTIONS_TIMEOUT, HEADER_BLOCK_MAX))
        st = read_block(s, text, ICAP_OPTIONS_TIMEOUT);
    if (st != READ_OK) {
        putlog(LOG_ERROR | LOG_ICAP, "no response for OPTIONS query");
        putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query: response:\n%s", m, "NULL");
        delete s;
        return ICAP_PREVIEW_NONE;
    }
    putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query: response:\n%s", m, no_controls(text).c_str());
    IcapAnswer a;
    if (!answer_parse(text, &a)) {
        delete s;
        return ICAP_PREVIEW_NONE;
    }
    putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query response: %d: %s", m, a.code,
           a.code == 100 ? "send body" : "get out");
    // Only a 200 counts. Any other code, like an unreadable answer, returns ICAP_PREVIEW_NONE with
    // answered false, so the preview stays unknown and is asked for again later.
    if (a.code != 200) {
        putlog(LOG_ERROR | LOG_ICAP, "failed to get response for options query");
        delete s;
        return ICAP_PREVIEW_NONE;
    }
    uint32_t size = ICAP_PREVIEW_NONE;
    // A 200 without a Preview field gives ICAP_PREVIEW_NONE with answered true, so the rule is
    // then known to use no preview.
    if (const std::string* v = a.get("Preview")) {
        putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", "Preview", no_controls(*v).c_str());
        try {
            // A value that is not a number throws and is taken as "no preview".
            size = string_to_uint(*v);
        } catch (...) {
            size = ICAP_PREVIEW_NONE;
        }
    }
    if (answered) *answered = true;
    // An OPTIONS answer may carry a body (RFC 3507 4.10.2): the connection is
    // kept only when it says it has none.
    const std::string* enc = a.get("Encapsulated");
    bool bodiless = !enc || strcasestr(enc->c_str(), "opt-body") == nullptr;
    icap_release(s, a.keepalive() && bodiless, host, port);
    putlog(LOG_ICAP, "%s:%d/%s preview size set to: %zu", host, port, service, (size_t)size);
    return size;
}

uint32_t icap_preview_get(const ICAP& rule) {
    ICAP_PREVIEW& p = *rule.preview;
    {
        std::lock_guard<std::mutex> guard(p.mutex);
        // A known size is returned without any network traffic.
        if (p.known) return p.size;
        time_t now = time(nullptr);
        // An unknown size is asked for at most once per ICAP_OPTIONS_RETRY seconds. Stamping asked
        // before the lock is released makes concurrent callers in that window get
        // ICAP_PREVIEW_NONE instead of sending a second query.
        if (p.asked != 0 && now - p.asked < ICAP_OPTIONS_RETRY) return ICAP_PREVIEW_NONE;
        p.asked = now;
    }
    bool answered = false;
    uint32_t size =
        get_max_preview(rule.mode, rule.host.c_str(), rule.service.c_str(), (int)rule.port, &answered);
    std::lock_guard<std::mutex> guard(p.mutex);
    // A failed query leaves known false and asked stamped, so the next try waits out the retry
    // interval.
    if (answered) {
        p.known = true;
        p.size = size;
    }
    return size;
}

// ------------------------------------------------------------ the exchange

int ICAPSection::protocol_icap(CONNECTION_T* c, Filebuf* body, uint32_t mode,
                               const std::string& host, const std::string& service, int port,
                               uint32_t preview, std::string* why_out) {
    std::string why_local;
    std::string& why = why_out ? *why_out : why_local;
    why.clear();
    const char* m = mode_name(mode);
    if (!c || !c->request || (mode == ICAP_RESPMOD && !c->response)) {
        why = "no message";
        return ICAP_FAILED;
    }
    const uint64_t size = body ? body->size : 0;
    const int timeout = exchange_timeout(c);
    const uint64_t cap = body_cap(c);
    // The read-ahead allowance while writing: the body cap plus two header blocks plus 64 KiB,
    // enough for a whole adapted answer that the server sends before it has read everything.
    const uint64_t in_cap = cap + HEADER_BLOCK_MAX * 2 + 65536;

    // ICAP header and the encapsulated HTTP headers
    Filebuf encapsulated;
    serialise(&encapsulated, c->request, c, HK_PARENT);
    // The request header's length is the offset of the next part. For example, a 137-byte request
    // header with a body gives "req-hdr=0, req-body=137".
    const uint64_t l1 = encapsulated.size;
    char value[128];
    if (mode == ICAP_REQMOD) {
        snprintf(value, sizeof value, "req-hdr=0, %s=%" PRIu64, size ? "req-body" : "null-body", l1);
    } else {
        serialise(&encapsulated, c->response, c, HK_CLIENT);
        snprintf(value, sizeof value, "req-hdr=0, res-hdr=%" PRIu64 ", %s=%" PRIu64, l1,
                 size ? "res-body" : "null-body", encapsulated.size);
    }
    // A preview is offered only with a body and a known size. A preview of 0 sends just the
    // terminating chunk before the first answer.
    const bool with_preview = size > 0 && preview != ICAP_PREVIEW_NONE;
    std::string head = std::string(m) + " icap://" + host + ":" + std::to_string(port) + service +
                       " ICAP/1.0\r\n";
    head += "X-Client-IP: " + no_controls(c->ip) + "\r\n";
    if (!c->identity.empty())
        head += "X-Authenticated-User: " +
                base64_encode("Local://" + c->identity.substr(0, 255)) + "\r\n";
    if (with_preview) head += "Preview: " + std::to_string(preview) + "\r\n";
    // Lets the server answer 204 for "no change" instead of sending the message back.
    head += "Allow: 204\r\n";
    head += "Host: " + host + ":" + std::to_string(port) + "\r\n";
    head += "Connection: keep-alive\r\n";
    head += std::string("Encapsulated: ") + value + "\r\n\r\n";
    head.append(encapsulated.data, encapsulated.size);

    // How much goes out before the first answer, and how it ends.
    const uint64_t first = with_preview ? std::min<uint64_t>(size, preview) : size;
    const bool ieof = with_preview && size <= preview;
    const bool rest_pending = with_preview && size > preview;

    IcapAnswer answer;
    std::string text;
    Socket* s = nullptr;
    bool pooled = false;
    bool whole = true; // the request went out whole (else the connection is not reused)
    for (int attempt = 0;; attempt++) {
        delete s;
        s = get_icap_socket(host.c_str(), port, &pooled);
        // Only the first attempt can count as pooled, so the retry at the end of the loop happens
        // at most once.
        if (attempt > 0) pooled = false;
        if (!s) {
            why = "connection refused or timed out";
            return ICAP_FAILED;
        }
        bool sent = write_all(s, head.data(), head.size(), timeout, in_cap);
        if (sent && size > 0)
            sent = write_chunks(s, body, 0, first, ieof ? "0; ieof\r\n\r\n" : "0\r\n\r\n", timeout,
                                in_cap);
        // A server may answer before it has read everything, and stop
        // reading: its answer still counts.
        whole = sent;
        // When the write failed but the server has already sent bytes, its answer is read anyway;
        // whole stays false, so the connection is not reused.
        if (!sent && s->in_count > 0) sent = true;
        if (size > 0)
            putlog(LOG_DEBUG | LOG_ICAP, "%s: sent %s %" PRIu64 " of %" PRIu64, m,
                   first < size ? "preview" : "full", first, size);
        // True from the start when nothing lies beyond the preview, so a 100 then sends nothing
        // more and only counts toward ICAP_MAX_CONTINUE.
        bool rest_sent = !rest_pending;
        int interim = 0;
        bool any = s->in_count > 0;
        ReadStatus st = READ_OK;
        bool final_answer = false;
        // Reads answers until a non-100 arrives. The first 100 after a partial preview sends the
        // rest of the body; every 100 counts toward the limit.
        while (sent) {
            bool got = false;
            st = read_block(s, text, timeout, &got);
            any = any || got;
            if (st != READ_OK) break;
            putlog(LOG_DEBUG | LOG_ICAP, "%s: %s: response:\n%s", m,
                   rest_sent ? "body-send" : "header-send", no_controls(text).c_str());
            answer = IcapAnswer();
            if (!answer_parse(text, &answer)) {
                why = "unparsable answer";
                delete s;
                return ICAP_FAILED;
            }
            if (answer.code != 100) {
                final_answer = true;
                break;
            }
            if (++interim > ICAP_MAX_CONTINUE) {
                why = "too many interim 100 answers";
                delete s;
                return ICAP_FAILED;
            }
            if (!rest_sent) {
                rest_sent = true;
                if (!write_chunks(s, body, first, size, "0\r\n\r\n", timeout, in_cap)) {
                    whole = false;
                    // If the rest could not be sent and the server has sent nothing, the exchange
                    // counts as lost. If the server has sent something, its answer is still read.
                    if (s->in_count == 0) {
                        sent = false;
                        break;
                    }
                    continue;
                }
                putlog(LOG_DEBUG | LOG_ICAP, "%s: sent remaining data: %" PRIu64 " of %" PRIu64, m,
                       size - first, size);
            }
        }
        if (final_answer) break;
        // Nothing usable came back. A pooled connection that gave nothing
        // at all may have been closed by the server just now: once more on
        // a new connection. Otherwise the exchange has failed.
        putlog(LOG_DEBUG | LOG_ICAP, "%s: looping!", m);
        // Retries only on a pooled connection that produced no byte at all on the first attempt; a
        // partial answer is never retried.
        if (pooled && !any && attempt == 0) continue;
        why = !sent                  ? "connection lost while sending"
              : st == READ_TIMEOUT   ? "no answer in time"
              : st == READ_TOO_LARGE ? "answer header too large"
                                     : "connection closed without an answer";
        delete s;
        return ICAP_FAILED;
    }

    // The final answer.
    putlog(LOG_DEBUG | LOG_ICAP, "%s: header-send response: %d: %s", m, answer.code, "get out");
    // A 204 carries no body. Its connection is reused only when the whole request went out and the
    // server keeps the connection.
    if (answer.code == 204) {
        putlog(LOG_ICAP, "%s: %d no modification needed", m, answer.code);
        // A 204 ends the message: the connection serves the next exchange.
        icap_release(s, answer.keepalive() && whole, host, port);
        return ICAP_UNCHANGED;
    }
    if (answer.code >= 400 && answer.code <= 499) {
        why = icap_text("%s: %d: ICAP response indicates client error", m, answer.code);
        delete s;
        return ICAP_FAILED;
    }
    if (answer.code >= 500 && answer.code <= 599) {
        why = icap_text("%s: %d: ICAP response indicates server error", m, answer.code);
        delete s;
        return ICAP_FAILED;
    }
    // Every final answer that gets this far must say where its parts lie.
    const std::string* enc_text = answer.get("Encapsulated");
    if (!enc_text) {
        why = icap_text("%s: ICAP response:%d without encapsulated header", m, answer.code);
        delete s;
        return ICAP_FAILED;
    }
    putlog(LOG_DEBUG | LOG_ICAP, "%s:%d encapsulated response: %s", m, answer.code,
           no_controls(*enc_text).c_str());
    ICAP_ENCAPSULATION e = encapsulation_parse(enc_text->c_str());
    if (e.req_body >= 0 && e.res_body >= 0) {
        why = icap_text("%s: unable to handle response with both bodies", m);
        delete s;
        return ICAP_FAILED;
    }
    // The parts must follow one another: headers first (request before
    // response), the first at offset 0, one body part last.
    const int64_t body_at = e.req_body >= 0 ? e.req_body : e.res_body >= 0 ? e.res_body : e.null_body;
    // Exactly one of req-body, res-body and null-body must be present.
    const int bodies = (e.req_body >= 0) + (e.res_body >= 0) + (e.null_body >= 0);
    bool order = !e.malformed && bodies == 1;
    if (order) {
        int64_t at = 0;
        for (int64_t part : {e.req_hdr, e.res_hdr}) {
            if (part < 0) continue;
            if (part != at) order = false;
            at = part + 1;
        }
        // The body part must not lie before the last header. For example, "res-hdr=0,
        // res-body=159" passes: the header starts at 0 and the body at 159.
        if (body_at < (e.res_hdr >= 0 ? e.res_hdr : e.req_hdr >= 0 ? e.req_hdr : 0)) order = false;
        // A body at offset 0 when a header is present would leave that header no bytes.
        if ((e.req_hdr >= 0 || e.res_hdr >= 0) && body_at == 0) order = false;
    }
    if (!order) {
        why = "malformed Encapsulated value";
        delete s;
        return ICAP_FAILED;
    }

    // The encapsulated headers, each exactly as long as its offsets say.
    HEADER* new_request = nullptr;
    HEADER* new_response = nullptr;
    // Frees any headers parsed so far and closes the connection, which is not returned to the pool
    // after a failure.
    auto cleanup = [&]() {
        http_header_free(new_request);
        http_header_free(new_response);
        delete s;
    };
    int64_t at = 0;
    for (int which = 0; which < 2; which++) {
        int64_t part = which == 0 ? e.req_hdr : e.res_hdr;
        if (part < 0) continue;
        // Each header block must be exactly as long as the gap to the next offset. With
        // "res-hdr=0, res-body=159" the block read must be 159 bytes, blank line included.
        int64_t next = which == 0 && e.res_hdr >= 0 ? e.res_hdr : body_at;
        ReadStatus st = read_block(s, text, timeout);
        if (st != READ_OK || (int64_t)text.size() != next - at) {
            why = st != READ_OK ? "encapsulated header missing" : "encapsulated header past its offset";
            cleanup();
            return ICAP_FAILED;
        }
        at = next;
        putlog(LOG_DEBUG | LOG_ICAP, "%s: server response:\n%s", m, header_mask(text.c_str()).c_str());
        HEADER* h = which == 0 ? http_header_parse_request(text.c_str())
                               : http_header_parse_response(text.c_str());
        // An HTTP/0.9 response header is refused: it has no status line to give the client.
        if (!h || (which == 1 && h->version == HV_09)) {
            http_header_free(h);
            why = "unparsable encapsulated header";
            cleanup();
            return ICAP_FAILED;
        }
        (which == 0 ? new_request : new_response) = h;
    }
    Filebuf adapted;
    const bool has_body = e.req_body >= 0 || e.res_body >= 0;
    // Only req-body or res-body announces a body; with null-body nothing more is read. The adapted
    // body is limited to the same cap as buffered messages.
    if (has_body && !read_chunked(s, &adapted, cap, timeout, &why)) {
        cleanup();
        return ICAP_FAILED;
    }
    if (new_request || new_response)
        putlog(LOG_DEBUG | LOG_ICAP, "%s: server response: %d body: %s size: %" PRIu64, m,
               new_response ? new_response->code : 0, has_body ? "YES" : "NULL", adapted.size);

    // The verdict of a 200.
    int result = ICAP_UNCHANGED;
    // Only a 200 sets a verdict and ICAP_ADAPTED. Other final codes with a valid Encapsulated
    // value still have their message applied below, but the result stays ICAP_UNCHANGED.
    if (answer.code == 200) {
        std::string reason;
        // X-Virus-ID is preferred over X-Infection-Found. With ISTag abc in RESPMOD the filter is
        // "ICAP/abc/RESPMOD"; quotes around the tag become single quotes.
        if (const std::string* v = answer.get("X-Virus-ID"))
            reason = verdict_text(*v);
        else if (const std::string* f = answer.get("X-Infection-Found"))
            reason = verdict_text(infection_threat(*f));
        if (reason.empty()) reason = "Missing_X-Virus-ID_header";
        std::string filter = "Missing_ISTag_header";
        if (const std::string* tag = answer.get("ISTag"))
            filter = verdict_text(std::string("ICAP/") + *tag + "/" + m);
        putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", filter.c_str(), reason.c_str());
        c->variables.erase("REASON");
        c->variables.erase("FILTER");
        c->variables["REASON"] = reason;
        c->variables["FILTER"] = filter;
        c->log.reason = reason;
        c->log.filter = filter;
        result = ICAP_ADAPTED;
    }

    // Applying the adapted message.
    if (new_response) {
        c->log.status = new_response->code;
        if (mode == ICAP_REQMOD) {
            http_header_free(c->response);
            c->response = new_response;
            putlog(LOG_DEBUG | LOG_ICAP, "%s: request modified", m);
        } else {
            header_set(new_response, new_response->host, c->response->host);
            header_set(new_response, new_response->file, c->response->file);
            header_replace(c->response, new_response);
            putlog(LOG_DEBUG | LOG_ICAP, "%s: response modified", m);
        }
        new_response = nullptr;
        // The adapted body replaces the old one even when it is empty.
        if (body) {
            body->Resize(0);
            body->Swap(&adapted);
        }
        http_header_free(new_request);
        new_request = nullptr;
    } else if (new_request) {
        if (mode == ICAP_REQMOD) {
            putlog(LOG_DEBUG | LOG_ICAP, "%s: request ok but uselessly modified", m);
            // The HF_NO_PORT flag of the old request survives the replacement.
            uint32_t keep = c->request->flags & HF_NO_PORT;
            header_replace(c->request, new_request);
            c->request->flags |= keep;
            if (body) {
                body->Resize(0);
                body->Swap(&adapted);
            }
            // With no body left, the request is marked as having length 0 and not chunked, so what
            // is forwarded matches what is held.
            if (!body || body->size == 0) {
                if (c->request->flags & HF_LENGTH) c->request->content_length = 0;
                c->request->chunked = 0;
            }
        } else {
            putlog(LOG_DEBUG | LOG_ICAP,
                   "%s: got request modification when expecting response modification", m);
            http_header_free(new_request);
        }
        new_request = nullptr;
    }

    // The connection.
    icap_release(s, answer.keepalive() && whole, host, port);
    return result;
}

int ICAPSection::process(CONNECTION_T* c, Filebuf* body, uint32_t mode) {
    std::vector<Target> targets;
    {
        SectionReadLock lock(*this);
        if (!enabled_flag || !c || (c->bypass & BP_ICAP)) return 0;
        // Matching rules are taken in list order, and each becomes one exchange below.
        for (const ICAP& rule : rules)
            if (rule.usable() && (rule.mode & mode) && profile_find(c->profiles, rule.profiles))
                targets.push_back({rule.host, rule.service, (int)rule.port, mode, rule.bypass, rule});
    }
    // The exchanges run without the lock: a reload does not wait for them.
    for (const Target& t : targets) {
        putlog(LOG_DEBUG | LOG_ICAP, "%s%s processing %s", t.host.c_str(), t.service.c_str(),
               mode == ICAP_REQMOD ? "requests" : "response");
        // The body is taken from the client once; on later rounds the pending flags are already
        // clear and take_streamed_body returns at once.
        if (mode == ICAP_REQMOD && body && !take_streamed_body(c, body)) {
            std::string server = t.host + ":" + std::to_string(t.port) + t.service;
            putlog(LOG_ERROR | LOG_ICAP, "[IP:%s] ICAP %s %s: request body too large to scan; %s",
                   c->ip.c_str(), mode_name(mode), server.c_str(),
                   t.bypass ? "passed unchanged" : "refused");
            if (t.bypass) continue;
            fail_closed(c, body, mode, server, "request body too large to scan");
            return 1;
        }
        // Until the preview size is known, ICAP_PREVIEW_NONE is used, so the whole body goes out
        // without a preview.
        const uint32_t preview = icap_preview_get(t.rule);
        std::string why;
        int rc = protocol_icap(c, body, mode, t.host, t.service, t.port, preview, &why);
        if (rc == ICAP_ADAPTED) return 1;
        if (rc == ICAP_UNCHANGED) {
            // a response to give the client ends the request's way here
            if (mode == ICAP_REQMOD && c->response) return 1;
            continue;
        }
        std::string server = t.host + ":" + std::to_string(t.port) + t.service;
        putlog(LOG_ERROR | LOG_ICAP, "[IP:%s] ICAP %s %s failed: %s; %s", c->ip.c_str(),
               mode_name(mode), server.c_str(), why.c_str(),
               t.bypass ? "passed unchanged" : "refused");
        if (t.bypass) continue;
        fail_closed(c, body, mode, server, why);
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------ processors

int icap_reqmod(CONNECTION_T* c, Filebuf* body) {
    if (!icap_section || !c || !c->request || isthis_interface_request(c)) return 0;
    if (!icap_section->check_match(c, ICAP_REQMOD)) return 0;
    if (icap_section->process(c, body, ICAP_REQMOD) != 1) return 0;
    // Returns 1 only when a response is ready for the client, either from the server or a failure
    // page. A request that was only modified goes on, and the result is 0.
    return c->response ? 1 : 0;
}

int icap_respmod(CONNECTION_T* c, Filebuf* body) {
    if (!icap_section || !c || !c->request || !c->response || isthis_interface_request(c)) return 0;
    // The buffered body is complete, so the response is marked fixed-length with that size before
    // it is serialised for the server.
    c->response->content_length = body ? body->size : 0;
    c->response->flags |= HF_LENGTH;
    c->response->chunked = 0;
    icap_section->process(c, body, ICAP_RESPMOD);
    // Returns 1 whenever the checks above pass, whatever process() did with the response.
    return 1;
}

int icap_buffcheck(CONNECTION_T* c, Filebuf*) {
    if (!icap_section || !c || isthis_interface_request(c)) return 0;
    // Asks for buffering whenever any RESPMOD rule matches the connection.
    return icap_section->check_match(c, ICAP_RESPMOD);
}
