// Run-time pages of the web interface that look into the caches, pools and
// queues of other features (cache, connection pool, prefetch queue, URL
// blacklist, directory-name cache, site categories), and the diagnostic
// pages of the URL commands "profiles", "mimeprofiles", "limits", "proxytest",
// "variables", "headers" and "raw". A feature
// whose store is not kept yet shows an empty list. Every value is escaped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/regexp.h"
#include "cache/cache.h"
#include "cache/prefetch.h"
#include "core/connection.h"
#include "http/header.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "ui/interface.h"

namespace {
// Every value put into a page passes through this helper: text from forms, cache keys, host names,
// profile names and header values.
std::string esc(const std::string& text) {
    return html_escape(text);
}

// Alternates the row style by a running count, so row 0 is even, row 1 is odd, and so on. Each
// table restarts its count at 0, so it opens on an even row.
const char* row_class(int n) {
    return n % 2 == 0 ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
}

// Only the value is escaped. The name is inserted as given, and every caller here passes a fixed
// literal.
std::string hidden(const char* name, const std::string& value) {
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + esc(value) +
           "\">";
}

// Echoes the submitted value back into the field, so after a submit the form still shows what was
// searched.
std::string text_input(const char* name, const std::string& value, int size) {
    return std::string("<input type=\"text\" name=\"") + name + "\" size=\"" +
           std::to_string(size) + "\" value=\"" + esc(value) + "\">";
}

// A pattern given in a form; an error line when it does not compile.
REGEX_T* form_pattern(std::string& page, const std::string& text, const char* label) {
    // An empty field gives null with no error line. Callers therefore check the text itself to
    // tell "no pattern" from "pattern that failed to compile".
    if (text.empty()) return nullptr;
    // Patterns match case-insensitively. A failed compile still returns null, after the error line
    // has been added to the page.
    REGEX_T* re = reg_compile(text.c_str(), REG_ICASE_FLAG);
    if (!re)
        page += std::string("<p class=\"error\">") + label + " must be a regular expression</p>\n";
    return re;
}

// Used both to render the month select and to parse it back. A submitted month must equal one of
// these full English names exactly, or it is not recognised.
const char* const month_names[] = {"January", "February", "March",     "April",
                                   "May",     "June",     "July",      "August",
                                   "September", "October", "November", "December"};

// One time bound row of the cache search form.
void time_row(std::string& page, const CGIMap& form, const char* label, const char* prefix,
              const char* box, const char* box_label, time_t fallback) {
    // The fallback time is broken into local fields so that a field missing from the form shows
    // that time. After-rows pass 0 and show the epoch; before-rows pass now.
    struct tm t;
    localtime_r(&fallback, &t);
    // Any field left empty in the form takes the fallback's own part. A non-numeric entry becomes
    // 0 through atoi.
    auto value = [&](const char* part, int fallback_value) {
        const std::string& given = form.get(std::string(prefix) + part);
        return given.empty() ? fallback_value : atoi(given.c_str());
    };
    std::string month = form.get(std::string(prefix) + "month");
    // The current month of the fallback stays selected unless the form names a month; an unknown
    // name also keeps the fallback's month.
    int chosen = t.tm_mon;
    for (int i = 0; i < 12; i++)
        if (month == month_names[i]) chosen = i;
    char two[8];
    page += std::string("<tr><td>") + label + "</td><td><select name=\"" + prefix + "month\">";
    for (int i = 0; i < 12; i++)
        page += std::string("<option") + (i == chosen ? " selected" : "") + ">" +
                month_names[i] + "</option>";
    page += std::string("</select><select name=\"") + prefix + "day\">";
    // A day outside 1..31 from the form leaves no option marked as selected.
    int day = value("day", t.tm_mday);
    for (int d = 1; d <= 31; d++)
        page += "<option" + std::string(d == day ? " selected" : "") + ">" + std::to_string(d) +
                "</option>";
    page += "</select>";
    page += text_input((std::string(prefix) + "year").c_str(),
                       std::to_string(value("year", t.tm_year + 1900)), 4);
    // The remainder by 100 keeps the printed hour within the small buffer and two digits. For
    // example, a submitted 123 is shown as "23".
    snprintf(two, sizeof two, "%02d", value("hour", t.tm_hour) % 100);
    page += text_input((std::string(prefix) + "hour").c_str(), two, 2) + ":";
    snprintf(two, sizeof two, "%02d", value("minute", t.tm_min) % 100);
    page += text_input((std::string(prefix) + "minute").c_str(), two, 2);
    // The switch is re-checked only when the form sent "on" for it, so a fresh page starts with
    // every switch off.
    page += std::string(" <input type=\"checkbox\" name=\"") + prefix + box + "\"" +
            (form.get(std::string(prefix) + box) == "on" ? " checked" : "") + "> " + box_label +
            "</td></tr>\n";
}

// A time bound of the cache search: the local time of its fields, the
// switch's fixed bound ("epoch" 0, "curtime" now) when on, `fallback` when
// the fields are missing. A "before" bound takes in its whole minute.
time_t form_time(const CGIMap& form, const char* prefix, const char* box, time_t fallback) {
    std::string p = prefix;
    // A checked switch overrides the date fields entirely: the epoch switch gives 0 and any other
    // switch gives the current time.
    if (form.get(p + box) == "on") return std::string(box) == "epoch" ? 0 : time(nullptr);
    const std::string& month = form.get(p + "month");
    // Month and year are both required. Day, hour and minute may be empty, but an empty day
    // becomes 0 and is then rejected below.
    if (month.empty() || form.get(p + "year").empty()) return fallback;
    struct tm t {};
    t.tm_mon = -1;
    for (int i = 0; i < 12; i++)
        if (month == month_names[i]) t.tm_mon = i;
    // A month name not in the table cannot be placed, so the fallback is used.
    if (t.tm_mon < 0) return fallback;
    t.tm_mday = atoi(form.get(p + "day").c_str());
    t.tm_year = atoi(form.get(p + "year").c_str()) - 1900;
    t.tm_hour = atoi(form.get(p + "hour").c_str());
    t.tm_min = atoi(form.get(p + "minute").c_str());
    // A value of -1 lets mktime decide whether daylight saving applies at that local time, instead
    // of forcing one offset.
    t.tm_isdst = -1;
    // Only the day is range-checked here. mktime normalises other overflow, so hour 25 rolls into
    // the next day and day 31 of a 30-day month rolls into the following month.
    if (t.tm_mday < 1 || t.tm_mday > 31) return fallback;
    time_t at = mktime(&t);
    if (at == static_cast<time_t>(-1)) return fallback;
    // For example, 10:30 entered as a before-bound becomes 10:30:59, so an entry changed at
    // 10:30:40 still falls inside the range.
    return std::string(box) == "curtime" ? at + 59 : at;
}

// The title is escaped here but the content is not, so every caller must escape its own values.
// Content-Length is the byte size of the assembled body.
std::string html_response(const std::string& title, const std::string& content) {
    std::string body = "<html><head><title>" + esc(title) + "</title></head><body>\n<h1>" +
                       esc(title) + "</h1>\n" + content + "</body></html>\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

void send_view(CONNECTION_T* connection, const char* title_format, const std::string& content) {
    HEADER* r = connection->request;
    // With no parsed request or no client socket there is nothing to answer, and nothing is
    // written or logged.
    if (!r || !connection->client) return;
    std::string title = title_format;
    size_t at = title.find("%s%s");
    // The first "%s%s" in the title becomes the request's host followed by its file; a missing
    // host or file adds nothing. For example, host "a.org" and file "/x" give "Proxy test for
    // a.org/x".
    title.replace(at, 4, std::string(r->host ? r->host : "") + (r->file ? r->file : ""));
    std::string response = html_response(title, content);
    connection->client->WriteBuffer(response.data(), static_cast<int64_t>(response.size()));
    connection->client->Flush();
    // Keep-alive is turned off to match the "Connection: close" header of the response, and the
    // log records the status as 200.
    connection->keepalive_client = 0;
    connection->log.status = 200;
}
} // namespace

// ---- pages

void interface_page_cache(std::string& page, const InterfaceRequest& rq) {
    // The page has three parts in order: the usage table, the search form refilled from the
    // submitted fields, and a result table that appears only after a submit.
    const CGIMap& form = rq.form;
    page += "<table class=\"list\"><tr class=\"listhead\"><td colspan=\"2\">Cache information"
            "</td></tr>\n";
    int n = 0;
    // One row per cache store. A store with an empty name is the memory cache and each named store
    // is a disk cache.
    for (const CACHE_USAGE& use : cache_usage()) {
        char line[160];
        snprintf(line, sizeof line, "%d entries / %llu bytes / %u%% used", use.entries,
                 static_cast<unsigned long long>(use.bytes), use.used);
        page += row_class(n++);
        page += "<td>" + (use.name.empty() ? std::string("Memory cache")
                                          : "Disk cache " + esc(use.name)) +
                "</td><td>" + line + "</td></tr>\n";
    }
    page += "</table>\n";

    time_t now = time(nullptr);
    page += "<form method=\"POST\" action=\"cache\">" + interface_hidden_token(rq.csrf) +
            hidden("show", "yes") +
            "<table class=\"bigdialog\"><tr class=\"listhead\"><td colspan=\"2\">Regular "
            "expression match</td></tr>\n<tr><td>Pattern</td><td>" +
            text_input("pattern", form.get("pattern"), 80) + "</td></tr>\n";
    time_row(page, form, "Modified after", "ma", "epoch", "Epoch time", 0);
    time_row(page, form, "Modified before", "mb", "curtime", "Current time", now);
    time_row(page, form, "Accessed after", "aa", "epoch", "Epoch time", 0);
    time_row(page, form, "Accessed before", "ab", "curtime", "Current time", now);
    page += "<tr><td>File size</td><td><input type=\"checkbox\" name=\"allsizes\"" +
            std::string(form.get("allsizes") == "on" ? " checked" : "") + "> All sizes " +
            text_input("minsize", form.get("minsize"), 10) + " - " +
            text_input("maxsize", form.get("maxsize"), 10) +
            " bytes</td></tr>\n<tr><td>Delete matches</td><td><input type=\"checkbox\" "
            "name=\"delete\"></td></tr>\n<tr><td colspan=\"2\"><input type=\"submit\" "
            "value=\"Submit\"></td></tr></table></form>\n";
    // Only a submit carries show=yes, so opening the page by itself lists nothing and deletes
    // nothing.
    if (form.get("show") != "yes") return;
    REGEX_T* re = form_pattern(page, form.get("pattern"), "Pattern");
    // A pattern that was given but failed to compile stops the search after its error line, so no
    // unfiltered listing or deletion can run.
    if (!re && !form.get("pattern").empty()) return;
    CACHE_QUERY query;
    query.modified_after = form_time(form, "ma", "epoch", 0);
    query.modified_before = form_time(form, "mb", "curtime", now);
    query.accessed_after = form_time(form, "aa", "epoch", 0);
    query.accessed_before = form_time(form, "ab", "curtime", now);
    // With "All sizes" checked, both size bounds are left as the query starts. Otherwise an empty
    // maximum becomes 4294967295 bytes; for example, a minimum of 1k with no maximum gives 1k up
    // to that ceiling.
    if (form.get("allsizes") != "on") {
        if (!form.get("minsize").empty()) query.min_size = string_to_filesize(form.get("minsize"));
        query.max_size = form.get("maxsize").empty() ? 4294967295ull
                                                      : string_to_filesize(form.get("maxsize"));
    }
    query.pattern = re;
    query.remove = form.get("delete") == "on";
    // A delete request without change permission is refused and turned into a plain listing, so
    // the user still sees the matches.
    if (query.remove && !rq.may_change) {
        interface_refuse_change(rq.connection, "cache deletion");
        query.remove = false;
    }
    CACHE_LISTING found = cache_list(query);
    // The compiled pattern is released only after cache_list has finished with the query that
    // points to it.
    if (re) reg_free(re);
    page += "<table class=\"list\"><tr class=\"listhead\"><td>URL</td><td>Size</td><td>Mem</td>"
            "<td>Disk</td><td>Users</td></tr>\n";
    n = 0;
    for (const CACHE_LISTED& item : found.listed) {
        size_t colon = item.key.find("://");
        // Keys with no "://" in them, or with a scheme part longer than 15 characters, are
        // skipped. They are also left out of the listed-files count.
        if (colon == std::string::npos || colon > 15) continue;
        // Linked for the schemes the proxy fetches itself only: a key of any
        // other scheme (one a parent fetched) could be a script link.
        const std::string scheme = item.key.substr(0, colon);
        std::string cell = esc(item.key);
        if (scheme == "http" || scheme == "https" || scheme == "ftp")
            cell = "<a href=\"" + esc(scheme + "://xx--cache." + item.key.substr(colon + 3)) + "\">" +
                   cell + "</a>";
        page += std::string(row_class(n++)) + "<td>" + cell + "</td><td>" +
                std::to_string(item.size) + "</td><td>" +
                (item.memory ? "yes" : "no") + "</td><td>" + (item.disk ? "yes" : "no") +
                "</td><td>" + std::to_string(item.users) + "</td></tr>\n";
    }
    // n counts only the rows actually shown here, while in_use comes from the cache listing
    // itself.
    page += "</table>\n<p>listed " + std::to_string(n) + " files</p>\n<p>another " +
            std::to_string(found.in_use) + " files that were in use</p>\n";
}

void interface_page_pool(std::string& page, const InterfaceRequest&) {
    std::vector<POOL_ROW> rows;
    // Without a server pool the table is drawn with no rows and a count of 0.
    if (server_pool) rows = server_pool->List();
    time_t now = time(nullptr);
    page += "<table class=\"list\"><tr class=\"listhead\"><td colspan=\"6\" id=\"poolhead\">"
            "Idle Outbound Cnnections in Pool:</td></tr>\n<tr class=\"listhead\"><td>Protocol"
            "</td><td>Host</td><td>Port</td><td>Username</td><td>Age</td><td>Privacy</td>"
            "</tr>\n";
    int n = 0;
    for (const POOL_ROW& row : rows) {
        page += row_class(n++);
        page += "<td>" + esc(row.protocol) + "</td><td>" + esc(row.host) + "</td><td>" +
                std::to_string(row.port) + "</td><td>" + esc(row.user) + "</td><td>" +
                std::to_string(now - row.added) + "</td><td>" +
                (row.owner == -1 ? "common" : "private") + "</td></tr>\n";
    }
    // The heading is drawn before the rows exist, so this script writes the final count into it
    // once all rows are known.
    page += "</table>\n<script type=\"text/javascript\">document.getElementById('poolhead')"
            ".innerHTML = 'Idle Outbound Cnnections in Pool: " +
            std::to_string(rows.size()) + "';</script>\n";
}

void interface_page_prefetch(std::string& page, const InterfaceRequest& rq) {
    const std::string& queue = rq.form.get("queue");
    // Submitting the form with a URL queues it. A URL that fails to parse is dropped silently, and
    // the form is drawn again either way.
    if (!queue.empty()) {
        if (!rq.may_change) {
            interface_refuse_change(rq.connection, "prefetch queue addition");
        } else if (URL* url = url_parse(queue.c_str())) {
            if (prefetch_section)
                prefetch_section->queue_add(url, nullptr, 4294967295LL, 1);
            else
                url_free(url);
        }
    }
    page += "<form method=\"POST\" action=\"prefetch\">" + interface_hidden_token(rq.csrf) +
            "<table class=\"bigdialog\"><tr class=\"listhead\"><td colspan=\"2\">Add URL to "
            "prefetch queue</td></tr>\n<tr><td>URL</td><td>" +
            text_input("queue", "", 80) +
            "</td></tr>\n<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td>"
            "</tr></table></form>\n";
    // The prefetcher keeps no queue yet: an empty list.
    page += "<table class=\"list\"><tr class=\"listhead\"><td>Queued URL</td></tr>\n</table>\n";
}

void interface_page_urlbl(std::string& page, const InterfaceRequest& rq) {
    const CGIMap& form = rq.form;
    page += "<form method=\"POST\" action=\"urlbl\">" + interface_hidden_token(rq.csrf) +
            hidden("show", "true") +
            "<table class=\"bigdialog\"><tr class=\"listhead\"><td colspan=\"2\">Search URL "
            "blacklist</td></tr>\n<tr><td colspan=\"2\"><table class=\"checklist\"></table>"
            "</td></tr>\n<tr><td>Domain</td><td>" +
            text_input("domain", form.get("domain"), 80) + "</td></tr>\n<tr><td>File</td><td>" +
            text_input("file", form.get("file"), 80) +
            "</td></tr>\n<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td>"
            "</tr></table></form>\n";
    // Results appear only after a submit. The patterns are compiled only so that a bad one can be
    // reported.
    if (form.get("show") != "true") return;
    REGEX_T* domain = form_pattern(page, form.get("domain"), "Domain");
    REGEX_T* file = form_pattern(page, form.get("file"), "File");
    // No blacklist categories are loaded yet: an empty list.
    page += "<table class=\"list\"><tr class=\"listhead\"><td>Category</td><td>Domain</td>"
            "<td>Path</td></tr>\n</table>\n";
    // Both patterns are released on every path after the submit check, whether or not each one
    // compiled.
    if (domain) reg_free(domain);
    if (file) reg_free(file);
}

void interface_page_ldap(std::string& page, const InterfaceRequest& rq) {
    const std::string& upn = rq.form.get("upn");
    // The directory-name cache is not kept yet: every name is unknown.
    if (!upn.empty()) {
        page += "<table class=\"list\"><tr class=\"listhead\"><td>Login Attribute</td><td>LDAP "
                "Domain</td><td>LDAP Profiles</td></tr>\n";
        int n = 0;
        // The field is split on commas and each piece gets its own row. For example, "a,b" yields
        // two rows, each with no matching domain or groups.
        for (const std::string& name : StringList(upn, ',')) {
            page += row_class(n++);
            page += "<td>" + esc(name) +
                    "</td><td>No matching Domain</td><td>No matching groups</td></tr>\n";
        }
        page += "</table>\n";
        return;
    }
    page += "<form method=\"POST\" action=\"ldap\">" + interface_hidden_token(rq.csrf) +
            hidden("show", "yes") +
            "<table class=\"bigdialog\"><tr class=\"listhead\"><td>Ldap</td></tr>\n<tr><td>"
            "Enter the Login Attributes to identify DN</td></tr>\n<tr><td>" +
            text_input("upn", "", 125) +
            "</td></tr>\n<tr><td><input type=\"submit\" value=\"Submit\"></td></tr></table>"
            "</form>\n";
    // Without a submit, only the form is shown. With one, an empty table follows and its heading
    // is set to a count of 0.
    if (rq.form.get("show") != "yes") return;
    page += "<table class=\"list\"><tr class=\"listhead\"><td colspan=\"3\" id=\"ldaphead\">"
            "Total Entries Discovered</td></tr>\n<tr class=\"listhead\"><td>Login Attribute"
            "</td><td>LDAP Domain</td><td>LDAP Profiles</td></tr>\n</table>\n"
            "<script type=\"text/javascript\">document.getElementById('ldaphead').innerHTML = "
            "'Total Entries Discovered: 0';</script>\n";
}

void interface_page_cprofile(std::string& page, const InterfaceRequest& rq) {
    const std::string& host = rq.form.get("host");
    page += "<form method=\"POST\" action=\"cprofile\">" + interface_hidden_token(rq.csrf) +
            "<table class=\"bigdialog\"><tr class=\"listhead\"><td colspan=\"2\">Test "
            "cProfiles</td></tr>\n<tr><td>Host</td><td>" +
            text_input("host", host, 80) +
            "</td></tr>\n<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td>"
            "</tr></table></form>\n";
    // The form comes first. Only a non-empty host adds the result table below it.
    if (host.empty()) return;
    // No site categories are kept yet: the host has none.
    page += "<table class=\"list\"><tr class=\"listhead\"><td colspan=\"2\">Categories of " +
            esc(host) + "</td></tr>\n<tr class=\"listhead\"><td>Category</td><td>Score</td>"
            "</tr>\n</table>\n";
}

// ---- diagnostic views

void show_profiles(CONNECTION_T* connection) {
    // Lists the connection's profile names in their stored order, one row each.
    std::string content = "<table class=\"list\"><tr class=\"listhead\"><td>Profile</td></tr>\n";
    int n = 0;
    for (const std::string& profile : connection->profiles)
        content += std::string(row_class(n++)) + "<td>" + esc(profile) + "</td></tr>\n";
    content += "</table>\n";
    // An empty user name or an empty directory name is shown as "_NA_".
    std::string user = !connection->auth_user.empty() ? connection->auth_user : "_NA_";
    std::string dn = !connection->ldap_dn.empty() ? connection->ldap_dn : "_NA_";
    content += "<p>LDAP profiles for " + esc(user) + " LDAP DN: <B>" + esc(dn) + "</B></p>\n";
    send_view(connection, "Active profiles for %s%s", content);
}

void show_limits(CONNECTION_T* connection) {
    auto limit = [](int64_t bytes) {
        // Any negative limit reads as "unlimited". Zero and positive limits are shown as a byte
        // count.
        return bytes < 0 ? std::string("unlimited") : std::to_string(bytes) + " bytes";
    };
    std::string content = "<table class=\"list\"><tr class=\"listeven\"><td>Download limit</td><td>" +
                          limit(connection->download_limit) +
                          "</td></tr>\n<tr class=\"listodd\"><td>Upload limit</td><td>" +
                          limit(connection->upload_limit) + "</td></tr>\n</table>\n";
    send_view(connection, "Transfer limits for %s%s", content);
}

void show_proxytest(CONNECTION_T* connection) {
    std::string content;
    // An empty proxy host means the connection is not sent through a parent proxy. Otherwise the
    // host and port are shown.
    if (connection->proxy_host.empty())
        content = "<p>Not forwarding through HTTP proxy</p>\n";
    else
        content = "<p>Forwarding through " + esc(connection->proxy_host) + ":" +
                  std::to_string(connection->proxy_port) + "</p>\n";
    send_view(connection, "Proxy test for %s%s", content);
}

namespace {
// A header block as shown: its start line, then every field with
// credentials and the login cookie masked.
std::string shown_block(const HEADER* h) {
    // A missing header block shows as an empty section, not an error.
    if (!h) return "";
    std::string out;
    if (h->raw) {
        // Only the start line is taken from the raw text, cut at the first CR or LF. For example,
        // "GET / HTTP/1.1\r\nHost: a" gives "GET / HTTP/1.1". The fields then come from the parsed
        // list.
        const char* end = strpbrk(h->raw, "\r\n");
        out.assign(h->raw, end ? static_cast<size_t>(end - h->raw) : strlen(h->raw));
        out += "\n";
    }
    for (const HTTP_HEADER& f : h->header) out += f.name + ": " + interface_shown_value(f) + "\n";
    return out;
}

// A variable named after a header field ("CLIENT[cookie]") is masked as
// that field would be.
std::string shown_variable(const std::string& name, const std::string& value) {
    size_t open = name.find('[');
    // The npos check runs first, so an empty name never reaches back(). Names without a trailing
    // bracket pair are shown as they are.
    if (open == std::string::npos || name.back() != ']') return value;
    HTTP_HEADER field;
    // The part between the brackets becomes the field name. For "CLIENT[cookie]" (14 chars, '[' at
    // 6), substr(7, 6) gives "cookie".
    field.name = name.substr(open + 1, name.size() - open - 2);
    field.value = value;
    return interface_shown_value(field);
}
} // namespace

bool show_response_view(CONNECTION_T* connection, const char* command, const Filebuf* body) {
    // A null command is treated as empty, which matches none of the names below and returns false.
    std::string which = command ? command : "";
    // Each recognised name writes its page itself and returns true. Any other name returns false,
    // leaving the response to the caller.
    if (which == "mimeprofiles") {
        show_profiles(connection);
        return true;
    }
    if (which == "variables") {
        std::string content = "<table class=\"list\"><tr class=\"listhead\"><td>Name</td>"
                              "<td>Value</td></tr>\n";
        int n = 0;
        // Each variable's value is masked before it is escaped.
        for (const auto& [name, value] : connection->variables)
            content += std::string(row_class(n++)) + "<td>" + esc(name) + "</td><td>" +
                       esc(shown_variable(name, value)) + "</td></tr>\n";
        content += "</table>\n";
        send_view(connection, "Variables for %s%s", content);
        return true;
    }
    if (which == "headers") {
        // Both header blocks are masked first and then escaped, because the pre-formatted text is
        // put into the page as HTML.
        std::string content = "<h2>Client header</h2>\n<pre>" +
                              esc(shown_block(connection->request)) +
                              "</pre>\n<h2>Server header</h2>\n<pre>" +
                              esc(shown_block(connection->response)) + "</pre>\n";
        send_view(connection, "HTTP headers to/from %s%s", content);
        return true;
    }
    if (which == "raw") {
        std::string text;
        // A missing or empty body shows an empty block. Only the first size bytes of the buffer
        // are copied.
        if (body && body->size > 0) text.assign(body->data, body->size);
        send_view(connection, "Raw contents of %s%s", "<pre>" + esc(text) + "</pre>\n");
        return true;
    }
    return false;
}
