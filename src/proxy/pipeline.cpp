#include "proxy/pipeline.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <vector>
#include <ctime>
#include <strings.h>

#include "core/connection.h"
#include "core/request_policy.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/log.h"
#include "base/options.h"
#include "base/mem.h"
#include "base/misc.h"
#include "http/proto_ftp.h"
#include "http/proto_http.h"
#include "http/protocol.h"
#include "net/socket.h"
#include "base/stats.h"
#include "http/request_stats.h"
#include "base/threads.h"
#include "http/urlcommand.h"

// ------------------------------------------------------------ helpers

namespace {

// Every action a client may take: what the default access rule grants.
constexpr uint32_t AA_ALL = 0xffffffffu;

const char* text_or(const char* text, const char* fallback) {
    return text ? text : fallback;
}

void erase_vars(CONNECTION_T* c, std::initializer_list<const char*> names) {
    for (const char* n : names)
        c->variables.erase(n);
}

// The access-log record of a refused request.
void refusal(CONNECTION_T* c, int status, const char* reason,
             const char* filter = "security-restrictions") {
    c->log.set_cachecode(CC_TCP_DENIED);
    c->log.set_peercode(PC_DIRECT);
    c->log.peer = "trovan";
    c->log.size = 0;
    c->log.status = status;
    c->log.filter = filter;
    c->log.reason = reason;
}

// Renders a template; an unknown name falls back to "unknown".
void render(CONNECTION_T* c, const char* name, int status) {
    if (!policy_send_template(name, c, status) && strcasecmp(name, "unknown") != 0)
        policy_send_template("unknown", c, status);
}

void profiles_update(CONNECTION_T* c) {
    if (request_policy.profiles_update) request_policy.profiles_update(c);
}

// A page of a URL command or the web interface; an empty slot answers with
// the "unknown" page.
void show_page(CONNECTION_T* c, void (*page)(CONNECTION_T*)) {
    if (page)
        page(c);
    else
        render(c, "unknown", 404);
}

int cache_flags(CACHEMAP* object) {
    return request_policy.cache_flags ? request_policy.cache_flags(object) : 0;
}

bool limits_block(CONNECTION_T* c) {
    return request_policy.limits_block && request_policy.limits_block(c);
}

void log_request_fields(CONNECTION_T* c) {
    HEADER* r = c->request;
    c->log.method = text_or(r->method, "-");
    c->log.url = text_or(r->url, text_or(r->file, "-"));
    if (r->user_agent) c->log.user_agent = r->user_agent;
    if (r->referer) c->log.referer = r->referer;
}

// Names of the variables every request sets, built once.
const std::string V_HTTP_HOST = "HTTP_HOST", V_HTTP_FILE = "HTTP_FILE",
                  V_HTTP_METHOD = "HTTP_METHOD", V_HTTP_PROTO = "HTTP_PROTO",
                  V_HTTP_PORT = "HTTP_PORT", V_URL = "URL", V_IP = "IP", V_PORT = "PORT",
                  V_TIME = "TIME", V_INTERFACE = "INTERFACE", V_VERSION = "VERSION",
                  V_CLIENTID = "CLIENTID", V_USERNAME = "USERNAME";

void set_http_vars(CONNECTION_T* c, bool with_url) {
    HEADER* r = c->request;
    VARIABLES& v = c->variables;
    char port[16];
    *std::to_chars(port, port + sizeof port - 1, r->port).ptr = '\0';
    if (r->host) variable_set(v, V_HTTP_HOST, r->host);
    variable_set(v, V_HTTP_FILE, text_or(r->file, ""));
    variable_set(v, V_HTTP_METHOD, text_or(r->method, ""));
    variable_set(v, V_HTTP_PROTO, text_or(r->protocol, ""));
    variable_set(v, V_HTTP_PORT, port);
    if (with_url) variable_set(v, V_URL, text_or(r->url, ""));
}

// Stores the request in the worker's thread slot.
void slot_store(CONNECTION_T* c) {
    if (c->thread_slot < 0 || c->thread_slot >= THREAD_SLOTS) return;
    // Copies are made and old texts freed outside the table's lock.
    THREAD_SLOT_T& s = threads[c->thread_slot];
    SlotTexts texts(s, c->ip.c_str(), c->request->url, c->request->method);
    pthread_mutex_lock(&threadlistlock);
    texts.apply(s);
    pthread_mutex_unlock(&threadlistlock);
}

// A header that cannot be read or parsed: answered with its status (400,
// 414, 431) and the connection is closed, so that nothing the client sent
// after it is ever taken for a request.
void refuse_header(CONNECTION_T* c, HEADER_STATUS status) {
    int code = header_status_code(status, 0);
    if (code == 0) code = 400;
    c->keepalive_client = 0;
    render(c, "badrequest", code);
    refusal(c, code, "invalid headers");
}

bool expects_continue(const HEADER* r) {
    for (const HTTP_HEADER& field : r->header)
        if (strcasecmp(field.name.c_str(), "Expect") == 0 &&
            strncasecmp(field.value.c_str(), "100-continue", 12) == 0)
            return true;
    return false;
}

// A client that announced "Expect: 100-continue" waits for the go-ahead
// before it sends a body the proxy is about to read.
void expect_continue(CONNECTION_T* c) {
    // no interim answers to an HTTP/1.0 client
    if (c->request->version != HV_11 || !expects_continue(c->request)) return;
    c->client->Write("HTTP/1.1 100 Continue\r\n\r\n", 25);
    c->client->Flush();
}

// ---- the budget of request bodies held in memory

// Bytes all requests hold of the budget together.
std::atomic<uint64_t> bodies_held{0};

uint64_t body_budget() {
    const uint64_t budget = request_policy.bodybudget_get ? request_policy.bodybudget_get() : 0;
    return budget ? budget : REQUEST_BODY_BUDGET_DEFAULT;
}

// Takes `bytes` more of the budget for the request; false, with nothing
// taken, when the budget cannot give them.
bool budget_take(CONNECTION_T* c, uint64_t bytes) {
    const uint64_t budget = body_budget();
    uint64_t held = bodies_held.load();
    do {
        if (bytes > budget || held > budget - bytes) return false;
    } while (!bodies_held.compare_exchange_weak(held, held + bytes));
    c->body_reserved += bytes;
    return true;
}

enum class BodyRead { Complete, TooLarge, NoBudget, Malformed, Failed };

// Reads the client's request body (chunks joined) into a new buffer of at
// most `cap` bytes, taking from the budget in steps before the buffer grows.
// Null when the body is longer, the budget is spent, its chunked framing is
// broken or the client failed to send it (*result tells which).
Filebuf* read_body(CONNECTION_T* c, uint64_t cap, BodyRead* result) {
    constexpr uint64_t STEP = 1ull << 20;
    BODY_STATE state;
    body_state_init(&state, c, 0);
    Filebuf* body = new Filebuf;
    for (;;) {
        const uint64_t want = std::min<uint64_t>(cap, (uint64_t)body->size + STEP);
        if (c->body_reserved < want && !budget_take(c, want - c->body_reserved)) {
            *result = BodyRead::NoBudget;
            break;
        }
        const int rc = http_body_read(c, 0, body, want, &state);
        // The last read may pass the step by a little: it is accounted too.
        if ((uint64_t)body->size > c->body_reserved) {
            bodies_held += body->size - c->body_reserved;
            c->body_reserved = body->size;
        }
        if (rc == 1) {
            c->request->flags &= ~HF_BODY_PENDING;
            *result = BodyRead::Complete;
            return body;
        }
        if (rc < 0) {
            *result = state.malformed ? BodyRead::Malformed : BodyRead::Failed;
            break;
        }
        if (want >= cap) {
            *result = BodyRead::TooLarge;
            break;
        }
    }
    delete body;
    return nullptr;
}

// Reads and drops at most `cap` bytes of the request body still unread.
// True when the whole body was read.
bool drop_body(CONNECTION_T* c, uint64_t cap) {
    HEADER* r = c->request;
    if (!r->chunked && (r->flags & HF_LENGTH) && r->content_length > cap) return false;
    BODY_STATE state;
    body_state_init(&state, c, 0);
    Filebuf scratch;
    uint64_t dropped = 0;
    for (;;) {
        scratch.Resize(0);
        const int rc = http_body_read(c, 0, &scratch, 64 << 10, &state);
        dropped += scratch.size;
        if (rc < 0 || dropped > cap) return false;
        if (rc == 1) {
            r->flags &= ~HF_BODY_PENDING;
            return true;
        }
    }
}

// Ends a connection whose answer went out before its request was read
// whole: the answer is not lost to a reset when the proxy closes on unread
// input. Output is shut and the input drained briefly (64 KiB, 2 s).
void close_after_answer(CONNECTION_T* c) {
    constexpr int64_t LINGER_BYTES = 64 << 10;
    constexpr int64_t LINGER_MS = 2000;
    c->client->Flush();
    if (c->client->Failed() || c->client->Fd() < 0) return;
    shutdown(c->client->Fd(), SHUT_WR);
    std::vector<char> sink(16 << 10);
    int64_t drained = 0;
    const auto start = std::chrono::steady_clock::now();
    while (drained < LINGER_BYTES) {
        const int64_t left =
            LINGER_MS - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        if (left <= 0) break;
        const int64_t got = c->client->ReadWithin(sink.data(), (int64_t)sink.size(), left);
        if (got <= 0) break;
        drained += got;
    }
}

// Upload limit exceeded.
void refuse_upload(CONNECTION_T* c, uint64_t length) {
    std::string limit = std::to_string((uint64_t)c->upload_limit);
    erase_vars(c, {"FILTER", "REASON", "LIMIT_TYPE", "UPLOADLIMIT"});
    c->variables["FILTER"] = "Upload Limits";
    c->variables["REASON"] = limit;
    c->variables["LIMIT_TYPE"] = "Upload Limit";
    c->variables["UPLOADLIMIT"] = limit;
    c->keepalive_client = 0;
    render(c, "uploadlimit", 200);
    refusal(c, 403, limit.c_str(), "limit_section");
    c->log.size = (int64_t)length;
    putlog(LOG_WARNING | LOG_LIMITS, "blocked: upload size: %" PRIu64 " limit: %" PRIu64, length,
           (uint64_t)c->upload_limit);
}

// A request body the proxy does not take: the client is told why and the
// connection closes after the answer.
void refuse_body(CONNECTION_T* c, const char* page, int status, const char* reason,
                 const char* log_reason) {
    c->keepalive_client = 0;
    erase_vars(c, {"FILTER", "REASON"});
    c->variables["FILTER"] = "security-restrictions";
    c->variables["REASON"] = reason;
    render(c, page, status);
    refusal(c, status, log_reason);
}

// A body that would have to be buffered but exceeds what is buffered.
void refuse_too_large(CONNECTION_T* c) {
    putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] request body exceeds %" PRIu64 " bytes",
           c->ip.c_str(), PIPELINE_BODY_BUFFER_MAX);
    refuse_body(c, "badrequest", 413, "request body too large", "request body too large");
}

