#include "filter/redirect.h"

#include <cstring>

#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "base/regexp.h"
#include "core/connection.h"
#include "core/request_policy.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "net/socket.h"
#include "policy/profile_match.h"
#include "proxy/pipeline.h"

RedirectSection* redirect_section = nullptr;

Redirect::Redirect(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      groups(item.fields.list_at(2)), profiles(item.fields.list_at(3)),
      pattern_text(item.fields.text_at(4)), pattern(item.fields.text_at(4), pcre_options("imsx")),
      replacement(item.fields.text_at(5)), port(item.fields.int_at(6)),
      send_redirect(item.fields.bool_at(7)), encoding(item.fields.mask_at(8)),
      direction(item.fields.select_at(9)) {}

SECTION_LAYOUT RedirectSection::layout() {
    const std::vector<FieldType> rule = {FieldType::BOOL,
                                         FieldType::STRING,
                                         FieldType::STRING_LIST,
                                         FieldType::STRING_LIST,
                                         FieldType::STRING,
                                         FieldType::STRING,
                                         FieldType::INT,
                                         FieldType::BOOL,
                                         FieldType::STRING_SELECT_MANY,
                                         FieldType::STRING_SELECT_ONE};
    return {{FieldType::BOOL}, {{"rule", rule}}};
}

RedirectSection::RedirectSection(const tinyxml2::XMLDocument* schema)
    : Section("redirect", SECTION_RWLOCK, layout(), schema) {
    build_rules();
    redirect_section = this;
}

RedirectSection::~RedirectSection() {
    if (redirect_section == this) redirect_section = nullptr;
}

void RedirectSection::update() {
    enabled_flag = global_fields.bool_at(0);
    rules.clear();
    literals.clear();
    if (Subsection* sub = subsection_get("rule"))
        for (const Item& item : sub->items) {
            Redirect& rule = rules.emplace_back(item);
            if (!rule.pattern.present()) continue;
            // Patterns are compiled caseless and extended.
            PatternLiteral literal = pattern_literal(rule.pattern_text, true);
            if (literal.required.size() >= 2) rule.literal = literals.add_word(literal.required);
        }
}

size_t redirect_path_start(const std::string& target) {
    size_t scheme = target.find("://");
    return target.find('/', scheme == std::string::npos ? 0 : scheme + 3);
}

bool redirect_unsafe(const std::string& target) {
    for (unsigned char ch : target)
        if (ch <= 0x20 || ch == 0x7f) return true;
    return false;
}

namespace {

std::string owned(char* text) {
    std::string out = text ? text : "";
    xfree(text);
    return out;
}

// A target as it may go into a log line: control bytes shown as \xNN.
std::string log_safe(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch == 0x7f) {
            out += "\\x";
            out += hex[ch >> 4];
            out += hex[ch & 15];
        } else {
            out += (char)ch;
        }
    }
    return out;
}

bool admits(int direction, int response_mode) {
    switch (direction) {
    case RD_BOTH:
        return true;
    case RD_REQUEST:
        return response_mode == 0;
    case RD_RESPONSE:
        return response_mode == 1;
    default:
        return false;
    }
}

// The subject of the request: its full URL when it has a host, else its
// path alone.
std::string request_subject(const HEADER* r) {
    if (r->host && *r->host)
        return std::string(r->protocol ? r->protocol : "") + "://" + r->host +
               (r->file ? r->file : "");
    return r->file ? r->file : "";
}

// A response's Location that is neither a URL nor a path is left alone.
bool location_parses(const char* location) {
    if (!location || !*location) return false;
    if (location[0] == '/') return true;
    URL* url = url_parse(location);
    if (!url) return false;
    url_free(url);
    return true;
}

