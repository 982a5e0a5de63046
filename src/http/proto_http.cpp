#include "http/proto_http.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connection.h"
#include "core/processors.h"
#include "core/request_policy.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "net/network.h"
#include "http/protocol.h"
#include "net/socket.h"
#include "base/stats.h"
#include "http/request_stats.h"
#include "http/transfer.h"

UPSTREAM_HOOKS upstream_hooks = {};

namespace {

// Whether storing an answer can succeed at all (the cache is on).
bool cache_on() {
    return !request_policy.cache_enabled || request_policy.cache_enabled();
}

int run_hooks(int key, CONNECTION_T* c, Filebuf* body) {
    return upstream_hooks.hooks_execute ? upstream_hooks.hooks_execute(key, c, body) : 0;
}
bool command(CONNECTION_T* c, const char* name) {
    return upstream_hooks.url_command_present && c->url_command &&
           upstream_hooks.url_command_present(c, name);
}
uint64_t buffer_limit(CONNECTION_T* c) {
    uint64_t m = upstream_hooks.maxdbuffer_get ? upstream_hooks.maxdbuffer_get(c) : 0;
    return m ? m : HTTP_BUFFER_DEFAULT_MAX;
}

const char* host_of(CONNECTION_T* c) {
    return c->request && c->request->host ? c->request->host : "server";
}

void mark_failed(CONNECTION_T* c) {
    c->flags |= CF_FAILED;
    c->keepalive_client = 0;
    c->keepalive_server = 0;
}

bool bodiless(CONNECTION_T* c) {
    int code = c->response ? c->response->code : 0;
    return (c->flags & CF_HEAD) || (code >= 100 && code < 200) || code == 204 || code == 304;
}

// The read callback on the upstream socket: counts the bytes and enforces
// the download allowance.
int read_callback(void* data, int64_t length, const char* bytes) {
    CONNECTION_T* c = static_cast<CONNECTION_T*>(data);
    if (length <= 0) return 0;
    // The block goes into the cache object being written; an object that had
    // to be dropped is no longer written (the request keeps its reference).
    if ((c->flags & CF_CACHE_STORE) && c->cache && bytes) {
        if (!request_policy.cache_add || request_policy.cache_add(c->cache, bytes, length) < 0) {
            c->flags &= ~CF_CACHE_STORE;
            if (c->flags & CF_PREFETCH) return -1;
        }
    }
    c->transferred += static_cast<uint64_t>(length);
    if (c->download_limit >= 0) {
        if (static_cast<uint64_t>(c->download_limit) <= static_cast<uint64_t>(length)) {
            bool over = static_cast<uint64_t>(c->download_limit) < static_cast<uint64_t>(length);
            c->download_limit = 0;
            if (over) {
                c->flags |= CF_FAILED;
                return -1;
            }
        } else {
            c->download_limit -= length;
        }
    }
    buffertimeout_check(c);
    return 0;
}

struct CallbackGuard {
    Socket* s = nullptr;
    int key = -1;
    CallbackGuard(CONNECTION_T* c, int from_server) {
        if (from_server && c->server && !(c->flags & CF_ICAP)) {
            s = c->server;
            // Without a cache object to fill, the callback only counts.
            const int lengths = (c->flags & CF_CACHE_STORE) ? 0 : CB_LENGTH_ONLY;
            key = s->CallBackAdd(read_callback, c, CB_READ | lengths);
        }
    }
    ~CallbackGuard() {
        if (s && key >= 0) s->CallBackRemove(key);
    }
};

Socket* source_of(CONNECTION_T* c, int from_server) {
    return from_server ? c->server : c->client;
}

// What reading one framing line gave: the line was well formed, the bytes
// arrived but break the framing, or the peer failed to send them.
enum class Framing { Ok, Malformed, Failed };

// The CR LF that ends a chunk's data.
Framing read_chunk_end(CONNECTION_T* c, int from_server) {
    Socket* s = source_of(c, from_server);
    if (!s) return Framing::Failed;
    char line[8];
    int64_t n = s->GetLine(line, sizeof line, c->timeout);
    if (n <= 0) return Framing::Failed;
    return strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0 ? Framing::Ok
                                                                 : Framing::Malformed;
}

// The next chunk-size line; *size is its value when it is well formed.
Framing read_chunk_size(CONNECTION_T* c, int from_server, int64_t* size) {
    Socket* s = source_of(c, from_server);
    if (!s) return Framing::Failed;
    char line[72];
    int64_t n = s->GetLine(line, 65, c->connect_timeout);
    if (n <= 0) return Framing::Failed;
    if (n >= 65) return Framing::Malformed; // longer than 64 bytes
    *size = chunk_size_parse(line, static_cast<size_t>(n));
    return *size < 0 ? Framing::Malformed : Framing::Ok;
}

// Trailer fields up to their empty line are read and dropped, so that no
// byte of them stays in a reused connection.
Framing read_trailers(CONNECTION_T* c, int from_server) {
    Socket* s = source_of(c, from_server);
    if (!s) return Framing::Failed;
    int64_t seen = 0;
    char line[256];
    for (;;) {
        int64_t n = s->GetLine(line, sizeof line, c->timeout);
        if (n <= 0) return Framing::Failed;
        seen += n;
        if (seen > HTTP_TRAILER_MAX) return Framing::Malformed;
        if (strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0) return Framing::Ok;
    }
}

void body_failed(CONNECTION_T* c, BODY_STATE* st, const char* why) {
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: body from %s: %s", c->ip.c_str(), "http_body",
           host_of(c), why);
    st->failed = true;
    mark_failed(c);
}

// True when the framing line was well formed; else the body failed, and
// st->malformed tells whether its bytes broke the framing.
bool framing_ok(CONNECTION_T* c, BODY_STATE* st, Framing got, const char* why) {
    if (got == Framing::Ok) return true;
    st->malformed = got == Framing::Malformed;
    body_failed(c, st, why);
    return false;
}

