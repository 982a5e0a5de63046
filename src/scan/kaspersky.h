// The "kaspersky" section: buffered response bodies are written to a
// temporary file whose path is handed to the Kaspersky daemon over its
// local socket; numbered answer lines say whether the file is infected.
#pragma once

#include <string>
#include <vector>

#include "config/section.h"
#include "scan/avscan.h"

struct CONNECTION_T;
class Filebuf;

// One entry of the "scanners" list.
class Kaspersky {
  public:
    bool enabled = true;
    std::string comment;
    StringList profiles;
    std::string template_name;

    Kaspersky() = default;
    explicit Kaspersky(const Item& item);
};

// Most answer lines read for one file.
constexpr int KASPERSKY_LINES_MAX = 64;

class KasperskySection : public Section {
  public:
    static const SECTION_LAYOUT layout;

    explicit KasperskySection(const tinyxml2::XMLDocument* schema = nullptr);
    ~KasperskySection() override;
    void update() override;

    // The first enabled rule for the connection's profiles; null when the
    // section is off or the connection bypasses virus scanners. Caller
    // holds the read lock.
    const Kaspersky* find(CONNECTION_T* connection) const;
    // Whether the body must be buffered for a scan: a rule applies and the
    // response is not a cache object already checked.
    bool check_match(CONNECTION_T* connection);
    int check_and_block(CONNECTION_T* connection, Filebuf* body);
    int oversized(CONNECTION_T* connection);

  private:
    bool enabled_flag = false;
    std::string template_name;
    std::string socket_path;
    bool pass_unscanned = false;
    bool pass_oversized = true;
    std::vector<Kaspersky> rules;

    bool policy(CONNECTION_T* connection, SCAN_POLICY* out, std::string* path);
};

extern KasperskySection* kaspersky_section;

// Reading the daemon's answer line by line: feed each line (without its
// line end) until it returns something other than -1 (read on). *virus
// collects the name from a 322 line.
int kaspersky_line(const std::string& line, std::string* virus, ScanResult* result);

int kaspersky_buffcheck(CONNECTION_T* connection, Filebuf* body);
int kaspersky_respcheck(CONNECTION_T* connection, Filebuf* body);
int kaspersky_oversized(void* connection, void* unused);