// A body that would be held in memory finds the budget spent.
void refuse_no_budget(CONNECTION_T* c) {
    putlog(LOG_WARNING | LOG_REQUESTS,
           "[IP:%s] request body refused: the memory for request bodies is in use",
           c->ip.c_str());
    refuse_body(c, "error", 503, "request bodies use all their memory", "request body budget");
}

// A chunked body whose framing is broken: what follows it cannot be told
// apart from a next request, so the answer closes the connection.
void refuse_malformed_body(CONNECTION_T* c) {
    putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] malformed chunked request body", c->ip.c_str());
    refuse_body(c, "badrequest", 400, "malformed request body", "malformed request body");
}

// Ends the request after a failed body read. False always.
bool body_failed(CONNECTION_T* c, BodyRead result) {
    c->keepalive_client = 0;
    if (result == BodyRead::TooLarge)
        refuse_too_large(c);
    else if (result == BodyRead::NoBudget)
        refuse_no_budget(c);
    else if (result == BodyRead::Malformed)
        refuse_malformed_body(c);
    else
        refusal(c, 0, "incomplete request body");
    return false;
}

// Sets the body up to stream to the server as it arrives.
void stream_body(CONNECTION_T* c, uint64_t length, uint64_t buffer_max) {
    c->body = new Filebuf;
    c->flags |= CF_STREAM_BODY;
    putlog(LOG_WARNING | LOG_REQUESTS,
           "content (%" PRIu64 ") exceeds maximum upload buffer size (%" PRIu64 ")", length,
           buffer_max);
}

