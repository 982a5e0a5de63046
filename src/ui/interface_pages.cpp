// The web interface: recognition of its paths, the referer check, login,
// the page frame with its menu, and the run-time pages.
#include <cctype>
#include <cstring>
#include <openssl/crypto.h>
#include <pthread.h>
#include <strings.h>
#include <vector>

#include "auth/access.h"
#include "base/filebuf.h"
#include "config/config.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "base/options.h"
#include "base/regexp.h"
#include "base/stats.h"
#include "base/threads.h"
#include "core/connection.h"
#include "core/flags.h"
#include "core/request_policy.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/general.h"
#include "ui/interface.h"
#include "ui/session.h"
#include "ui/template.h"

namespace {
void send_response(CONNECTION_T* connection, const std::string& response) {
    // The response is written and flushed only when a client socket exists; otherwise it is
    // dropped.
    if (connection->client) {
        connection->client->Write(response.data(), static_cast<int64_t>(response.size()));
        connection->client->Flush();
    }
}

const char* request_path(CONNECTION_T* connection, bool* origin_prefix) {
    *origin_prefix = false;
    const char* path = connection->request ? connection->request->file : nullptr;
    if (!path) return "";
    // For origin requests a case-insensitive /trovan.cfg prefix is cut off. "/trovan.cfg/stats"
    // gives "/stats", while "/trovan.cfg" alone gives an empty path, which
    // interface_handle_request answers with a redirect because it does not start with '/'.
    if (connection->request->type == HT_ORIGIN && strncasecmp(path, "/trovan.cfg", 11) == 0) {
        path += 11;
        *origin_prefix = true;
    }
    return path;
}

std::string template_text(CONNECTION_T* connection, const char* name) {
    int code = -1;
    std::string type;
    // The status code and content type are filled in but not used here. The caller owns the
    // returned Filebuf and deletes it after copying; a missing template gives empty text.
    Filebuf* page = policy_get_template(connection, name, &code, &type);
    if (!page) return std::string();
    std::string text(page->data ? page->data : "", page->size);
    delete page;
    return text;
}

std::string http_date(time_t when) {
    char text[64];
    struct tm t;
    // gmtime_r writes into the local struct rather than shared storage; the result is the HTTP
    // date form with weekday, day, month, year, time and GMT.
    gmtime_r(&when, &t);
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &t);
    return text;
}

void send_simple(CONNECTION_T* connection, int status, const char* reason, const char* body) {
    // Builds a closing HTTP/1.0 plain-text answer whose Content-Length is the byte length of body;
    // keep-alive is switched off and the status is logged.
    std::string response = "HTTP/1.0 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: text/plain\r\nCache-Control: no-cache\r\n"
                           "Connection: close\r\nContent-Length: " +
                           std::to_string(strlen(body)) + "\r\n\r\n" + body;
    connection->keepalive_client = 0;
    connection->log.status = status;
    send_response(connection, response);
}

// The value of the first pair named "login" of the first Cookie field.
std::string login_cookie(CONNECTION_T* connection) {
    for (const HTTP_HEADER& field : connection->request->header) {
        // Only a field named exactly "Cookie" is examined, and only the first such field: the loop
        // returns after it whether or not a login pair was found.
        if (field.name != "Cookie") continue;
        const std::string& v = field.value;
        size_t pos = 0;
        while (pos < v.size()) {
            size_t end = v.find(';', pos);
            if (end == std::string::npos) end = v.size();
            std::string pair = v.substr(pos, end - pos);
            // Each pair between semicolons loses its leading blanks before the name is matched
            // case-sensitively, and trailing blanks are cut from the value: "a=1; login=xyz "
            // gives "xyz".
            size_t a = pair.find_first_not_of(" \t");
            if (a != std::string::npos) pair = pair.substr(a);
            if (pair.compare(0, 6, "login=") == 0) {
                std::string value = pair.substr(6);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                    value.pop_back();
                return value;
            }
            pos = end + 1;
        }
        return std::string();
    }
    return std::string();
}

