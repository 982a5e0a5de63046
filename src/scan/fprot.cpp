// The "fprot" section.
#include "scan/fprot.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include "base/filebuf.h"
#include "base/log.h"
#include "core/connection.h"
#include "core/processors.h"
#include "net/network.h"
#include "policy/profile_match.h"

FProtSection* fprot_section = nullptr;

// The global fields are enabled, template, pass unscanned and pass oversized, as update reads
// them. Scanner items hold enabled, comment, profiles, template, the options mask and the archive
// depth.
const SECTION_LAYOUT FProtSection::layout = {
    {FieldType::BOOL, FieldType::STRING, FieldType::BOOL, FieldType::BOOL},
    {{"scanners",
      {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING,
       FieldType::STRING_SELECT_MANY, FieldType::INT}}}};

// options is a bit mask that fprot_query tests against the FPROT_OPT flags.
FProt::FProt(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      profiles(item.fields.list_at(2)), template_name(item.fields.text_at(3)),
      options(item.fields.mask_at(4)), archive_depth(item.fields.int_at(5)) {}

std::string fprot_query(uint32_t options, int depth) {
    // Each chosen option becomes a switch followed by an escaped space. For example,
    // FPROT_OPT_ARCHIVE with depth 5 plus FPROT_OPT_AI gives "-archive=5%20-ai%20-remote-dtd%20";
    // the last switch is always appended.
    std::string q;
    if (options & FPROT_OPT_ARCHIVE) q += "-archive=" + std::to_string(depth) + "%20";
    if (options & FPROT_OPT_PACKED) q += "-packed%20";
    if (options & FPROT_OPT_AI) q += "-ai%20";
    if (options & FPROT_OPT_NOHEUR) q += "-noheur%20";
    if (options & FPROT_OPT_NOMACRO) q += "-nomacro%20";
    if (options & FPROT_OPT_ONLYMACRO) q += "-onlymacro%20";
    return q + "-remote-dtd%20";
}

namespace {

const char* text_of(const tinyxml2::XMLElement* e) {
    // A missing element or missing text reads as an empty string, so the lookups below need no
    // null checks.
    return e && e->GetText() ? e->GetText() : "";
}

std::string trimmed(const char* text) {
    std::string s = text;
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    // Text that is empty or all whitespace gives an empty string.
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The path in a URL: everything but unreserved characters and "/" escaped.
std::string url_path(const std::string& path) {
    // Each byte outside the kept set becomes % and two uppercase hex digits: a space becomes %20,
    // and byte 0xC3 becomes %C3.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : path) {
        if (isalnum(ch) || strchr("/-._~", ch)) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
    return out;
}

// One GET to the daemon on 127.0.0.1:port: -1 when nothing listens there,
// 0 when the exchange failed, 1 with the answer (header and body) read until
// the daemon closed. At most FPROT_ANSWER_MAX bytes are read, each wait at
// most AV_TIMEOUT seconds.
int fprot_get(int port, const std::string& target, std::string* answer) {
    // Only a failed connect returns -1, which lets the caller try the next port; every later
    // failure returns 0 and ends the search.
    int fd = net_connect("127.0.0.1", port, AV_TIMEOUT);
    if (fd < 0) return -1;
    // HTTP/1.0 with Connection: close makes the daemon's close mark the end of the answer, and the
    // loop reads until that close.
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    int result = av_send_all(fd, request.data(), request.size()) ? 1 : 0;
    char buffer[8192];
    while (result == 1) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, AV_TIMEOUT * 1000);
        if (ready < 0 && errno == EINTR) continue;
        // A poll error or a timeout fails the exchange.
        if (ready <= 0) {
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "F-Prot daemon did not answer");
            result = 0;
            break;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = 0;
        // recv returning 0 means the daemon closed, so the loop ends with result still 1.
        if (n <= 0) break;
        // The limit is checked before appending, so answer never grows past FPROT_ANSWER_MAX
        // bytes.
        if (answer->size() + static_cast<size_t>(n) > FPROT_ANSWER_MAX) {
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "F-Prot answer longer than %zu bytes",
                   FPROT_ANSWER_MAX);
            result = 0;
            break;
        }
        answer->append(buffer, static_cast<size_t>(n));
    }
    // The descriptor is closed on every path after a successful connect.
    close(fd);
    return result;
}

} // namespace

ScanResult fprot_verdict(const std::string& answer, std::string* virus) {
    // The function works on a copy, so the caller's answer stays unchanged.
    std::string text = answer;
    // The document type declaration names a DTD the parser must not fetch.
    size_t doctype = text.find("<!DOCTYPE");
    if (doctype != std::string::npos) {
        // Only a declaration with an internal subset ending in "]>" is cut out, from "<!DOCTYPE"
        // through the ">". A declaration without "]" is left to the parser.
        size_t close = text.find(']', doctype);
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == '>')
            text.erase(doctype, close + 2 - doctype);
    }
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* root = nullptr;
    if (doc.Parse(text.c_str(), text.size()) == tinyxml2::XML_SUCCESS) root = doc.RootElement();
    // The root element must be fprot-results with a summary child. Anything else, a parse error
    // included, is FAILED.
    const tinyxml2::XMLElement* summary = root && strcmp(root->Name(), "fprot-results") == 0
                                              ? root->FirstChildElement("summary")
                                              : nullptr;
    if (!summary) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "error parsing F-Prot result XML");
        return ScanResult::FAILED;
    }
    // Any summary other than "infected" (trimmed, any case) counts as clean, an empty summary
    // included.
    if (strcasecmp(trimmed(text_of(summary)).c_str(), "infected") != 0) {
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "no viruses detected by F-Prot");
        return ScanResult::CLEAN;
    }
    // The name comes from the name child of the first detected element; without one, "unknown" is
    // recorded as the virus.
    const tinyxml2::XMLElement* detected = root->FirstChildElement("detected");
    if (!detected) detected = summary->NextSiblingElement("detected");
    std::string name = detected ? trimmed(text_of(detected->FirstChildElement("name"))) : "";
    if (name.empty()) {
        putlog(LOG_ANTIVIRUS, "detected unknown virus with F-Prot");
        *virus = "unknown";
    } else {
        putlog(LOG_ANTIVIRUS, "detected %s virus with F-Prot", name.c_str());
        *virus = name;
    }
    return ScanResult::INFECTED;
}