// Reads or sets up the body of an admitted request. Returns false when the
// request ended.
bool request_body(CONNECTION_T* c) {
    HEADER* r = c->request;
    const bool credentials = (r->flags & HF_CREDENTIALS) != 0;
    const bool parent_auth = !c->proxy_user.empty();
    BodyRead result = BodyRead::Complete;

    if (r->chunked) {
        // The length is unknown until the body is read: it is joined into
        // a buffer of bounded size and goes on with a length.
        expect_continue(c);
        Filebuf* body = read_body(c, PIPELINE_BODY_BUFFER_MAX, &result);
        if (!body) return body_failed(c, result);
        r->chunked = 0;
        r->content_length = body->size;
        r->flags |= HF_LENGTH;
        c->body = body;
        if ((uint64_t)c->upload_limit < body->size) {
            refuse_upload(c, body->size);
            return false;
        }
        c->upload_size = (int64_t)body->size;
        putlog(LOG_DEBUG, "%s:%d  buffered %" PRIu64 " bytes of POSTDATA", "src/pipeline", __LINE__,
               body->size);
        return true;
    }

    if (!(r->flags & HF_LENGTH) || r->content_length == 0) {
        c->body = new Filebuf;
        return true;
    }
    const uint64_t length = r->content_length;
    if ((uint64_t)c->upload_limit < length) {
        refuse_upload(c, length);
        return false;
    }
    c->upload_size = (int64_t)length;
    // The web interface reads its forms itself, within its own bound.
    if (isthis_interface_request(c)) {
        c->body = new Filebuf;
        c->flags |= CF_STREAM_BODY;
        return true;
    }
    const uint64_t maxubuffer = request_policy.maxubuffer_get ? request_policy.maxubuffer_get(c) : 0;
    if (length <= maxubuffer || credentials || parent_auth) {
        if (parent_auth)
            putlog(LOG_REQUESTS,
                   "forced buffering of POST request for proxy that requries authentication");
        // The whole length is taken from the budget before a byte is read.
        const bool fits = length <= PIPELINE_BODY_BUFFER_MAX && budget_take(c, length);
        if (!fits) {
            if (parent_auth) {
                // the parent's challenge would need the body a second time
                if (length > PIPELINE_BODY_BUFFER_MAX) {
                    refuse_too_large(c);
                    return false;
                }
                return body_failed(c, BodyRead::NoBudget);
            }
            // streamed, never buffered without bound
            stream_body(c, length, std::min(PIPELINE_BODY_BUFFER_MAX, maxubuffer));
            return true;
        }
        expect_continue(c);
        Filebuf* body = read_body(c, PIPELINE_BODY_BUFFER_MAX, &result);
        if (!body) {
            c->keepalive_client = 0;
            refusal(c, 0, "incomplete request body");
            return false;
        }
        c->body = body;
        putlog(LOG_DEBUG, "%s:%d  buffered %" PRIu64 " bytes of POSTDATA", "src/pipeline", __LINE__,
               length);
        return true;
    }
    stream_body(c, length, maxubuffer);
    return true;
}

// Refuses a request kind (proxy, transparent) the access rule does not allow.
void refuse_kind(CONNECTION_T* c, const char* reason) {
    putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol",
           c->ip.c_str());
    c->keepalive_client = 0;
    erase_vars(c, {"FILTER", "REASON"});
    c->variables["FILTER"] = "Security";
    c->variables["REASON"] = reason;
    render(c, "noaccess", 200);
    refusal(c, 403, reason, "security");
}