// Built once per page request, it carries the parsed form, the login's form token and any
// Set-Cookie line to send.
struct PageContext {
    CONNECTION_T* connection = nullptr;
    CGIMap form;
    bool parsed = false; // the parameters passed the referer check
    std::string csrf;    // the form token of this login
    std::string set_cookie;
    // True when the form carries this login's token: only then may a
    // request change anything.
    bool may_change() const {
        // Without parsed parameters or a token nothing may change. The given token must match in
        // length and then byte for byte, compared with CRYPTO_memcmp, whose time does not depend
        // on where the bytes differ.
        if (!parsed || csrf.empty()) return false;
        const std::string& given = form.get("token");
        return given.size() == csrf.size() &&
               CRYPTO_memcmp(given.data(), csrf.data(), csrf.size()) == 0;
    }
    std::string hidden_token() const { return interface_hidden_token(csrf); }
    // The snapshot passed to the other page handlers; may_change is evaluated once, when it is
    // built.
    InterfaceRequest request() const { return InterfaceRequest{connection, form, csrf, may_change()}; }
};

void refuse_change(PageContext& ctx, const char* what) {
    interface_refuse_change(ctx.connection, what);
}

const char* row_class(int n) {
    return n % 2 == 0 ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
}

// ---- page handlers

void interface_page_stats(std::string& page, PageContext&) {
    if (global_stats) global_stats->Display(&page);
}

void interface_page_connections(std::string& page, PageContext&) {
    struct Row {
        uint32_t id;
        std::string ip, method, url;
        int requests;
        time_t started;
    };
    std::vector<Row> rows;
    // Slots are copied under threadlistlock and the HTML is built after unlocking, so the lock is
    // held only for the copy; null strings become empty or NONE.
    pthread_mutex_lock(&threadlistlock);
    // The loop stops at the smaller of MAXTHREADS and THREAD_SLOTS, and only active or prefetching
    // slots are listed.
    for (int i = 0; i < MAXTHREADS && i < THREAD_SLOTS; i++) {
        const THREAD_SLOT_T& t = threads[i];
        if (t.state != THREAD_ACTIVE && t.state != THREAD_PREFETCH) continue;
        rows.push_back(Row{t.clientid, t.ip ? t.ip : "", t.method ? t.method : "NONE",
                           t.url ? t.url : "NONE", t.requests, t.started});
    }
    pthread_mutex_unlock(&threadlistlock);
    time_t now = time(nullptr);
    page += "<table class=\"list\"><tr class=\"listhead\"><td colspan=\"6\" id=\"transferring\">"
            "Transferring</td></tr>\n<tr class=\"listhead\"><td>Client</td><td>IP</td>"
            "<td>Requests</td><td>Method</td><td>URL</td><td>Age</td></tr>\n";
    int n = 0;
    // Age is the number of seconds since the slot's start time.
    for (const Row& r : rows) {
        page += row_class(n++);
        page += "<td>" + std::to_string(r.id) + "</td><td>" + html_escape(r.ip) + "</td><td>" +
                std::to_string(r.requests) + "</td><td>" + html_escape(r.method) + "</td><td>" +
                html_escape(r.url) + "</td><td>" + std::to_string(now - r.started) +
                "</td></tr>\n";
    }
    // Once the table is written, a script replaces the heading text with the number of rows
    // listed.
    page += "</table>\n<script type=\"text/javascript\">document.getElementById('transferring')"
            ".innerHTML = 'Transferring Total Active Connections: " +
            std::to_string(rows.size()) + "';</script>\n";
}

void interface_page_dnscache(std::string& page, PageContext&) {
    page += "<table class=\"list\"><tr class=\"listhead\"><td>Hostname</td><td>IP address</td>"
            "<td>Age</td></tr>\n";
    int n = 0;
    for (const DNS_CACHE_ITEM& e : net_dns_list()) {
        page += row_class(n++);
        page += "<td>" + html_escape(e.name) + "</td><td>" + html_escape(e.address) +
                "</td><td>" + std::to_string(e.age) + "</td></tr>\n";
    }
    page += "</table>\n";
}


