#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regexp.h"

#include <pcre2.h>

#include <cstring>
#include <string_view>

#include "base/filebuf.h"
#include "base/literals.h"
#include "base/log.h"

namespace {

// Bounds of one match attempt. The match limit caps the work of a single
// pcre2_match call (catastrophic backtracking ends with an error instead of
// running for ever); the depth and heap limits cap the interpreter's memory;
// the JIT runs on a bounded per-thread stack.
constexpr uint32_t MATCH_LIMIT = 1000000;
constexpr uint32_t DEPTH_LIMIT = 250000;
constexpr uint32_t HEAP_LIMIT_KIB = 64 * 1024;
constexpr size_t JIT_STACK_MAX = 4 * 1024 * 1024;

struct THREAD_MATCH_STATE {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    THREAD_MATCH_STATE() {
        context = pcre2_match_context_create(nullptr);
        if (!context) return;
        pcre2_set_match_limit(context, MATCH_LIMIT);
        pcre2_set_depth_limit(context, DEPTH_LIMIT);
        pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
        jit_stack = pcre2_jit_stack_create(32 * 1024, JIT_STACK_MAX, nullptr);
        if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~THREAD_MATCH_STATE() {
        if (jit_stack) pcre2_jit_stack_free(jit_stack);
        if (context) pcre2_match_context_free(context);
    }
};

pcre2_match_context* match_context() {
    thread_local THREAD_MATCH_STATE state;
    return state.context;
}

// The match results of the thread, room for the whole match and 15 groups:
// reused by every match (each copies out what it needs before the next).
// A pattern with more groups still matches; its extra groups are not kept.
pcre2_match_data* match_data() {
    struct HOLDER {
        pcre2_match_data* data = pcre2_match_data_create(REG_MAX_STRINGS, nullptr);
        ~HOLDER() { pcre2_match_data_free(data); }
    };
    thread_local HOLDER holder;
    return holder.data;
}

pcre2_code* compile(const char* pattern, uint32_t options) {
    if (!pattern) return nullptr;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     options, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(error, text, sizeof text);
        std::string detail = std::string(pattern) + " (" + reinterpret_cast<char*>(text) +
                             " at offset " + std::to_string(offset) + ")";
        putlog(LOG_ERROR, "failed to compile regular expression: %s", detail.c_str());
        return nullptr;
    }
    // JIT where available; without it the interpreter runs under the same limits.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
}

// Runs one match; >0 on a match, PCRE2_ERROR_NOMATCH, or another error
// (limits), which is logged once per call.
int run(const pcre2_code* code, bool jit, const char* data, size_t length, size_t offset,
        pcre2_match_data* md) {
    pcre2_match_context* context = match_context();
    // Never match without the limits.
    if (!context) return PCRE2_ERROR_NOMEMORY;
    PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(data ? data : "");
    // Compiled code is entered directly, without the general entry's checks
    // (none apply: no UTF, no options at match time); the limits still hold.
    int rc = jit ? pcre2_jit_match(code, subject, length, offset, 0, md, context)
                 : pcre2_match(code, subject, length, offset, 0, md, context);
    // The JIT stack is small and fixed; a deep but honest match gets a second
    // chance in the interpreter, whose memory the heap limit bounds.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code, subject, length, offset, PCRE2_NO_JIT, md, context);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(rc, text, sizeof text);
        putlog(LOG_WARNING, "regular expression match abandoned: %s",
               reinterpret_cast<char*>(text));
    }
    return rc;
}

} // namespace

struct REGEX_T {
    pcre2_code* code;
    bool jit; // runs as JIT-compiled machine code
};

struct REGSUB_T {
    pcre2_code* code;
    bool jit; // runs as JIT-compiled machine code
};

namespace {

bool jit_compiled(const pcre2_code* code) {
    size_t jit_size = 0;
    return pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
}

} // namespace

REGEX_T* reg_compile(const char* pattern, int flags) {
    uint32_t options = (flags & REG_ICASE_FLAG) ? PCRE2_CASELESS : 0;
    pcre2_code* code = compile(pattern, options);
    if (!code) return nullptr;
    return new REGEX_T{code, jit_compiled(code)};
}

int reg_exec_n(const REGEX_T* compiled, const char* data, size_t length) {
    if (!compiled) return 1;
    pcre2_match_data* md = match_data();
    if (!md) return 1;
    int rc = run(compiled->code, compiled->jit, data, data ? length : 0, 0, md);
    return rc >= 0 ? 0 : 1;
}

int reg_exec(const REGEX_T* compiled, const char* text) {
    return reg_exec_n(compiled, text, text ? strlen(text) : 0);
}

bool reg_is_jit(const REGEX_T* compiled) {
    size_t size = 0;
    return compiled && pcre2_pattern_info(compiled->code, PCRE2_INFO_JITSIZE, &size) == 0 &&
           size > 0;
}

