/*
 * Scores response bodies against keyword rules and blocks a response whose total reaches the
 * section's threshold. update rebuilds the rule list, registers each compiled keyword text in a
 * shared literal set, and numbers the distinct MIME pattern texts as groups so that one type test
 * can be reused across rules. keyword_buffcheck reports whether any keyword rule fits the
 * connection, and keyword_respcheck scores the body and blocks through check_and_block.
 * keyword_prerespmod answers the "score" URL command with a page showing the score. check and
 * check_match each take the read lock themselves.
 */
#include "filter/keyword.h"

#include <strings.h>

#include <unordered_map>

#include "base/filebuf.h"
#include "base/log.h"
#include "core/connection.h"
#include "core/processors.h"
#include "core/request_policy.h"
#include "filter/matchpage.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "policy/profile_match.h"
#include "proxy/pipeline.h"

KeywordSection* keyword_section = nullptr;

// Reads the fields in layout order: 0 enabled, 1 comment, 2 groups, 3 profiles, 4 MIME pattern
// (also kept as text for grouping), 5 keyword pattern, 6 score.
Keyword::Keyword(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      groups(item.fields.list_at(2)), profiles(item.fields.list_at(3)),
      mime(item.fields.pattern_at(4)), mime_text(item.fields.text_at(4)),
      keyword(item.fields.pattern_at(5)), score(item.fields.int_at(6)) {}

SECTION_LAYOUT KeywordSection::layout() {
    const std::vector<FieldType> rule = {
        FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING_LIST,
        FieldType::STRING, FieldType::STRING, FieldType::INT};
    // Globals: enabled, threshold and template name; one subsection holds the rules.
    return {{FieldType::BOOL, FieldType::INT, FieldType::STRING}, {{"keywords", rule}}};
}

KeywordSection::KeywordSection(const tinyxml2::XMLDocument* schema)
    : Section("keywords-filtering", SECTION_RWLOCK, layout(), schema) {
    build_rules();
    keyword_section = this;
    processors.Add(keyword_buffcheck, Stage::BufferDecision, "keyword filter");
    processors.Add(keyword_respcheck, Stage::ResponseCheck, "keyword filter");
    hooks.Add(keyword_prerespmod, HOOK_PRE_RESPONSE);
}

KeywordSection::~KeywordSection() {
    if (keyword_section == this) keyword_section = nullptr;
}

void KeywordSection::update() {
    enabled_flag = global_fields.bool_at(0);
    threshold = global_fields.int_at(1);
    template_name = global_fields.text_at(2);
    rules.clear();
    literals.clear();
    // Maps each distinct MIME text to a group id in order of first appearance. Example: the texts
    // text/html, image/.* and text/html get groups 0, 1 and 0.
    std::unordered_map<std::string, int> groups;
    if (Subsection* sub = subsection_get("keywords"))
        for (const Item& item : sub->items) {
            rules.emplace_back(item);
            Keyword& rule = rules.back();
            // Only rules whose keyword compiled register the text of field 5 with the literal set.
            if (rule.keyword.present()) rule.literal = literals.add(item.fields.text_at(5));
            if (rule.mime.present())
                rule.mime_group =
                    groups.emplace(rule.mime_text, static_cast<int>(groups.size())).first->second;
        }
}

// Caller holds the read lock.
bool KeywordSection::active(CONNECTION_T* c) const {
    // A missing connection, a disabled section, a bypassing connection or a web-interface request
    // is never scored.
    return c && enabled_flag && !(c->bypass & BP_KEYWORD) && !isthis_interface_request(c);
}

bool KeywordSection::fits(const Keyword& rule, CONNECTION_T* c, MimeMemo& memo) const {
    if (!rule.enabled) return false;
    // The type condition first: mostly already known from the rule before.
    if (rule.mime.present()) {
        // The memo holds the last group tested, so consecutive rules with the same MIME text reuse
        // its result instead of matching the Content-Type again. A missing type is tested as "".
        if (memo.group != rule.mime_group) {
            const HEADER* response = c->response;
            const char* type = response && response->content_type ? response->content_type : "";
            memo.group = rule.mime_group;
            memo.result = rule.mime.matches(type);
        }
        if (!memo.result) return false;
    }
    return profile_find(c->groups, rule.groups) && profile_find(c->profiles, rule.profiles);
}

int KeywordSection::check(CONNECTION_T* c, const Filebuf* body) {
    SectionReadLock guard(*this);
    if (!active(c)) return 0;
    // A null buffer, null data or zero size counts as no body.
    const bool has_body = body && body->data && body->size > 0;
    int total = 0;
    // Plain keywords of fitting rules are searched afterwards, all in one pass.
    uint64_t wanted = 0;
    MimeMemo memo;
    for (const Keyword& rule : rules) {
        if (!fits(rule, c, memo)) continue;
        // Rules with a literal are only marked in the wanted mask here; their scores are added
        // after the single search.
        if (rule.literal >= 0 && has_body) {
            wanted |= uint64_t{1} << rule.literal;
            continue;
        }
        // A fitting rule scores when it has no keyword pattern or there is no body to search;
        // otherwise its pattern must match the body.
        if (!rule.keyword.present() || !has_body ||
            reg_exec_n(rule.keyword.get(), body->data, body->size) == 0)
            total += rule.score;
    }
    if (wanted) {
        // Each rule whose literal bit is set in the result adds its score.
        const uint64_t found = literals.find(body->data, body->size, wanted);
        for (const Keyword& rule : rules)
            if (rule.literal >= 0 && (found & (uint64_t{1} << rule.literal))) total += rule.score;
    }
    return total;
}

int KeywordSection::check_match(CONNECTION_T* c) {
    SectionReadLock guard(*this);
    // Returns 1 as soon as a rule with a keyword pattern fits the connection; the body is never
    // looked at.
    if (!active(c)) return 0;
    MimeMemo memo;
    for (const Keyword& rule : rules)
        if (rule.keyword.present() && fits(rule, c, memo)) return 1;
    return 0;
}

int KeywordSection::check_and_block(CONNECTION_T* c, const Filebuf* body) {
    // check takes and releases the lock itself; the threshold and template are then read under a
    // second lock.
    int total = check(c, body);
    if (total == 0) return 0;
    std::string name;
    int limit = 0;
    {
        SectionReadLock guard(*this);
        limit = threshold;
        name = template_name.empty() ? "blocked" : template_name;
    }
    // THRESHOLD and SCORE are set for every nonzero score, whether or not it blocks.
    c->variables["THRESHOLD"] = std::to_string(limit);
    c->variables["SCORE"] = std::to_string(total);
    // Example: a score of 12 with threshold 10 blocks, with REASON "score: 12 exceeded threshold:
    // 10"; a score of 10 also blocks, while 9 passes.
    if (total < limit) return 0;
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->variables["FILTER"] = "KeyWord Filter";
    c->variables["REASON"] =
        "score: " + std::to_string(total) + " exceeded threshold: " + std::to_string(limit);
    c->log.reason = std::to_string(total);
    c->log.filter = "keyword-filter";
    putlog(LOG_KEYWORD, "blocked: [IP: %s] score:%d threshold:%d", c->ip.c_str(), total, limit);
    // A template that cannot be sent falls back to the built-in "blocked" page, unless that was
    // the one that failed.
    if (!policy_send_template(name.c_str(), c, 200) && strcasecmp(name.c_str(), "blocked") != 0)
        policy_send_template("blocked", c, 200);
    c->log.set_cachecode(CC_TCP_DENIED);
    c->log.set_peercode(PC_DIRECT);
    c->log.peer = "trovan";
    c->log.status = 403;
    return 1;
}

int keyword_buffcheck(CONNECTION_T* c, Filebuf*) {
    if (!keyword_section || !c || isthis_interface_request(c)) return 0;
    return keyword_section->check_match(c);
}

int keyword_respcheck(CONNECTION_T* c, Filebuf* body) {
    if (!keyword_section || !c || isthis_interface_request(c)) return 0;
    return keyword_section->check_and_block(c, body);
}

int keyword_prerespmod(void* connection, void* body) {
    CONNECTION_T* c = static_cast<CONNECTION_T*>(connection);
    // Acts only on requests carrying the score URL command. The score is computed over the body
    // passed in, and 1 is returned once the page has been attempted.
    if (!keyword_section || !c || !url_command_find(c->url_command, "score")) return 0;
    int score = keyword_section->check(c, static_cast<Filebuf*>(body));
    score_show(c, score);
    return 1;
}

bool score_show(CONNECTION_T* c, int score) {
    if (!c) return false;
    Filebuf page;
    // The page is the shared match page with a single score row.
    match_page_begin(&page, c, "Keyword score for ");
    match_page_row(&page, "Score: " + std::to_string(score));
    match_page_end(&page);
    return match_page_send(c, &page);
}
