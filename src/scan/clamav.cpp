// The "clamav" section.
#include "scan/clamav.h"

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>

#include "base/filebuf.h"
#include "base/log.h"
#include "base/options.h"
#include "base/timers.h"
#include "core/connection.h"
#include "core/processors.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/profile_match.h"

ClamAVSection* clamav_section = nullptr;
ClamavPool* clamav_pool = nullptr;

// The global fields are enabled, address, port, template, pass unscanned and pass oversized, in
// the order update reads them. Scanner items hold enabled, comment, groups, profiles and template,
// as the ClamAV constructor reads them.
const SECTION_LAYOUT ClamAVSection::layout = {
    {FieldType::BOOL, FieldType::STRING, FieldType::INT, FieldType::STRING, FieldType::BOOL,
     FieldType::BOOL},
    {{"scanners",
      {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING_LIST,
       FieldType::STRING}}}};

// The field indices follow the scanners item layout, so a change to that layout must move these as
// well.
ClamAV::ClamAV(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      groups(item.fields.list_at(2)), profiles(item.fields.list_at(3)),
      template_name(item.fields.text_at(4)) {}

// ------------------------------------------------------------------ pool

Socket* ClamavPool::Find() {
    // One mutex guards the list. Each candidate is probed under it with a zero poll timeout, so no
    // caller ever waits on the daemon here.
    std::lock_guard<std::mutex> guard(lock);
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "clamav: clamav pool size: %d",
           static_cast<int>(entries.size()));
    while (!entries.empty()) {
        // Sessions are taken from the front, oldest first; a null entry is simply discarded.
        Socket* s = entries.front().first;
        entries.pop_front();
        if (!s) continue;
        // An idle session has nothing to say: anything readable is the
        // daemon ending it (or a stray answer), and its next answer could
        // not be trusted to belong to the next scan.
        struct pollfd p = {s->Fd(), POLLIN, 0};
        // A session is kept only when the Socket holds no buffered input and poll reports nothing
        // ready. A hang-up or a poll error also drops it.
        if (s->InCount() == 0 && poll(&p, 1, 0) == 0) return s;
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: idle connection ended by the daemon, dropped");
        delete s;
    }
    return nullptr;
}

void ClamavPool::Add(Socket* socket, time_t now) {
    if (!socket) return;
    std::lock_guard<std::mutex> guard(lock);
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "clamav: stream pool size: %d",
           static_cast<int>(entries.size()));
    // A capacity of 0 means no limit. At capacity the front (oldest) session is closed so that the
    // newest one is kept: with capacity 3 and three parked, the first is deleted before the fourth
    // goes in.
    if (capacity != 0 && entries.size() >= capacity) {
        delete entries.front().first;
        entries.pop_front();
    }
    entries.emplace_back(socket, now);
}

void ClamavPool::Clean(bool all, time_t now) {
    std::lock_guard<std::mutex> guard(lock);
    const unsigned before = static_cast<unsigned>(entries.size());
    unsigned removed = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        // A session parked at time 100 is closed by a sweep at 160 or later. With all set, every
        // session goes regardless of its age.
        if (all || now - it->second >= 60) {
            delete it->first;
            it = entries.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    // A sweep that removed nothing is logged only at debug level.
    putlog(removed ? LOG_ANTIVIRUS : LOG_DEBUG | LOG_ANTIVIRUS,
           "ClamAV: removed %u of %u idle connections", removed, before);
}

size_t ClamavPool::Size() {
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

// -------------------------------------------------------------- exchange

Socket* new_clam_socket(const char* address, int port) {
    // A null or empty address yields null without logging.
    if (!address || !*address) return nullptr;
    int fd;
    // A leading slash selects a local socket path, and port is then ignored.
    if (address[0] == '/') {
        fd = av_connect_local(address);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_ANTIVIRUS,
                   "ClamAV: Please Verify that ClamAV is listening on %s", address);
            return nullptr;
        }
    } else {
        // The TCP connect waits at most AV_TIMEOUT seconds.
        fd = net_connect(address, port, AV_TIMEOUT);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_ANTIVIRUS,
                   "ClamAV: Please Verify that ClamAV is listening on %s:%d", address, port);
            return nullptr;
        }
    }
    Socket* s = new Socket(fd);
    // The session command goes out once per connection, and every later INSTREAM on it gets a
    // numbered answer. If the send fails, the Socket is deleted and null is returned.
    static const char session[] = "nIDSESSION\n";
    if (!av_send_all(fd, session, sizeof session - 1)) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
        delete s;
        return nullptr;
    }
    return s;
}