// An origin-form (transparent) request gets its host from the Host field.
// Returns false when the request ended.
bool transparent_request(CONNECTION_T* c) {
    HEADER* r = c->request;
    if (r->host && *r->host) return true;
    const char* field = r->host_header;
    std::string host = field ? field : "";
    int port = r->port;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        port = atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    // The field's host is used in the spelling filters match.
    std::string canonical;
    if (!(c->allowed_actions & AA_HOST) || host.empty() || !url_host_canonical(host, canonical)) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", c->ip.c_str());
        c->keepalive_client = 0;
        putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), host.c_str(),
               text_or(r->file, ""));
        c->variables["FILTER"] = "Security";
        c->variables["REASON"] = "malformatted request";
        render(c, "nofile", 404);
        refusal(c, 403, "malformatted request", "security");
        return false;
    }
    header_set(r, r->host, canonical.c_str());
    r->port = port;
    profiles_update(c);
    if (request_policy.redirect_do && request_policy.redirect_do(c, 0) == 1) return false;
    if (r->port == c->port) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", c->ip.c_str(), r->port);
        std::string reason = "request to " + std::to_string(r->port);
        c->variables["FILTER"] = "security-restrictions";
        c->variables["REASON"] = reason;
        render(c, "nofile", 200);
        refusal(c, 405, reason.c_str());
        return false;
    }
    header_complete(r);
    r->type = HT_ABSOLUTE;
    return true;
}

void refuse_protocol(CONNECTION_T* c) {
    HEADER* r = c->request;
    putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", c->ip.c_str(), text_or(r->protocol, ""));
    c->keepalive_client = 0;
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), text_or(r->host, ""),
           text_or(r->file, ""));
    c->variables["FILTER"] = "Security";
    c->variables["REASON"] = "URL Filtering Policy";
    render(c, "badprotocol", 200);
    refusal(c, 403, "bad protocol", "security");
}

bool builtin_scheme(const char* scheme) {
    return scheme && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "ftp") == 0);
}

// Until access control registers its processor, every client gets the
// default access rule: anonymous, every action allowed.
void default_access(CONNECTION_T* c) {
    c->allowed_actions = AA_ALL;
    const std::string& address = c->log.client != "-" ? c->log.client : c->ip;
    c->identity = ("anonymous@" + address).substr(0, 510);
}

} // namespace

// ------------------------------------------------------------ public steps

void pipeline_discard_body(CONNECTION_T* c) {
    HEADER* r = c->request;
    if (!r || !(r->flags & HF_BODY_PENDING) || !c->client || (c->flags & CF_CLIENT_GONE)) return;
    // Before the request is admitted only a little of its body is read; a
    // body not sent before a go-ahead that never comes is not waited for.
    const uint64_t cap = (c->flags & CF_ADMITTED) ? PIPELINE_DISCARD_MAX : PIPELINE_PREADMIT_MAX;
    if (c->keepalive_client == 0 || expects_continue(r) || !drop_body(c, cap))
        c->keepalive_client = 0;
}

bool pipeline_body_reserve(CONNECTION_T* c, uint64_t bytes) {
    return budget_take(c, bytes);
}

void pipeline_settle_body(CONNECTION_T* c) {
    HEADER* r = c->request;
    if (!r || !c->client || (c->flags & CF_CLIENT_GONE)) return;
    if (r->flags & HF_BODY_PENDING) pipeline_discard_body(c);
    if (r->flags & HF_BODY_PENDING) close_after_answer(c);
}

void bypass_check(CONNECTION_T* c) {
    if (!(c->allowed_actions & AA_BYPASS)) return;
    URL_COMMAND* command = url_command_find(c->url_command, "bypass");
    if (!command) return;
    if (!command->options) {
        c->bypass = 0xffffffffu;
        return;
    }
    bool set = true;
    for (const char* p = command->options; *p; p++) {
        uint32_t bit = 0;
        switch (tolower((unsigned char)*p)) {
        case '+':
            set = true;
            continue;
        case '-':
            set = false;
            continue;
        case 'a':
            bit = BP_ANTIVIRUS;
            break;
        case 'c':
            bit = BP_COOKIE;
            break;
        case 'd':
            bit = BP_DNSBL;
            break;
        case 'e':
            bit = BP_UNUSED;
            break;
        case 'f':
            bit = BP_URLFILTER;
            break;
        case 'h':
            bit = BP_HEADER;
            break;
        case 'i':
            bit = BP_ICAP;
            break;
        case 'k':
            bit = BP_KEYWORD;
            break;
        case 'm':
            bit = BP_MIME;
            break;
        case 'p':
            bit = BP_FORWARD;
            break;
        case 'r':
            bit = BP_REDIRECT;
            break;
        case 'w':
            bit = BP_REWRITE;
            break;
        default:
            continue;
        }
        if (set)
            c->bypass |= bit;
        else
            c->bypass &= ~bit;
    }
}