// The new URL a target names for a request (the target with the request's
// protocol in front when it has no "://"); null when it does not parse.
// The host and path are put in the spelling the request's own have, so the
// filters after the redirection match the target as they match any request.
URL* target_url(const HEADER* r, const std::string& target) {
    URL* url = nullptr;
    if (target.find("://") != std::string::npos) {
        url = url_parse(target.c_str());
    } else {
        std::string absolute = std::string(r->protocol ? r->protocol : "http") + "://" + target;
        url = url_parse(absolute.c_str());
    }
    std::string host;
    if (url && !url_host_canonical(url->host ? url->host : "", host)) {
        url_free(url);
        return nullptr;
    }
    if (url) {
        xfree(url->host);
        url->host = xstrdup(host.c_str());
        std::string file = url_path_canonical(url->file ? url->file : "/");
        xfree(url->file);
        url->file = xstrdup(file.c_str());
    }
    return url;
}

void refuse_target(CONNECTION_T* c, const std::string& subject, const std::string& target) {
    putlog(LOG_WARNING | LOG_REDIRECT, "[IP:%s] refused redirect target for %s: %s", c->ip.c_str(),
           subject.c_str(), log_safe(target).c_str());
    c->keepalive_client = 0;
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->variables["FILTER"] = "Redirect";
    c->variables["REASON"] = "invalid redirect target";
    if (!policy_send_template("badrequest", c, 400)) policy_send_template("unknown", c, 400);
    c->log.set_cachecode(CC_TCP_DENIED);
    c->log.set_peercode(PC_DIRECT);
    c->log.peer = "trovan";
    c->log.size = 0;
    c->log.status = 400;
    c->log.filter = "redirect";
    c->log.reason = "invalid redirect target";
}

// Whether the target may be used: no unsafe byte, within the URL limit, and
// a host that parses when it names one. *url receives the parsed URL for a
// target that names a host.
bool target_valid(const HEADER* r, const std::string& target, URL** url) {
    *url = nullptr;
    if (target.empty() || target.size() > HEADER_URI_MAX || redirect_unsafe(target)) return false;
    if (target[0] == '/') return true;
    *url = target_url(r, target);
    return *url != nullptr;
}

} // namespace

bool RedirectSection::find(CONNECTION_T* c, const std::string& subject, int response_mode,
                           const Redirect** rule, std::string* target) const {
    std::string decoded;
    bool have_decoded = false;
    // The words found in the subject and in its decoded form, looked for
    // once, when the first rule with a word asks.
    uint64_t found[2] = {0, 0};
    bool searched[2] = {false, false};
    for (const Redirect& candidate : rules) {
        if (!candidate.enabled || !candidate.pattern.present() ||
            !admits(candidate.direction, response_mode))
            continue;
        const bool on_decoded = candidate.encoding & RE_MATCH_DECODED;
        const std::string* text = &subject;
        if (on_decoded) {
            if (!have_decoded) {
                decoded = owned(url_decode(subject.c_str(), subject.size()));
                have_decoded = true;
            }
            text = &decoded;
        }
        if (candidate.literal >= 0) {
            if (!searched[on_decoded]) {
                found[on_decoded] = literals.find(text->data(), text->size(), ~uint64_t{0});
                searched[on_decoded] = true;
            }
            if (!(found[on_decoded] & (uint64_t{1} << candidate.literal))) continue;
        }
        if (!profile_find(c->groups, candidate.groups) ||
            !profile_find(c->profiles, candidate.profiles))
            continue;
        REGMATCH_T* m = reg_sub_exec_n(candidate.pattern.get(), text->data(), text->size(), 0);
        if (!m) continue;
        std::string out = reg_sub_parse(candidate.replacement.c_str(), m, &c->variables);
        reg_sub_match_free(m);
        size_t path = redirect_path_start(out);
        if (path != std::string::npos && (candidate.encoding & (RE_ENCODE | RE_DECODE))) {
            std::string rest = out.substr(path + 1);
            rest = (candidate.encoding & RE_ENCODE) ? owned(url_encode(rest.c_str(), rest.size()))
                                                    : owned(url_decode(rest.c_str(), rest.size()));
            out.resize(path + 1);
            out += rest;
        }
        *rule = &candidate;
        *target = std::move(out);
        return true;
    }
    return false;
}

