// The "sophie" section: buffered response bodies are written to a temporary
// file and checked by the Sophie daemon, over its local socket (the daemon
// reads the file by path) or over TCP (the file is sent to it).
#pragma once

#include <string>
#include <vector>

#include "config/section.h"
#include "scan/avscan.h"

struct CONNECTION_T;
class Filebuf;

// One entry of the "scanners" list.
class Sophie {
  public:
    bool enabled = true;
    std::string comment;
    StringList profiles;
    std::string template_name;

    Sophie() = default;
    explicit Sophie(const Item& item);
};

// Longest answer read from the daemon; pieces of the file sent over TCP.
constexpr int SOPHIE_ANSWER_MAX = 512;
constexpr size_t SOPHIE_PIECE = 512;

class SophieSection : public Section {
  public:
    static const SECTION_LAYOUT layout;

    explicit SophieSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~SophieSection() override;
    void update() override;

    // The first enabled rule for the connection's profiles; null when the
    // section is off or the connection bypasses virus scanners. Caller
    // holds the read lock.
    const Sophie* find(CONNECTION_T* connection) const;
    // Whether the body must be buffered for a scan: a rule applies and the
    // response is not a cache object already checked.
    bool check_match(CONNECTION_T* connection);
    int check_and_block(CONNECTION_T* connection, Filebuf* body);
    int oversized(CONNECTION_T* connection);

  private:
    bool enabled_flag = false;
    std::string socket_path;
    std::string address;
    int port = 0;
    std::string template_name;
    bool pass_unscanned = false;
    bool pass_oversized = true;
    std::vector<Sophie> rules;

    bool policy(CONNECTION_T* connection, SCAN_POLICY* out, std::string* where, int* port_out);
};

extern SophieSection* sophie_section;

// The verdict of one answer: "1..." infected (the name from the third
// character), "0..." clean, anything else ("-1:...", unknown, empty) failed.
ScanResult sophie_verdict(const std::string& answer, std::string* virus);

int sophie_buffcheck(CONNECTION_T* connection, Filebuf* body);
int sophie_respcheck(CONNECTION_T* connection, Filebuf* body);
int sophie_oversized(void* connection, void* unused);
