#include "filter/rewrite.h"

#include <cinttypes>
#include <cstring>

#include "base/filebuf.h"
#include "base/log.h"
#include "base/regexp.h"
#include "core/connection.h"
#include "core/processors.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "policy/general.h"
#include "policy/profile_match.h"
#include "proxy/pipeline.h"

RewriteSection* rewrite_section = nullptr;

Rewrite::Rewrite(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      profiles(item.fields.list_at(2)), mime(item.fields.pattern_at(3)),
      pattern_text(item.fields.text_at(4)), pattern(item.fields.text_at(4), pcre_options("imsx")),
      replacement(item.fields.text_at(5)), applies_to(item.fields.mask_at(6)) {
    if (!pattern.present()) return;
    // Patterns are compiled caseless and extended.
    PatternLiteral literal = pattern_literal(pattern_text, true);
    if (literal.whole) word.emplace(literal.required);
}

SECTION_LAYOUT RewriteSection::layout() {
    const std::vector<FieldType> rule = {
        FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST,       FieldType::STRING,
        FieldType::STRING, FieldType::STRING, FieldType::STRING_SELECT_MANY};
    return {{FieldType::BOOL}, {{"rule", rule}}};
}

RewriteSection::RewriteSection(const tinyxml2::XMLDocument* schema)
    : Section("rewrite", SECTION_RWLOCK, layout(), schema) {
    build_rules();
    rewrite_section = this;
    processors.Add(rewrite_reqmod, Stage::RequestBody, "rewrite");
    processors.Add(rewrite_respmod, Stage::ResponseBody, "rewrite");
    processors.Add(rewrite_buffcheck, Stage::BufferDecision, "rewrite");
    processors.Add(rewrite_reqheader, Stage::RequestHeaderText, "rewrite");
    processors.Add(rewrite_respheader, Stage::ResponseHeaderText, "rewrite",
                   rewrite_respheader_acts);
}

RewriteSection::~RewriteSection() {
    if (rewrite_section == this) rewrite_section = nullptr;
}

void RewriteSection::update() {
    enabled_flag = global_fields.bool_at(0);
    rules.clear();
    if (Subsection* sub = subsection_get("rule"))
        for (const Item& item : sub->items)
            rules.emplace_back(item);
}

bool RewriteSection::selected(const Rewrite& rule, CONNECTION_T* c, int kind) const {
    if (!rule.enabled || !(rule.applies_to & (uint32_t)kind)) return false;
    if (!profile_find(c->profiles, rule.profiles)) return false;
    // The type condition holds only for response bodies; for every other
    // text it is tried on the empty text.
    if (c->request && rule.mime.present()) {
        const char* type = kind == RW_BODY && c->response && c->response->content_type
                               ? c->response->content_type
                               : "";
        if (!rule.mime.matches(type)) return false;
    }
    return rule.pattern.present();
}

int RewriteSection::check_match(CONNECTION_T* c, int kind) {
    if (!c || (c->bypass & BP_REWRITE)) return 0;
    SectionReadLock guard(*this);
    if (!enabled_flag) return 0;
    for (const Rewrite& rule : rules)
        if (selected(rule, c, kind)) return 1;
    return 0;
}

namespace {

const char* kind_label(int kind) {
    switch (kind) {
    case RW_CLIENT_HEADER:
        return "client header";
    case RW_SERVER_HEADER:
        return "server header";
    case RW_BODY:
        return "body";
    default:
        return "post body";
    }
}

// The most a rewritten text of the kind may hold.
uint64_t size_limit(CONNECTION_T* c, int kind) {
    switch (kind) {
    case RW_CLIENT_HEADER:
    case RW_SERVER_HEADER:
        return HEADER_BLOCK_MAX;
    case RW_BODY: {
        uint64_t limit = general_section ? general_section->maxdbuffer_get(c) : 0;
        return limit ? limit : HTTP_BUFFER_DEFAULT_MAX;
    }
    default:
        return PIPELINE_BODY_BUFFER_MAX;
    }
}

} // namespace

bool RewriteSection::rewrite_do(CONNECTION_T* c, Filebuf* buffer, int kind) {
    if (!c || !buffer || !buffer->data || buffer->size == 0 || (c->bypass & BP_REWRITE))
        return false;
    const bool header = kind == RW_CLIENT_HEADER || kind == RW_SERVER_HEADER;
    const uint64_t limit = size_limit(c, kind);
    // A header text is the text up to its NUL; the NUL stays after it.
    uint64_t length = header ? strnlen(buffer->data, buffer->size) : buffer->size;
    const bool nul = header && length < buffer->size;

    SectionReadLock guard(*this);
    if (!enabled_flag) return false;
    // Each rule's output becomes the next rule's input. The text stays where
    // it is while rules only shorten it in place; a rule that writes a new
    // text leaves it in `current`, whose storage the buffer takes over.
    Filebuf current, out;
    Filebuf* holder = buffer; // where the text is: data[0, size)
    uint64_t size = length;
    bool changed = false;
    for (const Rewrite& rule : rules) {
        if (!selected(rule, c, kind)) continue;
        int count;
        uint64_t result = 0;
        bool in_place = false;
        if (rule.word) {
            count = reg_replace_word(holder->data, size, *rule.word, rule.replacement.c_str(),
                                     &c->variables, limit, out, &result, &in_place);
        } else {
            count = reg_replace_bytes(holder->data ? holder->data : "", size, rule.pattern.get(),
                                      rule.replacement.c_str(), &c->variables, out);
            result = out.size;
        }
        if (count <= 0) continue;
        if (result > limit) {
            putlog(LOG_WARNING | LOG_REWRITE,
                   "[IP:%s] %s: rewritten %s of %zu bytes exceeds %" PRIu64 " bytes, not rewritten",
                   c->ip.c_str(), rule.pattern_text.c_str(), kind_label(kind),
                   static_cast<size_t>(result), limit);
            continue;
        }
        if (!in_place) {
            current.Swap(&out);
            holder = &current;
        }
        size = result;
        changed = true;
        putlog(LOG_REWRITE, "[IP:%s] %s matched %d times in %s", c->ip.c_str(),
               rule.pattern_text.c_str(), count, kind_label(kind));
        if (header && log_wanted(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] modified: %s headers:\n%s", c->ip.c_str(),
                   kind == RW_CLIENT_HEADER ? "request" : "response",
                   header_mask(std::string(holder->data ? holder->data : "", size).c_str()).c_str());
    }
    if (!changed) return false;
    if (holder == &current) {
        if (current.data) {
            current.Resize(size);
            buffer->Swap(&current);
        } else {
            buffer->Resize(0);
        }
    } else {
        buffer->Resize(size);
    }
    if (nul) buffer->Add("", 1);
    return true;
}

int rewrite_reqmod(CONNECTION_T* c, Filebuf* body) {
    if (!rewrite_section || isthis_interface_request(c) || !body || body->size == 0 ||
        (c->flags & CF_STREAM_BODY))
        return 0;
    rewrite_section->rewrite_do(c, body, RW_POST_BODY);
    return 0;
}

int rewrite_respmod(CONNECTION_T* c, Filebuf* body) {
    if (!rewrite_section || isthis_interface_request(c)) return 0;
    rewrite_section->rewrite_do(c, body, RW_BODY);
    return 1;
}

int rewrite_buffcheck(CONNECTION_T* c, Filebuf*) {
    if (!rewrite_section || isthis_interface_request(c)) return 0;
    return rewrite_section->check_match(c, RW_BODY);
}

int rewrite_reqheader(CONNECTION_T* c, Filebuf* text) {
    if (!rewrite_section || isthis_interface_request(c)) return 0;
    rewrite_section->rewrite_do(c, text, RW_CLIENT_HEADER);
    return 1;
}

bool rewrite_respheader_acts(CONNECTION_T* c) {
    return rewrite_section && !isthis_interface_request(c) &&
           rewrite_section->check_match(c, RW_SERVER_HEADER);
}

int rewrite_respheader(CONNECTION_T* c, Filebuf* text) {
    if (!rewrite_section || isthis_interface_request(c)) return 0;
    rewrite_section->rewrite_do(c, text, RW_SERVER_HEADER);
    return 1;
}
