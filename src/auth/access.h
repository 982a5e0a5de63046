// Access control and proxy authentication.
//
// The "access" section decides for every request whether the client may use
// the proxy, whether it has to authenticate and against what, which profiles
// the connection starts with, which kinds of request it may make, which
// filters it skips, which statistics group counts it and which credentials
// the web interface asks of it. Its entries form an allow list and a deny
// list, evaluated in the order the global field allow_first chooses.
//
// access_auth (processor type 7) reads the credentials of a request (Basic
// in Proxy-Authorization, or in Authorization for origin-form requests to the
// proxy itself), verifies them against the entries and the back ends
// (password cache, PAM, directory) and answers missing or wrong credentials
// with a 401 or 407 challenge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;
class Filebuf;
class StatGroup;

// Everything the default rule (no entry applies) allows: every action except
// the web interface, which only an entry grants.
constexpr uint32_t ACCESS_DEFAULT_ACTIONS = 0xffffffffu & ~0x1u;

// Longest user name or password the external back ends are asked about.
constexpr size_t ACCESS_CREDENTIAL_MAX = 510;
// Size of the Basic decode buffer: decoded credentials must be shorter.
constexpr size_t ACCESS_BASIC_BUFFER = 8192;

// One entry of the allow or deny list (fields by position, see the schema).
class Access {
  public:
    bool enabled = true;
    std::string comment;
    bool log_profiles = false;
    StringList groups;
    StringList interfaces;
    IpRangeList client_ranges;
    bool external_auth = false;
    std::string username;
    std::string password; // plain text or a crypt(3) hash
    uint32_t allowed_actions = ACCESS_DEFAULT_ACTIONS;
    uint32_t bypass = 0;
    std::string interface_user;
    std::string interface_password; // plain text or a crypt(3) hash
    std::vector<std::string> profiles;
    // The compiled username pattern of an external entry.
    RulePattern pattern;
    // An external entry whose username pattern does not compile: matches
    // nobody.
    bool broken = false;
    std::shared_ptr<StatGroup> stats_group;

    // The default rule.
    Access();
    explicit Access(const Item& item);

    // Whether the listening endpoint (address as text, port) is one of the
    // entry's interfaces (true when the list is empty).
    bool interface_matches(const std::string& address, int port) const;
};

// Result of one list scan.
enum class AccessScan { MATCH, NONE, STOPPED };

class AccessSection : public Section {
  public:
    static const SECTION_LAYOUT layout;

    explicit AccessSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~AccessSection() override;
    void update() override;

    // The rule that applies to the client with these credentials (either may
    // be null), or null when the client is refused. Caller holds the read
    // lock.
    const Access* check(CONNECTION_T* connection, const char* user, const char* password);
    // Applies a rule to the connection. Caller holds the read lock.
    void setup(CONNECTION_T* connection, const Access* access);
    // Without credentials: true when a rule applies (it may still demand
    // authentication: the pending flag says so), false when the client is
    // refused (the access-log record says why).
    bool check_and_setup(CONNECTION_T* connection);
    // With credentials: authenticates and applies the resulting rule; the
    // outcome is in the pending flag. Returns false when no rule applies to
    // the client at all (refused whatever it sends).
    bool check_and_setup(CONNECTION_T* connection, const char* user, const char* password);
    bool is_ntlm_enabled();
    // Whether X-Forwarded-For from this peer address is believed.
    bool trusted_proxy(const char* address);
    // Logs a PAM failure; refusals that say the password is wrong are cached.
    void display_pam_msg(int status, const char* user, const char* password);

  private:
    bool allow_first = false;
    bool ntlm = false;
    std::vector<std::unique_ptr<Access>> allow, deny;
    Access default_rule;
    // The trusted proxies, readable without the section lock (the access
    // log asks while the pipeline holds no lock).
    pthread_rwlock_t trusted_lock;
    IpRangeList trusted;

    AccessScan scan(const std::vector<std::unique_ptr<Access>>& list, CONNECTION_T* connection,
                    const std::string& address, bool from_header, const char* user,
                    const char* password, const Access** found);
    // Step 4 of the credential check: whether the external back ends accept
    // the pair.
    bool verify(CONNECTION_T* connection, const char* user, const char* password);
};

extern AccessSection* access_section;

// Processor type 7.
int access_auth(CONNECTION_T* connection, Filebuf* body);

// The client address access rules see: the socket peer, or the address a
// trusted proxy reports in X-Forwarded-For.
std::string access_client_address(CONNECTION_T* connection);

// Prepares the "noaccess" refusal page as the pending response.
void access_block(CONNECTION_T* connection, Filebuf* body);
// Refusal reasons (template variables and access-log record).
void set_access_error_code(CONNECTION_T* connection, int code);
void unset_access_error_code(CONNECTION_T* connection);
// Prepares the page confirming a password cache flush.
void report_password_change(CONNECTION_T* connection, Filebuf* body);

// Basic credentials: decodes the Base64 text into user and password. False
// when the text is not Base64, decodes to ACCESS_BASIC_BUFFER bytes or more,
// to 3 bytes or fewer, holds a NUL byte or has no ':'.
bool auth_basic_decode(const char* text, std::string* user, std::string* password);

// Compares a given password with a configured one: a crypt(3) hash ("$id$"
// form) is checked with crypt_r, anything else compared as plain text, both
// in constant time. An empty configured value, or one starting with "!" or
// "*" (a locked account, as in the shadow file), matches nothing.
bool access_password_matches(const std::string& configured, const char* given);

// Whether the connection passed the web interface login of its access
// entry: its entry grants the web interface and either asks no credentials
// or the request carries them (Basic in Authorization). The configuration
// export asks this.
bool access_interface_login(CONNECTION_T* connection);

// PAM with the service named by -x; 0 is success.
int auth_pam(const char* user, const char* password);