// Moves to the next chunk: true when there is data (st->left > 0) or the body
// ended (st->done).
bool next_chunk(CONNECTION_T* c, int from_server, BODY_STATE* st) {
    if (st->need_crlf) {
        if (!framing_ok(c, st, read_chunk_end(c, from_server), "malformed chunk end"))
            return false;
        st->need_crlf = false;
    }
    int64_t size = -1;
    if (!framing_ok(c, st, read_chunk_size(c, from_server, &size), "malformed chunk size"))
        return false;
    if (size == 0) {
        if (!framing_ok(c, st, read_trailers(c, from_server), "malformed trailer"))
            return false;
        st->done = true;
        return true;
    }
    st->left = size;
    st->need_crlf = true;
    return true;
}

} // namespace

// ------------------------------------------------------------ body framing

void body_state_init(BODY_STATE* st, CONNECTION_T* c, int from_server) {
    *st = BODY_STATE{};
    HEADER* h = from_server ? c->response : c->request;
    if (!h) {
        st->done = true;
        return;
    }
    if (h->chunked) {
        st->framing = 1;
    } else if (h->flags & HF_LENGTH) {
        st->framing = 0;
        st->left = static_cast<int64_t>(h->content_length);
        if (st->left == 0) st->done = true;
    } else if (from_server) {
        st->framing = 2;
    } else {
        st->done = true; // a request without length has no body
    }
}

int64_t chunk_size_parse(const char* line, size_t length) {
    // The line ends in LF, with at most one CR before it.
    if (length == 0 || line[length - 1] != '\n') return -1;
    length--;
    if (length > 0 && line[length - 1] == '\r') length--;
    const char* p = line;
    const char* end = line + length;
    if (p == end || !isxdigit(static_cast<unsigned char>(*p))) return -1;
    uint64_t v = 0;
    for (; p < end && isxdigit(static_cast<unsigned char>(*p)); p++) {
        if (v > (static_cast<uint64_t>(INT64_MAX) >> 4)) return -1; // beyond 63 bits
        int d = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10);
        v = v * 16 + static_cast<uint64_t>(d);
    }
    // Extensions: blanks, then ';' and text without control characters.
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    if (p == end) return static_cast<int64_t>(v);
    if (*p != ';') return -1;
    for (; p < end; p++)
        if ((static_cast<unsigned char>(*p) < 0x20 && *p != '\t') || *p == 0x7f) return -1;
    return static_cast<int64_t>(v);
}

int64_t next_chunksize(CONNECTION_T* c, int from_server) {
    int64_t size = -1;
    return read_chunk_size(c, from_server, &size) == Framing::Ok ? size : -1;
}

int http_body_read(CONNECTION_T* c, int from_server, Filebuf* buffer, uint64_t limit,
                   BODY_STATE* st) {
    CallbackGuard guard(c, from_server);
    while (!st->done) {
        if (st->failed || (c->flags & CF_FAILED)) {
            st->failed = true;
            return -1;
        }
        uint64_t room = limit ? (buffer->size > limit ? 0 : limit - buffer->size) : UINT64_MAX;
        if (st->framing == 2) {
            // One byte beyond the limit tells an outgrown body apart.
            uint64_t before = buffer->size;
            net_filebuf_read(buffer, c, from_server, -1, limit ? room + 1 : 0);
            if (c->flags & CF_FAILED) {
                st->failed = true;
                return -1;
            }
            if (limit && buffer->size > limit) return 0;
            (void)before;
            st->done = true;
            break;
        }
        if (st->framing == 1 && st->left == 0) {
            if (!next_chunk(c, from_server, st)) return -1;
            continue;
        }
        if (room == 0) return 0;
        int64_t want = st->left;
        if (limit && static_cast<uint64_t>(want) > room) want = static_cast<int64_t>(room);
        uint64_t before = buffer->size;
        net_filebuf_read(buffer, c, from_server, want);
        int64_t got = static_cast<int64_t>(buffer->size - before);
        st->left -= got;
        if (got < want || (c->flags & CF_FAILED)) {
            body_failed(c, st, "ended early");
            return -1;
        }
        if (st->framing == 0 && st->left == 0) st->done = true;
    }
    if (st->framing == 1) {
        // Nothing to do: the trailers were read with the last chunk.
    }
    return 1;
}

int http_body_relay(CONNECTION_T* c, int from_server, BODY_STATE* st, bool out_chunked) {
    CallbackGuard guard(c, from_server);
    Socket* dst = from_server ? c->client : c->server;
    const int dir = from_server ? 1 : 0;
    if (st->framing == 0 || st->framing == 2) {
        if (!st->done) {
            int64_t size = st->framing == 0 ? st->left : -1;
            int64_t moved = net_transfer(c, dir, size);
            if (size >= 0) st->left -= moved;
            if (c->flags & CF_FAILED) {
                st->failed = true;
                return -1;
            }
            st->done = true;
        }
        return 1;
    }
    putlog(LOG_DEBUG, "%s:%d starting chunked data transfer", "http_transfer", __LINE__);
    for (;;) {
        if (st->left == 0) {
            if (!next_chunk(c, from_server, st)) return -1;
            if (st->done) break;
        }
        char line[24];
        if (out_chunked && dst && !(dir && (c->flags & CF_CLIENT_GONE))) {
            int n =
                snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(st->left));
            dst->Write(line, n);
        }
        int64_t want = st->left;
        int64_t moved = net_transfer(c, dir, want);
        st->left -= moved;
        if (moved < want || (c->flags & CF_FAILED)) {
            body_failed(c, st, "chunk ended early");
            return -1;
        }
        dst = from_server ? c->client : c->server; // the client may have gone
        if (out_chunked && dst) dst->Write("\r\n", 2);
    }
    if (out_chunked && dst && !(dir && (c->flags & CF_CLIENT_GONE))) {
        dst->Write("0\r\n\r\n", 5);
        dst->Flush();
    }
    putlog(LOG_DEBUG, "%s:%d done chunked data transfer", "http_transfer", __LINE__);
    return 1;
}