ScanResult clamav_verdict(const std::string& answer, std::string* virus) {
    std::string line = answer;
    // Trailing CR and LF are dropped, so the comparisons and the log see the bare text.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    size_t first = line.find(':');
    // The verdict follows the second colon. In "1: stream: OK" the first colon is at 1 and the
    // second at 9; the verdict " OK" loses its leading space and becomes "OK".
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    // A line without two colons is not a numbered answer. It is logged as an error, and only the
    // size-limit text turns it into OVERSIZED.
    if (second == std::string::npos) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV response: %s", line.c_str());
        // The daemon refuses a stream over its StreamMaxLength this way.
        if (line.find("size limit exceeded") != std::string::npos) return ScanResult::OVERSIZED;
        return ScanResult::FAILED;
    }
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV response: %s", line.c_str());
    std::string verdict = line.substr(second + 1);
    if (!verdict.empty() && verdict[0] == ' ') verdict.erase(0, 1);
    // Only the first two characters are compared, ignoring case.
    if (strncasecmp(verdict.c_str(), "OK", 2) == 0) return ScanResult::CLEAN;
    // "<signature> FOUND" names a virus; anything else ("... ERROR") is the
    // daemon failing on the stream, not a verdict on it.
    const std::string found = " FOUND";
    // Some text must come before " FOUND". The whole verdict, suffix included, becomes the virus
    // name, e.g. "X FOUND".
    if (verdict.size() > found.size() &&
        verdict.compare(verdict.size() - found.size(), found.size(), found) == 0) {
        *virus = verdict;
        return ScanResult::INFECTED;
    }
    if (verdict.find("size limit exceeded") != std::string::npos) return ScanResult::OVERSIZED;
    return ScanResult::FAILED;
}

ScanResult clamav_scan(Socket* s, const Filebuf* body, std::string* virus) {
    const int fd = s->Fd();
    static const char command[] = "nINSTREAM\n";
    bool sent = av_send_all(fd, command, sizeof command - 1);
    // A null body is scanned as an empty one.
    const uint64_t size = body ? body->size : 0;
    // Chunks of at most 1 MiB: a 64-bit body never overflows the 4-byte
    // length, and an empty body is just the terminating zero length.
    for (uint64_t offset = 0; sent && offset < size;) {
        // For example, a body of 2.5 MiB goes out as chunks of 1 MiB, 1 MiB and 0.5 MiB, each
        // after its 4-byte big-endian length, and then the zero length.
        const uint64_t n = std::min(CLAMAV_CHUNK, size - offset);
        const uint32_t length = htonl(static_cast<uint32_t>(n));
        sent = av_send_all(fd, &length, sizeof length) &&
               av_send_all(fd, body->data + offset, static_cast<size_t>(n));
        offset += n;
    }
    const uint32_t end = 0;
    // The zero-length chunk ends the stream; it is skipped once any write has failed.
    if (sent) sent = av_send_all(fd, &end, sizeof end);
    if (!sent)
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
    // After a failed write the daemon may still have said why it stopped
    // reading (a stream over its size limit); that answer is already here.
    char line[AV_LINE_MAX + 1];
    // After a complete send the daemon gets AV_TIMEOUT seconds to answer; after a failed send it
    // gets only 1 second, for an answer that may already be on its way.
    int64_t got = s->GetLine(line, sizeof line, sent ? AV_TIMEOUT : 1);
    // An answer counts only when got is positive and below sizeof line and the last byte read is a
    // newline; anything else is FAILED.
    if (got <= 0 || got >= static_cast<int64_t>(sizeof line) || line[got - 1] != '\n') {
        // A silent socket after a failed write is not logged a second time.
        if (sent || got > 0)
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Read Permissions");
        return ScanResult::FAILED;
    }
    ScanResult result = clamav_verdict(line, virus);
    // When the body did not fully go out, only OVERSIZED survives; even an OK then becomes FAILED,
    // because it judged a partial stream.
    return !sent && result != ScanResult::OVERSIZED ? ScanResult::FAILED : result;
}

