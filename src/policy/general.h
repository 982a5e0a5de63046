// The "general" section: the proxy's host identity, a few process-wide
// values and the per-connection transfer settings (time-outs, buffering
// limits, compression, forwarding headers, ports allowed for tunnels).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;

// Per-connection defaults when no entry applies.
enum { GENERAL_DEFAULT_TIMEOUT = 60 };
// compressin choices.
enum { COMPRESSIN_DISABLE = 0, COMPRESSIN_FORCE = 1, COMPRESSIN_AUTO = 2 };

// One entry of the section.
class General {
  public:
    bool enabled = false;
    std::string comment;
    StringList groups, profiles;
    int32_t ctimeout = GENERAL_DEFAULT_TIMEOUT;
    int32_t timeout = GENERAL_DEFAULT_TIMEOUT;
    int32_t keeptimeout = GENERAL_DEFAULT_TIMEOUT;
    uint64_t maxdbuffer = 0; // bytes
    uint64_t maxubuffer = 0; // bytes
    int32_t bufferwait = 0;  // seconds, 0: no limit
    PortRangeList cportrange;
    std::string encodemime_text;
    RulePattern encodemime;
    int32_t compressout = 0;
    int32_t compressin = COMPRESSIN_DISABLE;
    int32_t xforwardedfor = 0;
    int32_t via = 0;
    int32_t headertimeout = 0; // seconds, 0: timeout

    explicit General(const Item& item);
};

class GeneralSection : public Section {
  public:
    explicit GeneralSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override;

    // The first enabled entry whose groups and profiles accept the
    // connection, or null. The caller holds the read lock.
    const General* find(const CONNECTION_T* connection) const;

    int ctimeout_get(CONNECTION_T* connection);    // also stored in connect_timeout
    int timeout_get(CONNECTION_T* connection);     // also stored in timeout
    int keeptimeout_get(CONNECTION_T* connection); // also stored in keepalive_timeout
    uint64_t maxdbuffer_get(CONNECTION_T* connection);
    uint64_t maxubuffer_get(CONNECTION_T* connection);
    int bufferwait_get(CONNECTION_T* connection);
    int compressout_get(CONNECTION_T* connection);
    int compressin_get(CONNECTION_T* connection);
    int xforwardedfor_get(CONNECTION_T* connection);
    int via_get(CONNECTION_T* connection);
    // Whether a CONNECT tunnel to the port is allowed (true without entry).
    bool cportrange_check(CONNECTION_T* connection, int port);
    // Whether responses of the content type may be compressed.
    bool encodemime_check(CONNECTION_T* connection, const char* content_type);
    // Copies the three time-outs of the chosen entry (60 each without one)
    // into the connection and returns the connect time-out.
    int set_general_properties(CONNECTION_T* connection);

    std::string hostname_get();
    std::string tempdir_get();
    // At least 1.
    int linelength_get();
    int poolsize_get();
    int pooltimeout_get();
    // What all request bodies held in memory together may take, in bytes.
    uint64_t bodybudget_get();

    static const SECTION_LAYOUT layout;

  private:
    std::vector<General> rules;
    // Copies of the global values, refreshed by update().
    std::string hostname, tempdir;
    int32_t linelength = 80;
    int32_t poolsize = 0;
    int32_t pooltimeout = 0;
    uint64_t bodybudget = 0;
};

extern GeneralSection* general_section;

// The proxy's host name: the command line's -H, else the section's hostname.
std::string proxy_hostname();
