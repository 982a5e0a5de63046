// The "sophie" section.
#include "scan/sophie.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filebuf.h"
#include "base/log.h"
#include "core/connection.h"
#include "core/processors.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/profile_match.h"

// Set by the constructor and cleared by the destructor; the three free wrappers at the end return
// 0 while it is null.
SophieSection* sophie_section = nullptr;

// Seven global fields, read by index in update (enabled, socket path, address, port, template,
// pass unscanned, pass oversized), then the "scanners" list, whose four item fields feed the
// Sophie constructor in the same order.
const SECTION_LAYOUT SophieSection::layout = {
    {FieldType::BOOL, FieldType::STRING, FieldType::STRING, FieldType::INT, FieldType::STRING,
     FieldType::BOOL, FieldType::BOOL},
    {{"scanners",
      {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING}}}};

Sophie::Sophie(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      profiles(item.fields.list_at(2)), template_name(item.fields.text_at(3)) {}

ScanResult sophie_verdict(const std::string& answer, std::string* virus) {
    std::string text = answer;
    // Line ends and NUL bytes are stripped from the back, so "1:X\r\n" yields the name "X" and a
    // bare "1" yields "unknown".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0'))
        text.pop_back();
    if (!text.empty() && text[0] == '1') {
        *virus = text.size() > 2 ? text.substr(2) : "unknown";
        return ScanResult::INFECTED;
    }
    // Only the first character decides: "0..." is clean, while "-1:..." or the empty string from
    // sophie_answer falls through to FAILED.
    if (!text.empty() && text[0] == '0') return ScanResult::CLEAN;
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "error checking file for viruses");
    return ScanResult::FAILED;
}

namespace {

// One answer: a line up to SOPHIE_ANSWER_MAX bytes. Empty when the daemon
// closed, stayed silent or sent a longer line.
std::string sophie_answer(Socket& s) {
    char line[SOPHIE_ANSWER_MAX + 1];
    int64_t got = s.GetLine(line, sizeof line, AV_TIMEOUT);
    // A read that fills the whole buffer or lacks a final '\n' is rejected, so a line cut short or
    // ended by a close counts as no answer.
    if (got <= 0 || got >= static_cast<int64_t>(sizeof line) || line[got - 1] != '\n') return "";
    return std::string(line, static_cast<size_t>(got));
}

ScanResult scan_local(const std::string& path, const AvTempFile& file, std::string* virus) {
    // The path names a Unix socket; the daemon gets only the file's path and reads the file
    // itself.
    int fd = av_connect_local(path.c_str());
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Sophie daemon failed");
        return ScanResult::FAILED;
    }
    Socket s(fd);
    // The daemon runs as its own user and opens the file by name.
    chmod(file.Path().c_str(), 0644);
    // The command is the path plus a newline; exactly one answer line is read back.
    std::string command = file.Path() + "\n";
    if (!av_send_all(fd, command.data(), command.size())) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "cann't write into socket");
        return ScanResult::FAILED;
    }
    return sophie_verdict(sophie_answer(s), virus);
}

ScanResult scan_tcp(const std::string& address, int port, const AvTempFile& file,
                    const Filebuf* body, std::string* virus) {
    // The lookup result is freed at once and only its failure is used; net_connect is given the
    // name again.
    HOSTENT* host = net_dns(address.c_str());
    if (!host) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "Unknown host %s \n", address.c_str());
        return ScanResult::FAILED;
    }
    hostent_free(host);
    int fd = net_connect(address.c_str(), port, AV_TIMEOUT);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Sophie failed");
        return ScanResult::FAILED;
    }
    Socket s(fd);
    // A null body is sent as size 0, so the send loop below never reads through it.
    const uint64_t size = body ? body->size : 0;
    // The header line ends with the body size in decimal; the daemon must answer a line starting
    // "OK" before any body bytes are sent.
    std::string command = file.Base() + "/" + std::to_string(size) + "\n";
    if (!av_send_all(fd, command.data(), command.size())) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "cann't write into socket");
        return ScanResult::FAILED;
    }
    if (sophie_answer(s).compare(0, 2, "OK") != 0) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "'OK' not returned from Sophie");
        return ScanResult::FAILED;
    }
    // Bytes go in SOPHIE_PIECE chunks; a 1200-byte body goes as 512, 512 and 176 bytes.
    for (uint64_t offset = 0; offset < size; offset += SOPHIE_PIECE) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(SOPHIE_PIECE, size - offset));
        if (!av_send_all(fd, body->data + offset, n)) {
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "cann't write into socket");
            return ScanResult::FAILED;
        }
    }
    return sophie_verdict(sophie_answer(s), virus);
}

} // namespace