// --------------------------------------------------------------- section

ClamAVSection::ClamAVSection(const tinyxml2::XMLDocument* schema)
    : Section("clamav", SECTION_RWLOCK, layout, schema) {
    // The pool is created once per process and outlives this section. Its capacity is MAXTHREADS /
    // 10, so 50 threads give 5 places and fewer than 10 give 0, which means no limit. buffcheck
    // decides whether to buffer, respcheck scans the buffered body.
    build_rules();
    clamav_section = this;
    if (!clamav_pool) clamav_pool = new ClamavPool(MAXTHREADS > 0 ? MAXTHREADS / 10 : 0);
    processors.Add(clamav_buffcheck, Stage::BufferDecision, "clamav");
    processors.Add(clamav_respcheck, Stage::ResponseCheck, "clamav");
    hooks.Add(clamav_oversized, HOOK_OVERSIZED);
    hooks.Add(clamav_configure, HOOK_CONFIG);
}

ClamAVSection::~ClamAVSection() {
    // Only the section that is currently clamav_section tears down the pool, so destroying a
    // replaced section leaves the live pool alone.
    if (clamav_section == this) {
        clamav_section = nullptr;
        delete clamav_pool;
        clamav_pool = nullptr;
    }
}

void ClamAVSection::update() {
    // The old address and port are kept before the fields are overwritten, so that a change can be
    // detected below.
    const std::string old_address = address;
    const int old_port = port;
    enabled_flag = global_fields.bool_at(0);
    address = global_fields.text_at(1);
    port = global_fields.int_at(2);
    template_name = global_fields.text_at(3);
    pass_unscanned = global_fields.bool_at(4);
    pass_oversized = global_fields.bool_at(5);
    // Rules are rebuilt in item order. find takes the first match, so that order decides which
    // template applies.
    rules.clear();
    if (Subsection* sub = subsection_get("scanners"))
        for (const Item& item : sub->items)
            rules.emplace_back(item);
    // Sessions with a daemon no longer configured are not reused.
    if (clamav_pool && (address != old_address || port != old_port)) clamav_pool->Clean(true);
}

const ClamAV* ClamAVSection::find(CONNECTION_T* c) const {
    // A connection that bypasses antivirus checks never matches. A rule needs both its groups and
    // its profiles to match the connection.
    if (!c || !enabled_flag || (c->bypass & BP_ANTIVIRUS)) return nullptr;
    for (const ClamAV& rule : rules)
        if (rule.enabled && profile_find(c->groups, rule.groups) &&
            profile_find(c->profiles, rule.profiles))
            return &rule;
    return nullptr;
}

bool ClamAVSection::check_match(CONNECTION_T* c) {
    {
        // The read lock is released before the cache check, so the cache lookup never runs under
        // the section lock.
        SectionReadLock guard(*this);
        if (!find(c)) return false;
    }
    return !av_cached_clean(c, "ClamAV");
}

bool ClamAVSection::policy(CONNECTION_T* c, SCAN_POLICY* out, std::string* address_out,
                           int* port_out) {
    SectionReadLock guard(*this);
    const ClamAV* rule = find(c);
    if (!rule) return false;
    // The template comes from the rule first, then the section, then the built-in "virus".
    out->template_name = !rule->template_name.empty() ? rule->template_name
                         : !template_name.empty()     ? template_name
                                                      : "virus";
    out->pass_unscanned = pass_unscanned;
    out->pass_oversized = pass_oversized;
    *address_out = address;
    *port_out = port;
    return true;
}

