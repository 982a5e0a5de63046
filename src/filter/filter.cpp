/*
 * Decides for each request whether a URL-filter rule blocks it, and sends the block page when one
 * does. update copies the section's globals and rebuilds the deny and allow lists from their
 * subsections. check walks those lists through scan and match under the read lock. Both scans
 * share one FILTER_DNS, so the destination is resolved at most once per check. check_and_block is
 * reached through filter_reqcheck at the request-check stage and turns a blocking rule into a
 * template page and an access-log record, while check_show renders the rule that would block as an
 * HTML page.
 */
#include "filter/filter.h"
#include "filter/matchpage.h"

#include <arpa/inet.h>
#include <cstring>

#include "core/connection.h"
#include "core/processors.h"
#include "core/request_policy.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "net/network.h"
#include "proxy/pipeline.h"
#include "policy/profiles.h"
#include "net/socket.h"

FilterSection* filter_section = nullptr;

// Reads the item fields in layout order: 0 enabled, 1 comment, 2 groups, 3 profiles, 4 host
// pattern, 5 path pattern, 6 address ranges, 7 template. Fields 4 and 5 are kept both as text and
// compiled, so match can tell an empty condition from one that failed to compile.
Filter::Filter(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      groups(item.fields.list_at(2)), profiles(item.fields.list_at(3)),
      host_text(item.fields.text_at(4)), host(item.fields.pattern_at(4)),
      file_text(item.fields.text_at(5)), file(item.fields.pattern_at(5)),
      ip_ranges(item.fields.ip_ranges_at(6)), template_name(item.fields.text_at(7)),
      item_id(item.id_get()) {}

// The resolved address belongs to this per-check state and is freed when the check that created it
// ends.
FILTER_DNS::~FILTER_DNS() {
    if (address) hostent_free(address);
}

// Globals are enabled, deny_first and the default template name. Both subsections use the same
// eight-field rule, which Filter's constructor reads by index.
SECTION_LAYOUT FilterSection::layout() {
    const std::vector<FieldType> rule = {
        FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST,   FieldType::STRING_LIST,
        FieldType::STRING, FieldType::STRING, FieldType::IP_RANGE_LIST, FieldType::STRING};
    return {{FieldType::BOOL, FieldType::BOOL, FieldType::STRING},
            {{"deny", rule}, {"allow", rule}}};
}

FilterSection::FilterSection(const tinyxml2::XMLDocument* schema)
    : Section("url-filtering", SECTION_RWLOCK, layout(), schema) {
    build_rules();
    // The processor registered next reaches the section through this pointer.
    filter_section = this;
    processors.Add(filter_reqcheck, Stage::RequestCheck, "url filter");
}

FilterSection::~FilterSection() {
    // Clears the global only while it still points at this instance, so destroying an older
    // section does not unset a newer one.
    if (filter_section == this) filter_section = nullptr;
}

void FilterSection::update() {
    enabled_flag = global_fields.bool_at(0);
    deny_first = global_fields.bool_at(1);
    template_name = global_fields.text_at(2);
    // Both lists are rebuilt from scratch on every update; a missing subsection leaves its list
    // empty.
    deny.clear();
    allow.clear();
    if (Subsection* sub = subsection_get("deny"))
        for (const Item& item : sub->items)
            deny.emplace_back(item);
    if (Subsection* sub = subsection_get("allow"))
        for (const Item& item : sub->items)
            allow.emplace_back(item);
}

bool FilterSection::match(const Filter& rule, CONNECTION_T* connection, bool exception,
                          FILTER_DNS& dns) const {
    if (!rule.enabled) return false;
    // A rule must fit both the connection's groups and its profiles before any request data is
    // looked at.
    if (!profile_find(connection->groups, rule.groups) ||
        !profile_find(connection->profiles, rule.profiles))
        return false;
    const HEADER* request = connection->request;
    // A missing request, host or path reads as the empty string, so patterns are then tested
    // against "".
    const char* host = request && request->host ? request->host : "";
    const char* path = request && request->file ? request->file : "";
    // A pattern that did not compile drops its condition in a block rule;
    // an exception must not be granted on a condition it cannot test.
    if (!rule.host_text.empty()) {
        if (rule.host.present()) {
            if (!rule.host.matches(host)) return false;
        } else if (exception) {
            return false;
        }
    }
    if (!rule.file_text.empty()) {
        if (rule.file.present()) {
            if (!rule.file.matches(path)) return false;
        } else if (exception) {
            return false;
        }
    }
    // Offline connections skip the address condition entirely, so the rule can match on its other
    // conditions alone.
    if (!rule.ip_ranges.empty() && !(connection->flags & CF_OFFLINE)) {
        // The lookup happens at the first rule with ranges and is reused by every later rule in
        // both scans. An empty host is not looked up and counts as unresolved.
        if (!dns.tried) {
            dns.tried = true;
            dns.address = *host ? net_dns(host) : nullptr;
        }
        // An unresolvable destination: a block rule blocks it, an exception
        // does not let it pass.
        if (!dns.address) return !exception;
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, dns.address->addr, dotted, sizeof dotted);
        if (!rule.ip_ranges.has(dotted)) return false;
    }
    return true;
}