int http_transfer(CONNECTION_T* c, int from_server) {
    if (!c) return -1;
    BODY_STATE st;
    body_state_init(&st, c, from_server);
    HEADER* h = from_server ? c->response : c->request;
    bool out_chunked = h && h->chunked;
    int r = http_body_relay(c, from_server, &st, out_chunked);
    if (!from_server && c->request) c->request->flags &= ~HF_BODY_PENDING;
    return r;
}

Filebuf* http_transfer_filebuf(CONNECTION_T* c, int from_server) {
    Filebuf* body = new Filebuf;
    if (!c) return body;
    BODY_STATE st;
    body_state_init(&st, c, from_server);
    if (st.framing == 1)
        putlog(LOG_DEBUG, "%s:%d starting chunked data transfer", "http_transfer_filebuf",
               __LINE__);
    http_body_read(c, from_server, body, 0, &st);
    if (st.framing == 1)
        putlog(LOG_DEBUG, "%s:%d done %zd bytes chunked data transfer", "http_transfer_filebuf",
               __LINE__, static_cast<ssize_t>(body->size));
    if (!from_server && c->request) c->request->flags &= ~HF_BODY_PENDING;
    return body;
}

void http_transfer_discard(CONNECTION_T* c, int from_server) {
    if (!c) return;
    BODY_STATE st;
    body_state_init(&st, c, from_server);
    Filebuf scratch;
    while (!st.done && !st.failed) {
        scratch.Resize(0);
        if (http_body_read(c, from_server, &scratch, 1 << 20, &st) < 0) break;
    }
    if (!from_server && c->request) c->request->flags &= ~HF_BODY_PENDING;
}

int64_t http_send_body(CONNECTION_T* c, Filebuf* body) {
    if (!c || !body || (c->flags & CF_HEAD)) return 0;
    return net_filebuf_send(body, c, 0);
}

// ------------------------------------------------------------ decisions

bool resp_code_check(int code) {
    if (code == 400) return false;
    if (code >= 403 && code <= 406) return false;
    if (code >= 408 && code <= 416) return false;
    if (code >= 500 && code <= 505) return false;
    return true;
}

void keepalive_check_client(CONNECTION_T* c) {
    if (!c || !c->request) return;
    if (c->flags & CF_FAILED) {
        c->keepalive_client = 0;
        c->keepalive_server = 0;
        return;
    }
    HEADER* r = c->request;
    bool closed = r->conn_keepalive == 0 || r->proxy_keepalive == 0;
    bool asked = r->conn_keepalive == 1 || r->proxy_keepalive == 1 ||
                 (r->version == HV_11 && r->conn_keepalive != 0 && r->proxy_keepalive != 0);
    bool answered = r->version == HV_11 && c->response && c->response->conn_keepalive == 1;
    c->keepalive_client = (r->type != HT_CONNECT && !closed && (asked || answered)) ? 1 : 0;
    // A body delimited by the end of the connection ends the connection.
    HEADER* h = c->response;
    if (h && !(h->flags & HF_LENGTH) && !h->chunked && !bodiless(c)) c->keepalive_client = 0;
}

void keepalive_check_server(CONNECTION_T* c) {
    if (!c || !c->response) return;
    HEADER* h = c->response;
    if ((c->server && c->server->failed) || !resp_code_check(h->code) || h->conn_keepalive == 0) {
        c->keepalive_server = 0;
        return;
    }
    // A response that has no body by its nature needs no framing to be reused.
    if ((c->flags & CF_FAILED) || (!(h->flags & HF_LENGTH) && !h->chunked && !bodiless(c))) {
        c->keepalive_client = 0;
        c->keepalive_server = 0;
        return;
    }
    c->keepalive_server =
        (h->conn_keepalive == 1 || h->proxy_keepalive == 1 ||
         (h->version == HV_11 && h->conn_keepalive != 0 && h->proxy_keepalive != 0))
            ? 1
            : 0;
}

bool accepts_encoded_content(CONNECTION_T* c) {
    if (!c || (c->flags & CF_COMPRESSED)) return false;
    const char* ae = c->request ? c->request->accept_encoding : nullptr;
    if (ae && (s_strcasestr(ae, "gzip") || s_strcasestr(ae, "deflate"))) return true;
    putlog(LOG_DEBUG, "[IP:%s] client doesn't support encoded content", c->ip.c_str());
    return false;
}

namespace {

// The buffering decision; *must_check is set when a content check needs the
// body, *compress when the body is buffered to be compressed for the client.
bool buffer_decide(CONNECTION_T* c, bool* must_check, bool* compress) {
    *must_check = false;
    *compress = false;
    HEADER* h = c->response;
    HEADER* r = c->request;
    if (!h || !r) return false;
    const bool process = command(c, "process");
    if ((h->flags & HF_LENGTH) && h->content_length > buffer_limit(c) && !process) {
        // A body a check must see is never sent unseen: the caller refuses it.
        if (!(c->flags & CF_PREFETCH) && processors.Execute(Stage::BufferDecision, c, nullptr) == 1) {
            *must_check = true;
            return true;
        }
        putlog(LOG_DEBUG, "warn: [IP:%s] response exceeds maximum download buffer size",
               c->ip.c_str());
        return false;
    }
    if (c->flags & CF_PREFETCH) return c->html_stream && h->content_encoding;
    if (process) *must_check = true;
    if (h->content_encoding && !accepts_encoded_content(c)) return true;
    if (h->chunked && r->version != HV_11) return true;
    if (processors.Execute(Stage::BufferDecision, c, nullptr) == 1) {
        *must_check = true;
        return true;
    }
    c->flags &= ~CF_PROCESS_BODY;
    if (process || command(c, "raw") || command(c, "htmltree")) return true;
    if (h->content_encoding && c->html_stream) return true;
    int compressout = upstream_hooks.compressout_get ? upstream_hooks.compressout_get(c) : 0;
    if (compressout == 1 && r->accept_encoding && h->content_type && !h->content_encoding &&
        accepts_encoded_content(c) && upstream_hooks.encodemime_check &&
        upstream_hooks.encodemime_check(c, h->content_type)) {
        *compress = true;
        return true;
    }
    return false;
}

} // namespace