// The title is a literal and is written unescaped; names and shown values are escaped, and
// credentials are masked by interface_shown_value.
void header_table(std::string& page, const char* title, const std::vector<HTTP_HEADER>& fields) {
    page += "<table class=\"list\"><tr class=\"listhead\"><td colspan=\"2\">";
    page += title;
    page += "</td></tr>\n<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n";
    int n = 0;
    for (const HTTP_HEADER& f : fields) {
        page += row_class(n++);
        page += "<td>" + html_escape(f.name) + "</td><td>" + html_escape(interface_shown_value(f)) +
                "</td></tr>\n";
    }
    page += "</table>\n";
}

void interface_page_headers(std::string& page, PageContext& ctx) {
    // Shows the headers of this interface request itself, as received and after filtering.
    header_table(page, "Unfiltered", ctx.connection->request->header);
    header_table(page, "Filtered", ctx.connection->request->filtered_header);
}

void interface_page_log(std::string& page, PageContext& ctx) {
    LOGBUFFER* buffer = global_logbuffer;
    if (!buffer) return;
    const std::string& clear = ctx.form.get("clear");
    const std::string& size = ctx.form.get("size");
    // Clearing or resizing needs the form token, and clear wins when both are sent. A size outside
    // 1 to 1000000, or one atoi cannot read (giving 0), is ignored: "500" resizes to 500, "abc"
    // does nothing.
    if (clear == "on" || !size.empty()) {
        if (!ctx.may_change()) {
            refuse_change(ctx, "log buffer change");
        } else if (clear == "on") {
            logbuffer_clear(buffer);
        } else {
            int n = atoi(size.c_str());
            if (n > 0 && n <= 1000000) logbuffer_resize(buffer, n);
        }
    }
    const std::string& pattern = ctx.form.get("pattern");
    // The pattern ignores case; one that does not compile gives null, and then every line is
    // shown.
    REGEX_T* re = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REG_ICASE_FLAG);
    int capacity = 0;
    // capacity receives the buffer's current size, shown as the value of the size field.
    std::vector<std::string> lines = logbuffer_lines(buffer, &capacity);
    page += "<form method=\"POST\" action=\"log\">" + ctx.hidden_token() +
            "<table class=\"bigdialog\"><tr class=\"listhead\"><td colspan=\"2\">Regular "
            "expression match</td></tr>\n<tr><td>Pattern</td><td><input type=\"text\" "
            "name=\"pattern\" size=\"80\" value=\"" +
            html_escape(pattern) +
            "\"></td></tr>\n<tr><td>Log buffer size</td><td><input type=\"text\" name=\"size\" "
            "size=\"10\" value=\"" +
            std::to_string(capacity) +
            "\"></td></tr>\n<tr><td>Clear</td><td><input type=\"checkbox\" name=\"clear\">"
            "</td></tr>\n<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td>"
            "</tr></table></form>\n<table class=\"list\">\n";
    int n = 0;
    for (const std::string& line : lines) {
        // Lines for which reg_exec returns non-zero are skipped.
        if (re && reg_exec(re, line.c_str()) != 0) continue;
        page += row_class(n++);
        page += "<td>" + html_escape(line) + "</td></tr>\n";
    }
    page += "</table>\n";
    if (re) reg_free(re);
}

// Where a form may save or load the configuration: the configuration file
// itself, or a plain file name (letters, digits, '.', '_', '-') next to it.
// Paths elsewhere and URLs are refused.
bool settings_path(const std::string& given, std::string* path) {
    // Example: with configfile /etc/app/app.conf, "backup.conf" maps to /etc/app/backup.conf.
    // "../x" and ".hidden" are refused by the leading dot, "a/b" by the slash, and names over 200
    // characters by length. A configfile without a slash places the file in ".".
    if (given.empty()) return false;
    // The configuration file's own name is accepted exactly as it is, path included.
    if (given == configfile) {
        *path = given;
        return true;
    }
    if (given[0] == '.' || given.size() > 200) return false;
    for (char ch : given)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-')
            return false;
    std::string dir = configfile;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    *path = dir + "/" + given;
    return true;
}