FProtSection::FProtSection(const tinyxml2::XMLDocument* schema)
    : Section("fprot", SECTION_RWLOCK, layout, schema) {
    // No pool or timer is set up here: every scan opens its own connection.
    build_rules();
    fprot_section = this;
    processors.Add(fprot_buffcheck, Stage::BufferDecision, "fprot");
    processors.Add(fprot_respcheck, Stage::ResponseCheck, "fprot");
    hooks.Add(fprot_oversized, HOOK_OVERSIZED);
}

FProtSection::~FProtSection() {
    // The global pointer is cleared only when it still points at this section.
    if (fprot_section == this) fprot_section = nullptr;
}

void FProtSection::update() {
    // The indices follow the global field layout above.
    enabled_flag = global_fields.bool_at(0);
    template_name = global_fields.text_at(1);
    pass_unscanned = global_fields.bool_at(2);
    pass_oversized = global_fields.bool_at(3);
    rules.clear();
    if (Subsection* sub = subsection_get("scanners"))
        for (const Item& item : sub->items)
            rules.emplace_back(item);
}

const FProt* FProtSection::find(CONNECTION_T* c) const {
    // Unlike the clamav section, rules here match on profiles only.
    if (!c || !enabled_flag || (c->bypass & BP_ANTIVIRUS)) return nullptr;
    for (const FProt& rule : rules)
        if (rule.enabled && profile_find(c->profiles, rule.profiles)) return &rule;
    return nullptr;
}

bool FProtSection::check_match(CONNECTION_T* c) {
    {
        SectionReadLock guard(*this);
        if (!find(c)) return false;
    }
    return !av_cached_clean(c, "F-Prot");
}

bool FProtSection::policy(CONNECTION_T* c, SCAN_POLICY* out, uint32_t* options, int* depth) {
    SectionReadLock guard(*this);
    const FProt* rule = find(c);
    if (!rule) return false;
    // The template comes from the rule first, then the section, then the built-in "virus".
    out->template_name = !rule->template_name.empty() ? rule->template_name
                         : !template_name.empty()     ? template_name
                                                      : "virus";
    out->pass_unscanned = pass_unscanned;
    out->pass_oversized = pass_oversized;
    *options = rule->options;
    *depth = rule->archive_depth;
    return true;
}

int FProtSection::check_and_block(CONNECTION_T* c, Filebuf* body) {
    SCAN_POLICY pol;
    uint32_t options = 0;
    int depth = 0;
    // When no rule applies, the response is left alone and 0 is returned.
    if (!policy(c, &pol, &options, &depth)) return 0;
    ScanResult result = ScanResult::FAILED;
    std::string virus;
    AvTempFile file;
    // The daemon reads the body from the temporary file by its path. The file stays until file
    // leaves scope, after the answer has come. If the file cannot be written, result stays FAILED.
    if (file.Create(body)) {
        // The target is the escaped file path plus the query, e.g.
        // "/tmp/tvAbc123?-packed%20-remote-dtd%20".
        const std::string target = url_path(file.Path()) + "?" + fprot_query(options, depth);
        std::string answer;
        int got = -1;
        // Ports are tried in order until one accepts a connection. A failed exchange on a port
        // that accepted stops the search with 0.
        for (int port = FPROT_PORT_FIRST; port <= FPROT_PORT_LAST && got < 0; ++port)
            got = fprot_get(port, target, &answer);
        if (got < 0) putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to F-Prot daemon failed");
        if (got == 1) {
            int code = 0;
            size_t head_end = answer.find("\r\n\r\n");
            // This needs the blank line that ends the header and a 200 status. sscanf skips the
            // version, so "HTTP/1.0 200 OK" gives 200.
            if (head_end == std::string::npos ||
                sscanf(answer.c_str(), "HTTP/%*s %d", &code) != 1 || code != 200)
                putlog(LOG_ERROR | LOG_ANTIVIRUS, "error parsing F-Prot result XML");
            else
                result = fprot_verdict(answer.substr(head_end + 4), &virus);
        }
    }
    return av_finish(c, "F-Prot", result, virus, pol);
}

int FProtSection::oversized(CONNECTION_T* c) {
    SCAN_POLICY pol;
    uint32_t options = 0;
    int depth = 0;
    if (!policy(c, &pol, &options, &depth)) return 0;
    // No daemon or file is involved; pass_oversized alone decides.
    return av_unscanned(c, "F-Prot", "too large to scan", pol.pass_oversized);
}

int fprot_buffcheck(CONNECTION_T* c, Filebuf*) {
    // A return of 1 makes the pipeline buffer the body for fprot_respcheck.
    return fprot_section && fprot_section->check_match(c) ? 1 : 0;
}

int fprot_respcheck(CONNECTION_T* c, Filebuf* body) {
    return fprot_section ? fprot_section->check_and_block(c, body) : 0;
}

int fprot_oversized(void* c, void*) {
    return fprot_section ? fprot_section->oversized(static_cast<CONNECTION_T*>(c)) : 0;
}
