// The "header-filtering" section.
#include "filter/headerfilter.h"

#include <cstring>
#include <strings.h>

#include "core/connection.h"
#include "core/flags.h"
#include "http/header.h"
#include "base/log.h"
#include "base/mem.h"
#include "policy/profiles.h"

HeaderSection* header_section = nullptr;

namespace {

// Case-insensitive equality. The length test comes first, so strncasecmp compares exactly the full
// strings.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), b.size()) == 0;
}

// Case-insensitive prefix test; a prefix longer than the text never matches.
bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Tries the part at every offset. An empty part matches at offset 0, even in empty text.
bool icontains(std::string_view text, std::string_view part) {
    for (size_t i = 0; i + part.size() <= text.size(); i++)
        if (strncasecmp(text.data() + i, part.data(), part.size()) == 0) return true;
    return false;
}

bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // OR-ing with 0x20 maps A–Z onto a–z, so one range test covers both cases.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // The c != 0 test is needed because strchr would find the set's terminating NUL and report 0
    // as a token character.
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
    // An empty name is not a token.
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!token_char(c)) return false;
    return true;
}

// Control characters other than the horizontal tab (CR, LF and NUL among them).
bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

bool pattern_matches(const RulePattern& pattern, const std::string& text) {
    // A zero result from reg_exec_n counts as a match. The length is passed, so the text needs no
    // terminator.
    return reg_exec_n(pattern.get(), text.data(), text.size()) == 0;
}

// The received fields the header parser keeps as members of the record and
// the serialisation writes from there: a removed one must go from the member
// too, or it would be written all the same.
struct MEMBER_FIELD {
    const char* name;
    // The HEADER member that holds this field's parsed value.
    char* HEADER::*member;
};
// Each entry's index is its bit in the removal mask that HeaderSection::filter builds.
const MEMBER_FIELD member_fields[] = {
    {"Content-Type", &HEADER::content_type},
    {"Accept-Encoding", &HEADER::accept_encoding},
    {"Location", &HEADER::location},
    {"WWW-Authenticate", &HEADER::www_authenticate},
    {"Authorization", &HEADER::authorization},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate},
    {"Proxy-Authorization", &HEADER::proxy_authorization},
    {"Referer", &HEADER::referer},
    {"User-Agent", &HEADER::user_agent},
    {"Cache-Control", &HEADER::cache_control},
    {"Expires", &HEADER::expires},
    {"If-Modified-Since", &HEADER::if_modified_since},
    {"Last-Modified", &HEADER::last_modified},
    {"Range", &HEADER::range},
    {"Via", &HEADER::via},
    {"Encapsulated", &HEADER::encapsulated},
    {"X-Forwarded-For", &HEADER::x_forwarded_for},
    {"Warning", &HEADER::warning},
    {"Age", &HEADER::age},
    {"X-Cache", &HEADER::x_cache},
};
constexpr size_t member_count = sizeof member_fields / sizeof member_fields[0];
// The removal mask is a uint32_t, so the table may hold at most 32 entries.
static_assert(member_count <= 32, "one bit per member field");

// Case-insensitive linear lookup; returns -1 for a field that has no member.
int member_index(std::string_view name) {
    for (size_t i = 0; i < member_count; i++)
        if (iequals(name, member_fields[i].name)) return static_cast<int>(i);
    return -1;
}

// Sets every member in `removed` (bits of member_fields) from the fields of
// the same name that were kept: challenges joined as the parser joins them,
// the first X-Cache, otherwise the last value; none kept leaves it empty.
void members_rebuild(HEADER* header, uint32_t removed) {
    for (size_t i = 0; i < member_count; i++) {
        if (!(removed & (1u << i))) continue;
        const MEMBER_FIELD& m = member_fields[i];
        std::string value;
        bool found = false;
        // Only fields kept so far are seen, because this runs before inserted fields are appended.
        // Fields flagged forward are skipped.
        for (const HTTP_HEADER& field : header->filtered_header) {
            if (field.forward || !iequals(field.name, m.name)) continue;
            // Example: kept WWW-Authenticate fields Basic and Bearer leave the member as
            // "Basic\r\nWWW-Authenticate: Bearer".
            if (m.member == &HEADER::www_authenticate && found) {
                value += "\r\nWWW-Authenticate: ";
                value += field.value;
            } else if (m.member == &HEADER::x_cache && found) {
                continue;
            } else {
                value = field.value;
            }
            found = true;
        }
        // When no kept field has that name, null is passed, clearing the member.
        header_set(header, header->*m.member, found ? value.c_str() : nullptr);
    }
}

} // namespace