bool ClamAVSection::active() {
    SectionReadLock guard(*this);
    // Both the Section state and the enabled field from configuration must be on. The pool cleaner
    // uses this to decide whether to close every session.
    return enabled && enabled_flag;
}

int ClamAVSection::check_and_block(CONNECTION_T* c, Filebuf* body) {
    SCAN_POLICY pol;
    std::string addr;
    int prt = 0;
    // When no rule applies, the response is left alone and 0 is returned.
    if (!policy(c, &pol, &addr, &prt)) return 0;

    // Without a pool, every scan opens and closes its own session.
    Socket* s = clamav_pool ? clamav_pool->Find() : nullptr;
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "%s clam connection found in pool", s ? "Idle" : "No");
    bool pooled = s != nullptr;
    ScanResult result = ScanResult::FAILED;
    std::string virus;
    // There are at most two scans: one on a pooled session and, if it FAILED, one on a fresh
    // session. A fresh session is never retried.
    for (;;) {
        if (!s) {
            s = new_clam_socket(addr.c_str(), prt);
            if (s)
                putlog(LOG_DEBUG | LOG_ANTIVIRUS, "Created new clam connection");
            else
                putlog(LOG_ERROR | LOG_ANTIVIRUS, "Failed to create new clam connection");
            if (!s) break;
        }
        result = clamav_scan(s, body, &virus);
        // Only sessions that produced a verdict are parked. After FAILED or OVERSIZED the state of
        // the session is unknown, so it is closed.
        if (result == ScanResult::CLEAN || result == ScanResult::INFECTED) {
            if (clamav_pool)
                clamav_pool->Add(s);
            else
                delete s;
            break;
        }
        delete s;
        s = nullptr;
        // A pooled session may have been ended by the daemon in a way the
        // pool could not see yet: one more try on a new session.
        if (result != ScanResult::FAILED || !pooled) break;
        pooled = false;
    }
    // OVERSIZED is not logged here, because av_unscanned logs it.
    switch (result) {
    case ScanResult::INFECTED:
        putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", virus.c_str());
        break;
    case ScanResult::CLEAN:
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: no viruses found");
        break;
    case ScanResult::FAILED:
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: failed to check file for viruses");
        break;
    case ScanResult::OVERSIZED:
        break;
    }
    // The scanner name given here appears in the log lines, the template variables and the
    // access-log filter.
    return av_finish(c, "ClamAV", result, virus, pol);
}

int ClamAVSection::oversized(CONNECTION_T* c) {
    SCAN_POLICY pol;
    std::string addr;
    int prt = 0;
    if (!policy(c, &pol, &addr, &prt)) return 0;
    // No daemon is contacted; pass_oversized alone decides.
    return av_unscanned(c, "ClamAV", "too large to scan", pol.pass_oversized);
}

// ------------------------------------------------------- registered calls

int clamav_buffcheck(CONNECTION_T* c, Filebuf*) {
    // A return of 1 asks the pipeline to buffer the body for clamav_respcheck. The pointer check
    // keeps the registered call harmless once the section is gone.
    return clamav_section && clamav_section->check_match(c) ? 1 : 0;
}

int clamav_respcheck(CONNECTION_T* c, Filebuf* body) {
    return clamav_section ? clamav_section->check_and_block(c, body) : 0;
}

int clamav_oversized(void* c, void*) {
    // The hook passes the connection as void*.
    return clamav_section ? clamav_section->oversized(static_cast<CONNECTION_T*>(c)) : 0;
}

void clamav_pool_cleanup(void*) {
    if (!clamav_pool) return;
    // With the section gone or inactive, every idle session is closed; otherwise only those idle
    // for 60 seconds or more.
    clamav_pool->Clean(!clamav_section || !clamav_section->active());
}

int clamav_configure(void*, void*) {
    static std::once_flag started;
    // call_once keeps repeated configuration runs from adding a second cleaner timer.
    std::call_once(started, [] {
        if (global_timers) timers_add(global_timers, 60, 1, clamav_pool_cleanup, nullptr);
    });
    return 0;
}
