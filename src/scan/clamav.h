// The "clamav" section: buffered response bodies are streamed to the ClamAV
// daemon (clamd) over TCP or its local socket, in the daemon's session mode
// so that one connection serves many scans; idle sessions wait in a pool.
//
// Registers clamav_buffcheck (type 4: buffer the body when a rule applies),
// clamav_respcheck (type 2: scan it), clamav_oversized (the hook for a body
// too large to buffer) and clamav_configure (configuration hook: starts the
// pool cleaner).
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/section.h"
#include "scan/avscan.h"

struct CONNECTION_T;
class Filebuf;
class Socket;

// One entry of the "scanners" list.
class ClamAV {
  public:
    bool enabled = true;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string template_name;

    ClamAV() = default;
    explicit ClamAV(const Item& item);
};

// Idle daemon sessions, oldest first.
class ClamavPool {
  public:
    // capacity 0: no limit.
    explicit ClamavPool(size_t capacity) : capacity(capacity) {}
    ~ClamavPool() { Clean(true); }
    ClamavPool(const ClamavPool&) = delete;
    ClamavPool& operator=(const ClamavPool&) = delete;

    // The first idle session that the daemon has not ended, or null. A
    // session with something to read (a late answer, "COMMAND READ TIMED
    // OUT") or hung up is closed and skipped.
    Socket* Find();
    // Parks a session; at capacity the oldest one is closed first.
    void Add(Socket* socket, time_t now = time(nullptr));
    // Closes every session (all) or those parked 60 or more seconds ago.
    void Clean(bool all, time_t now = time(nullptr));
    size_t Size();

  private:
    std::mutex lock;
    std::list<std::pair<Socket*, time_t>> entries;
    size_t capacity;
};

// The most bytes one INSTREAM chunk carries.
constexpr uint64_t CLAMAV_CHUNK = 1ull << 20;

class ClamAVSection : public Section {
  public:
    static const SECTION_LAYOUT layout;

    // Becomes the process-wide clamav_section, creates clamav_pool with
    // MAXTHREADS / 10 places and registers the processors and hooks.
    explicit ClamAVSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~ClamAVSection() override;
    void update() override;

    // The first enabled rule for the connection's groups and profiles;
    // null when the section is off or the connection bypasses virus
    // scanners. Caller holds the read lock.
    const ClamAV* find(CONNECTION_T* connection) const;
    // Whether the body must be buffered for a scan: a rule applies and the
    // response is not a cache object already checked.
    bool check_match(CONNECTION_T* connection);
    // Scans the body; 1 when the response was answered here (virus page, or
    // the refusal of a body that could not be scanned), else 0.
    int check_and_block(CONNECTION_T* connection, Filebuf* body);
    // A body too large to buffer: 1 when it was refused here, else 0.
    int oversized(CONNECTION_T* connection);
    // Whether the section is on (its state and its enabled field).
    bool active();

  private:
    bool enabled_flag = false;
    std::string address;
    int port = 0;
    std::string template_name;
    bool pass_unscanned = false;
    bool pass_oversized = true;
    std::vector<ClamAV> rules;

    // The policy for the connection, or false when no rule applies.
    bool policy(CONNECTION_T* connection, SCAN_POLICY* out, std::string* address_out,
                int* port_out);
};

extern ClamAVSection* clamav_section;
extern ClamavPool* clamav_pool;

// A connected session with the daemon ("nIDSESSION" sent); null when the
// daemon cannot be reached. An address beginning with "/" is a local socket.
Socket* new_clam_socket(const char* address, int port);

// One scan over a session: INSTREAM in chunks of at most CLAMAV_CHUNK bytes
// and the numbered answer line. *virus gets the verdict when INFECTED.
ScanResult clamav_scan(Socket* socket, const Filebuf* body, std::string* virus);

// Splits one answer line ("1: stream: OK") into a result and the verdict.
ScanResult clamav_verdict(const std::string& line, std::string* virus);

int clamav_buffcheck(CONNECTION_T* connection, Filebuf* body);
int clamav_respcheck(CONNECTION_T* connection, Filebuf* body);
int clamav_oversized(void* connection, void* unused);
int clamav_configure(void* unused_a, void* unused_b);
void clamav_pool_cleanup(void* argument);