bool buffer_check(CONNECTION_T* c) {
    bool must_check, compress;
    return c && buffer_decide(c, &must_check, &compress);
}

void buffertimeout_set(CONNECTION_T* c) {
    if (!c) return;
    int wait = upstream_hooks.bufferwait_get ? upstream_hooks.bufferwait_get(c) : 0;
    putlog(LOG_DEBUG, "[IP:%s] buffer timeout: %u", c->ip.c_str(), static_cast<unsigned>(wait));
    c->buffer_deadline = wait > 0 ? time(nullptr) + wait : 0;
}

void buffertimeout_check(CONNECTION_T* c) {
    if (!c || !c->buffer_deadline || !(c->flags & CF_BUFFERED) || !(c->flags & CF_CACHE_STORE) ||
        !c->cache || (c->flags & CF_CLIENT_GONE) || !c->client)
        return;
    if (time(nullptr) < c->buffer_deadline) return;
    // The last bytes completed the object: the client gets its body, not the
    // page (and nobody else the page for an object that is whole).
    if (!request_policy.cache_flags || !(request_policy.cache_flags(c->cache) & CACHE_WRITING))
        return;
    c->buffer_deadline = 0;
    if (upstream_hooks.bufferwait_release) {
        upstream_hooks.bufferwait_release(c);
    } else {
        // The client gets the "downloading" page; the download goes on into
        // the cache object, and a request for the URL meanwhile gets the page
        // again.
        if (request_policy.cache_flag_set)
            request_policy.cache_flag_set(c->cache, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
        if (request_policy.cache_send_status) request_policy.cache_send_status(c, c->cache);
        if (c->client) c->client->Flush();
        c->keepalive_client = 0;
        delete c->client;
        c->client = nullptr;
        c->flags |= CF_CLIENT_GONE;
    }
}

int transfer_limit_check(CONNECTION_T* c) {
    if (!c || !c->response) return 1;
    if (c->request && c->request->host && strcasecmp(c->request->host, "trovan.cfg") == 0) return 1;
    HEADER* h = c->response;
    if (!(h->flags & HF_LENGTH)) return 1;
    if (c->cache && !(c->flags & CF_LIMIT_CACHED)) return 1;
    uint64_t limit = static_cast<uint64_t>(c->download_limit);
    if (h->content_length <= limit) return 1;
    putlog(LOG_WARNING | LOG_LIMITS, "[IP:%s] transfer would exceed transfer limit", c->ip.c_str());
    char text[32];
    snprintf(text, sizeof text, "%zu", static_cast<size_t>(limit));
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->variables.erase("LIMIT_TYPE");
    c->variables["FILTER"] = "Download Limits";
    c->variables["REASON"] = text;
    c->variables["LIMIT_TYPE"] = "Download Limit";
    c->variables["DOWNLOADLIMIT"] = text;
    c->keepalive_client = 0;
    protocol_send_template("downloadlimit", c, 200);
    c->log.set_cachecode(CC_TCP_DENIED);
    c->log.set_peercode(1);
    c->log.peer = "trovan";
    c->log.status = 403;
    c->log.size = static_cast<int64_t>(h->content_length);
    c->log.filter = "limit_section";
    c->log.reason = text;
    return 0;
}

bool handle_expect_and_continue(CONNECTION_T* c, char** final_response) {
    if (final_response) *final_response = nullptr;
    if (!c || !c->request) return true;
    // Only a streamed body waits for the go-ahead; a held one has had its
    // Expect field taken off (expect_drop_if_held).
    if (!(c->flags & CF_STREAM_BODY)) return true;
    bool expect = false;
    for (const HTTP_HEADER& f : c->request->header)
        if (f.forward && strcasecmp(f.name.c_str(), "Expect") == 0) expect = true;
    if (!expect) return true;
    putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response",
           c->request->method ? c->request->method : "-", c->request->url ? c->request->url : "-");
    char* text = header_get(c, 1, c->timeout);
    if (!text) {
        putlog(LOG_ERROR | LOG_HEADER,
               "the server did not respond to the Expect: 100-continue in request headers");
        return false;
    }
    HEADER* h = http_header_parse_response(text);
    int code = h ? h->code : 0;
    http_header_free(h);
    if (code == 100) {
        putlog(LOG_REQUESTS, "got response to the 100 continue request");
        // An HTTP/1.0 client is never sent an interim answer.
        if (c->client && !(c->flags & CF_CLIENT_GONE) && c->request->version == HV_11)
            c->client->WriteBuffer(text, strlen(text));
        xfree(text);
        return true;
    }
    // A final answer is the response: the body is not sent.
    if (final_response)
        *final_response = text;
    else
        xfree(text);
    return false;
}

// ------------------------------------------------------------ protocol_http