void settings_form(std::string& page, PageContext& ctx, const char* action, const char* title,
                   bool load) {
    page += "<form method=\"POST\" action=\"";
    page += action;
    page += "\">" + ctx.hidden_token() + "<table class=\"bigdialog\"><tr class=\"listhead\">"
            "<td colspan=\"2\">";
    page += title;
    // The file field is prefilled with the current configuration file; the load form adds an
    // overwrite choice that defaults to yes.
    page += "</td></tr>\n<tr><td>File</td><td><input type=\"text\" name=\"filename\" "
            "size=\"80\" value=\"" +
            html_escape(configfile) + "\"></td></tr>\n";
    if (load)
        page += "<tr><td>Overwrite</td><td>yes <input type=\"radio\" name=\"overwrite\" "
                "value=\"yes\" checked> no <input type=\"radio\" name=\"overwrite\" "
                "value=\"no\"></td></tr>\n";
    page += "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
            "</table></form>\n";
}

void interface_page_save(std::string& page, PageContext& ctx) {
    const std::string& filename = ctx.form.get("filename");
    // Without a file name only the form is shown. With one, saving needs the form token and an
    // accepted path, and every refusal shows the same failure line.
    if (filename.empty()) {
        settings_form(page, ctx, "save", "Save settings", false);
        return;
    }
    std::string path;
    if (!ctx.may_change()) {
        refuse_change(ctx, "save");
        page += "<p>Saved failed</p>\n";
    } else if (!settings_path(filename, &path)) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface: save to %s refused",
               ctx.connection->ip.c_str(), filename.c_str());
        page += "<p>Saved failed</p>\n";
    } else {
        page += config_save(path.c_str()) ? "<p>File saved</p>\n" : "<p>Saved failed</p>\n";
    }
}

void interface_page_load(std::string& page, PageContext& ctx) {
    const std::string& filename = ctx.form.get("filename");
    if (filename.empty()) {
        settings_form(page, ctx, "load", "Load settings", true);
        return;
    }
    std::string path, error;
    if (!ctx.may_change()) {
        refuse_change(ctx, "load");
        page += "<p>Load failed</p>\n";
    } else if (!settings_path(filename, &path)) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface: load from %s refused",
               ctx.connection->ip.c_str(), filename.c_str());
        page += "<p>Load failed</p>\n";
    } else if (config_load(ctx.form.get("overwrite") == "yes" ? 1 : 0, path.c_str(), &error)) {
        page += "<p>File loaded</p>\n";
    } else {
        page += "<p>Load failed</p>\n<p>" + html_escape(error) + "</p>\n";
    }
}

// Paths are matched case-insensitively against the request path in html_page; the first match
// wins.
struct PageEntry {
    const char* path;
    void (*handler)(std::string& page, PageContext& ctx);
};
const PageEntry pages[] = {
    {"/connections", interface_page_connections},
    {"/stats", interface_page_stats},
    {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},
    {"/log", interface_page_log},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/config", [](std::string& page, PageContext& ctx) { interface_page_config(page, ctx.request()); }},
    {"/cache", [](std::string& page, PageContext& ctx) { interface_page_cache(page, ctx.request()); }},
    {"/pool", [](std::string& page, PageContext& ctx) { interface_page_pool(page, ctx.request()); }},
    {"/prefetch", [](std::string& page, PageContext& ctx) { interface_page_prefetch(page, ctx.request()); }},
    {"/urlbl", [](std::string& page, PageContext& ctx) { interface_page_urlbl(page, ctx.request()); }},
    {"/ldap", [](std::string& page, PageContext& ctx) { interface_page_ldap(page, ctx.request()); }},
    {"/cprofile", [](std::string& page, PageContext& ctx) { interface_page_cprofile(page, ctx.request()); }},
};

