// The "kaspersky" section.
#include "scan/kaspersky.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/filebuf.h"
#include "base/log.h"
#include "core/connection.h"
#include "core/processors.h"
#include "net/socket.h"
#include "policy/profile_match.h"

// Set by the constructor and cleared by the destructor only while it still points here. The three
// entry functions at the end return 0 when it is null.
KasperskySection* kaspersky_section = nullptr;

// update() reads the five global fields in this order: enabled, template name, daemon socket path,
// pass unscanned and pass oversized. Each "scanners" item holds enabled, comment, profiles and
// template name, in the order the Kaspersky constructor reads them.
const SECTION_LAYOUT KasperskySection::layout = {
    {FieldType::BOOL, FieldType::STRING, FieldType::STRING, FieldType::BOOL, FieldType::BOOL},
    {{"scanners",
      {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING}}}};

Kaspersky::Kaspersky(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      profiles(item.fields.list_at(2)), template_name(item.fields.text_at(3)) {}

// Returns -1 when the daemon will send more lines, or 0 when this line ends the scan and *result
// is set. The code is the first three characters, and all three must be digits. For example,
// "2201" gives 220 and a clean result, while "22 x" gives -1, which falls to default and fails the
// scan.
int kaspersky_line(const std::string& line, std::string* virus, ScanResult* result) {
    int code = 0;
    size_t digits = 0;
    while (digits < line.size() && digits < 3 && isdigit(static_cast<unsigned char>(line[digits])))
        code = code * 10 + (line[digits++] - '0');
    if (digits != 3) code = -1;
    switch (code) {
    case 201:
    case 321:
    case 325:
        return -1;
    // "322-Foo.A extra" yields "Foo.A". An empty name keeps whatever name an earlier 322 line
    // stored.
    case 322: {
        // "322-<name> <more>": the name, at most 127 characters.
        std::string name = line.size() > 4 ? line.substr(4, 127) : "";
        size_t blank = name.find(' ');
        if (blank != std::string::npos) name.erase(blank);
        if (!name.empty()) *virus = name;
        return -1;
    }
    case 220:
        *result = ScanResult::CLEAN;
        return 0;
    // A 230 with no 322 line before it reports the virus as "unknown".
    case 230:
        *result = ScanResult::INFECTED;
        if (virus->empty()) *virus = "unknown";
        return 0;
    default:
        putlog(LOG_WARNING | LOG_ANTIVIRUS, "unknown response from Kaspersky daemon: %s",
               line.c_str());
        *result = ScanResult::FAILED;
        return 0;
    }
}

KasperskySection::KasperskySection(const tinyxml2::XMLDocument* schema)
    : Section("kaspersky", SECTION_RWLOCK, layout, schema) {
    build_rules();
    kaspersky_section = this;
    processors.Add(kaspersky_buffcheck, Stage::BufferDecision, "kaspersky");
    processors.Add(kaspersky_respcheck, Stage::ResponseCheck, "kaspersky");
    hooks.Add(kaspersky_oversized, HOOK_OVERSIZED);
}

KasperskySection::~KasperskySection() {
    if (kaspersky_section == this) kaspersky_section = nullptr;
}

// Clears the old rules first, so a reload replaces them rather than appending to them.
void KasperskySection::update() {
    enabled_flag = global_fields.bool_at(0);
    template_name = global_fields.text_at(1);
    socket_path = global_fields.text_at(2);
    pass_unscanned = global_fields.bool_at(3);
    pass_oversized = global_fields.bool_at(4);
    rules.clear();
    if (Subsection* sub = subsection_get("scanners"))
        for (const Item& item : sub->items)
            rules.emplace_back(item);
}

// Returns a pointer into `rules`, which update() clears. Callers therefore use the result only
// while holding the read lock.
const Kaspersky* KasperskySection::find(CONNECTION_T* c) const {
    if (!c || !enabled_flag || (c->bypass & BP_ANTIVIRUS)) return nullptr;
    for (const Kaspersky& rule : rules)
        if (rule.enabled && profile_find(c->profiles, rule.profiles)) return &rule;
    return nullptr;
}

// The lock is dropped before the clean-cache lookup. The answer is true only when a rule applies
// and the body is not already known clean, which is what makes the response get buffered.
bool KasperskySection::check_match(CONNECTION_T* c) {
    {
        SectionReadLock guard(*this);
        if (!find(c)) return false;
    }
    return !av_cached_clean(c, "Kaspersky");
}

// Copies the settings out under the lock, so the scan itself runs unlocked. The template falls
// back from the rule, to the section, to "virus".
bool KasperskySection::policy(CONNECTION_T* c, SCAN_POLICY* out, std::string* path) {
    SectionReadLock guard(*this);
    const Kaspersky* rule = find(c);
    if (!rule) return false;
    out->template_name = !rule->template_name.empty() ? rule->template_name
                         : !template_name.empty()     ? template_name
                                                      : "virus";
    out->pass_unscanned = pass_unscanned;
    out->pass_oversized = pass_oversized;
    *path = socket_path;
    return true;
}

// `result` starts as FAILED. A temp file that cannot be created, a failed connection or a failed
// send therefore reaches av_finish as a failure, and `pol` decides what happens then.
int KasperskySection::check_and_block(CONNECTION_T* c, Filebuf* body) {
    SCAN_POLICY pol;
    std::string path;
    if (!policy(c, &pol, &path)) return 0;
    ScanResult result = ScanResult::FAILED;
    std::string virus;
    AvTempFile file;
    if (file.Create(body)) {
        int fd = av_connect_local(path.c_str());
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Kaspersky daemon failed");
        } else {
            Socket s(fd);
            std::string command = "SCAN xmQPRSTUWabcdefghi " + file.Path() + "\r\n";
            if (av_send_all(fd, command.data(), command.size())) {
                char line[AV_LINE_MAX + 1];
                int more = -1;
                for (int n = 0; n < KASPERSKY_LINES_MAX && more == -1; ++n) {
                    int64_t got = s.GetLine(line, sizeof line, AV_TIMEOUT);
                    // No line, a line cut short by a close, or an over-long
                    // one: the scan failed.
                    if (got <= 0 || got >= static_cast<int64_t>(sizeof line) ||
                        line[got - 1] != '\n')
                        break;
                    std::string text(line, static_cast<size_t>(got));
                    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                        text.pop_back();
                    more = kaspersky_line(text, &virus, &result);
                }
                // When the loop stops with more lines still due, the scan failed. This happens
                // either at the line limit or on a bad read, because a break always leaves `more`
                // at -1.
                if (more == -1) result = ScanResult::FAILED;
                // QUIT is sent whatever the outcome, and its result is not checked.
                static const char quit[] = "QUIT\r\n";
                av_send_all(fd, quit, sizeof quit - 1);
            }
            if (result == ScanResult::FAILED)
                putlog(LOG_ERROR | LOG_ANTIVIRUS, "error checking file for viruses");
        }
    }
    if (result == ScanResult::INFECTED)
        putlog(LOG_ANTIVIRUS, "detected %s virus with Kaspersky", virus.c_str());
    else if (result == ScanResult::CLEAN)
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "no viruses detected by Kaspersky");
    return av_finish(c, "Kaspersky", result, virus, pol);
}

// Nothing is scanned; the rule's pass_oversized setting alone decides.
int KasperskySection::oversized(CONNECTION_T* c) {
    SCAN_POLICY pol;
    std::string path;
    if (!policy(c, &pol, &path)) return 0;
    return av_unscanned(c, "Kaspersky", "too large to scan", pol.pass_oversized);
}

int kaspersky_buffcheck(CONNECTION_T* c, Filebuf*) {
    return kaspersky_section && kaspersky_section->check_match(c) ? 1 : 0;
}

int kaspersky_respcheck(CONNECTION_T* c, Filebuf* body) {
    return kaspersky_section ? kaspersky_section->check_and_block(c, body) : 0;
}

// The hook signature uses void*, so the connection is cast back here.
int kaspersky_oversized(void* c, void*) {
    return kaspersky_section ? kaspersky_section->oversized(static_cast<CONNECTION_T*>(c)) : 0;
}
