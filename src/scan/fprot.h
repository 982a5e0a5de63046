// The "fprot" section: buffered response bodies are written to a temporary
// file whose path is handed to the F-Prot daemon's HTTP interface on
// 127.0.0.1 (ports 10200 to 10204, the first that answers); its XML answer
// says whether the file is infected.
#pragma once

#include <string>
#include <vector>

#include "config/section.h"
#include "core/flags.h"
#include "scan/avscan.h"

struct CONNECTION_T;
class Filebuf;

// One entry of the "scanners" list.
class FProt {
  public:
    bool enabled = true;
    std::string comment;
    StringList profiles;
    std::string template_name;
    uint32_t options = 0; // FPROT_OPT_* bits (core/flags.h)
    int archive_depth = 0;

    FProt() = default;
    explicit FProt(const Item& item);
};

// First and last port of the daemon's HTTP interface.
constexpr int FPROT_PORT_FIRST = 10200;
constexpr int FPROT_PORT_LAST = 10204;
// Longest answer read from the daemon.
constexpr size_t FPROT_ANSWER_MAX = 64 * 1024;

class FProtSection : public Section {
  public:
    static const SECTION_LAYOUT layout;

    explicit FProtSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~FProtSection() override;
    void update() override;

    // The first enabled rule for the connection's profiles; null when the
    // section is off or the connection bypasses virus scanners. Caller
    // holds the read lock.
    const FProt* find(CONNECTION_T* connection) const;
    // Whether the body must be buffered for a scan: a rule applies and the
    // response is not a cache object already checked.
    bool check_match(CONNECTION_T* connection);
    int check_and_block(CONNECTION_T* connection, Filebuf* body);
    int oversized(CONNECTION_T* connection);

  private:
    bool enabled_flag = false;
    std::string template_name;
    bool pass_unscanned = false;
    bool pass_oversized = true;
    std::vector<FProt> rules;

    bool policy(CONNECTION_T* connection, SCAN_POLICY* out, uint32_t* options, int* depth);
};

extern FProtSection* fprot_section;

// The query of one scan: "-archive=3%20-packed%20...-remote-dtd%20".
std::string fprot_query(uint32_t options, int archive_depth);
// The verdict in the daemon's XML answer. FAILED when it cannot be read.
ScanResult fprot_verdict(const std::string& answer, std::string* virus);

int fprot_buffcheck(CONNECTION_T* connection, Filebuf* body);
int fprot_respcheck(CONNECTION_T* connection, Filebuf* body);
int fprot_oversized(void* connection, void* unused);