// Pairs of relative link and label; relative links resolve under the current directory, so under
// /trovan.cfg/ they stay inside it.
const char* const menu[][2] = {
    {"connections", "Active connections"}, {"stats", "Statistics"},
    {"dnscache", "DNS cache"},             {"headers", "Show headers"},
    {"cache", "View cache entries"},       {"pool", "Connection pool"},
    {"prefetch", "Prefetch queue"},        {"urlbl", "URL blacklist"},
    {"config", "Config"},                  {"log", "View log entries"},
    {"save", "Save settings"},             {"load", "Load settings"},
    {"ldap", "Show LDAP Profiles"},        {"cprofile", "Test cProfiles"},
};

void write_menu(std::string& page) {
    // Cells are laid out four per row. With 14 entries the rows hold 4, 4, 4 and 2, the last row
    // closed by the i + 1 == count test.
    const size_t count = sizeof menu / sizeof menu[0];
    page += "<table class=\"topmenu\" width=\"100%\"><tr><td>Top Menu</td></tr></table>\n"
            "<table class=\"menu\">\n";
    for (size_t i = 0; i < count; i++) {
        if (i % 4 == 0) page += "<tr>";
        page += "<td><a href=\"";
        page += menu[i][0];
        page += "\">";
        page += menu[i][1];
        page += "</a></td>";
        if (i % 4 == 3 || i + 1 == count) page += "</tr>\n";
    }
    page += "</table>\n";
}

void login_form(std::string& page, const char* path) {
    // The form posts back to the same path, escaped for the attribute, so a successful login then
    // shows that page.
    page += "<form method=\"POST\" action=\"" + html_escape(path) +
            "\"><table class=\"bigdialog\"><tr class=\"listhead\"><td colspan=\"2\">Web interface login</td></tr>\n"
            "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\">"
            "</td></tr>\n<tr><td>Password</td><td><input type=\"password\" name=\"password\" "
            "size=\"80\"></td></tr>\n<tr><td colspan=\"2\"><input type=\"submit\" "
            "value=\"Submit\"></td></tr></table></form>\n";
}

std::string cookie_header(const std::string& token) {
    // The cookie lives SESSION_LIFETIME seconds, is hidden from scripts by HttpOnly, and is not
    // sent on cross-site requests because of SameSite=Strict.
    return "Set-Cookie: login=" + token + "; Path=/; Max-Age=" +
           std::to_string(SESSION_LIFETIME) + "; HttpOnly; SameSite=Strict\r\n";
}

// Reads the parameters of a request that passed the referer check: the
// query of a GET, the body of a POST. False (with the answer sent) when the
// input is refused.
bool read_parameters(PageContext& ctx) {
    CONNECTION_T* c = ctx.connection;
    HEADER* r = c->request;
    std::string text;
    if (r->method && strcasecmp(r->method, "POST") == 0) {
        // A POST is limited twice: by its declared length before reading, and by the bytes
        // actually held or read afterwards.
        if ((r->flags & HF_LENGTH) && r->content_length > INTERFACE_BODY_MAX) {
            send_simple(c, 413, "Payload Too Large", "request body too large\n");
            return false;
        }
        // A body already buffered and not streamed is used directly. Otherwise a declared
        // non-empty body is read here, up to INTERFACE_BODY_MAX, and HF_BODY_PENDING is cleared
        // afterwards.
        if (c->body && !(c->flags & CF_STREAM_BODY)) {
            if (c->body->size > INTERFACE_BODY_MAX) {
                send_simple(c, 413, "Payload Too Large", "request body too large\n");
                return false;
            }
            text.assign(c->body->data ? c->body->data : "", c->body->size);
        } else if ((r->flags & HF_LENGTH) && r->content_length > 0) {
            Filebuf body;
            BODY_STATE state;
            body_state_init(&state, c, 0);
            if (http_body_read(c, 0, &body, INTERFACE_BODY_MAX, &state) != 1 ||
                body.size > INTERFACE_BODY_MAX) {
                send_simple(c, 413, "Payload Too Large", "request body too large\n");
                return false;
            }
            text.assign(body.data ? body.data : "", body.size);
            r->flags &= ~HF_BODY_PENDING;
        }
        // Only parameter names are logged, never values, so passwords and tokens do not reach the
        // log.
        putlog(LOG_REQUESTS, "web interface: POSTDATA:\n%s", CGIMap::names_of(text).c_str());
    } else {
        // A GET without a query returns true with parsed left false, so may_change is false for
        // it.
        const char* query = r->file ? strchr(r->file, '?') : nullptr;
        if (!query) return true;
        text = query + 1;
    }
    // An empty POST body parses to no parameters; too many parameters give 400.
    if (!ctx.form.parse(text)) {
        send_simple(c, 400, "Bad Request", "too many parameters\n");
        return false;
    }
    ctx.parsed = true;
    return true;
}