// Compares the name case-insensitively with each listed name, so "content-length" is a framing
// field.
bool header_framing_field(std::string_view name) {
    static const char* const names[] = {"Content-Length",
                                        "Transfer-Encoding",
                                        "Content-Encoding",
                                        "Host",
                                        "Connection",
                                        "Keep-Alive",
                                        "Proxy-Connection",
                                        "Upgrade",
                                        "TE",
                                        "Trailer",
                                        "Trailers",
                                        "Expect"};
    for (const char* n : names)
        if (iequals(name, n)) return true;
    return false;
}

bool header_secret_field(std::string_view name) {
    // Prefix tests, so Cookie2 and Set-Cookie2 count as well.
    if (istarts_with(name, "Cookie") || istarts_with(name, "Set-Cookie")) return true;
    // Substring tests, so Proxy-Authorization and X-Auth-Token both contain a listed part.
    static const char* const parts[] = {"authorization", "token",   "password", "secret",
                                        "session",       "api-key", "apikey"};
    for (const char* part : parts)
        if (icontains(name, part)) return true;
    return false;
}

Header::Header(const Item& item, bool insert)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      groups(item.fields.list_at(2)), profiles(item.fields.list_at(3)),
      field_name(item.fields.text_at(4)), field_value(item.fields.text_at(5)),
      direction(item.fields.mask_at(6)) {
    // Insert rules keep their texts literal and only work out whether their value may be logged.
    if (insert) {
        secret = header_secret_field(field_name);
        return;
    }
    // An empty text leaves the pattern absent, and any_match then skips that condition.
    name_pattern = RulePattern(field_name);
    value_pattern = RulePattern(field_value);
    // Broken means a text was given but did not compile. applies() then excludes the rule, so it
    // neither keeps nor removes anything.
    broken = (!field_name.empty() && !name_pattern.present()) ||
             (!field_value.empty() && !value_pattern.present());
    if (broken)
        putlog(LOG_ERROR | LOG_HEADER,
               "header rule %s: a pattern does not compile, the rule never applies",
               comment.c_str());
}

// Globals are enabled and allow_first. The three subsections share a seven-field rule whose last
// field is the direction mask.
SECTION_LAYOUT HeaderSection::layout() {
    const std::vector<FieldType> rule = {
        FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST,       FieldType::STRING_LIST,
        FieldType::STRING, FieldType::STRING, FieldType::STRING_SELECT_MANY};
    return {{FieldType::BOOL, FieldType::BOOL},
            {{"allow", rule}, {"deny", rule}, {"insert", rule}}};
}

HeaderSection::HeaderSection(const tinyxml2::XMLDocument* schema)
    : Section("header-filtering", SECTION_RWLOCK, layout(), schema) {
    build_rules();
    // The global pointer is set after the rules are first built; the destructor clears it only if
    // it still points here.
    header_section = this;
}

HeaderSection::~HeaderSection() {
    if (header_section == this) header_section = nullptr;
}

// All three lists are rebuilt on each update. Allow and deny rules compile their patterns; insert
// rules do not.
void HeaderSection::update() {
    enabled_flag = global_fields.bool_at(0);
    allow_first = global_fields.bool_at(1);
    allow.clear();
    deny.clear();
    insert.clear();
    if (Subsection* sub = subsection_get("allow"))
        for (const Item& item : sub->items)
            allow.emplace_back(item, false);
    if (Subsection* sub = subsection_get("deny"))
        for (const Item& item : sub->items)
            deny.emplace_back(item, false);
    if (Subsection* sub = subsection_get("insert"))
        for (const Item& item : sub->items)
            insert.emplace_back(item, true);
}

void HeaderSection::item_check(const std::string& subsection, const FieldVector& fields) const {
    // Only insert entries are validated here, since allow and deny entries hold patterns rather
    // than literal names and values.
    if (subsection != "insert") return;
    const std::string& field_name = fields.text_at(4);
    const std::string& field_value = fields.text_at(5);
    // An empty name passes here, and filter skips such an entry. Proxy-Authorization is refused on
    // top of the framing list.
    if (!field_name.empty() && (!is_token(field_name) || header_framing_field(field_name) ||
                                iequals(field_name, "Proxy-Authorization")))
        throw ConfigFault(flawed_value(
            name, subsection, "field_name",
            "a header field name (a token) other than a framing or hop-by-hop field", field_name));
    // Tabs pass, while CR, LF, NUL and the other control characters are refused.
    if (has_control(field_value))
        throw ConfigFault(flawed_value(name, subsection, "field_value",
                                       "a header field value without control characters",
                                       field_value));
}