void reg_free(REGEX_T* compiled) {
    if (!compiled) return;
    pcre2_code_free(compiled->code);
    delete compiled;
}

REGSUB_T* reg_sub_compile(const char* pattern, uint32_t options) {
    pcre2_code* code = compile(pattern, options);
    if (!code) return nullptr;
    return new REGSUB_T{code, jit_compiled(code)};
}

namespace {

// One search from `offset`; the thread's match data holds the result.
// Returns the number of strings captured, or 0 without a match.
int search(const REGSUB_T* compiled, const char* data, size_t length, size_t offset) {
    if (!compiled || offset > length) return 0;
    pcre2_match_data* md = match_data();
    if (!md) return 0;
    int rc = run(compiled->code, compiled->jit, data, data ? length : 0, offset, md);
    if (rc < 0) return 0;
    // rc == 0: more groups than the vector holds; the vector is full.
    return rc == 0 ? REG_MAX_STRINGS : rc;
}

// Copies the thread's last match (`count` strings) into a match record,
// whose strings keep their storage from one match to the next.
void fill(REGMATCH_T* m, const char* data, int count) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match_data());
    m->start = ov[0];
    m->end = ov[1];
    m->count = count;
    m->strings.resize(count);
    for (int i = 0; i < count; i++) {
        if (ov[2 * i] != PCRE2_UNSET && ov[2 * i + 1] >= ov[2 * i])
            m->strings[i].assign(data + ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
        else
            m->strings[i].clear();
    }
}

bool exec_into(const REGSUB_T* compiled, const char* data, size_t length, size_t offset,
               REGMATCH_T* m) {
    int count = search(compiled, data, length, offset);
    if (count) fill(m, data, count);
    return count > 0;
}

} // namespace

REGMATCH_T* reg_sub_exec_n(const REGSUB_T* compiled, const char* data, size_t length,
                           size_t offset) {
    int count = search(compiled, data, length, offset);
    if (!count) return nullptr;
    auto* m = new REGMATCH_T;
    fill(m, data, count);
    return m;
}

REGMATCH_T* reg_sub_exec(const REGSUB_T* compiled, const char* text) {
    return reg_sub_exec_n(compiled, text, text ? strlen(text) : 0, 0);
}

void reg_sub_free(REGSUB_T* compiled) {
    if (!compiled) return;
    pcre2_code_free(compiled->code);
    delete compiled;
}

void reg_sub_match_free(REGMATCH_T* match) {
    delete match;
}

uint32_t pcre_options(const char* letters) {
    uint32_t options = 0;
    for (const char* p = letters; p && *p; p++) {
        switch (*p) {
        case 'i':
        case 'I':
            options |= PCRE2_CASELESS;
            break;
        case 'm':
        case 'M':
            options |= PCRE2_MULTILINE;
            break;
        case 's':
        case 'S':
            options |= PCRE2_DOTALL;
            break;
        case 'x':
        case 'X':
            options |= PCRE2_EXTENDED;
            break;
        case 'u':
        case 'U':
            options |= PCRE2_UNGREEDY;
            break;
        default:
            break;
        }
    }
    return options;
}

