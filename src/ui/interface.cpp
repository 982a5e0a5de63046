// The machine exports of the web interface (configuration, metrics) and the
// URL-command pages that are not built yet.
#include "ui/interface.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "base/misc.h"
#include "cache/cache.h"
#include "config/config.h"
#include "core/connection.h"
#include "http/header.h"
#include "net/socket.h"
#include "base/log.h"
#include "base/stats.h"
#include "ui/template.h"

namespace {
// Writes nothing when there is no client socket; callers still return their status.
void send_response(CONNECTION_T* connection, const std::string& response) {
    if (connection->client) {
        connection->client->Write(response.data(), static_cast<int64_t>(response.size()));
        connection->client->Flush();
    }
}

// The answer to a machine request without the interface login.
int refuse(CONNECTION_T* connection, const char* what, std::string* response) {
    // Logs the client IP and which export was refused.
    putlog(LOG_SECURITY, "[IP:%s] %s refused: interface login required", connection->ip.c_str(),
           what);
    // The record says what the client is told.
    connection->log.set_cachecode(CC_TCP_DENIED);
    connection->log.peer = "trovan";
    connection->log.filter = "interface";
    connection->log.reason = "interface login required";
    // sizeof body - 1 leaves out the NUL, giving a Content-Length of 25.
    static const char body[] = "interface login required\n";
    *response = std::string("HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n"
                            "Cache-Control: no-cache\r\nConnection: close\r\n"
                            "Content-Length: ") +
                std::to_string(sizeof body - 1) + "\r\n\r\n" + body;
    return 403;
}

} // namespace

// The "cache" URL command: what the cache holds for the request's URL.
void show_cache(CONNECTION_T* connection) {
    HEADER* r = connection->request;
    if (!r || !connection->client) return;
    std::string title = std::string("Cache information for ") + (r->protocol ? r->protocol : "") +
                        "://" + (r->host ? r->host : "") + ":" + std::to_string(r->port) +
                        (r->file ? r->file : "");
    // The cache's page text is inserted as it is; only the title is HTML-escaped.
    std::string object = cache_object_page(r->url);
    std::string body = "<html><head><title>" + html_escape(title) + "</title></head><body>\n<h1>" +
                       html_escape(title) + "</h1>\n" +
                       (object.empty() ? std::string("<p>not in the cache</p>\n") : object) +
                       "</body></html>\n";
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                           "Cache-Control: no-cache\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
    connection->client->WriteBuffer(response.data(), static_cast<int64_t>(response.size()));
    // Keep-alive is cleared to match the Connection: close header.
    connection->keepalive_client = 0;
    connection->log.status = 200;
}

int config_export(CONNECTION_T* connection, std::string* response, bool session) {
    // Cleared before the login check, so a refused request closes the connection too.
    connection->keepalive_client = 0;
    // A live session skips the hook; without a session, a missing hook refuses just like a failed
    // login.
    if (!session && (!config_export_login || !config_export_login(connection)))
        return refuse(connection, "configuration export", response);
    // Last-Modified comes from documentsynctime, unlike the directory cache export, which stamps
    // the current time.
    std::string body = config_xml_text();
    *response = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-cache\r\n"
                "Last-Modified: " +
                config_http_time(documentsynctime.load()) +
                "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n";
    *response += body;
    return 200;
}

int config_export_send(CONNECTION_T* connection, bool session) {
    std::string response;
    // The whole response is built before any byte is written.
    int status = config_export(connection, &response, session);
    send_response(connection, response);
    return status;
}

int metrics_export(CONNECTION_T* connection, std::string* response, bool session) {
    connection->keepalive_client = 0;
    if (!session && (!config_export_login || !config_export_login(connection)))
        return refuse(connection, "metrics", response);
    // The Content-Type names version 0.0.4 of the Prometheus text format.
    std::string body = metrics_text();
    *response = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                "Cache-Control: no-cache\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n";
    *response += body;
    return 200;
}


// Same login rule as config_export; the answer is always a fixed empty ldapcache element stamped
// with the current time.
int ldapcache_export(CONNECTION_T* connection, std::string* response, bool session) {
    connection->keepalive_client = 0;
    if (!session && (!config_export_login || !config_export_login(connection)))
        return refuse(connection, "directory cache export", response);
    // The directory-name cache is not kept yet: an empty list.
    static const char body[] = "<?xml version=\"1.0\"?>\n<ldapcache></ldapcache>\n";
    *response = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-cache\r\n"
                "Last-Modified: " +
                config_http_time(time(nullptr)) +
                "\r\nConnection: close\r\nContent-Length: " + std::to_string(sizeof body - 1) +
                "\r\n\r\n" + body;
    return 200;
}
