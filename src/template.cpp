// The "templates" section.
#include "template.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "pipeline.h"
#include "socket.h"

// No code shown here sets or reads it; the static members below work from the built-in table
// alone.
TemplateSection* template_section = nullptr;

// No fields and no subsections, which is why update is empty.
const SECTION_LAYOUT TemplateSection::layout = {{}, {}};

TemplateSection::TemplateSection(const tinyxml2::XMLDocument* schema)
    : Section("templates", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

namespace {

// A built-in page: a lookup name, matched case-insensitively, plus title and message text that
// both go through substitute.
struct BUILTIN_T {
    const char* name;
    const char* title;
    const char* message;
};

// The "virus" entry is the page the Sophie section falls back to when no template is configured.
const BUILTIN_T builtins[] = {
    {"unknown", "Error", "Error"},
    {"badrequest", "Bad Request", "Bad Request"},
    {"badresponse", "Bad Response", "Bad Response"},
    {"nodns", "DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed"},
    {"nofile", "File not found", "@HTTP_FILE@ not found"},
    {"nocache", "Cache file not found", "@URL@ not found"},
    {"noconnect", "Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed"},
    {"blocked", "Page Blocked", "@URL@ is blocked"},
    {"blacklisted", "Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category"},
    {"virus", "Virus",
     "@AVSCANNER@ detected:<br><font color=\"red\">@VIRUSNAME@</font><br>in<br>@URL@"},
    {"badprotocol", "Protocol not implemented", "Protocol not implemented"},
    {"noaccess", "Access denied", "Access denied"},
    {"downloadlimit", "Download transfer limit exceeded",
     "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes"},
    {"uploadlimit", "Upload transfer limit exceeded",
     "You have exceeded your upload limit of @UPLOADLIMIT@ bytes"},
    {"maxrequests", "Request limit exceeded", "Request limit exceeded"},
    {"downloading", "Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes"},
};

// "@NAME@" becomes the HTML-escaped variable, "@@" one '@'.
std::string substitute(CONNECTION_T* connection, const char* text) {
    std::string out;
    for (const char* p = text; *p;) {
        if (*p != '@') {
            out += *p++;
            continue;
        }
        // The closing '@' is searched from the next character, so "@@" gives end == p + 1 and
        // emits one '@'; "a@@b" becomes "a@b".
        const char* end = strchr(p + 1, '@');
        if (!end) {
            // A lone '@' with no partner is copied verbatim together with the rest of the text.
            out += p;
            break;
        }
        if (end == p + 1) {
            out += '@';
        } else {
            // An unknown name yields nothing, so "@NOPE@" vanishes; known values are HTML-escaped
            // while the fixed text around them is not.
            auto found = connection->variables.find(std::string(p + 1, end - p - 1));
            if (found != connection->variables.end()) out += html_escape(found->second);
        }
        p = end + 1;
    }
    return out;
}

} // namespace

Filebuf* TemplateSection::get(CONNECTION_T* connection, const char* name, int*,
                              std::string* content_type) {
    // The code parameter is never written, so callers keep whatever they passed; send relies on
    // this to fall back to its own status.
    if (!connection || !name) return nullptr;
    for (const BUILTIN_T& b : builtins) {
        if (strcasecmp(b.name, name) != 0) continue;
        std::string page =
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>"
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
            "<title>" +
            substitute(connection, b.title) +
            "</title></head>\n<BODY><br><br><br><table class=\"centerdialog\" width=\"60%\" "
            "align=\"center\"><tr><td><font size=\"2\">" +
            substitute(connection, b.message) + "</font></td></tr></table></body></html>\n";
        // The caller owns the new buffer and must delete it.
        Filebuf* buffer = new Filebuf;
        buffer->Add(page.data(), page.size());
        if (content_type) *content_type = "text/html";
        return buffer;
    }
    return nullptr;
}

bool TemplateSection::insert(CONNECTION_T* connection, Filebuf* buffer, const char* name) {
    // A null buffer still returns true: the page is built and thrown away.
    Filebuf* body = get(connection, name, nullptr);
    if (!body) return false;
    if (buffer) buffer->Add(body->data, body->size);
    delete body;
    return true;
}

bool TemplateSection::send(const char* name, CONNECTION_T* connection, int status) {
    // Nothing is sent to a client that has left or whose socket has failed.
    if (!connection || !name || (connection->flags & CF_CLIENT_GONE) || !connection->client ||
        connection->client->Failed())
        return false;
    if (connection->request && connection->request->type == HT_CONNECT) {
        // No page for a tunnel request, but a definite error status: a 2xx
        // would tell the client that the tunnel is open.
        HEADER* response = header_new();
        response->type = HT_RESPONSE;
        response->version = HV_11;
        // For example, send("blocked", c, 200) on a CONNECT answers 403, while a 502 stays 502.
        response->code = status >= 400 ? status : 403;
        response->header.push_back({1, "X-Template", name});
        response->content_length = 0;
        response->flags |= HF_LENGTH;
        // Keep-alive is turned off so the connection ends after this bare status.
        connection->keepalive_client = 0;
        header_send(response, connection, 0, HK_CLIENT);
        connection->client->Flush();
        connection->log.set_peercode(PC_DIRECT);
        connection->log.peer = "trovan";
        connection->log.status = response->code;
        http_header_free(response);
        putlog(LOG_TEMPLATE, "[IP:%s] sent %s", connection->ip.c_str(), name);
        return true;
    }
    pipeline_discard_body(connection);

    int code = -1;
    std::string content_type;
    // code stays -1 because get never writes it, so the status argument becomes the response code.
    Filebuf* body = get(connection, name, &code, &content_type);
    if (!body) return false;
    HEADER* response = header_new();
    response->type = HT_RESPONSE;
    response->version = HV_11;
    response->code = code > 0 ? code : status;
    response->header.push_back({1, "X-Template", name});
    response->content_length = body->size;
    response->flags |= HF_LENGTH;
    // An empty content type falls back to text/plain; built-in pages always report text/html.
    response->content_type = xstrdup(content_type.empty() ? "text/plain" : content_type.c_str());
    response->cache_control = xstrdup("no-cache");

    connection->log.set_peercode(PC_DIRECT);
    connection->log.peer = "trovan";
    connection->log.size = (int64_t)body->size;
    connection->log.status = response->code;
    connection->log.mime = response->content_type;

    // connection->response points at the template header only while header_send runs, and is
    // restored before that header is freed.
    HEADER* saved = connection->response;
    connection->response = response;
    header_send(response, connection, 0, HK_CLIENT);
    // A HEAD request gets the header with the full Content-Length but no body bytes.
    if (body->size > 0 && !(connection->flags & CF_HEAD))
        connection->client->WriteBuffer(body->data, (int64_t)body->size);
    connection->client->Flush();
    connection->response = saved;
    http_header_free(response);
    delete body;
    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", connection->ip.c_str(), name);
    return true;
}
