/*
 * Produces the bodies of the pages the proxy answers with itself, from two sources. Built-in rows
 * of a fixed table are put together from embedded files, and HTML rows wrap a title and message in
 * a shared layout. Configured entries of the "templates" section are rebuilt by update, looked up
 * under a read lock by name and by the connection's groups and profiles, and read from disk. get
 * tries built-ins before configured entries; insert appends a body to a caller's buffer; send
 * wraps a body in a response header and writes it to the client. template_path_send maps the
 * interface path "/template/NAME" onto send.
 */
#include "ui/template.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "core/connection.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "proxy/pipeline.h"
#include "policy/profiles.h"
#include "net/socket.h"
#include "ui/template_files.h"

// Set by the section's constructor and cleared by its destructor while it still points at that
// section.
TemplateSection* template_section = nullptr;

// Linear scan with an exact, case-sensitive match, unlike builtin_find, which ignores case.
const TEMPLATE_FILE* template_file_find(const char* name) {
    for (size_t i = 0; i < template_files_count; i++)
        if (strcmp(template_files[i].name, name) == 0) return &template_files[i];
    return nullptr;
}

namespace {

// One row of the built-in table. HTML rows are built from the shared layout
// with their title and message; every other row is one embedded file.
struct BUILTIN_T {
    const char* name;
    const char* content_type;
    // Whether "@NAME@" variables are expanded in this row's body.
    bool substitute;
    const char* title;   // HTML rows
    const char* message; // HTML rows: the message line (file: a file of templates/)
    const char* file;    // non-HTML rows: the body; HTML rows: a piece before the layout
    const char* head;    // HTML rows: extra elements of the head
};

const char* const HTML = "text/html";

// A message starting with "file:" names an embedded file; the "empty" row's empty file name gives
// an empty body.
const BUILTIN_T builtins[] = {
    {"htmlheader", "text/plain", true, nullptr, nullptr, "htmlheader.txt", nullptr},
    {"unknown", HTML, true, "Error", "Error", nullptr, nullptr},
    {"error", HTML, true, "Error", "The request for @URL@ could not be served", nullptr, nullptr},
    {"badrequest", HTML, true, "Bad Request", "Bad Request", nullptr, nullptr},
    {"badresponse", HTML, true, "Bad Response", "Bad Response", nullptr, nullptr},
    {"nodns", HTML, true, "DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed", nullptr,
     nullptr},
    {"nofile", HTML, true, "File not found", "@HTTP_FILE@ not found", nullptr, nullptr},
    {"nocache", HTML, true, "Cache file not found", "@URL@ not found", nullptr, nullptr},
    {"noconnect", HTML, true, "Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed",
     nullptr, nullptr},
    {"blocked", HTML, true, "Page Blocked", "@URL@ is blocked", nullptr, nullptr},
    {"blacklisted", HTML, true, "Page blacklisted",
     "@URL@ is in the blacklisted @CATEGORY@ category", nullptr, nullptr},
    {"virus", HTML, true, "Virus",
     "@AVSCANNER@ detected:<br>\n<font color=\"red\">@VIRUSNAME@</font><br>\nin<br>\n@URL@",
     nullptr, nullptr},
    {"badprotocol", HTML, true, "Protocol not implemented", "Protocol not implemented", nullptr,
     nullptr},
    {"noaccess", HTML, true, "Access denied", "Access denied", nullptr, nullptr},
    {"badauth", HTML, true,
     "Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@",
     "file:badauth_form.html", "badauth_script.html", nullptr},
    {"downloadlimit", HTML, true, "Download transfer limit exceeded",
     "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes", nullptr, nullptr},
    {"uploadlimit", HTML, true, "Upload transfer limit exceeded",
     "You have exceeded your upload limit of @UPLOADLIMIT@ bytes", nullptr, nullptr},
    {"maxrequests", HTML, true, "Request limit exceeded", "Request limit exceeded", nullptr,
     nullptr},
    {"imgfilter", HTML, true, "Possible pornographic image",
     "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@", nullptr,
     nullptr},
    {"downloading", HTML, true, "Download in progress", "file:downloading.html", nullptr,
     "<meta http-equiv=\"refresh\" content=\"1; URL=@URL@\">\n"},
    {"proxy.pac", "application/x-ns-proxy-autoconfig", true, nullptr, nullptr, "proxy.pac",
     nullptr},
    {"interfacehead", "text/plain", true, nullptr, nullptr, "interfacehead.html", nullptr},
    {"interface.css", "text/plain", false, nullptr, nullptr, "interface.css", nullptr},
    {"tooltip", "text/plain", false, nullptr, nullptr, "tooltip.js", nullptr},
    {"tinygif", "image/gif", false, nullptr, nullptr, "tinygif.gif", nullptr},
    {"logo1", "image/gif", false, nullptr, nullptr, "logo1.gif", nullptr},
    {"logo", "image/gif", false, nullptr, nullptr, "logo.gif", nullptr},
    {"favicon.ico", "image/x-icon", false, nullptr, nullptr, "favicon.ico", nullptr},
    {"checkeredgif", "image/gif", false, nullptr, nullptr, "checkered.gif", nullptr},
    {"tinyswf", "application/x-shockwave", false, nullptr, nullptr, "tinyswf.swf", nullptr},
    {"empty", "text/plain", false, nullptr, nullptr, "", nullptr},
    {"uparrow", "image/gif", false, nullptr, nullptr, "uparrow.gif", nullptr},
    {"downarrow", "image/gif", false, nullptr, nullptr, "downarrow.gif", nullptr},
};

// Longest file path of a configured entry.
constexpr size_t TEMPLATE_PATH_MAX = 255;

// Case-insensitive: "FAVICON.ICO" finds the "favicon.ico" row.
const BUILTIN_T* builtin_find(const char* name) {
    for (const BUILTIN_T& row : builtins)
        if (strcasecmp(row.name, name) == 0) return &row;
    return nullptr;
}

// A null or empty name, or one with no embedded file, yields an empty body rather than an error.
std::string file_text(const char* name) {
    if (!name || !*name) return "";
    const TEMPLATE_FILE* file = template_file_find(name);
    if (!file) return "";
    return std::string(reinterpret_cast<const char*>(file->data), file->size);
}

// Prefix compare, so "text/html; charset=utf-8" also counts as HTML.
bool is_html(const std::string& content_type) {
    return strncasecmp(content_type.c_str(), "text/html", 9) == 0 ||
           strncasecmp(content_type.c_str(), "application/xhtml", 17) == 0;
}

// Substitutes the connection's variables; escaped for HTML when asked. An
// unset variable disappears without being added to the connection's map.
std::string substitute(CONNECTION_T* connection, const std::string& text, bool html) {
    // Works on a copy, escaping each value when html is set; the connection's own map is left
    // unchanged.
    VARIABLES values;
    if (connection)
        for (const auto& [key, value] : connection->variables)
            values[key] = html ? html_escape(value) : value;
    return variables_expand(values, text.data(), text.size());
}

std::string builtin_body(CONNECTION_T* connection, const BUILTIN_T& row) {
    // Non-HTML rows are their embedded file; only interfacehead has the version mark replaced, and
    // only its first occurrence.
    if (strcmp(row.content_type, HTML) != 0) {
        std::string body = file_text(row.file);
        if (strcmp(row.name, "interfacehead") == 0) {
            const std::string mark = "TROVAN_VERSION_LABEL";
            size_t at = body.find(mark);
            if (at != std::string::npos) body.replace(at, mark.size(), TROVAN_VERSION);
        }
        return row.substitute ? substitute(connection, body, false) : body;
    }
    // htmlheader, the style sheet, then the page in the shared layout.
    std::string body = builtin_body(connection, *builtin_find("htmlheader"));
    body += builtin_body(connection, *builtin_find("interface.css"));
    // The row's own piece (only badauth has one) opens the page, followed by title, extra head
    // elements and the opening body tag.
    std::string page = file_text(row.file);
    page += "<title>";
    page += row.title;
    page += "</title>\n";
    if (row.head) page += row.head;
    page += "</head>\n<BODY>\n";
    // The header table is ours and holds no variables: it stays out of the
    // substitution below.
    std::string head = builtin_body(connection, *builtin_find("interfacehead"));
    // A "file:" message, such as badauth's form, is read from the embedded file after the
    // five-character prefix.
    std::string message = strncmp(row.message, "file:", 5) == 0 ? file_text(row.message + 5)
                                                                : std::string(row.message);
    std::string tail = "<br><br><br>\n<table class=\"centerdialog\" width=\"60%\" "
                       "align=\"center\"><tr><td align=\"center\"><font size=\"2\">" +
                       message + "</font></td></tr></table>\n</body></html>\n";
    // Page and tail are substituted with HTML escaping; body and head were already handled by
    // their own calls.
    if (row.substitute) {
        page = substitute(connection, page, true);
        tail = substitute(connection, tail, true);
    }
    // Final order: header text, style sheet, page start, interface header, message table.
    return body + page + head + tail;
}

// Always returns a new buffer, empty when the body is empty, which the caller must delete; *code
// is never touched here.
Filebuf* builtin_get(CONNECTION_T* connection, const BUILTIN_T& row, std::string* content_type) {
    std::string body = builtin_body(connection, row);
    Filebuf* buffer = new Filebuf;
    if (!body.empty()) buffer->Add(body.data(), body.size());
    if (content_type) *content_type = row.content_type;
    return buffer;
}

} // namespace