void html_page(CONNECTION_T* c, const char* path, bool userstats) {
    PageContext ctx;
    ctx.connection = c;
    // Parameters are read only when the referer check passes. Otherwise the form stays empty, so
    // neither a login nor any change can come from that request. Userstats skips both the check
    // and the reading.
    if (!userstats && interface_check_referer(c) && !read_parameters(ctx)) return;

    std::string page = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                       "<html><head>\n";
    page += template_text(c, "interface.css");
    page += template_text(c, "tooltip");
    page += "<title>Trovan " + html_escape(header_version_label) + " web interface for " +
            html_escape(proxy_hostname()) + "</title></head>";
    page += "<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>";
    page += template_text(c, "interfacehead");
    page += "<table width=\"100%\"><tr><td align=\"center\">\n";
    // The user statistics page shows the connection's statistics group without a login.
    if (userstats) {
        if (c->stats_group) c->stats_group->Display(&page);
    } else if (interface_login(c, ctx.form, &ctx.set_cookie, &ctx.csrf)) {
        write_menu(page);
        std::string name(path);
        // For a parsed GET the query is cut off before matching. An unparsed GET keeps it, so a
        // path such as /stats?x matches no page and only the menu shows.
        if (ctx.parsed && c->request->method && strcasecmp(c->request->method, "GET") == 0)
            name = name.substr(0, name.find('?'));
        for (const PageEntry& p : pages) {
            if (strcasecmp(p.path, name.c_str()) == 0) {
                p.handler(page, ctx);
                break;
            }
        }
    } else {
        // When login fails or was not tried, the login form is drawn instead of the page.
        login_form(page, path);
    }
    page += "</td></tr></table></body></html>";

    // The page is always sent as 200, with no-cache and a closing connection; ctx.set_cookie is
    // either empty or a complete header line ending in CRLF.
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
                       "Date: " +
                       http_date(time(nullptr)) + "\r\n" + ctx.set_cookie +
                       "Connection: close\r\nContent-Length: " + std::to_string(page.size()) +
                       "\r\n\r\n";
    c->keepalive_client = 0;
    c->log.status = 200;
    send_response(c, head + page);
}
} // namespace

std::string interface_shown_value(const HTTP_HEADER& field) {
    // Both authorization fields are fully masked, whatever their case; fields other than Cookie
    // are returned as they are.
    if (strcasecmp(field.name.c_str(), "Authorization") == 0 ||
        strcasecmp(field.name.c_str(), "Proxy-Authorization") == 0)
        return "********";
    if (strcasecmp(field.name.c_str(), "Cookie") != 0) return field.value;
    std::string out;
    const std::string& v = field.value;
    size_t pos = 0;
    // Cookie pairs keep their separators and spacing, and only the value of a pair named login is
    // masked: "a=1; login=abc" gives "a=1; login=********".
    while (pos <= v.size()) {
        size_t end = v.find(';', pos);
        if (end == std::string::npos) end = v.size();
        std::string pair = v.substr(pos, end - pos);
        size_t a = pair.find_first_not_of(" \t");
        if (a != std::string::npos && pair.compare(a, 6, "login=") == 0)
            pair = pair.substr(0, a + 6) + "********";
        out += pair;
        if (end < v.size()) out += ';';
        pos = end + 1;
    }
    return out;
}