bool interface_request(CONNECTION_T* c) {
    HEADER* r = c->request;
    if (r->type == HT_ORIGIN) {
        if (r->file && r->file[0] == '/' && strncasecmp(r->file + 1, "trovan.cfg", 10) == 0)
            return true;
        if (r->host_header && strcasecmp(r->host_header, "trovan.cfg") == 0) {
            r->type = HT_ABSOLUTE;
            if (!r->host) {
                r->host = xstrdup("trovan.cfg");
                header_complete(r);
            }
            return true;
        }
        return false;
    }
    return r->host && strcasecmp(r->host, "trovan.cfg") == 0;
}

bool isthis_interface_request(CONNECTION_T* c) {
    if (!c || !c->request) return false;
    return interface_request(c);
}

namespace {

// Sends the response a processor prepared; its body is in `body`.
void send_prepared(CONNECTION_T* c, Filebuf* body) {
    HEADER* response = c->response;
    response->content_length = body ? body->size : 0;
    response->flags |= HF_LENGTH;
    response->chunked = 0;
    header_send(response, c, 0, HK_CLIENT);
    if (body && body->size > 0) http_send_body(c, body);
    http_header_free(c->response);
    c->response = nullptr;
}

} // namespace

int access_control(CONNECTION_T* c) {
    // A refusal or challenge page goes here, never into a request body.
    Filebuf page;
    if (processors.Has(Stage::Access))
        processors.Execute(Stage::Access, c, &page);
    else
        default_access(c);
    if (!c->identity.empty()) {
        statincr_users(c);
        c->log.username = c->identity;
        variable_set(c->variables, V_USERNAME, c->identity);
    }
    if (c->response) {
        send_prepared(c, &page);
        return 0;
    }
    c->flags |= CF_ADMITTED;
    return 1;
}

int process_request(CONNECTION_T* c, Filebuf* body) {
    HEADER* r = c->request;
    processors.Execute(Stage::RequestBody, c, body);
    if (!c->response) {
        // A buffered body goes on with its length; a streamed one keeps
        // its own framing.
        if (!(c->flags & CF_STREAM_BODY)) {
            r->chunked = 0;
            if (body && body->size > 0) {
                r->content_length = body->size;
                r->flags |= HF_LENGTH;
            }
        }
        return 1;
    }
    // A processor prepared the response; its body is in `body`.
    send_prepared(c, body);
    return 0;
}

int process_response(CONNECTION_T* c, Filebuf* body) {
    // A check that refused the response may record its own status (a scan
    // that could not be done is a 503, not a block).
    const int status = c->log.status;
    c->log.status = 0;
    if (processors.Execute(Stage::ResponseCheck, c, body) == 1) {
        c->log.set_cachecode(CC_TCP_DENIED);
        if (c->log.status == 0) c->log.status = 403;
        return 0;
    }
    c->log.status = status;
    processors.Execute(Stage::ResponseBody, c, body);
    // Marked as checked only when a scanner judged the body itself: not when
    // one let it pass unscanned, nor when no scanner applied to this user
    // (the next user's hit would skip a scan it is due).
    if (c->cache && request_policy.cache_flag_set && (c->flags & CF_SCANNED_CLEAN) &&
        !(c->flags & CF_UNSCANNED_OK))
        request_policy.cache_flag_set(c->cache, CACHE_CLEAN);
    return 1;
}

bool pipeline_pool_key(CONNECTION_T* c, POOL_KEY* key) {
    return protocol_pool_key(c, key);
}

void pipeline_request_done(CONNECTION_T* c) {
    if (c->log.client_id == 0 && c->requests == 0 && !c->request) {
        // closed before it ever sent a request
        c->log.client_id = c->id;
        c->log.interface = c->interface;
        c->log.interface_port = std::to_string(c->port);
        c->log.set_client(c->ip.c_str(), nullptr);
        putlog(LOG_WARNING | LOG_REQUESTS, "timeout waiting for request #%d header from %s",
               c->requests, c->ip.c_str());
        refusal(c, 0, "keepalive timeout");
    }
    if (c->body_reserved) {
        bodies_held -= c->body_reserved;
        c->body_reserved = 0;
    }
    if (c->log.Loggable()) {
        c->log.Write();
        c->log.apache_Write();
        c->log.Reset();
    }
    http_header_free(c->request);
    c->request = nullptr;
    http_header_free(c->response);
    c->response = nullptr;
    url_command_free(c->url_command);
    c->url_command = nullptr;
}

// ------------------------------------------------------------ handle_request

