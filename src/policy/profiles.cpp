// Profiles: list matching, the "profiles" section and the recomputation of
// a connection's profiles.
#include "policy/profiles.h"

#include <algorithm>

#include "core/connection.h"
#include "policy/general.h"
#include "http/header.h"
#include "base/log.h"
#include "http/urlcommand.h"

ProfileSection* profile_section = nullptr;

static time_t profile_clock_system() {
    return time(nullptr);
}

// A replaceable function pointer that returns the system time by default; profiles_update reads
// the time for its windows through it.
PROFILE_CLOCK profile_clock = profile_clock_system;
// The facts of the connection's own request, response and URL commands.
static void profile_facts_connection(const CONNECTION_T* connection, PROFILE_FACTS* facts) {
    // Null strings become empty optionals, so pattern_holds can tell a missing value from an empty
    // one.
    auto text = [](const char* value) {
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    if (const HEADER* request = connection->request) {
        facts->request = true;
        facts->protocol = text(request->protocol);
        facts->host = text(request->host);
        facts->file = text(request->file);
        facts->request_raw = text(request->raw);
        facts->port = request->port;
    }
    if (const HEADER* response = connection->response) {
        facts->response = true;
        facts->content_type = text(response->content_type);
        facts->response_raw = text(response->raw);
    }
    if (const URL_COMMAND* command = connection->url_command) {
        std::vector<std::string> names;
        // url_command is an array ended by an entry with a null name. Every name is collected in
        // order.
        for (; command->name; command++)
            names.emplace_back(command->name);
        facts->url_commands = std::move(names);
    }
}

// profiles_update skips the facts hook when it is null. No categories hook is set by default.
PROFILE_FACTS_HOOK profile_facts_hook = profile_facts_connection;
PROFILE_ADJUST_HOOK profile_categories_hook = nullptr;


// ---------------------------------------------------------------------------
// Time windows

static int tm_component(const struct tm& now, int k) {
    // Gives each component in the form the windows store it: the full year, months counted from 0
    // and weekdays from 0 (Sunday). Minute and any other index fall to the default.
    switch (k) {
    case TW_YEAR:
        return now.tm_year + 1900;
    case TW_MONTH:
        return now.tm_mon;
    case TW_MDAY:
        return now.tm_mday;
    case TW_WDAY:
        return now.tm_wday;
    case TW_HOUR:
        return now.tm_hour;
    default:
        return now.tm_min;
    }
}

// With timematch 0, the set components read as one number from year to minute, so start and end
// bound a single span. For example, with start 8:30 and end 17:15, 9:00 passes because the hour 9
// already exceeds 8, but 8:20 fails on its minute.
bool TIME_WINDOW::holds(int timematch, const struct tm& now) const {
    if (timematch == 0) {
        // Not before the start, compared as one number from year to minute.
        for (int k = 0; k < TW_COUNT; k++) {
            if (!start.set[k]) continue;
            int value = tm_component(now, k);
            if (value < start.value[k]) return false;
            if (value > start.value[k]) break;
        }
        // Not after the end.
        for (int k = 0; k < TW_COUNT; k++) {
            if (!end.set[k]) continue;
            int value = tm_component(now, k);
            if (value > end.value[k]) return false;
            if (value < end.value[k]) break;
        }
        return true;
    }
    // Any other timematch bounds each date component on its own, so months 3-5 with hours 9-17
    // holds only during those hours on days in those months.
    for (int k = TW_YEAR; k <= TW_WDAY; k++) {
        if (!start.set[k] && !end.set[k]) continue;
        int value = tm_component(now, k);
        if (start.set[k] && value < start.value[k]) return false;
        if (end.set[k] && value > end.value[k]) return false;
    }
    int hour = now.tm_hour, minute = now.tm_min;
    // When an hour is set, minutes matter only at the boundary hours. With 9:30 to 17:15, 9:10 and
    // 17:20 fail but 12:50 holds. Without an hour, minutes are bounded on their own in every hour.
    if (start.set[TW_HOUR] || end.set[TW_HOUR]) {
        if (start.set[TW_HOUR]) {
            if (hour < start.value[TW_HOUR]) return false;
            if (hour == start.value[TW_HOUR] && start.set[TW_MINUTE] &&
                minute < start.value[TW_MINUTE])
                return false;
        }
        if (end.set[TW_HOUR]) {
            if (hour > end.value[TW_HOUR]) return false;
            if (hour == end.value[TW_HOUR] && end.set[TW_MINUTE] && minute > end.value[TW_MINUTE])
                return false;
        }
    } else {
        if (start.set[TW_MINUTE] && minute < start.value[TW_MINUTE]) return false;
        if (end.set[TW_MINUTE] && minute > end.value[TW_MINUTE]) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Section

// Entry fields: enabled, comment, log_profiles, groups, profiles, protocol,
// host, file, mimetype, ports, urlcommands, proxyname, requestheader,
// responseheader, month, day, weekday, hour, minute, timematch, addprofiles,
// removeprofiles.
const SECTION_LAYOUT ProfileSection::layout = {
    {}, {{"profile", {FieldType::BOOL,         FieldType::STRING,
                      FieldType::BOOL,         FieldType::STRING_LIST,
                      FieldType::STRING_LIST,  FieldType::STRING,
                      FieldType::STRING,       FieldType::STRING,
                      FieldType::STRING,       FieldType::PORT_RANGE_LIST,
                      FieldType::STRING_LIST,  FieldType::STRING,
                      FieldType::STRING,       FieldType::STRING,
                      FieldType::STRING_RANGE, FieldType::INT_RANGE,
                      FieldType::STRING_RANGE, FieldType::INT_RANGE,
                      FieldType::INT_RANGE,    FieldType::STRING_SELECT_ONE,
                      FieldType::STRING_LIST,  FieldType::STRING_LIST}}}};

// A pattern field: the text, its compiled form, and whether a non-empty text
// failed to compile.
static void pattern_build(const FieldVector& fields, size_t position, std::string& text,
                          RulePattern& pattern, bool& broken) {
    text = fields.text_at(position);
    pattern = fields.pattern_at(position);
    if (!text.empty() && !pattern.present()) broken = true;
}

// Fields 14 to 18 fill month, day, weekday, hour and minute in that order, setting both ends of
// the component when the field is active; inactive fields leave the component unset and unchecked.
Profile::Profile(const Item& item) {
    const FieldVector& f = item.fields;
    enabled = f.bool_at(0);
    comment = f.text_at(1);
    log_profiles = f.bool_at(2);
    groups = f.list_at(3);
    profiles = f.list_at(4);
    pattern_build(f, 5, protocol_text, protocol, broken);
    pattern_build(f, 6, host_text, host, broken);
    pattern_build(f, 7, file_text, file, broken);
    pattern_build(f, 8, mimetype_text, mimetype, broken);
    ports = f.port_ranges_at(9);
    urlcommands = f.list_at(10);
    pattern_build(f, 11, proxyname_text, proxyname, broken);
    pattern_build(f, 12, requestheader_text, requestheader, broken);
    pattern_build(f, 13, responseheader_text, responseheader, broken);
    static const int components[5] = {TW_MONTH, TW_MDAY, TW_WDAY, TW_HOUR, TW_MINUTE};
    for (int k = 0; k < 5; k++) {
        if (!f.active_at(14 + k)) continue;
        auto [first, second] = f.range_at(14 + k);
        window.start.set[components[k]] = window.end.set[components[k]] = true;
        window.start.value[components[k]] = first;
        window.end.value[components[k]] = second;
    }
    timematch = f.select_at(19);
    addprofiles = f.list_at(20);
    removeprofiles = f.list_at(21);
    // A broken entry stays in the list, but profile_applies always rejects it.
    if (broken)
        putlog(LOG_ERROR | LOG_PROFILES,
               "profile entry %s: a pattern does not compile, the entry never applies",
               comment.c_str());
}

ProfileSection::ProfileSection(const tinyxml2::XMLDocument* schema)
    : Section("profiles", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

void ProfileSection::update() {
    rules.clear();
    if (Subsection* sub = subsection_get("profile"))
        for (const Item& item : sub->items)
            rules.emplace_back(item);
    // has_rules lets profiles_update skip the time and facts work without taking the lock. The
    // release store pairs with the acquire load there.
    has_rules.store(!rules.empty(), std::memory_order_release);
}

// A pattern condition: holds when no pattern is set; otherwise the text
// must exist and match.
static bool pattern_holds(const RulePattern& pattern, const std::optional<std::string>& text) {
    if (!pattern.present()) return true;
    return text && pattern.matches(text->c_str());
}

static bool profile_applies(const Profile& rule, const CONNECTION_T* connection,
                            const PROFILE_FACTS& facts, const struct tm& now) {
    if (!rule.enabled || rule.broken) return false;
    if (!profile_find(connection->groups, rule.groups)) return false;
    if (!profile_find(connection->profiles, rule.profiles)) return false;
    // A port list is ignored when there is no request. A set mimetype, header, protocol, host or
    // file pattern rejects the entry unless the request or response it needs exists.
    if (!rule.ports.empty() && facts.request && !rule.ports.has(facts.port)) return false;
    if (rule.mimetype.present() &&
        !(facts.response && pattern_holds(rule.mimetype, facts.content_type)))
        return false;
    if (rule.requestheader.present() &&
        !(facts.request && pattern_holds(rule.requestheader, facts.request_raw)))
        return false;
    if (rule.responseheader.present() &&
        !(facts.response && pattern_holds(rule.responseheader, facts.response_raw)))
        return false;
    if (rule.protocol.present() && !(facts.request && pattern_holds(rule.protocol, facts.protocol)))
        return false;
    if (rule.host.present() && !(facts.request && pattern_holds(rule.host, facts.host)))
        return false;
    if (rule.file.present() && !(facts.request && pattern_holds(rule.file, facts.file)))
        return false;
    // At least one of the request's command names must be in the entry's list; a request with no
    // commands is rejected.
    if (!rule.urlcommands.empty()) {
        if (!facts.url_commands) return false;
        bool found = false;
        for (const std::string& name : *facts.url_commands)
            if (std::find(rule.urlcommands.begin(), rule.urlcommands.end(), name) !=
                rule.urlcommands.end())
                found = true;
        if (!found) return false;
    }
    // The proxy name comes from proxy_hostname, which may take the general section's read lock on
    // every evaluation.
    if (rule.proxyname.present() && !rule.proxyname.matches(proxy_hostname().c_str())) return false;
    return rule.window.holds(rule.timematch, now);
}

// Entries run in order against the connection's live profile list, so each one sees earlier
// additions and removals. An entry adding "x" makes a later entry that requires "x" apply.
void ProfileSection::profiles_apply(CONNECTION_T* connection, const PROFILE_FACTS& facts,
                                    const struct tm& now) {
    SectionReadLock guard(*this);
    for (const Profile& rule : rules) {
        if (!profile_applies(rule, connection, facts, now)) continue;
        std::vector<std::string>& have = connection->profiles;
        for (const std::string& name : rule.addprofiles) {
            // An added name is appended only once, while removal erases every copy; both steps are
            // logged only when the entry asks for it. Removal runs after addition, so a name in
            // both lists ends up removed.
            if (std::find(have.begin(), have.end(), name) != have.end()) continue;
            have.push_back(name);
            if (rule.log_profiles) putlog(LOG_PROFILES, "%s Profile: %s", "Added", name.c_str());
        }
        for (const std::string& name : rule.removeprofiles) {
            have.erase(std::remove(have.begin(), have.end(), name), have.end());
            if (rule.log_profiles) putlog(LOG_PROFILES, "%s Profile: %s", "Removed", name.c_str());
        }
    }
}

// Joins names with commas up to 2045 characters and stops at the first name that would overflow
// rather than skipping it. A 2040-character text cannot take a 5-character name plus its comma
// (2046).
std::string profile_text(const std::vector<std::string>& profiles) {
    static const size_t limit = 2045;
    std::string text;
    for (const std::string& name : profiles) {
        size_t extra = name.size() + (text.empty() ? 0 : 1);
        if (text.size() + extra > limit) break;
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

void ProfileSection::profiles_update(CONNECTION_T* connection) {
    // Without entries there is nothing to evaluate: the request's facts and
    // the local time (a copy of the header, a lock in the C library) are
    // gathered only for entries to look at.
    if (has_rules.load(std::memory_order_acquire)) {
        time_t now = profile_clock();
        struct tm local;
        localtime_r(&now, &local);
        PROFILE_FACTS facts;
        if (profile_facts_hook) profile_facts_hook(connection, &facts);
        profiles_apply(connection, facts, local);
    }
    // The categories hook runs on every update, with or without entries, before the log text is
    // built.
    if (profile_categories_hook) profile_categories_hook(connection);
    std::string text = profile_text(connection->profiles);
    // An empty profile list is logged as "-".
    connection->log.profiles = text.empty() ? std::string("-") : text;
    // The time-outs are recomputed last because general entries are selected by the profiles just
    // settled.
    if (general_section) general_section->set_general_properties(connection);
}