SophieSection::SophieSection(const tinyxml2::XMLDocument* schema)
    : Section("sophie", SECTION_RWLOCK, layout, schema) {
    build_rules();
    sophie_section = this;
    // The buffering decision, the response check and the oversized hook all go through the free
    // wrappers, which look up sophie_section on each call.
    processors.Add(sophie_buffcheck, Stage::BufferDecision, "sophie");
    processors.Add(sophie_respcheck, Stage::ResponseCheck, "sophie");
    hooks.Add(sophie_oversized, HOOK_OVERSIZED);
}

SophieSection::~SophieSection() {
    // Only clears the global when it still points here, so a newer section built before this one
    // is destroyed keeps its registration.
    if (sophie_section == this) sophie_section = nullptr;
}

void SophieSection::update() {
    enabled_flag = global_fields.bool_at(0);
    socket_path = global_fields.text_at(1);
    address = global_fields.text_at(2);
    port = global_fields.int_at(3);
    template_name = global_fields.text_at(4);
    pass_unscanned = global_fields.bool_at(5);
    pass_oversized = global_fields.bool_at(6);
    // The rule list is rebuilt from scratch on every update, in configuration order, which is the
    // order find tries them in.
    rules.clear();
    if (Subsection* sub = subsection_get("scanners"))
        for (const Item& item : sub->items)
            rules.emplace_back(item);
}

const Sophie* SophieSection::find(CONNECTION_T* c) const {
    // A connection flagged BP_ANTIVIRUS skips scanning entirely; otherwise the first enabled rule
    // whose profiles match wins.
    if (!c || !enabled_flag || (c->bypass & BP_ANTIVIRUS)) return nullptr;
    for (const Sophie& rule : rules)
        if (rule.enabled && profile_find(c->profiles, rule.profiles)) return &rule;
    return nullptr;
}

bool SophieSection::check_match(CONNECTION_T* c) {
    {
        // The read lock covers only the rule lookup; the cache check runs after it is released.
        SectionReadLock guard(*this);
        if (!find(c)) return false;
    }
    // A true answer from av_cached_clean for "Sophie" means the body is not buffered.
    return !av_cached_clean(c, "Sophie");
}

bool SophieSection::policy(CONNECTION_T* c, SCAN_POLICY* out, std::string* where, int* port_out) {
    SectionReadLock guard(*this);
    const Sophie* rule = find(c);
    if (!rule) return false;
    // The template falls back from the rule's to the section's and then to "virus", the built-in
    // virus page.
    out->template_name = !rule->template_name.empty() ? rule->template_name
                         : !template_name.empty()     ? template_name
                                                      : "virus";
    out->pass_unscanned = pass_unscanned;
    out->pass_oversized = pass_oversized;
    *where = !socket_path.empty() ? socket_path : address;
    *port_out = port;
    return true;
}

int SophieSection::check_and_block(CONNECTION_T* c, Filebuf* body) {
    SCAN_POLICY pol;
    std::string where;
    int prt = 0;
    // Returns 0, leaving the response alone, when no rule applies.
    if (!policy(c, &pol, &where, &prt)) return 0;
    // Starts as FAILED, so a temporary file that cannot be created reaches av_finish as a failed
    // scan, handled with pol like any other.
    ScanResult result = ScanResult::FAILED;
    std::string virus;
    AvTempFile file;
    if (!file.Create(body)) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "cannot open file");
    } else if (!where.empty() && where[0] == '/') {
        result = scan_local(where, file, &virus);
    } else {
        result = scan_tcp(where, prt, file, body, &virus);
    }
    if (result == ScanResult::INFECTED)
        putlog(LOG_ANTIVIRUS, "detected %s virus with Sophie", virus.c_str());
    else if (result == ScanResult::CLEAN)
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "no viruses detected by Sophie");
    return av_finish(c, "Sophie", result, virus, pol);
}

int SophieSection::oversized(CONNECTION_T* c) {
    SCAN_POLICY pol;
    std::string where;
    int prt = 0;
    if (!policy(c, &pol, &where, &prt)) return 0;
    // Oversized bodies never reach the daemon; pass_oversized alone decides through av_unscanned.
    return av_unscanned(c, "Sophie", "too large to scan", pol.pass_oversized);
}

int sophie_buffcheck(CONNECTION_T* c, Filebuf*) {
    return sophie_section && sophie_section->check_match(c) ? 1 : 0;
}

int sophie_respcheck(CONNECTION_T* c, Filebuf* body) {
    return sophie_section ? sophie_section->check_and_block(c, body) : 0;
}

// The hook hands over untyped pointers: the first is the connection, the second is ignored.
int sophie_oversized(void* c, void*) {
    return sophie_section ? sophie_section->oversized(static_cast<CONNECTION_T*>(c)) : 0;
}