namespace {

// Serves a request whose kind is allowed: the per-request URL commands, the
// request checks, the cache, the upstream connection and the hand-over to
// the protocol handler. Returns when the request has been handed over,
// answered or refused.
void serve_request(CONNECTION_T* c) {
    HEADER* r = c->request;

    // The request's variables and log fields, and the host statistics.
    set_http_vars(c, true);
    log_request_fields(c);
    statincr_hosts(c);

    // URL commands that answer by themselves: prefetch, template, the pages.
    URL_COMMAND* command = nullptr;
    if (url_command_find(c->url_command, "prefetch")) {
        URL* url = url_parse(r->url);
        if (!url) {
            // nothing to fetch: answered like a prefetch without a page
            render(c, "unknown", 404);
            refusal(c, 404, "unusable prefetch address");
            return;
        }
        if (request_policy.prefetch_queue)
            request_policy.prefetch_queue(url, &r->header, c->download_limit);
        else
            url_free(url);
        URL_COMMAND* t = url_command_find(c->url_command, "template");
        if (t && t->options)
            render(c, t->options, 200);
        else
            render(c, "unknown", 404);
        return;
    }
    if ((command = url_command_find(c->url_command, "template"))) {
        render(c, command->options ? command->options : "unknown", 200);
        return;
    }
    if (url_command_find(c->url_command, "profiles")) {
        show_page(c, request_policy.show_profiles);
        return;
    }
    if (url_command_find(c->url_command, "offline")) c->flags |= CF_OFFLINE;
    if (url_command_find(c->url_command, "cache")) {
        show_page(c, request_policy.show_cache);
        return;
    }
    if (url_command_find(c->url_command, "filter")) {
        if (!request_policy.filter_show || !request_policy.filter_show(c)) render(c, "unknown", 404);
        return;
    }

    // The request checks of the filters (URL filter, blacklists, ...).
    if (processors.Execute(Stage::RequestCheck, c, nullptr) == 1) {
        c->log.set_cachecode(CC_TCP_DENIED);
        return;
    }

    // Cache lookup: hit, miss, a refused object, or one still downloading.
    if (url_command_find(c->url_command, "fresh") || !request_policy.cacheable ||
        !request_policy.cacheable(r)) {
        c->log.set_cachecode(CC_TCP_MISS);
    } else {
        c->cache = request_policy.cache_open
                       ? request_policy.cache_open(c, r->url, nullptr, (c->flags & CF_OFFLINE) ? 64 : 0)
                       : nullptr;
        // The object's flags, looked at once (each look takes the cache's lock).
        const int found = c->cache ? cache_flags(c->cache) : 0;
        if (!c->cache) {
            c->log.set_cachecode(CC_TCP_MISS);
            statincr_cachemiss(c);
        } else if (found & CACHE_INVALID) {
            putlog(LOG_ADVICE, "Please re-check rules in the Caching Section");
            render(c, "error", 404);
            c->log.set_cachecode(CC_TCP_REF_FAIL_HIT);
            c->log.set_peercode(PC_DIRECT);
            c->log.peer = "trovan";
            c->log.status = 404;
            return;
        } else if (found & CACHE_BUFFERWAIT) {
            if (request_policy.cache_send_status)
                request_policy.cache_send_status(c, c->cache);
            else
                render(c, "unknown", 404);
            return;
        } else {
            putlog(LOG_CACHE, "hit: %s", text_or(r->url, ""));
            // The check hands back the flags it leaves (one look at the object).
            const int checked = (c->flags & CF_OFFLINE) ? 0
                                : request_policy.cache_check
                                    ? request_policy.cache_check(c->cache, r)
                                    : cache_flags(c->cache);
            if (checked & CACHE_VALIDATE) {
                c->flags |= CF_REVALIDATING;
                if (request_policy.cache_conditional)
                    request_policy.cache_conditional(c->cache, r);
                else
                    conditional_header(r, request_policy.cache_mtime ? request_policy.cache_mtime(c->cache) : 0);
            }
            c->log.set_cachecode(CC_TCP_HIT);
            statincr_cachehit(c);
        }
    }

    // Offline mode serves only what the cache holds.
    if ((c->flags & CF_OFFLINE) && !c->cache) {
        render(c, "nocache", 404);
        return;
    }

    // Whether compressed content is asked for upstream.
    switch (request_policy.compressin_get ? request_policy.compressin_get(c) : 0) {
    case 0:
        header_set(r, r->accept_encoding, nullptr);
        putlog(LOG_DEBUG | LOG_REQUESTS, "disabled request for encoded content");
        break;
    case 1:
        if (!accepts_encoded_content(c)) {
            c->flags |= CF_COMPRESSED;
            header_set(r, r->accept_encoding, "gzip, deflate");
            putlog(LOG_DEBUG | LOG_REQUESTS, "forced request for encoded content");
        }
        break;
    default:
        putlog(LOG_DEBUG | LOG_REQUESTS, "auto request for encoded content");
        break;
    }

    // The upstream connection: parent, SOCKS or direct; a failed connection
    // falls back to an unvalidated cache copy when there is one.
    if (!c->server) {
        while (!c->cache || (c->flags & CF_REVALIDATING)) {
            c->flags &= ~CF_FROM_POOL;
            c->forward_type = FWD_DIRECT;
            if (request_policy.forward_do) request_policy.forward_do(c);
            // A scheme nobody serves is refused before anything is
            // contacted (an HTTP parent proxy serves every scheme).
            if (r->type != HT_CONNECT && c->forward_type != FWD_HTTP_PARENT && !c->cache &&
                !builtin_scheme(r->protocol) && !protocols.Has(r->protocol)) {
                refuse_protocol(c);
                return;
            }
            int rc = protocol_start(c);
            if (rc >= 0) break;
            if (!c->cache) {
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", c->ip.c_str(),
                       text_or(r->host, ""));
                erase_vars(c, {"FILTER", "REASON"});
                render(c, error_to_template(rc), 503);
                c->log.set_cachecode(CC_TCP_CONNECTION_FAILED);
                c->log.set_peercode(PC_DIRECT);
                c->log.peer = "trovan";
                c->log.status = 503;
                return;
            }
            c->flags &= ~CF_REVALIDATING;
            putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
        }
    }

