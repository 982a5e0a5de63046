#include "http/protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <strings.h>

#include "core/connection.h"
#include "core/request_policy.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "base/stats.h"
#include "http/request_stats.h"
#include "http/transfer.h"

int (*protocol_proxy_authenticate)(CONNECTION_T*) = nullptr;
in_addr_t (*protocol_interface_select)(CONNECTION_T*) = nullptr;

namespace {

const char* req_host(CONNECTION_T* c) {
    return c->request && c->request->host ? c->request->host : "";
}
int req_port(CONNECTION_T* c) {
    return c->request ? c->request->port : 0;
}

// A request that brings a body along.
bool request_has_body(CONNECTION_T* c) {
    return c->request && (((c->request->flags & HF_LENGTH) && c->request->content_length > 0) ||
                          c->request->chunked);
}

void connection_failed_record(CONNECTION_T* c) {
    c->log.set_cachecode(CC_TCP_CONNECTION_FAILED);
    c->log.status = 503;
}

void destroy_server(CONNECTION_T* c) {
    delete c->server;
    c->server = nullptr;
}

// A pooled connection parked less than this ago is not looked at before
// reuse: servers end idle connections after seconds, not within this.
constexpr int64_t POOL_FRESH_MS = 250;

// How long the worker waits for an upstream answer with one blocking read
// before it watches the client as well (a client that goes away while the
// server thinks is noticed at most this late).
constexpr int64_t ANSWER_FIRST_WAIT_MS = 100;

// The usual answer comes quickly: one read takes it into the socket's buffer,
// where header_get finds it without a poll. A slower one is waited for by
// header_get, with the client watched.
void await_answer(CONNECTION_T* c, int timeout) {
    if (!c->server) return;
    int64_t wait = ANSWER_FIRST_WAIT_MS;
    if (timeout > 0 && timeout * 1000LL < wait) wait = timeout * 1000LL;
    c->server->AwaitInput(wait);
}

} // namespace

bool protocol_send_template(const char* name, CONNECTION_T* connection, int status) {
    if (!connection) return false;
    if (request_policy.send_template && request_policy.send_template(name, connection, status)) return true;
    // No page for it (no such template, or none for a CONNECT): a failure
    // still reaches the client as a failure status, never as silence.
    if (request_policy.send_template && status < 400) return false;
    if (!connection->client || (connection->flags & CF_CLIENT_GONE) || connection->client->Failed())
        return false;
    // The built-in page until the template section is wired in.
    std::string title = std::to_string(status) + " " + code_to_error(status);
    std::string body = "<html><head><title>" + html_escape(title.c_str()) +
                       "</title></head><body><h1>" + html_escape(title.c_str()) + "</h1><p>" +
                       html_escape(name ? name : "") + "</p></body></html>\n";
    char head[256];
    int n = snprintf(head, sizeof head,
                     "HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n"
                     "Connection: close\r\nProxy-Connection: close\r\n\r\n",
                     status, code_to_error(status), body.size());
    connection->keepalive_client = 0;
    Socket* s = connection->client;
    s->Write(head, n);
    if (!(connection->flags & CF_HEAD)) s->Write(body.data(), static_cast<int64_t>(body.size()));
    s->Flush();
    return true;
}

bool protocol_pool_key(CONNECTION_T* c, POOL_KEY* key) {
    if (!c || !key || !c->request) return false;
    HEADER* r = c->request;
    key->protocol = r->protocol ? r->protocol : "http";
    if (c->forward_type == FWD_HTTP_PARENT && !c->proxy_host.empty()) {
        key->host = c->proxy_host;
        key->port = c->proxy_port;
    } else {
        key->host = r->host ? r->host : "";
        key->port = r->port;
    }
    key->has_user = r->user != nullptr;
    key->has_password = r->password != nullptr;
    key->user = r->user ? r->user : "";
    key->password = r->password ? r->password : "";
    return true;
}