namespace {

// A body the proxy already holds is sent at once: the server is not asked
// for a go-ahead, so the Expect field does not go on.
void expect_drop_if_held(CONNECTION_T* c) {
    if (c->flags & CF_STREAM_BODY) return;
    for (std::vector<HTTP_HEADER>* fields : {&c->request->header, &c->request->filtered_header})
        for (HTTP_HEADER& f : *fields)
            if (strcasecmp(f.name.c_str(), "Expect") == 0) f.forward = 0;
}

// Ends the request without the normal body path.
int end_without_body(CONNECTION_T* c) {
    if (c->cache && (c->flags & CF_CACHE_STORE)) {
        if (request_policy.cache_invalidate) request_policy.cache_invalidate(c->cache);
        c->flags &= ~CF_CACHE_STORE;
    }
    c->log.size = static_cast<int64_t>(c->transferred);
    if (c->response && c->response->mime_type) c->log.mime = c->response->mime_type;
    c->keepalive_server = 0;
    http_header_free(c->response);
    c->response = nullptr;
    return 1;
}

int finish(CONNECTION_T* c) {
    c->log.status = c->response ? c->response->code : c->log.status;
    c->log.size = static_cast<int64_t>(c->transferred);
    if (c->response && c->response->mime_type) {
        c->log.mime = c->response->mime_type;
        statincr_mimes(c);
    }
    http_header_free(c->response);
    c->response = nullptr;
    return 1;
}

void send_request_body(CONNECTION_T* c) {
    if (!c->body) return;
    if (!(c->flags & CF_STREAM_BODY)) {
        putlog(LOG_DEBUG, "%s:%d sending buffered POST body from client to server", "protocol_http",
               __LINE__);
        if (c->body->size > 0) net_filebuf_send(c->body, c, 1);
        putlog(LOG_DEBUG, "%s:%d sent buffered POST body %d bytes from client to server",
               "protocol_http", __LINE__, static_cast<int>(c->body->size));
    } else {
        putlog(LOG_DEBUG, "%s:%d starting unbuffered transfer of POST body from client to server",
               "protocol_http", __LINE__);
        http_transfer(c, 0);
        putlog(LOG_DEBUG, "%s:%d completed unbuffered transfer of POST body from client to server",
               "protocol_http", __LINE__);
    }
}

int header_wait(CONNECTION_T* c) {
    bool sent = (c->flags & CF_STREAM_BODY) || (c->body && c->body->size > 0);
    return sent ? -1 : c->connect_timeout;
}

// Sends the header and the part of the body read so far, then relays the
// rest: the way out for a body that outgrew the buffer.
int stream_rest(CONNECTION_T* c, Filebuf* body, BODY_STATE* st) {
    HEADER* h = c->response;
    keepalive_check_client(c);
    bool out_chunked = false;
    if (st->framing == 1 || st->framing == 2) {
        h->flags &= ~HF_LENGTH;
        out_chunked = c->request->version == HV_11;
        h->chunked = out_chunked ? 1 : 0;
    }
    header_send(h, c, 0, HK_CLIENT);
    if (body->size > 0) {
        if (out_chunked)
            net_filebuf_send_chunked_p(body, c, 0);
        else
            net_filebuf_send(body, c, 0);
    }
    return http_body_relay(c, 1, st, out_chunked);
}

void refuse_unchecked(CONNECTION_T* c, const char* why) {
    putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] response from %s refused: %s", c->ip.c_str(),
           host_of(c), why);
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->variables["FILTER"] = "security-restrictions";
    c->variables["REASON"] = why;
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    protocol_send_template("blocked", c, 403);
    c->log.set_cachecode(CC_TCP_DENIED);
    c->log.set_peercode(1);
    c->log.peer = "trovan";
    c->log.status = 403;
    c->log.filter = "security-restrictions";
    c->log.reason = why;
}

// The server's answer to a conditional request for the attached cache
// object: true when the stored copy is confirmed (it is then served); false
// when the object was dropped and the answer is the response.
bool cache_revalidated(CONNECTION_T* c) {
    HEADER* h = c->response;
    putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s", h->code,
           h->last_modified ? h->last_modified : "NULL");
    bool valid = h->code == 304;
    if (!valid && h->code == 200 && h->last_modified && request_policy.cache_headers) {
        char* stored = request_policy.cache_headers(c->cache);
        HEADER* old = stored ? http_header_parse_response(stored) : nullptr;
        valid = old && old->last_modified && strcmp(old->last_modified, h->last_modified) == 0;
        http_header_free(old);
        xfree(stored);
        if (valid) {
            // The unread body makes the connection useless.
            c->keepalive_server = 0;
            delete c->server;
            c->server = nullptr;
        }
    }
    const char* url = c->request->url ? c->request->url : "-";
    if (valid) {
        c->log.set_cachecode(CC_TCP_REFRESH_HIT);
        c->flags &= ~CF_REVALIDATING;
        c->flags |= CF_VALIDATED;
        if (request_policy.cache_validated) request_policy.cache_validated(c->cache);
        putlog(LOG_CACHE, "validated: %s", url);
        statincr_cacherefreshhit(c);
        return true;
    }
    statdecr_cachehit(c);
    statincr_cachemiss(c);
    statincr_cacherefreshmiss(c);
    c->log.set_cachecode(CC_TCP_REFRESH_MISS);
    putlog(LOG_CACHE, "failed validation: %s", url);
    if (request_policy.cache_invalidate) request_policy.cache_invalidate(c->cache);
    if (request_policy.cache_close) request_policy.cache_close(c->cache, 0);
    c->cache = nullptr;
    c->flags &= ~CF_REVALIDATING;
    return false;
}

// The attached cache object's header, parsed, when nothing would rewrite
// its text; otherwise null and the stored text is parsed.
// With it come the object's facts (*known set).
HEADER* stored_header(CONNECTION_T* c, CACHE_FACTS* facts, bool* known) {
    *known = false;
    if (!request_policy.cache_header || processors.Acts(Stage::ResponseHeaderText, c))
        return nullptr;
    HEADER* h = request_policy.cache_header(c->cache, facts);
    *known = h != nullptr;
    return h;
}

} // namespace