    // A CONNECT request becomes a tunnel.
    if (r->type == HT_CONNECT) {
        protocol_connect(c);
        return;
    }
    // The "proxytest" URL command answers once the upstream side is known.
    if (url_command_find(c->url_command, "proxytest")) {
        show_page(c, request_policy.show_proxytest);
        return;
    }
    // Hand-over to the protocol handler: HTTP for parents and cache hits,
    // then registered schemes, HTTP and FTP.
    c->flags |= CF_PROCESS_BODY;
    if (c->forward_type == FWD_HTTP_PARENT || (c->cache && !(c->flags & CF_REVALIDATING))) {
        protocol_http(c);
        return;
    }
    if (protocols.Execute(r->protocol, c) != -1) return;
    if (r->protocol && strcasecmp(r->protocol, "http") == 0) {
        protocol_http(c);
        return;
    }
    if (r->protocol && strcasecmp(r->protocol, "ftp") == 0) {
        protocol_ftp(c);
        return;
    }
    refuse_protocol(c);
}

// Parses the header text; false (and the request refused) when it does not
// parse. Command labels in front of the host are taken off first (*taken).
bool parse(CONNECTION_T* c, const char* text, bool again, URL_COMMAND** taken) {
    bool invalid = false;
    // The header text without command labels, in a per-thread string that
    // keeps its room between requests; a text without labels is parsed as
    // it is, with no copy.
    static thread_local std::string clean;
    const char* plain = text;
    if (url_command_labelled(text)) {
        url_command_detach(text, taken, &invalid, clean);
        plain = clean.c_str();
    } else {
        *taken = nullptr;
    }
    if (invalid) {
        putlog(LOG_WARNING | LOG_URLCOMMAND, "[IP:%s] malformed URL command refused",
               c->ip.c_str());
        c->keepalive_client = 0;
        render(c, "badrequest", 400);
        refusal(c, 400, "invalid url command");
        return false;
    }
    HEADER_STATUS status = HEADER_OK;
    c->request = http_header_parse_request(plain, &status);
    if (c->request) return true;
    url_command_free(*taken);
    *taken = nullptr;
    if (c->requests == 0) {
        if (again)
            putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] processors: headers: invalid results",
                   c->ip.c_str());
        else
            putlog(LOG_WARNING | LOG_REQUESTS, "invalid header recieved from %s", c->ip.c_str());
    }
    refuse_header(c, status == HEADER_OK ? HEADER_BAD_REQUEST : status);
    return false;
}

// Takes the URL commands off the request (the first time and again after a
// reparse). False when the request ended.
bool extract_commands(CONNECTION_T* c, URL_COMMAND* taken) {
    int rc = url_command_extract(c, taken);
    if (rc == 1) return true;
    if (rc == 0) {
        // the redirect that was sent
        refusal(c, 302, "invalid url command");
        return false;
    }
    putlog(LOG_WARNING | LOG_URLCOMMAND, "[IP:%s] malformed URL command refused", c->ip.c_str());
    c->keepalive_client = 0;
    render(c, "badrequest", 400);
    refusal(c, 400, "invalid url command");
    return false;
}

} // namespace

namespace {

// The steps of one request; handle_request settles its body afterwards.
void request_steps(CONNECTION_T* c) {
    // A fresh request: profiles are evaluated anew.
    c->profiles.clear();
    if (c->requests == 0)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ",
               c->client ? c->client->Fd() : -1, c->ip.c_str(), c->port);
    // The template variables and log fields every request has.
    char number[32];
    VARIABLES& v = c->variables;
    auto decimal = [&number](auto value) {
        return std::string_view(number,
                                std::to_chars(number, number + sizeof number, value).ptr - number);
    };
    variable_set(v, V_IP, c->ip);
    c->log.interface_port = decimal(c->port);
    variable_set(v, V_PORT, c->log.interface_port);
    variable_set(v, V_TIME, decimal((unsigned)time(nullptr)));
    variable_set(v, V_INTERFACE, c->interface);
    variable_set(v, V_VERSION, header_version_label);
    variable_set(v, V_CLIENTID, decimal(c->id));
    c->log.interface = c->interface;
    c->log.client_id = c->id;
    c->log.set_client(c->ip.c_str(), nullptr);
    if (!c->client) return;

    // The request header, within the client timeout.
    c->client->Set_timeout(CLIENT_POOL_TIMEOUT);
    HEADER_STATUS status = HEADER_OK;
    char* text = header_get(c, 0, c->header_timeout, &status);
    c->log.Reset();

    // No header: a malformed one is refused, silence ends the connection.
    if (!text) {
        if (status != HEADER_TIMEOUT && status != HEADER_CLOSED) {
            putlog(LOG_WARNING | LOG_REQUESTS, "invalid header recieved from %s: %s", c->ip.c_str(),
                   header_status_text(status));
            refuse_header(c, status);
            return;
        }
        if (c->requests == 0) c->keepalive_client = 0;
        putlog(LOG_WARNING | LOG_REQUESTS, "timeout waiting for request #%d header from %s",
               c->requests, c->ip.c_str());
        refusal(c, 0, c->requests > 0 ? "header timeout" : "keepalive timeout");
        return;
    }