// ---- form tokens

void interface_refuse_change(CONNECTION_T* connection, const char* what) {
    // A change without this login's form token is handled like a request
    // from a foreign page.
    const char* referer = connection->request ? connection->request->referer : nullptr;
    putlog(LOG_WARNING | LOG_SECURITY,
           "[IP: %s] web interface request from invalid referer (%s): %s without a valid form "
           "token ignored",
           connection->ip.c_str(), referer ? referer : "none", what);
}

std::string interface_hidden_token(const std::string& csrf) {
    // The token is escaped into a hidden field named token, the name may_change reads.
    return "<input type=\"hidden\" name=\"token\" value=\"" + html_escape(csrf) + "\">";
}

// ---- parameters

bool CGIMap::parse(const std::string& text) {
    putlog(LOG_DEBUG | LOG_REQUESTS, "cgi arguments: %s", names_of(text).c_str());
    size_t pos = 0, pieces = 0;
    // Pieces are split at '&'. Those without '=' are skipped and not counted, and parsing stops
    // with false once more than CGIMAP_MAX_PARAMETERS pieces have been counted.
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        if (++pieces > CGIMAP_MAX_PARAMETERS) return false;
        // '+' stands for a space in form data.
        for (char& ch : piece)
            if (ch == '+') ch = ' ';
        // '+' is turned into a space before decoding, so an encoded %2B still decodes to '+'. A
        // later duplicate overwrites the earlier value: "a=1&b=x+y&a=2&c" gives a=2 and b="x y",
        // and c is ignored.
        char* name = url_decode(piece.substr(0, eq).c_str(), eq);
        char* value = url_decode(piece.c_str() + eq + 1, piece.size() - eq - 1);
        values_[name ? name : ""] = value ? value : "";
        xfree(name);
        xfree(value);
    }
    return true;
}

const std::string& CGIMap::get(const std::string& name) const {
    // A missing name gives a reference to one static empty string, so callers can keep the
    // reference without a copy.
    static const std::string empty;
    auto it = values_.find(name);
    return it == values_.end() ? empty : it->second;
}

std::string CGIMap::names_of(const std::string& text) {
    // Collects only the names, for logs: "user=a&password=b" gives "user,password".
    std::string names;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(pos, end - pos);
        if (!names.empty()) names += ',';
        names += piece.substr(0, piece.find('='));
        pos = end + 1;
    }
    return names;
}

// ---- referer and login

bool interface_check_referer(CONNECTION_T* connection) {
    HEADER* r = connection->request;
    const char* referer = r ? r->referer : nullptr;
    if (!referer) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface request without referer",
               connection->ip.c_str());
        return false;
    }
    const std::string hosts[2] = {"trovan.cfg", proxy_hostname()};
    for (const std::string& host : hosts) {
        if (host.empty()) continue;
        std::string prefix = "http://" + host;
        if (strncasecmp(referer, prefix.c_str(), prefix.size()) != 0) continue;
        char next = referer[prefix.size()];
        if (next == ':' || next == '/') return true;
    }
    putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface request from invalid referer (%s)",
           connection->ip.c_str(), referer);
    return false;
}