const Filter* FilterSection::scan(const std::vector<Filter>& list, CONNECTION_T* connection,
                                  bool exception, FILTER_DNS& dns) const {
    // The first match wins, so the order of the list is the rule priority.
    for (const Filter& rule : list)
        if (match(rule, connection, exception, dns)) return &rule;
    return nullptr;
}

const Filter* FilterSection::check(CONNECTION_T* connection) {
    // A missing connection, a disabled section or a bypassing connection is never blocked.
    if (!connection || !enabled_flag || (connection->bypass & BP_URLFILTER)) return nullptr;
    FILTER_DNS dns;
    // Exception-first mode: a request matching no exception gets the default rule, and one
    // matching an exception can still be blocked by a deny rule. Example: allow holds only host
    // example.org. A request to example.com gets default_rule, while one to example.org is blocked
    // only if a deny rule matches it.
    if (!deny_first) {
        if (!scan(allow, connection, true, dns)) return &default_rule;
        return scan(deny, connection, false, dns);
    }
    // Deny-first mode: a matching exception lifts a deny match. Without a deny match the request
    // passes and the exceptions are never consulted.
    const Filter* blocking = scan(deny, connection, false, dns);
    if (!blocking) return nullptr;
    if (scan(allow, connection, true, dns)) return nullptr;
    return blocking;
}

int FilterSection::check_and_block(CONNECTION_T* connection) {
    // The template name is copied out so the lock can be dropped before the page is sent.
    std::string name;
    {
        SectionReadLock guard(*this);
        const Filter* rule = check(connection);
        if (!rule) return 0;
        // Template choice is the rule's own, else the section's, else "blocked". The default rule
        // has no template of its own, so it always uses the section's template or "blocked".
        name = !rule->template_name.empty() ? rule->template_name
               : !template_name.empty()     ? template_name
                                            : "blocked";
    }
    const HEADER* request = connection->request;
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", connection->ip.c_str(),
           request && request->host ? request->host : "",
           request && request->file ? request->file : "");
    // FILTER and REASON are cleared so that values set earlier on the connection do not reach the
    // page; REASON is left unset.
    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    connection->variables["FILTER"] = "URL Filter";
    // The page is sent outside the section lock. A configured template that
    // does not apply to this connection falls back to the built-in page, so
    // a blocked client always gets an answer.
    if (!policy_send_template(name.c_str(), connection, 200) &&
        strcasecmp(name.c_str(), "blocked") != 0)
        policy_send_template("blocked", connection, 200);
    // The access-log record is marked denied, with a direct peer, status 403 and no reason.
    connection->log.filter = "url-filter";
    connection->log.reason = "-";
    connection->log.set_cachecode(CC_TCP_DENIED);
    connection->log.set_peercode(PC_DIRECT);
    connection->log.peer = "trovan";
    connection->log.status = 403;
    return 1;
}

bool FilterSection::check_show(CONNECTION_T* connection) {
    if (!connection) return false;
    const HEADER* request = connection->request;
    // Host and path come from the request, so they are escaped before going into the title and
    // heading.
    std::string where = html_escape(std::string(request && request->host ? request->host : "") +
                                    (request && request->file ? request->file : ""));
    Filebuf page;
    page.Add("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n", 63);
    std::string head =
        "<html><head><title>URL filter match for " + where + "</title></head><body>\n";
    page.Add(head.data(), head.size());
    policy_insert_template(connection, &page, "interface.css");
    std::string top = "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">"
                      "<tr><td align=\"center\">\n<table class=\"dialog\">\n"
                      "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">URL filter match "
                      "for " +
                      where + "</td></tr>\n";
    page.Add(top.data(), top.size());
    {
        // The check runs under the read lock, which is held while the rule's entry is looked up
        // and rendered.
        SectionReadLock guard(*this);
        const Filter* rule = check(connection);
        // A configured rule is rendered from its entry, and the row reads None if looking that
        // entry up throws ConfigError. The default rule (item_id -1) shows as Global Policy, and
        // no blocking rule shows as None.
        if (rule && rule->item_id >= 0) {
            try {
                match_page_item(&page, item_get(rule->item_id));
            } catch (const ConfigError&) {
                page.Addf("<tr><td align=\"center\" colspan=\"2\">%s</td></tr>\n", "None");
            }
        } else {
            page.Addf("<tr><td align=\"center\" colspan=\"2\">%s</td></tr>\n",
                      rule ? "Global Policy" : "None");
        }
    }
    static const char tail[] = "</table></td></tr></table></body></html>\n";
    // sizeof counts the terminating NUL, hence the minus one.
    page.Add(tail, sizeof tail - 1);
    return match_page_send(connection, &page);
}

int filter_reqcheck(CONNECTION_T* connection, Filebuf*) {
    // Web-interface requests and a missing section never block; otherwise the result is
    // check_and_block's 1 or 0.
    if (!connection || isthis_interface_request(connection) || !filter_section) return 0;
    return filter_section->check_and_block(connection);
}