    // Parse the header (command labels in front of the host are taken off).
    if (log_wanted(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s", c->ip.c_str(),
               c->requests, header_mask(text).c_str());
    URL_COMMAND* taken = nullptr;
    if (!parse(c, text, false, &taken)) {
        xfree(text);
        return;
    }
    HEADER* r = c->request;

    // The request's fields go into the record now already, so that an early
    // refusal names what was refused.
    c->log.set_client(c->ip.c_str(), r->x_forwarded_for);
    log_request_fields(c);
    keepalive_check_client(c);

    // URL commands of the request.
    const bool had_commands = taken != nullptr;
    if (!extract_commands(c, taken)) {
        xfree(text);
        return;
    }
    taken = nullptr;

    // Categories and profiles, then the header-text processors.
    if (request_policy.categories_first) request_policy.categories_first(c);
    profiles_update(c);
    // Parsed again only when something changed the text: a header processor,
    // or URL commands (taken off and applied once more). Otherwise the same
    // text would give the same request.
    bool changed = false;
    // Per-thread copies that keep their storage from one request to the next.
    static thread_local std::string header_text;
    header_text.assign(text);
    xfree(text);
    if (processors.Has(Stage::RequestHeaderText)) {
        static thread_local Filebuf wrapped;
        wrapped.Resize(0);
        wrapped.Add(header_text.c_str(), header_text.size() + 1);
        processors.Execute(Stage::RequestHeaderText, c, &wrapped);
        size_t length = strnlen(wrapped.data, wrapped.size);
        changed = header_text.compare(0, std::string::npos, wrapped.data, length) != 0;
        if (changed) header_text.assign(wrapped.data, length);
    }
    if (changed || had_commands || c->url_command) {
        http_header_free(c->request);
        c->request = nullptr;
        url_command_free(c->url_command);
        c->url_command = nullptr;
        if (!parse(c, header_text.c_str(), true, &taken)) return;
    }
    r = c->request;
    keepalive_check_client(c);

    // The record and the profiles follow the request as parsed again.
    c->log.set_client(c->ip.c_str(), r->x_forwarded_for);
    log_request_fields(c);
    profiles_update(c);

    // URL commands of the reparsed request, the CLIENT_ variables.
    if (!extract_commands(c, taken)) return;
    url_command_log(c->url_command);
    header_variables(c, "CLIENT", r->header);
    if (r->method && strcasecmp(r->method, "HEAD") == 0) c->flags |= CF_HEAD;

    // Transfer limits on the request as it stands.
    profiles_update(c);
    if (limits_block(c)) return;

    // Access control and authentication; only an admitted request has its
    // body read, then request modification.
    set_http_vars(c, false);
    if (!access_control(c)) return;
    delete c->body;
    c->body = nullptr;
    if (!request_body(c)) return;
    if (!process_request(c, c->body)) return;

    // Profiles after authentication, limits again, the bypass command.
    profiles_update(c);
    if (limits_block(c)) return;
    bypass_check(c);
    if (!(c->allowed_actions & AA_URLCOMMAND)) {
        url_command_free(c->url_command);
        c->url_command = nullptr;
    }

    // The "limits" page, redirect rules and the "https" command.
    if (url_command_find(c->url_command, "limits")) {
        show_page(c, request_policy.show_limits);
        return;
    }
    if (request_policy.redirect_do && request_policy.redirect_do(c, 0) == 1) return;
    if (url_command_find(c->url_command, "https")) {
        if (r->flags & HF_NO_PORT) {
            r->port = 443;
            header_complete(r);
        }
        c->flags |= CF_NO_PARENT | CF_TLS_UPSTREAM;
    }

    // The worker's slot records the request; the request header filter.
    slot_store(c);
    if (request_policy.header_filter) request_policy.header_filter(c, 1);

    // The web interface, and the request kinds the access rule allows.
    if (r->type != HT_CONNECT) {
        if (interface_request(c)) {
            putlog(LOG_REQUESTS, "[IP: %s]request for web interface %s", c->ip.c_str(),
                   text_or(r->url, text_or(r->file, "")));
            set_http_vars(c, true);
            log_request_fields(c);
            show_page(c, request_policy.interface_request);
            return;
        }
        if (r->type == HT_ORIGIN) {
            if (!(c->allowed_actions & AA_TRANSPARENT)) {
                refuse_kind(c, "Transparent");
                return;
            }
            // A transparent request is addressed by its Host field.
            if (!transparent_request(c)) return;
        } else if (!(c->allowed_actions & AA_PROXY)) {
            refuse_kind(c, "Proxy");
            return;
        }
    } else {
        if (!(c->allowed_actions & AA_CONNECT)) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request",
                   c->ip.c_str());
            c->keepalive_client = 0;
            c->variables["FILTER"] = "Security";
            c->variables["REASON"] = "CONNECT Method";
            render(c, "noaccess", 200);
            refusal(c, 403, "CONNECT Method", "security");
            return;
        }
        if (request_policy.cportrange_check && !request_policy.cportrange_check(c, r->port)) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d",
                   c->ip.c_str(), r->port);
            c->keepalive_client = 0;
            std::string reason = "CONNECT:" + std::to_string(r->port);
            c->variables["FILTER"] = "security-restrictions";
            c->variables["REASON"] = reason;
            render(c, "noaccess", 403);
            refusal(c, 403, reason.c_str());
            return;
        }
    }

    serve_request(c);
    return;
}

} // namespace

int handle_request(CONNECTION_T* c) {
    request_steps(c);
    // Whatever way the request ended, a body the client still sends is
    // read and dropped or the connection ends: it is never taken for the
    // next request.
    pipeline_settle_body(c);
    return 0;
}
