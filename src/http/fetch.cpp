#include "http/fetch.h"

#include <string>

#include "core/connection.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "http/proto_http.h"
#include "http/protocol.h"
#include "net/serverpool.h"
#include "net/socket.h"

HTTPRESPONSE* http_fetch(const char* url_text, const std::vector<HTTP_HEADER>* fields) {
    URL* url = url_text ? url_parse(url_text) : nullptr;
    if (!url) return nullptr;
    CONNECTION_T* c = new CONNECTION_T;
    c->ip = "127.0.0.1";
    c->interface = "127.0.0.1";
    c->flags = CF_CLIENT_GONE | CF_ICAP;
    HEADER* r = header_new();
    r->type = HT_ABSOLUTE;
    r->version = HV_11;
    r->method = xstrdup("GET");
    r->protocol = xstrdup(url->protocol ? url->protocol : "http");
    r->host = xstrdup(url->host ? url->host : "");
    r->file = xstrdup(url->file ? url->file : "/");
    r->port = url->port;
    if (fields) {
        r->header = *fields;
    } else {
        r->header.push_back(HTTP_HEADER{
            1, "User-Agent", "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"});
    }
    if (url->user) r->user = xstrdup(url->user);
    if (url->password) r->password = xstrdup(url->password);
    header_complete(r);
    c->request = r;
    url_free(url);

    HTTPRESPONSE* result = nullptr;
    Filebuf* body = nullptr;
    if (protocol_start(c) >= 0) {
        if (r->user || r->password) {
            std::string pair =
                std::string(r->user ? r->user : "") + ":" + (r->password ? r->password : "");
            std::string value = "Basic " + base64_encode(pair);
            header_set(r, r->authorization, value.c_str());
        }
        c->keepalive_server = 1;
        header_send(r, c, 1, HK_ORIGIN);
        char* text = header_get_reconnect(c, 60);
        if (text) {
            c->response = http_header_parse_response(text);
            xfree(text);
        }
        if (c->response) {
            keepalive_check_server(c);
            const int code = c->response->code;
            if (code >= 200 && code != 204 && code != 304) body = http_transfer_filebuf(c, 1);
            keepalive_check_server(c);
        }
    }
    if (c->server) {
        POOL_KEY key;
        if (c->keepalive_server == 1 && !(c->flags & CF_FAILED) && server_pool &&
            protocol_pool_key(c, &key)) {
            server_pool->Add(c->server, key.protocol.c_str(), key.host.c_str(), key.port,
                             key.has_user ? key.user.c_str() : nullptr,
                             key.has_password ? key.password.c_str() : nullptr, c->owner);
        } else {
            delete c->server;
        }
        c->server = nullptr;
    }
    if (body && body->size > 0 && c->response && !(c->flags & CF_FAILED)) {
        result = new HTTPRESPONSE;
        result->header = c->response;
        result->body = body;
        c->response = nullptr;
    } else {
        delete body;
    }
    http_header_free(c->response);
    http_header_free(c->request);
    delete c;
    return result;
}

void httpresponse_free(HTTPRESPONSE* response) {
    if (!response) return;
    http_header_free(response->header);
    delete response->body;
    delete response;
}