bool HeaderSection::applies(const Header& rule, CONNECTION_T* connection,
                            uint32_t direction) const {
    // The direction test is a bitwise AND, so a rule whose mask holds both HD_REQUEST and
    // HD_RESPONSE applies both ways.
    return rule.enabled && !rule.broken && (rule.direction & direction) &&
           profile_find(connection->groups, rule.groups) &&
           profile_find(connection->profiles, rule.profiles);
}

namespace {

// Whether one of the rules matches the field's name and value.
bool any_match(const std::vector<const Header*>& rules, const HTTP_HEADER& field) {
    for (const Header* rule : rules) {
        // An absent pattern skips its test, so a rule with both texts empty matches every field.
        if (rule->name_pattern.present() && !pattern_matches(rule->name_pattern, field.name))
            continue;
        if (rule->value_pattern.present() && !pattern_matches(rule->value_pattern, field.value))
            continue;
        return true;
    }
    return false;
}

} // namespace

bool HeaderSection::kept(const std::vector<const Header*>& allowing,
                         const std::vector<const Header*>& denying,
                         const HTTP_HEADER& field) const {
    // Framing fields are kept whatever the rules say.
    if (header_framing_field(field.name)) return true;
    // Allow-first: a field must match an allow rule and no deny rule. With no applying allow rule,
    // every non-framing field is removed.
    if (allow_first) return any_match(allowing, field) && !any_match(denying, field);
    // Otherwise a field is removed only when a deny rule matches and no allow rule does. With no
    // rules at all, every field is kept.
    return !any_match(denying, field) || any_match(allowing, field);
}

void HeaderSection::filter(CONNECTION_T* connection, int which) {
    // Any value of which other than 1 or 2 is ignored.
    if (!connection || (which != 1 && which != 2)) return;
    HEADER* header = which == 1 ? connection->request : connection->response;
    if (!header) return;
    // The lock is taken before the bypass and enabled checks and held to the end, because the rule
    // pointers collected below point into the section's lists.
    SectionReadLock guard(*this);
    if ((connection->bypass & BP_HEADER) || !enabled_flag) return;
    const uint32_t direction = which == 1 ? HD_REQUEST : HD_RESPONSE;
    const char* side = which == 1 ? "client" : "server";
    // filtered_header is cleared and rebuilt from the received fields on every call, so a second
    // call does not add inserted fields twice.
    header->flags |= HF_FILTERED;
    header->filtered_header.clear();
    // The reserve covers every received field plus every insert rule, the most the loops below can
    // push.
    header->filtered_header.reserve(header->header.size() + insert.size());
    // The rules that take part, kept per thread so that no header costs an
    // allocation once a thread has seen the longest lists.
    thread_local std::vector<const Header*> allowing, denying;
    // Cleared on every call, because the pointers refer to this section's lists and stay valid
    // only while the lock is held.
    allowing.clear();
    denying.clear();
    for (const Header& rule : allow)
        if (applies(rule, connection, direction)) allowing.push_back(&rule);
    for (const Header& rule : deny)
        if (applies(rule, connection, direction)) denying.push_back(&rule);
    uint32_t removed_members = 0;
    for (const HTTP_HEADER& field : header->header) {
        if (kept(allowing, denying, field)) {
            header->filtered_header.push_back(field);
            continue;
        }
        // Secret fields are logged by name only, keeping their values out of the log.
        if (header_secret_field(field.name))
            putlog(LOG_HEADER, "removed: from %s: %s", side, field.name.c_str());
        else
            putlog(LOG_HEADER, "removed: from %s: %s: %s", side, field.name.c_str(),
                   field.value.c_str());
        // Only fields without the forward flag set member bits. Example: removing Referer sets bit
        // 7, and members_rebuild then refills the referer member from any Referer field still
        // kept.
        if (!field.forward) {
            int index = member_index(field.name);
            if (index >= 0) removed_members |= 1u << index;
        }
    }
    // Members are rebuilt before inserts are appended, so inserted fields never reach them.
    if (removed_members) members_rebuild(header, removed_members);
    // Insert rules need the same applies() test plus a non-empty name and value. Their fields
    // carry forward flag 1 and come after all kept fields.
    for (const Header& rule : insert) {
        if (!applies(rule, connection, direction) || rule.field_name.empty() ||
            rule.field_value.empty())
            continue;
        header->filtered_header.push_back({1, rule.field_name, rule.field_value});
        if (rule.secret)
            putlog(LOG_HEADER, "added: to %s: %s", side, rule.field_name.c_str());
        else
            putlog(LOG_HEADER, "added: to %s: %s: %s", side, rule.field_name.c_str(),
                   rule.field_value.c_str());
    }
}