int RedirectSection::redirect_do(CONNECTION_T* c, int response_mode) {
    if (!c || (c->bypass & BP_REDIRECT)) return 0;
    HEADER* r = c->request;
    if (response_mode ? !c->response || !c->response->location : !r) return 0;
    {
        // Off or without rules: nothing to build the subject for.
        SectionReadLock guard(*this);
        if (!enabled_flag || rules.empty()) return 0;
    }

    std::string subject;
    if (response_mode) {
        if (!location_parses(c->response->location)) return 0;
        subject = c->response->location;
    } else {
        subject = request_subject(r);
    }
    // The rules are consulted under the lock; what the deciding rule asks
    // for is copied, so that nothing is sent to the client while it is held.
    std::string target;
    bool send_redirect = false;
    int port = -1;
    {
        SectionReadLock guard(*this);
        if (!enabled_flag) return 0;
        const Redirect* rule = nullptr;
        if (!find(c, subject, response_mode, &rule, &target)) return 0;
        send_redirect = rule->send_redirect;
        port = rule->port;
    }

    URL* url = nullptr;
    // The request the target is judged against: for a response, its request.
    if (!r || !target_valid(r, target, &url)) {
        url_free(url);
        if (response_mode || !r) {
            putlog(LOG_WARNING | LOG_REDIRECT, "[IP:%s] refused redirect target for %s: %s",
                   c->ip.c_str(), subject.c_str(), log_safe(target).c_str());
            return 0;
        }
        refuse_target(c, subject, target);
        return 1;
    }

    if (response_mode) {
        url_free(url);
        putlog(LOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", c->ip.c_str(), subject.c_str(),
               target.c_str());
        header_set(c->response, c->response->location, target.c_str());
        return 0;
    }

    if (send_redirect) {
        url_free(url);
        putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", c->ip.c_str(),
               subject.c_str(), target.c_str());
        std::string location = target;
        if (target[0] != '/' && c->url_command) {
            std::string commands = owned(url_command_create(c->url_command));
            size_t scheme = location.find("://");
            if (scheme != std::string::npos)
                location.insert(scheme + 3, commands);
            else
                location.insert(0, commands);
        }
        HEADER* response = header_new();
        response->type = HT_RESPONSE;
        response->version = HV_11;
        response->code = 302;
        response->content_length = 0;
        response->flags |= HF_LENGTH;
        response->location = xstrdup(location.c_str());
        // A body still on its way cannot be told from the next request.
        if (r->flags & HF_BODY_PENDING) c->keepalive_client = 0;
        header_send(response, c, 0, HK_CLIENT);
        http_header_free(response);
        c->log.set_peercode(PC_DIRECT);
        c->log.peer = "trovan";
        c->log.size = 0;
        c->log.status = 302;
        return 1;
    }

    // Internal redirection: the request now names the target.
    if (url) {
        header_set(r, r->protocol, url->protocol);
        header_set(r, r->host, url->host);
        // The port comes from the target (its scheme's default when it names
        // none), never from the host text.
        if (url->port > 0) r->port = url->port;
        header_set(r, r->file, url->file ? url->file : "/");
        url_free(url);
    } else {
        header_set(r, r->file, url_path_canonical(target).c_str());
    }
    if (port != -1) r->port = port;
    if (r->host && *r->host) {
        if (r->type == HT_ORIGIN) {
            putlog(LOG_WARNING | LOG_HEADER, "this was a HTTP request, it's now a proxy request");
            r->type = HT_ABSOLUTE;
        }
        header_complete(r);
        c->log.url = r->url ? r->url : "-";
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", c->ip.c_str(), subject.c_str(),
               r->protocol ? r->protocol : "", r->host, r->file);
    } else {
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", c->ip.c_str(), subject.c_str(),
               r->file);
    }
    return 0;
}