// ---------------------------------------------------------------- rule objects

Template::Template(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      groups(item.fields.list_at(2)), profiles(item.fields.list_at(3)),
      name(item.fields.text_at(4)), file(item.fields.text_at(5)), mimetype(item.fields.text_at(6)),
      code(item.fields.int_at(7)), mode(item.fields.select_at(8)), parse(item.fields.bool_at(9)) {}

// ---------------------------------------------------------------- section

SECTION_LAYOUT TemplateSection::layout() {
    // One global string (the path of template files) and one "template" subsection whose ten
    // fields match the indexes read by Template's constructor.
    return {{FieldType::STRING},
            {{"template",
              {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING_LIST,
               FieldType::STRING, FieldType::STRING, FieldType::STRING, FieldType::INT,
               FieldType::STRING_SELECT_ONE, FieldType::BOOL}}}};
}

TemplateSection::TemplateSection(const tinyxml2::XMLDocument* schema)
    : Section("templates", SECTION_RWLOCK, layout(), schema) {
    build_rules();
    // A later section object takes over the process-wide pointer.
    template_section = this;
}

TemplateSection::~TemplateSection() {
    // Only clears the pointer if no newer section has replaced it.
    if (template_section == this) template_section = nullptr;
}

void TemplateSection::update() {
    // Global field 0 becomes the base for relative file names; the entry list is rebuilt from
    // scratch and stays empty without a "template" subsection.
    path = global_fields.text_at(0);
    templates.clear();
    if (Subsection* sub = subsection_get("template"))
        for (const Item& item : sub->items)
            templates.emplace_back(item);
}

Filebuf* TemplateSection::get(CONNECTION_T* connection, const char* name, int* code,
                              std::string* content_type) {
    // A null connection or name yields null, as for an unknown name.
    if (!connection || !name) return nullptr;
    // A configured entry never replaces a built-in of the same name.
    if (const BUILTIN_T* row = builtin_find(name))
        return builtin_get(connection, *row, content_type);
    // Without a section object, names that are not built in are unknown.
    return template_section ? template_section->configured_get(connection, name, code, content_type)
                            : nullptr;
}

Filebuf* TemplateSection::configured_get(CONNECTION_T* connection, const char* name, int* code,
                                         std::string* content_type) {
    // The read lock covers the search and the file read, so update cannot rebuild templates
    // meanwhile.
    SectionReadLock guard(*this);
    const Template* entry = nullptr;
    // The first enabled entry in list order whose name matches ignoring case and whose groups and
    // profiles fit the connection wins; later entries with that name are not tried.
    for (const Template& t : templates) {
        if (!t.enabled || t.name.empty() || strcasecmp(t.name.c_str(), name) != 0) continue;
        if (!profile_find(connection->groups, t.groups) ||
            !profile_find(connection->profiles, t.profiles))
            continue;
        entry = &t;
        break;
    }
    // An entry with no file or a nonzero mode is treated as unknown, so send returns false for it.
    if (!entry || entry->file.empty() || entry->mode != 0) return nullptr;

    std::string file = entry->file;
    // A relative file is joined to the configured path: "block.html" under "/etc/t" becomes
    // "/etc/t/block.html"; with no path it stays relative.
    if (file[0] != '/' && !path.empty()) file = path + "/" + file;
    Filebuf* buffer = new Filebuf;
    // An unreadable file (or a path beyond the limit) gives an empty body.
    if (file.size() > TEMPLATE_PATH_MAX || buffer->Read(file.c_str()) < 0)
        putlog(LOG_ERROR | LOG_TEMPLATE, "template %s: cannot read %s", entry->name.c_str(),
               file.c_str());
    std::string type = entry->mimetype.empty() ? "text/plain" : entry->mimetype;
    // Parsed bodies get escaped values only when the type is HTML; the buffer is emptied and
    // refilled with the result.
    if (entry->parse) {
        std::string text = substitute(
            connection, std::string(buffer->data ? buffer->data : "", buffer->size), is_html(type));
        buffer->Resize(0);
        if (!text.empty()) buffer->Add(text.data(), text.size());
    }
    if (content_type) *content_type = type;
    // The configured code is passed on as it stands.
    if (code) *code = entry->code;
    return buffer;
}

bool TemplateSection::insert(CONNECTION_T* connection, Filebuf* buffer, const char* name) {
    // Built-in and configured bodies alike; a null buffer only tests whether the name exists.
    Filebuf* body = get(connection, name, nullptr);
    if (!body) return false;
    if (buffer && body->size) buffer->Add(body->data, body->size);
    delete body;
    return true;
}

bool TemplateSection::send(const char* name, CONNECTION_T* connection, int status) {
    // Nothing is sent when the client is flagged gone, missing, failed or has no descriptor.
    if (!connection || !name || (connection->flags & CF_CLIENT_GONE) || !connection->client ||
        connection->client->Failed() || connection->client->Fd() < 0)
        return false;
    if (connection->request && connection->request->type == HT_CONNECT) {
        // No page for a tunnel request, but a definite error status: a 2xx
        // would tell the client that the tunnel is open.
        HEADER* response = header_new();
        response->type = HT_RESPONSE;
        response->version = HV_11;
        // A status of 200 becomes 403 and 407 stays 407; keep-alive is switched off so the
        // connection closes after this reply.
        response->code = status >= 400 ? status : 403;
        response->header.push_back({1, "X-Template", name});
        response->content_length = 0;
        response->flags |= HF_LENGTH;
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
    // The rest of the client's request body is dropped before the reply is written.
    pipeline_discard_body(connection);

    // -1 marks "no code given": built-ins leave it, so `status` is used; configured entries
    // overwrite it.
    int code = -1;
    std::string content_type;
    Filebuf* body = get(connection, name, &code, &content_type);
    if (!body) return false;

    HEADER* response = header_new();
    response->type = HT_RESPONSE;
    response->version = HV_11;
    response->code = code != -1 ? code : status;
    response->header.push_back({1, "X-Template", name});
    response->content_length = body->size;
    response->flags |= HF_LENGTH;
    response->content_type = xstrdup(content_type.empty() ? "text/plain" : content_type.c_str());
    response->cache_control = xstrdup("no-cache");

    connection->log.set_cachecode(CC_TCP_HIT);
    connection->log.set_peercode(PC_DIRECT);
    connection->log.peer = "trovan";
    connection->log.size = (int64_t)body->size;
    connection->log.status = response->code;
    connection->log.mime = response->content_type;

    // The connection's response is swapped in for the send and restored afterwards, so callers see
    // their own response again.
    HEADER* saved = connection->response;
    connection->response = response;
    header_send(response, connection, 0, HK_CLIENT);
    // A HEAD request gets the header, with the body's Content-Length, but no body.
    if (body->size > 0 && !(connection->flags & CF_HEAD))
        connection->client->WriteBuffer(body->data, (int64_t)body->size);
    connection->client->Flush();
    connection->response = saved;
    http_header_free(response);
    delete body;
    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", connection->ip.c_str(), name);
    return true;
}

// ---------------------------------------------------------------- free functions

bool template_builtin_exists(const char* name) {
    // A null name is never built in.
    return name && builtin_find(name);
}

int template_path_send(CONNECTION_T* connection, const char* path) {
    // Any path beginning "/template" ignoring case belongs here; a name is taken only after
    // "/template/", cut at "?" or "#", so "/template/logo?x=1" gives "logo".
    if (!path || strncasecmp(path, "/template", 9) != 0) return 0;
    std::string name;
    if (path[9] == '/') name.assign(path + 10, strcspn(path + 10, "?#"));
    if (!name.empty() && TemplateSection::send(name.c_str(), connection, 200)) return 1;
    // Empty or unknown names get "nofile" with 404, and 1 is returned even if that send fails.
    TemplateSection::send("nofile", connection, 404);
    return 1;
}