int protocol_http(CONNECTION_T* c) {
    if (!c || !c->request) return -1;
    // A cache object attached and not being revalidated is served as it is.
    bool serving = c->cache && !(c->flags & CF_REVALIDATING);
    if (!serving && !c->server) return -1;
    HEADER* r = c->request;
    const int kind = c->forward_type == FWD_HTTP_PARENT ? HK_PARENT : HK_ORIGIN;
    char* text = nullptr;
    HEADER* stored = nullptr;  // the stored header, parsed already
    CACHE_FACTS facts;         // the cache object's, when `known`
    bool known = false;
    bool expect_final = false; // a final answer came instead of 100 Continue
    int keepalive_validated = -1; // the server's keep-alive after a 304

    if (serving) {
        stored = stored_header(c, &facts, &known);
        if (!stored)
            text = request_policy.cache_headers ? request_policy.cache_headers(c->cache) : nullptr;
        if (!stored && !text) return -1;
        c->keepalive_server = 0;
    } else {
    if (upstream_hooks.xforwardedfor_get && upstream_hooks.xforwardedfor_get(c) == 1)
        header_set(r, r->x_forwarded_for, c->ip.c_str());
    if (upstream_hooks.via_get && upstream_hooks.via_get(c) == 1) via_header_update(c);
    c->keepalive_server = 1;
    expect_drop_if_held(c);
    header_send(r, c, 1, kind);
    }
    if (!serving && (r->flags & HF_LENGTH) && c->body) {
        char* final_answer = nullptr;
        bool send = handle_expect_and_continue(c, &final_answer);
        if (final_answer) {
            text = final_answer;
            expect_final = true;
            // The streamed body stays unread on the client connection: that
            // connection cannot carry another request.
            if (c->flags & CF_STREAM_BODY) r->conn_keepalive = r->proxy_keepalive = 0;
        } else {
            (void)send;
            send_request_body(c);
        }
    }
    if (!text && !stored) text = header_get_reconnect(c, header_wait(c));
    if (!text && !stored) return -1;

    for (;;) {
        if (stored) {
            http_header_free(c->response);
            c->response = stored;
            stored = nullptr;
        } else {
            if (strncasecmp(text, "HTTP/", 5) == 0 && processors.Has(Stage::ResponseHeaderText)) {
                Filebuf wrap;
                size_t len = strlen(text);
                wrap.data = text;
                wrap.size = len + 1;
                wrap.capacity = len + 1;
                processors.Execute(Stage::ResponseHeaderText, c, &wrap);
                text = wrap.data;
                wrap.data = nullptr;
                wrap.size = wrap.capacity = 0;
            }
            http_header_free(c->response);
            c->response = http_header_parse_response(text);
            if (!c->response) {
                putlog(LOG_ERROR, "[IP:%s] Bad response from server", c->ip.c_str());
                xfree(text);
                protocol_send_template("badresponse", c, 502);
                c->log.status = 502;
                c->keepalive_server = 0;
                return -1;
            }
        }
        HEADER* h = c->response;
        if (text && h->version == HV_09) {
            // The text is body: it goes back in front of the socket's input.
            c->server->PushFront(text, static_cast<int64_t>(strlen(text)));
            putlog(LOG_WARNING | LOG_NETWORK,
                   "non standard possibly HTTP/0.9 response from %s:\n%s", host_of(c), text);
            c->owner = c->id;
        }
        xfree(text);
        text = nullptr;
        if (h->code == 401) c->owner = c->id;
        // The body announced to the server was not sent: the server
        // connection is not used again (as if it had said "close").
        if (expect_final) h->conn_keepalive = 0;
        c->log.status = h->code;
        header_set(h, h->host, r->host);
        header_set(h, h->file, r->file);
        header_variables(c, "SERVER", h->header);
        if (!(c->flags & CF_PREFETCH) && request_policy.profiles_update)
            request_policy.profiles_update(c);
        keepalive_check_server(c);
        if (h->code >= 100 && h->code < 200 && h->code != 101) {
            text = header_get_reconnect(c, header_wait(c));
            if (!text) return -1;
            continue;
        }
        if (h->code == 407 && c->forward_type == FWD_HTTP_PARENT &&
            !(c->flags & CF_PARENT_AUTHED) &&
            (r->proxy_authorization || (!c->proxy_user.empty() && !c->proxy_password.empty())) &&
            protocol_proxy_authenticate && protocol_proxy_authenticate(c) == 1) {
            c->flags |= CF_PARENT_AUTHED;
            if ((r->flags & HF_LENGTH) && c->body && !(c->flags & CF_STREAM_BODY) &&
                c->body->size > 0)
                net_filebuf_send(c->body, c, 1);
            text = header_get_reconnect(c, header_wait(c));
            if (!text) return -1;
            continue;
        }
        if (keepalive_validated >= 0) c->keepalive_server = keepalive_validated;
        if (c->cache && (c->flags & CF_REVALIDATING)) {
            if (cache_revalidated(c)) {
                stored = stored_header(c, &facts, &known);
                if (!stored)
                    text = request_policy.cache_headers ? request_policy.cache_headers(c->cache)
                                                        : nullptr;
                if (!stored && !text) return -1;
                keepalive_validated = c->keepalive_server;
                serving = true;
                continue;
            }
        }
        break;
    }
    HEADER* h = c->response;

    if (request_policy.cookies_show && command(c, "cookies")) {
        request_policy.cookies_show(c);
        return end_without_body(c);
    }
    for (const char* view : {"mimeprofiles", "variables"})
        if (command(c, view) && upstream_hooks.response_view &&
            upstream_hooks.response_view(c, view, nullptr))
            return end_without_body(c);
    if (!transfer_limit_check(c)) return end_without_body(c);
    if (serving) {
        // The stored copy: its age, a warning when it is stale, its length.
        if (!known) {
            facts.mtime = request_policy.cache_mtime ? request_policy.cache_mtime(c->cache) : 0;
            facts.flags = request_policy.cache_flags ? request_policy.cache_flags(c->cache) : 0;
            facts.body_size =
                request_policy.cache_body_size ? request_policy.cache_body_size(c->cache) : 0;
        }
        time_t mtime = facts.mtime;
        time_t now = utc_time(nullptr);
        header_set(h, h->age,
                   std::to_string(static_cast<unsigned>(now > mtime ? now - mtime : 0)).c_str());
        int cflags = facts.flags;
        if (!(c->flags & CF_VALIDATED) && (cflags & CACHE_EXPIRED))
            header_set(h, h->warning, "110 stale cache");
        if (!(cflags & CACHE_WRITING)) {
            h->content_length = facts.body_size;
            h->flags |= HF_LENGTH;
            h->chunked = 0;
        }
        xcache_header_update(c, 0);
    } else {
        // (A prefetch ends here when its answer is not stored, even with the
        // cache off: the checks run for it whatever the cache's state.)
        if (!c->cache && request_policy.cacheable && request_policy.cache_open &&
            (cache_on() || (c->flags & CF_PREFETCH)) && request_policy.cacheable(r) &&
            request_policy.cacheable(h)) {
            c->cache = request_policy.cache_open(c, r->url, h, (c->flags & CF_PREFETCH) ? 17 : 1);
            if (c->cache)
                c->flags |= CF_CACHE_STORE;
            else if (c->flags & CF_PREFETCH)
                return end_without_body(c);
        }
        xcache_header_update(c, 1);
    }
    if (upstream_hooks.status_template && upstream_hooks.status_template(c, h->code))
        return end_without_body(c);
    if ((h->code == 301 || h->code == 302) && h->location) {
        if (request_policy.redirect_do) request_policy.redirect_do(c, 1);
        if (c->url_command && upstream_hooks.url_command_add) upstream_hooks.url_command_add(c);
    }
    if (request_policy.header_filter) request_policy.header_filter(c, 2);

    if (bodiless(c)) {
        keepalive_check_client(c);
        header_send(h, c, 0, HK_CLIENT);
        putlog(LOG_WARNING | LOG_REQUESTS, "%s:%d no content body expected", "protocol_http",
               __LINE__);
        // A response to HEAD carries no body even when it announces one.
        return finish(c);
    }
    if (((h->flags & HF_LENGTH) && h->content_length > 0) || h->chunked || !(h->flags & HF_LENGTH))
        putlog(LOG_DEBUG, "%s:%d content body expected", "protocol_http", __LINE__);
    if (command(c, "headers") && upstream_hooks.response_view &&
        upstream_hooks.response_view(c, "headers", nullptr))
        return end_without_body(c);
    if (upstream_hooks.mime_check_and_block && upstream_hooks.mime_check_and_block(c) == 1)
        return end_without_body(c);

    putlog_text(LOG_REQUESTS, {r->method ? r->method : "-", " ", r->url ? r->url : "-"});
    statincr_httprequests(c);

    bool must_check = false, compress = false;
    if ((c->flags & (CF_PROCESS_BODY | CF_PREFETCH)) && buffer_decide(c, &must_check, &compress))
        c->flags |= CF_BUFFERED;
    // An HTTP/1.0 client cannot take chunks: the body goes out plain, and the
    // connection's end delimits it.
    if (!(c->flags & CF_BUFFERED) && h->chunked && r->version != HV_11) {
        if (buffer_decide(c, &must_check, &compress)) c->flags |= CF_BUFFERED;
    }
    putlog(LOG_DEBUG, "[IP:%s] buffering: %s processing: %s", c->ip.c_str(),
           (c->flags & CF_BUFFERED) ? "TRUE" : "FALSE",
           (c->flags & CF_PROCESS_BODY) ? "TRUE" : "FALSE");

    // A body a check must see but too large to buffer: the scanners answer
    // it or let it pass unchecked; otherwise it is refused unchecked.
    if ((c->flags & CF_BUFFERED) && must_check && (h->flags & HF_LENGTH) &&
        h->content_length > buffer_limit(c)) {
        if (run_hooks(HOOK_OVERSIZED, c, nullptr) == 1) return end_without_body(c);
        if (command(c, "process") || !(c->flags & CF_UNSCANNED_OK)) {
            refuse_unchecked(c, "response exceeds maximum download buffer size");
            return end_without_body(c);
        }
        putlog(LOG_DEBUG, "warn: [IP:%s] response exceeds maximum download buffer size",
               c->ip.c_str());
        c->flags &= ~CF_BUFFERED;
    } else if (!(c->flags & CF_BUFFERED) && (c->flags & CF_PROCESS_BODY) &&
               (h->flags & HF_LENGTH) && h->content_length > buffer_limit(c) &&
               run_hooks(HOOK_OVERSIZED, c, nullptr) == 1) {
        // A body too large to buffer passes the content checks unchecked
        // unless one of them refuses that.
        return end_without_body(c);
    }
    if (!(c->flags & CF_BUFFERED)) {
        keepalive_check_client(c);
        // The header waits for the first block of the body: one write for both.
        header_send(h, c, 0, HK_CLIENT, true);
        if (serving) {
            int64_t sent = 0;
            if (!(c->flags & CF_HEAD) && request_policy.cache_send)
                sent = request_policy.cache_send(c->cache, c, 0);
            if (sent > 0) c->transferred += static_cast<uint64_t>(sent);
            if (c->client) c->client->Flush();
            if (!(c->flags & CF_HEAD) && static_cast<uint64_t>(sent) != h->content_length)
                mark_failed(c);
            return finish(c);
        }
        http_transfer(c, 1);
        if (c->client && !(c->flags & CF_CLIENT_GONE)) c->client->Flush();
        keepalive_check_server(c);
        return finish(c);
    }

    // A buffered body goes into the cache even where the refresh rules or
    // the maximum object size would not keep it: as a temporary object (60
    // seconds), so that a client released with the "downloading" page, or
    // asking again at once, gets it without a second download.
    if (!serving) {
        if (c->cache && (c->flags & CF_CACHE_STORE)) {
            if (request_policy.cache_flag_set) request_policy.cache_flag_set(c->cache, CACHE_FORCE);
        } else if (!c->cache && request_policy.cacheable && request_policy.cache_open &&
                   cache_on() && request_policy.cacheable(r) && request_policy.cacheable(h)) {
            c->cache = request_policy.cache_open(c, r->url, h, 0x1 | CACHE_DISCARD | CACHE_FORCE);
            if (c->cache) c->flags |= CF_CACHE_STORE;
        }
    }
    const uint64_t limit = buffer_limit(c);
    buffertimeout_set(c);
    Filebuf* body = new Filebuf;
    BODY_STATE st;
    body_state_init(&st, c, 1);
    int got;
    if (serving) {
        delete body;
        body = request_policy.cache_read_filebuf ? request_policy.cache_read_filebuf(c->cache)
                                                 : nullptr;
        if (!body) body = new Filebuf;
        c->transferred += body->size;
        got = body->size == h->content_length ? 1 : -1;
    } else {
        // A body of known length gets its room at once, not piece by piece.
        if (st.framing == 0 && (h->flags & HF_LENGTH) && h->content_length <= limit)
            body->Reserve(h->content_length);
        got = http_body_read(c, 1, body, limit, &st);
    }
    if (c->flags & CF_CLIENT_GONE) {
        delete body;
        // Released with the "downloading" page, the download went on into
        // the cache: a whole body is stored there, a short one is dropped.
        if (got > 0 && (c->flags & CF_CACHE_STORE)) return finish(c);
        return end_without_body(c);
    }
    if (got < 0) {
        // The body is incomplete: it is neither checked nor passed on as whole.
        delete body;
        protocol_send_template("badresponse", c, 502);
        c->log.status = 502;
        return end_without_body(c);
    }
    if (got == 0) {
        if (must_check && run_hooks(HOOK_OVERSIZED, c, nullptr) == 1) {
            delete body;
            return end_without_body(c);
        }
        // A check that needs the whole body refuses it unchecked, unless
        // the scanners said it may pass.
        if (must_check && (command(c, "process") || !(c->flags & CF_UNSCANNED_OK))) {
            delete body;
            refuse_unchecked(c, "response exceeds maximum download buffer size");
            return end_without_body(c);
        }
        putlog(LOG_DEBUG, "warn: [IP:%s] response exceeds maximum download buffer size",
               c->ip.c_str());
        stream_rest(c, body, &st);
        delete body;
        keepalive_check_server(c);
        return finish(c);
    }
    keepalive_check_server(c);
    bool decoded = true;
    if (body->size > 0 && h->content_encoding) {
        if (body->Decode(h->content_encoding, limit)) {
            header_set(h, h->content_encoding, nullptr);
        } else {
            decoded = false;
            if (must_check) {
                // The checks see the body as it came.
                putlog(LOG_WARNING, "[IP:%s] body from %s could not be decoded; checked as it is",
                       c->ip.c_str(), host_of(c));
            }
        }
    }
    // An empty body is checked too when a check asked for it (a scanner
    // sees every download).
    if (body->size > 0 || must_check) {
        if (run_hooks(1, c, body) == 1) {
            delete body;
            return end_without_body(c);
        }
        int pass = upstream_hooks.process_response ? upstream_hooks.process_response(c, body) : 1;
        if (!pass) {
            delete body;
            return end_without_body(c);
        }
        if (run_hooks(2, c, body) == 1) {
            delete body;
            return end_without_body(c);
        }
    }
    if (command(c, "raw") && upstream_hooks.response_view &&
        upstream_hooks.response_view(c, "raw", body)) {
        delete body;
        return end_without_body(c);
    }
    if (compress && decoded && !h->content_encoding && body->size > 0) {
        const char* coding = nullptr;
        if (body->Encode(r->accept_encoding, &coding) && coding)
            header_set(h, h->content_encoding, coding);
    }
    h->content_length = body->size;
    h->flags |= HF_LENGTH;
    h->chunked = 0;
    keepalive_check_client(c);
    header_send(h, c, 0, HK_CLIENT);
    if (body->size > 0) http_send_body(c, body);
    delete body;
    return finish(c);
}