bool interface_login(CONNECTION_T* connection, const CGIMap& form, std::string* set_cookie,
                     std::string* csrf) {
    const std::string& user = connection->interface_user;
    const std::string& password = connection->interface_password;
    // An access entry without both user and password needs no login. A form token is still
    // obtained from session_open_csrf, without which may_change would refuse every change.
    if (user.empty() || password.empty()) {
        *csrf = session_open_csrf();
        return true;
    }
    const std::string& address = connection->ip;
    std::string token = login_cookie(connection);
    // A live session cookie is accepted and sent again with a fresh Max-Age; session_check fills
    // in the form token.
    if (!token.empty() && session_check(token, user, password, csrf)) {
        *set_cookie = cookie_header(token);
        return true;
    }
    const std::string& given_user = form.get("username");
    const std::string& given_password = form.get("password");
    // With no credentials in the form, the login form is shown and no failure is counted.
    if (given_user.empty() && given_password.empty()) return false;
    // A locked-out address is refused before any comparison.
    if (login_locked(address)) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] web interface login refused: locked out",
               address.c_str());
        return false;
    }
    // The user name is compared by length and then with CRYPTO_memcmp, the password through
    // access_password_matches; a failure is logged and counted for this address.
    bool ok = given_user.size() == user.size() &&
              CRYPTO_memcmp(given_user.data(), user.data(), user.size()) == 0 &&
              access_password_matches(password, given_password.c_str());
    if (!ok) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] web interface login failed", address.c_str());
        login_failed(address);
        return false;
    }
    // A new session yields the cookie and the form token; an empty token from session_create
    // counts as a failed login.
    token = session_create(user, password, csrf);
    if (token.empty()) return false;
    *set_cookie = cookie_header(token);
    return true;
}

namespace {
// True when the request carries the cookie of a live session for the
// credentials of its access entry (an entry without credentials has none).
bool session_login(CONNECTION_T* connection) {
    const std::string& user = connection->interface_user;
    const std::string& password = connection->interface_password;
    if (user.empty() || password.empty()) return false;
    std::string token = login_cookie(connection);
    std::string csrf;
    // The form token is read here but discarded.
    return !token.empty() && session_check(token, user, password, &csrf);
}
} // namespace

void interface_handle_request(CONNECTION_T* connection) {
    bool origin_prefix = false;
    const char* path = request_path(connection, &origin_prefix);
    // Templates are served under "/template/NAME" without any login.
    if (template_path_send(connection, path)) return;
    connection->log.peer = "trovan";
    connection->log.status = 200;
    const bool userstats = strcmp(path, "/userstats") == 0;
    // Every path except /userstats needs the interface action in the connection's access, favicon
    // included, since it is checked after this.
    if (!userstats && !(connection->allowed_actions & AA_INTERFACE)) {
        TemplateSection::send("noaccess", connection, 403);
        connection->log.status = 403;
        connection->log.filter = "interface";
        connection->log.reason = "no interface access";
        return;
    }
    if (strcmp(path, "/favicon.ico") == 0) {
        TemplateSection::send("favicon.ico", connection, 200);
        return;
    }
    // A prefixed origin path that does not start with '/', such as "/trovan.cfg" alone, is
    // redirected to the relative trovan.cfg/, which resolves to /trovan.cfg/.
    if (origin_prefix && path[0] != '/') {
        connection->keepalive_client = 0;
        connection->log.status = 302;
        send_response(connection, "HTTP/1.0 302 Found\r\nLocation: trovan.cfg/\r\n"
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // The machine exports take a live session, or else ask for the
    // interface login (Basic credentials) themselves.
    auto is = [path](const char* name) {
        // Matches the name exactly or followed by a query, case-sensitively: "/xml?x=1" matches,
        // "/xmlfoo" does not.
        size_t n = strlen(name);
        return strncmp(path, name, n) == 0 && (path[n] == 0 || path[n] == '?');
    };
    if (is("/xml") || is("/metrics") || is("/ldapcache")) {
        // Each export builds the whole response and returns the status to log; session tells it
        // whether a live session was found.
        const bool session = session_login(connection);
        std::string response;
        if (is("/xml"))
            connection->log.status = config_export(connection, &response, session);
        else if (is("/metrics"))
            connection->log.status = metrics_export(connection, &response, session);
        else
            connection->log.status = ldapcache_export(connection, &response, session);
        connection->keepalive_client = 0;
        send_response(connection, response);
        return;
    }
    // Every other path, /userstats included, becomes an HTML page.
    html_page(connection, path, userstats);
}