bool method_idempotent(const char* method) {
    static const char* const safe[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    if (!method) return false;
    for (const char* m : safe)
        if (strcmp(method, m) == 0) return true;
    return false;
}

int protocol_start(CONNECTION_T* c) {
    if (!c || !c->request) return -1;
    HEADER* r = c->request;
    c->keepalive_server = 0;
    c->flags &= ~CF_FROM_POOL;
    if (c->forward_type == FWD_HTTP_PARENT || c->forward_type == FWD_SOCKS4 ||
        c->forward_type == FWD_CONNECT) {
        c->log.peer = c->proxy_host;
    } else {
        c->log.set_peercode(1); // DIRECT
        c->log.peer = req_host(c);
    }

    // Reuse an idle connection to the same destination.
    if (r->type != HT_CONNECT && !request_has_body(c) && server_pool) {
        POOL_KEY key;
        protocol_pool_key(c, &key);
        // A request that may be sent twice is retried on a new connection
        // when a reused one turns out closed (header_get_reconnect): for it, a
        // connection parked a moment ago is taken without a look at it.
        const int64_t fresh_ms = method_idempotent(r->method) ? POOL_FRESH_MS : 0;
        Socket* s = server_pool->Find(key.protocol.c_str(), key.host.c_str(), key.port,
                                      key.has_user ? key.user.c_str() : nullptr,
                                      key.has_password ? key.password.c_str() : nullptr, c->owner,
                                      fresh_ms);
        // The pool hands out only connections it found silent and open (no
        // input, no end of stream, no error) at this moment, or young ones.
        if (s) {
            delete c->server;
            c->server = s;
            c->flags |= CF_FROM_POOL;
            c->keepalive_server = 1;
            putlog(LOG_DEBUG, "reusing a %s socket from connection pool%s",
                   c->owner == static_cast<int64_t>(c->id) ? "private" : "common", "");
            return s->Fd();
        }
    }

    delete c->server;
    c->server = nullptr;
    int fd;
    switch (c->forward_type) {
    case FWD_HTTP_PARENT: {
        const char* host = c->proxy_host.empty() ? req_host(c) : c->proxy_host.c_str();
        int port = c->proxy_host.empty() ? req_port(c) : c->proxy_port;
        fd = net_connect(host, port, c->connect_timeout);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed",
                   c->ip.c_str());
            return fd;
        }
        c->server = new Socket(fd);
        break;
    }
    case FWD_SOCKS4:
    case FWD_SOCKS5: {
        fd = net_connect(c->proxy_host.c_str(), c->proxy_port, c->connect_timeout);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to %s server failed", c->ip.c_str(),
                   c->forward_type == FWD_SOCKS4 ? "socks4" : "socks5");
            return fd;
        }
        c->server = new Socket(fd);
        int ok = c->forward_type == FWD_SOCKS4 ? proxy_socks4(c) : proxy_socks5(c);
        if (ok != 1) {
            if (c->forward_type == FWD_SOCKS4)
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to socks4 server failed",
                       c->ip.c_str());
            else
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to socks5 server failed",
                       c->ip.c_str());
            destroy_server(c);
            return -2;
        }
        break;
    }
    case FWD_CONNECT: {
        fd = net_connect(c->proxy_host.c_str(), c->proxy_port, c->connect_timeout);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to proxy failed", c->ip.c_str());
            return fd;
        }
        c->server = new Socket(fd);
        if (proxy_connect(c) != 1) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to proxy failed", c->ip.c_str());
            destroy_server(c);
            return -2;
        }
        break;
    }
    default: {
        in_addr_t local = protocol_interface_select ? protocol_interface_select(c) : INADDR_ANY;
        fd = net_connect(req_host(c), req_port(c), local, c->connect_timeout);
        if (fd < 0) return fd;
        c->server = new Socket(fd);
        break;
    }
    }
    if (c->flags & CF_TLS_UPSTREAM) {
        if (!c->server->Encrypt(1, req_host(c))) {
            destroy_server(c);
            return -2;
        }
    }
    return c->server->Fd();
}

