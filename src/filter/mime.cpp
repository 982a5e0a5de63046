/*
 * Blocks responses by their content type, host, path, groups and profiles. update rebuilds the
 * allow and deny rule lists from the "allow" and "deny" subsections. match tests one rule, scan
 * returns the first matching rule of a list, and check combines both lists in the order
 * allow_first picks. check_and_block sends the block template and fills the log record. check_show
 * shows the deciding rule instead. mime_check_and_block chooses between the two for the single
 * global section.
 */
#include "filter/mime.h"

#include <strings.h>

#include "base/filebuf.h"
#include "base/log.h"
#include "core/connection.h"
#include "core/request_policy.h"
#include "filter/matchpage.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "policy/profile_match.h"

MimeSection* mime_section = nullptr;

// Fields 0 to 7 follow the rule layout. Host, path and type are each kept as text and as a
// compiled pattern, and empty text means the condition is absent.
Mime::Mime(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      groups(item.fields.list_at(2)), profiles(item.fields.list_at(3)),
      host_text(item.fields.text_at(4)), host(item.fields.pattern_at(4)),
      file_text(item.fields.text_at(5)), file(item.fields.pattern_at(5)),
      mime_text(item.fields.text_at(6)), mime(item.fields.pattern_at(6)),
      template_name(item.fields.text_at(7)), item_id(item.id_get()) {}

SECTION_LAYOUT MimeSection::layout() {
    const std::vector<FieldType> rule = {
        FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING_LIST,
        FieldType::STRING, FieldType::STRING, FieldType::STRING,      FieldType::STRING};
    // The global fields are enabled, allow_first and the default template name. Both subsections
    // use the same eight-field rule.
    return {{FieldType::BOOL, FieldType::BOOL, FieldType::STRING},
            {{"allow", rule}, {"deny", rule}}};
}

MimeSection::MimeSection(const tinyxml2::XMLDocument* schema)
    : Section("mime-filtering", SECTION_RWLOCK, layout(), schema) {
    build_rules();
    mime_section = this;
}

MimeSection::~MimeSection() {
    // The global is cleared only while it still points to this instance.
    if (mime_section == this) mime_section = nullptr;
}

void MimeSection::update() {
    enabled_flag = global_fields.bool_at(0);
    allow_first = global_fields.bool_at(1);
    template_name = global_fields.text_at(2);
    // Both lists are rebuilt from scratch, and a missing subsection leaves its list empty.
    allow.clear();
    deny.clear();
    if (Subsection* sub = subsection_get("allow"))
        for (const Item& item : sub->items)
            allow.emplace_back(item);
    if (Subsection* sub = subsection_get("deny"))
        for (const Item& item : sub->items)
            deny.emplace_back(item);
}

namespace {

// One pattern condition. An empty pattern is no condition; one that did not
// compile drops its condition in a deny rule, while an allow rule is never
// granted on a condition it cannot test.
bool condition(const std::string& text, const RulePattern& pattern, const char* subject,
               bool exception) {
    // Empty text passes. A pattern that did not compile returns false for an allow rule (exception
    // true) and true for a deny rule, so only the deny rule ignores that condition.
    if (text.empty()) return true;
    if (!pattern.present()) return !exception;
    return pattern.matches(subject);
}

} // namespace

bool MimeSection::match(const Mime& rule, CONNECTION_T* connection, bool exception) const {
    if (!rule.enabled) return false;
    // The rule must fit both the connection's groups and its profiles.
    if (!profile_find(connection->groups, rule.groups) ||
        !profile_find(connection->profiles, rule.profiles))
        return false;
    const HEADER* request = connection->request;
    if (!condition(rule.host_text, rule.host, request && request->host ? request->host : "",
                   exception) ||
        !condition(rule.file_text, rule.file, request && request->file ? request->file : "",
                   exception))
        return false;
    // A rule with a type condition never matches a response that states no
    // type, whatever its pattern would say about the empty text.
    if (!rule.mime_text.empty()) {
        const HEADER* response = connection->response;
        if (!response || !response->content_type) return false;
        if (!condition(rule.mime_text, rule.mime, response->content_type, exception)) return false;
    }
    return true;
}

const Mime* MimeSection::scan(const std::vector<Mime>& list, CONNECTION_T* connection,
                              bool exception) const {
    for (const Mime& rule : list)
        if (match(rule, connection, exception)) return &rule;
    return nullptr;
}

const Mime* MimeSection::check(CONNECTION_T* connection) {
    // With allow_first, no allow match returns default_rule (item_id -1), which blocks. An allow
    // match leaves the decision to the deny list. Otherwise a deny match blocks unless some allow
    // rule also matches. Example: deny and allow both match, so the result is null and the
    // response passes.
    if (!connection || !enabled_flag || (connection->bypass & BP_MIME)) return nullptr;
    if (allow_first) {
        if (!scan(allow, connection, true)) return &default_rule;
        return scan(deny, connection, false);
    }
    const Mime* blocking = scan(deny, connection, false);
    if (!blocking) return nullptr;
    if (scan(allow, connection, true)) return nullptr;
    return blocking;
}

bool MimeSection::check_and_block(CONNECTION_T* connection) {
    std::string name;
    {
        SectionReadLock guard(*this);
        const Mime* rule = check(connection);
        // A null rule lets the response pass, and the lock ends with this scope.
        if (!rule) return true;
        // Template choice goes in order: the rule's own template, then the section's, then
        // "blocked".
        name = !rule->template_name.empty() ? rule->template_name
               : !template_name.empty()     ? template_name
                                            : "blocked";
    }
    const HEADER* request = connection->request;
    const HEADER* response = connection->response;
    const char* type = response && response->content_type ? response->content_type : nullptr;
    putlog(LOG_MIME, "blocked: mime-type %s from %s%s", type ? type : "(none)",
           request && request->host ? request->host : "",
           request && request->file ? request->file : "");
    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    connection->variables.erase("MIME");
    connection->variables["FILTER"] = "MiMe Filter";
    connection->variables["MIME"] = type ? type : "(UNKNOWN)";
    connection->variables["REASON"] = "(none)";
    putlog(LOG_MIME, "blocked: [IP: %s] %s", connection->ip.c_str(), type ? type : "(none)");
    // The page is sent outside the section lock; a configured template that
    // does not apply to this connection falls back to the built-in page.
    if (!policy_send_template(name.c_str(), connection, 200) &&
        strcasecmp(name.c_str(), "blocked") != 0)
        policy_send_template("blocked", connection, 200);
    connection->log.reason = type ? type : "(none)";
    connection->log.filter = "mime-filter";
    connection->log.set_cachecode(CC_TCP_DENIED);
    connection->log.set_peercode(PC_DIRECT);
    connection->log.peer = "trovan";
    // The access-log record is marked denied with status 403, direct, from "trovan".
    connection->log.status = 403;
    return false;
}

bool MimeSection::check_show(CONNECTION_T* connection) {
    if (!connection) return false;
    Filebuf page;
    match_page_begin(&page, connection, "MIME filter match for ");
    {
        SectionReadLock guard(*this);
        const Mime* rule = check(connection);
        bool shown = false;
        // item_get can throw ConfigError when the entry is gone. The page then shows "None",
        // because such a rule's item_id is not negative. The default rule (item_id -1) shows
        // "Global Policy".
        if (rule && rule->item_id >= 0) {
            try {
                match_page_item(&page, item_get(rule->item_id));
                shown = true;
            } catch (const ConfigError&) {
            }
        }
        if (!shown) match_page_row(&page, rule && rule->item_id < 0 ? "Global Policy" : "None");
    }
    match_page_end(&page);
    return match_page_send(connection, &page);
}

int mime_check_and_block(CONNECTION_T* connection) {
    if (!connection || !mime_section) return 0;
    // The "mime" URL command answers with the match page instead of filtering. It returns 1
    // whether or not the page reached the client.
    if (url_command_find(connection->url_command, "mime")) {
        mime_section->check_show(connection);
        return 1;
    }
    // True from check_and_block (pass) becomes 0, and a block becomes 1.
    return mime_section->check_and_block(connection) ? 0 : 1;
}
