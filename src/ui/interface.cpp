// Until the web interface exists, its requests and pages are answered with
// a short placeholder page.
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
#include "ui/template.h"

namespace {
void placeholder(CONNECTION_T* connection) {
    connection->variables["FILTER"] = "Interface";
    connection->variables["REASON"] = "not available";
    TemplateSection::send("unknown", connection, 503);
}
} // namespace

void interface_handle_request(CONNECTION_T* connection) {
    // Templates are served under "/template/NAME" without any login.
    const char* path = connection->request ? connection->request->file : nullptr;
    if (path && strncasecmp(path, "/trovan.cfg", 11) == 0) path += 11;
    if (path && template_path_send(connection, path)) return;
    // The configuration export, fetched by slaves: it asks for the
    // interface login of the client's access entry itself.
    if (path && (strcmp(path, "/xml") == 0 || strncmp(path, "/xml?", 5) == 0)) {
        connection->log.status = config_export_send(connection);
        connection->keepalive_client = 0;
        return;
    }
    placeholder(connection);
}
void show_limits(CONNECTION_T* connection) {
    placeholder(connection);
}
void show_profiles(CONNECTION_T* connection) {
    placeholder(connection);
}
// The "cache" URL command: what the cache holds for the request's URL.
void show_cache(CONNECTION_T* connection) {
    HEADER* r = connection->request;
    if (!r || !connection->client) return;
    std::string title = std::string("Cache information for ") + (r->protocol ? r->protocol : "") +
                        "://" + (r->host ? r->host : "") + ":" + std::to_string(r->port) +
                        (r->file ? r->file : "");
    std::string object = cache_object_page(r->url);
    std::string body = "<html><head><title>" + html_escape(title) + "</title></head><body>\n<h1>" +
                       html_escape(title) + "</h1>\n" +
                       (object.empty() ? std::string("<p>not in the cache</p>\n") : object) +
                       "</body></html>\n";
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                           "Cache-Control: no-cache\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
    connection->client->WriteBuffer(response.data(), static_cast<int64_t>(response.size()));
    connection->keepalive_client = 0;
    connection->log.status = 200;
}
void show_proxytest(CONNECTION_T* connection) {
    placeholder(connection);
}

int config_export(CONNECTION_T* connection, std::string* response) {
    connection->keepalive_client = 0;
    if (!config_export_login || !config_export_login(connection)) {
        putlog(LOG_SECURITY, "[IP:%s] configuration export refused: interface login required",
               connection->ip.c_str());
        static const char body[] = "interface login required\n";
        *response = std::string("HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n"
                                "Cache-Control: no-cache\r\nConnection: close\r\n"
                                "Content-Length: ") +
                    std::to_string(sizeof body - 1) + "\r\n\r\n" + body;
        return 403;
    }
    std::string body = config_xml_text();
    *response = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-cache\r\n"
                "Last-Modified: " +
                config_http_time(documentsynctime.load()) +
                "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n";
    *response += body;
    return 200;
}

int config_export_send(CONNECTION_T* connection) {
    std::string response;
    int status = config_export(connection, &response);
    if (connection->client) {
        connection->client->Write(response.data(), static_cast<int64_t>(response.size()));
        connection->client->Flush();
    }
    return status;
}