std::string reg_sub_parse(const char* replacement, const REGMATCH_T* match, VARIABLES* variables) {
    std::string out;
    if (!replacement) return out;
    size_t n = strlen(replacement);
    for (size_t i = 0; i < n; i++) {
        char c = replacement[i];
        if (c == '@' && variables) {
            // A variable reference "@NAME@" or "@@", closed within 64 bytes.
            size_t window = std::min(n, i + 64);
            if (i + 1 < n && replacement[i + 1] == '@') {
                out += '@';
                i++;
                continue;
            }
            size_t close = i + 1;
            while (close < window && replacement[close] != '@')
                close++;
            std::string name(replacement + i + 1, close - (i + 1));
            i = close < window ? close : window - 1;
            if (name.empty()) continue;
            auto it = variables->find(name);
            if (it == variables->end())
                variables->emplace(name, std::string());
            else
                out += it->second;
        } else if (c == '$') {
            if (i + 1 >= n || replacement[i + 1] == '$') {
                out += '$';
                i++;
                continue;
            }
            unsigned char d = replacement[++i];
            if (d >= '0' && d <= 127) {
                int index = d - '0';
                if (match && index < match->count) out += match->strings[index];
            }
        } else if (c == '\\') {
            if (i + 1 >= n) break;
            char e = replacement[++i];
            switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'e':
                out += '\x1b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                out += e;
                break;
            }
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Appends to a std::string or a Filebuf.
void append(std::string& out, const char* bytes, size_t n) {
    out.append(bytes, n);
}
void append(Filebuf& out, const char* bytes, size_t n) {
    out.Add(bytes, n);
}
void reserve(std::string& out, size_t n) {
    out.reserve(n);
}
void reserve(Filebuf& out, size_t n) {
    out.Reserve(n);
}
void clear(std::string& out) {
    out.clear();
}
void clear(Filebuf& out) {
    out.Resize(0);
}

template <class Out>
int replace_all(const char* data, size_t length, const REGSUB_T* compiled, const char* replacement,
                VARIABLES* variables, Out& out) {
    clear(out);
    if (!compiled || !data) return 0;
    int count = 0;
    size_t offset = 0, copied = 0;
    REGMATCH_T m;
    while (offset <= length) {
        if (!exec_into(compiled, data, length, offset, &m)) break;
        // Room for the whole text at the first match: no growing copies.
        if (count == 0) reserve(out, length + length / 16 + 64);
        append(out, data + copied, m.start - copied);
        if (replacement) {
            const std::string text = reg_sub_parse(replacement, &m, variables);
            append(out, text.data(), text.size());
        }
        count++;
        copied = m.end;
        if (m.end == m.start) {
            // An empty match: keep the next byte and search on after it.
            if (m.end < length) append(out, data + m.end, 1);
            copied = m.end + 1;
            offset = m.end + 1;
        } else {
            offset = m.end;
        }
    }
    if (!count) {
        clear(out);
        return 0;
    }
    if (copied < length) append(out, data + copied, length - copied);
    return count;
}

} // namespace

int reg_replace_bytes(const char* data, size_t length, const REGSUB_T* compiled,
                      const char* replacement, VARIABLES* variables, std::string& out) {
    return replace_all(data, length, compiled, replacement, variables, out);
}

int reg_replace_bytes(const char* data, size_t length, const REGSUB_T* compiled,
                      const char* replacement, VARIABLES* variables, Filebuf& out) {
    return replace_all(data, length, compiled, replacement, variables, out);
}

int reg_replace_word(char* data, size_t length, const CaselessWord& word, const char* replacement,
                     VARIABLES* variables, uint64_t limit, Filebuf& out, uint64_t* size,
                     bool* in_place) {
    *size = length;
    *in_place = false;
    out.Resize(0);
    if (!data) return 0;
    const size_t m = word.size();
    const size_t first = word.find(data, length, 0);
    if (first == std::string::npos) return 0;
    // The expansion depends on the occurrence only through "$n".
    const bool each = replacement && strchr(replacement, '$');
    REGMATCH_T match;
    match.count = 1;
    match.strings.resize(1);
    auto expand = [&](size_t at) {
        if (!replacement) return std::string();
        match.start = at;
        match.end = at + m;
        if (each) match.strings[0].assign(data + at, m);
        return reg_sub_parse(replacement, &match, variables);
    };
    const std::string same = each ? std::string() : expand(first);
    // Writing over the text keeps behind what is still to be read as long
    // as no expansion so far has added more than the occurrences took.
    bool behind = true;
    int count = 0;
    // The common case is known at once and needs one pass only.
    const bool one_pass = !each && same.size() <= m && length <= limit;
    if (!one_pass) {
        // First pass: the count, the result's length and whether it stays
        // behind.
        int64_t drift = 0;
        for (size_t at = first; at != std::string::npos; at = word.find(data, length, at + m)) {
            const size_t n = each ? expand(at).size() : same.size();
            count++;
            drift += static_cast<int64_t>(n) - static_cast<int64_t>(m);
            if (drift > 0) behind = false;
        }
        *size = static_cast<uint64_t>(static_cast<int64_t>(length) + drift);
        if (*size > limit) return count;
    }
    // The occurrences are found (again) before anything is written at or
    // after them.
    char* w = data;
    if (!behind) out.Reserve(*size);
    auto put = [&](const char* bytes, size_t n) {
        if (!n) return;
        if (behind) {
            if (w != bytes) memmove(w, bytes, n);
            w += n;
        } else {
            out.Add(bytes, n);
        }
    };
    size_t copied = 0;
    for (size_t at = first; at != std::string::npos; at = word.find(data, length, at + m)) {
        put(data + copied, at - copied);
        if (each) {
            const std::string text = expand(at);
            put(text.data(), text.size());
        } else {
            put(same.data(), same.size());
        }
        copied = at + m;
        if (one_pass) count++;
    }
    put(data + copied, length - copied);
    if (one_pass) *size = static_cast<uint64_t>(w - data);
    *in_place = behind;
    return count;
}

int string_replace_bytes(const char* data, size_t length, const char* from, const char* to,
                         std::string& out) {
    out.clear();
    if (!data || !from || !*from) return 0;
    std::string_view subject(data, length), needle(from);
    int count = 0;
    size_t pos = 0;
    while (true) {
        size_t hit = subject.find(needle, pos);
        if (hit == std::string_view::npos) break;
        out.append(subject.substr(pos, hit - pos));
        if (to) out += to;
        pos = hit + needle.size();
        count++;
    }
    if (!count) {
        out.clear();
        return 0;
    }
    out.append(subject.substr(pos));
    return count;
}