// ------------------------------------------------------------ proxy_test

int proxy_test(CONNECTION_T* c) {
    if (!c || !c->server || !c->request) return 0;
    struct sockaddr_in local {};
    socklen_t len = sizeof local;
    if (getsockname(c->server->Fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return 0;
    local.sin_port = 0;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        close(lfd);
        return 0;
    }
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    HEADER* probe = header_new();
    probe->type = HT_ABSOLUTE;
    probe->version = HV_11;
    probe->method = xstrdup("GET");
    probe->protocol = xstrdup("http");
    probe->host = xstrdup(address);
    probe->port = ntohs(local.sin_port);
    probe->file = xstrdup("/");
    header_complete(probe);
    c->keepalive_server = 0;
    header_send(probe, c, 1, HK_PARENT);
    http_header_free(probe);
    int result = 0;
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, std::max(c->connect_timeout, 1) * 1000) == 1) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Socket* real = c->server;
            c->server = new Socket(fd);
            char* text = header_get(c, 1, c->timeout);
            delete c->server;
            c->server = real;
            if (text) {
                http_header_free(c->response);
                c->response = http_header_parse_request(text);
                result = c->response ? 1 : 0;
                xfree(text);
            }
        }
    }
    close(lfd);
    c->keepalive_server = 0;
    return result;
}