int protocol_reconnect(CONNECTION_T* c) {
    if (!c) return -1;
    if (c->server) {
        net_linger_off(c->server->Fd());
        destroy_server(c);
    }
    if (c->client) c->client->Flush();
    return protocol_start(c);
}

// Reads the parent's answer to a CONNECT, offering credentials once when it
// asks for them. Only a 2xx answer opens the tunnel.
static bool parent_tunnel_answer(CONNECTION_T* c, const char* host, int port) {
    for (;;) {
        char* text = header_get(c, 1, c->timeout);
        HEADER* answer = text ? http_header_parse_response(text) : nullptr;
        xfree(text);
        if (!answer) return false;
        int code = answer->code;
        if (code == 407 && !(c->flags & CF_PARENT_AUTHED)) {
            HEADER* keep = c->response;
            c->response = answer;
            int sent = protocol_proxy_authenticate ? protocol_proxy_authenticate(c) : 0;
            c->response = keep;
            http_header_free(answer);
            if (sent != 1) return false; // no credentials to offer: the refusal stands
            putlog(LOG_DEBUG, "[IP:%s] authentication required by proxy server for CONNECT to %s:%d",
                   c->ip.c_str(), host, port);
            c->flags |= CF_PARENT_AUTHED;
            continue;
        }
        http_header_free(answer);
        return code >= 200 && code < 300;
    }
}

int proxy_connect(CONNECTION_T* c) {
    if (!c || !c->server || !c->request) return -2;
    HEADER* saved = c->request;
    HEADER* tunnel = header_new();
    tunnel->type = HT_CONNECT;
    tunnel->version = HV_11;
    tunnel->method = xstrdup("CONNECT");
    tunnel->protocol = xstrdup("connect");
    tunnel->host = xstrdup(req_host(c));
    tunnel->port = req_port(c);
    tunnel->file = xstrdup("");
    c->request = tunnel;
    int result = -2;
    int saved_keepalive = c->keepalive_server;
    c->keepalive_server = 1; // the tunnel stays open: ask for keep-alive
    header_send(tunnel, c, 1, HK_PARENT);
    if (parent_tunnel_answer(c, tunnel->host, tunnel->port)) result = 1;
    c->request = saved;
    c->keepalive_server = saved_keepalive;
    http_header_free(tunnel);
    return result;
}

int protocol_connect(CONNECTION_T* c) {
    if (!c || !c->request) return 0;
    const char* host = req_host(c);
    const int port = req_port(c);
    putlog(LOG_REQUESTS, "CONNECT [IP:%s] %s:%d", c->ip.c_str(), host, port);
    statincr_connectrequests(c);
    bool open = c->server != nullptr && c->client != nullptr;
    if (open && c->forward_type == FWD_HTTP_PARENT) {
        header_send(c->request, c, 1, HK_PARENT);
        open = parent_tunnel_answer(c, host, port);
    }
    if (!open) {
        putlog(LOG_ERROR | LOG_REQUESTS, "[IP:%s] failed CONNECT to %s:%d", c->ip.c_str(), host,
               port);
        // A failed tunnel must never read as "200": the page goes out as 503.
        protocol_send_template("noconnect", c, 503);
        connection_failed_record(c);
    } else {
        Socket* client = c->client;
        client->Blocking(false);
        client->Clear(1);
        static const char established[] = "HTTP/1.1 200 Connection Established\r\n"
                                          "Connection: Keep-Alive\r\n"
                                          "Proxy-Connection: Keep-Alive\r\n\r\n";
        client->Write(established, sizeof established - 1);
        putlog(LOG_DEBUG, "[IP:%s] established CONNECT to %s:%d", c->ip.c_str(), host, port);
        c->log.status = 200;
        int64_t n = net_proxy(c, -1);
        if (n > 0) c->log.size = n;
        putlog(LOG_DEBUG, "[IP: %s] CONNECT mode exchanged %zu bytes with %s:%d", c->ip.c_str(),
               static_cast<size_t>(n), host, port);
    }
    c->keepalive_client = 0;
    c->keepalive_server = 0;
    return 0;
}

