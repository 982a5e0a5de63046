// The "icap" section: request and response adaptation through ICAP servers
// (RFC 3507). A request is offered to REQMOD services before it is forwarded,
// a buffered response body to RESPMOD services before it reaches the client.
// A server may leave the message alone (204), hand back a modified one, or
// answer the request itself (a block page, a virus warning).
//
// Processors: icap_reqmod (request modification), icap_respmod (response
// modification) and icap_buffcheck (whether a response must be buffered so
// that a RESPMOD service can see it). Web-interface requests never go out.
//
// Every rule learns its server's preview size from an OPTIONS query. The
// queries run outside the section lock: update() only builds the rules and
// hands them to a learner thread; a size that could not be learnt is asked
// again at most once a minute, by the first exchange that needs it.
//
// An exchange that fails (no connection, silence, a close, an error status,
// anything malformed or oversized) never lets the message through by
// accident: a rule with `bypass` off answers the client with 503 and the
// "error" page; with `bypass` on the message passes unchanged and the next
// rule is tried.
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;
class Filebuf;
class Socket;

// Preview size when the server named none (the whole body goes out at once).
constexpr uint32_t ICAP_PREVIEW_NONE = 4294967295u;
// Interim 100 answers accepted in one exchange before it fails.
constexpr int ICAP_MAX_CONTINUE = 4;
// Seconds between two OPTIONS queries for a preview size that is unknown.
constexpr int ICAP_OPTIONS_RETRY = 60;
// Seconds to wait for the answer to an OPTIONS query.
constexpr int ICAP_OPTIONS_TIMEOUT = 6;
// Seconds an exchange waits for the server at most (less when the
// connection's own time-out is shorter).
constexpr int ICAP_EXCHANGE_TIMEOUT = 60;

// The `mode` bits of a rule.
enum : uint32_t {
    ICAP_REQMOD = 1,  // requests
    ICAP_RESPMOD = 2, // responses
};

// The parts an Encapsulated value names, by offset; -1 when not named.
struct ICAP_ENCAPSULATION {
    int64_t req_hdr = -1;
    int64_t res_hdr = -1;
    int64_t req_body = -1;
    int64_t res_body = -1;
    int64_t null_body = -1;
    bool malformed = false; // a named offset that is not a decimal number >= 0
};

// What a rule learnt from its server's OPTIONS answer; shared by the rule,
// the learner and exchanges in flight, so a reload never pulls it away.
struct ICAP_PREVIEW {
    std::mutex mutex;
    bool known = false;                // an OPTIONS answer (200) arrived
    uint32_t size = ICAP_PREVIEW_NONE; // the server's Preview, or none
    time_t asked = 0;                  // when the last query started
};

// One server rule.
class ICAP {
  public:
    bool enabled = false;
    std::string comment;
    StringList profiles;
    std::string host;
    std::string service; // path on the server, beginning with "/"
    uint32_t port = 0;
    uint32_t mode = 0; // ICAP_REQMOD | ICAP_RESPMOD
    bool bypass = false; // a failed exchange lets the message pass unchanged
    std::shared_ptr<ICAP_PREVIEW> preview = std::make_shared<ICAP_PREVIEW>();

    ICAP() = default;
    explicit ICAP(const Item& item);
    // Enabled with a host and a service.
    bool usable() const { return enabled && !host.empty() && !service.empty(); }
};

// Result of one exchange.
enum : int {
    ICAP_FAILED = -1,    // no usable answer: the caller applies `bypass`
    ICAP_UNCHANGED = 0,  // 204, or an answer that changes nothing
    ICAP_ADAPTED = 1,    // a 200 answer that was applied
};

class ICAPSection : public Section {
  public:
    static SECTION_LAYOUT layout();

    // Built from the section file (sectionxml when schema is null); becomes
    // the process-wide icap_section and registers the three processors.
    explicit ICAPSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~ICAPSection() override;

    void update() override;

    // 1 when the section is on, the connection's bypass lacks the ICAP bit
    // and an enabled rule with host and service applies to the connection's
    // profiles and has the mode bit.
    int check_match(CONNECTION_T* connection, uint32_t mode);
    // Runs the matching rules in order until one adapts the message (1) or
    // a failure under a rule without `bypass` answered with 503 (1). 0 when
    // the message goes on unchanged.
    int process(CONNECTION_T* connection, Filebuf* body, uint32_t mode);
    // One exchange with a server; ICAP_FAILED, ICAP_UNCHANGED or
    // ICAP_ADAPTED. *why (optional) names the failure.
    int protocol_icap(CONNECTION_T* connection, Filebuf* body, uint32_t mode,
                      const std::string& host, const std::string& service, int port,
                      uint32_t preview, std::string* why = nullptr);
    static ICAP_ENCAPSULATION encapsulation_parse(const char* text);

    // The rules as built by the last update (tests).
    std::vector<ICAP> rules_get();

  private:
    bool enabled_flag = false;
    std::vector<ICAP> rules;
};

extern ICAPSection* icap_section;

// A connected ICAP socket (pooled or new), or null. *pooled (optional) tells
// whether it came from the server pool.
Socket* get_icap_socket(const char* host, int port, bool* pooled = nullptr);
// The OPTIONS query: the server's preview size, or ICAP_PREVIEW_NONE. *answered
// (optional) is set when the server answered 200.
uint32_t get_max_preview(uint32_t mode, const char* host, const char* service, int port,
                         bool* answered = nullptr);
// The preview size a rule's exchange uses: learnt now when it is still
// unknown and was not asked in the last minute.
uint32_t icap_preview_get(const ICAP& rule);

int icap_reqmod(CONNECTION_T* connection, Filebuf* body);
int icap_respmod(CONNECTION_T* connection, Filebuf* body);
int icap_buffcheck(CONNECTION_T* connection, Filebuf* body);