char* header_get_reconnect(CONNECTION_T* c, int timeout) {
    if (!c) return nullptr;
    const char* host = req_host(c);
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d",
           "header_get_reconnect", __LINE__, host, timeout);
    HEADER_STATUS status = HEADER_OK;
    await_answer(c, timeout);
    char* text = header_get(c, 1, timeout, &status);
    if (!text && status != HEADER_OK && status != HEADER_TIMEOUT && status != HEADER_CLOSED) {
        // The server answered, with a header that cannot be used: asking
        // it again would send the request twice and get the same answer.
        putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] unusable response header from %s: %s",
               c->ip.c_str(), host, header_status_text(status));
        protocol_send_template("badresponse", c, 502);
        c->log.status = 502;
        c->keepalive_server = 0;
        return nullptr;
    }
    if (!text) {
        if (c->keepalive_server == 0 && !(c->flags & CF_PARENT_AUTHED)) {
            protocol_send_template("noconnect", c, 503);
            connection_failed_record(c);
            net_dns_purge(host);
            putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] failed to get response headers from %s ",
                   c->ip.c_str(), host);
            return nullptr;
        }
        if (c->flags & CF_STREAM_BODY) {
            putlog(LOG_ADVICE, "[IP:%s] %s dropped connection during direct POST", c->ip.c_str(),
                   host);
            c->keepalive_client = 0;
            // The body is gone with the stream: no retry, but an answer.
            protocol_send_template("badresponse", c, 502);
            c->log.status = 502;
            c->keepalive_server = 0;
            return nullptr;
        }
        if (!c->request || !method_idempotent(c->request->method)) {
            // The request may have had its effect: it is not sent twice.
            putlog(LOG_WARNING | LOG_REQUESTS,
                   "[IP:%s] failed to get response headers from %s, %s not retried", c->ip.c_str(),
                   host, c->request && c->request->method ? c->request->method : "-");
            protocol_send_template("noconnect", c, 503);
            connection_failed_record(c);
            c->keepalive_server = 0;
            return nullptr;
        }
        // Pooled sockets that turn out dead are skipped one after another;
        // the pool is bounded, and so is this loop.
        for (int retry = 1; !text; retry++) {
            putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] retry:%d to get response headers from %s ",
                   c->ip.c_str(), retry, host);
            int r = protocol_reconnect(c);
            if (r < 0) {
                protocol_send_template(error_to_template(r), c, 503);
                connection_failed_record(c);
                putlog(LOG_WARNING | LOG_REQUESTS,
                       "[IP:%s] retrying failed to get response headers from %s ", c->ip.c_str(),
                       host);
                return nullptr;
            }
            const bool pooled = (c->flags & CF_FROM_POOL) != 0;
            c->keepalive_server = 1;
            header_send(c->request, c, 1,
                        c->forward_type == FWD_HTTP_PARENT ? HK_PARENT : HK_ORIGIN);
            if ((c->request->flags & HF_LENGTH) && c->body && c->body->size > 0)
                net_filebuf_send(c->body, c, 1);
            await_answer(c, timeout);
            text = header_get(c, 1, timeout);
            if (text) break;
            if (!pooled || retry >= 2 * ServerPool::DEFAULT_POOLSIZE) {
                protocol_send_template("noconnect", c, 503);
                connection_failed_record(c);
                c->keepalive_server = 0;
                return nullptr;
            }
        }
    }
    if (log_wanted(LOG_DEBUG))
        putlog(LOG_DEBUG, "[IP:%s] response headers from %s:\n%s", c->ip.c_str(), host,
               header_mask(text).c_str());
    return text;
}
