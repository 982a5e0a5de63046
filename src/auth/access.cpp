/*
 * Decides for each request whether the access policy admits the client and under which rule, and
 * answers refused or unauthenticated clients with a page or a challenge. AccessSection keeps
 * ordered allow and deny lists of Access rules, rebuilt on each update, plus trusted proxy ranges
 * under their own rwlock. access_auth, the Access-stage processor, reads the request's Basic, NTLM
 * or Negotiate credentials (or none) and checks them with check_and_setup. It then lets the
 * request go on (0) or installs a response (1). Passwords go through the password cache, then LDAP
 * or PAM, and credentials addressed to the proxy are stripped from the request.
 */
#include "auth/access.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <security/pam_appl.h>
#include <strings.h>

#include "config/config.h"
#include "core/connection.h"
#include "core/processors.h"
#include "core/request_policy.h"
#include "base/filebuf.h"
#include "policy/general.h"
#include "http/header.h"
#include "auth/ldap_profile.h"
#include "base/log.h"
#include "core/log_access.h"
#include "base/options.h"
#include "base/mem.h"
#include "base/misc.h"
#include "auth/ntlm_talk.h"
#include "auth/password_cache.h"
#include "proxy/pipeline.h"
#include "policy/profiles.h"
#include "base/stats.h"
#include "http/request_stats.h"
#include "http/urlcommand.h"

AccessSection* access_section = nullptr;

namespace {

using FT = FieldType;
// Field layout of one allow or deny item. The index comments are the positions that Access(const
// Item&) reads with bool_at, text_at and the other accessors, so the layout and that constructor
// must change together.
const std::vector<FieldType> kRuleLayout = {
    FT::BOOL,               // 0 enabled
    FT::STRING,             // 1 comment
    FT::BOOL,               // 2 log_profiles
    FT::STRING_LIST,        // 3 groups
    FT::STRING_LIST,        // 4 interfaces
    FT::IP_RANGE_LIST,      // 5 client_ranges
    FT::BOOL,               // 6 external_auth
    FT::STRING,             // 7 username
    FT::STRING,             // 8 password
    FT::STRING_SELECT_MANY, // 9 allowed_actions
    FT::STRING_SELECT_MANY, // 10 bypass
    FT::STRING,             // 11 interface_user
    FT::STRING,             // 12 interface_password
    FT::STRING,             // 13 profiles
};

// Identities are cut to 510 characters and realms to 255.
constexpr size_t IDENTITY_MAX = 510;
constexpr size_t REALM_MAX = 255;

// Sets identity to "user@address" in place: the record's string keeps its
// room from one request to the next.
void set_identity(std::string& identity, std::string_view user, std::string_view address) {
    identity.assign(user);
    identity += '@';
    identity += address;
    if (identity.size() > IDENTITY_MAX) identity.resize(IDENTITY_MAX);
}

bool valid_ipv4(const std::string& address) {
    struct in_addr parsed;
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// A whole decimal port number, or -1.
long port_value(const std::string& text) {
    // Only one to five ASCII digits are accepted, so "3128" gives 3128 while "", "80a" and
    // "123456" give -1.
    if (text.empty() || text.size() > 5) return -1;
    for (char c : text)
        if (c < '0' || c > '9') return -1;
    return strtol(text.c_str(), nullptr, 10);
}

// A user name as it may stand in a log line: control characters become '?',
// so that a name can never start a line of its own.
std::string log_name(const char* name) {
    std::string out = name ? name : "";
    // The name is cut to ACCESS_CREDENTIAL_MAX first, then every byte below 0x20 and DEL is
    // replaced.
    if (out.size() > ACCESS_CREDENTIAL_MAX) out.resize(ACCESS_CREDENTIAL_MAX);
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return out;
}

// The access-log record of a client the policy refuses.
void refusal_record(CONNECTION_T* c) {
    // Access-log fields of a refused request: TCP_DENIED, direct peer, size 0, status 403.
    c->log.set_cachecode(CC_TCP_DENIED);
    c->log.set_peercode(PC_DIRECT);
    c->log.peer = "trovan";
    c->log.size = 0;
    c->log.status = 403;
    c->log.filter = "access-section";
    c->log.reason = "access policy restrictions";
}

bool trusted_proxy_hook(const char* address) {
    return access_section && access_section->trusted_proxy(address);
}

bool export_login_hook(CONNECTION_T* connection) {
    return access_interface_login(connection);
}

std::string realm_get() {
    // The realm offered in challenges and matched against Host in access_auth is the proxy host
    // name, cut to REALM_MAX.
    std::string realm = proxy_hostname();
    if (realm.size() > REALM_MAX) realm.resize(REALM_MAX);
    return realm;
}

// Credentials addressed to this proxy are used up here: they never travel
// on to an origin server or a parent proxy.
void consume_credentials(HEADER* request, bool authorization) {
    if (!request) return;
    // Proxy-Authorization is always cleared; Authorization only when the credentials were taken
    // from it.
    header_set(request, request->proxy_authorization, nullptr);
    if (authorization) header_set(request, request->authorization, nullptr);
}

// The pending response for a page (status from the template, else status).
void install_page(CONNECTION_T* connection, Filebuf* body, const char* name, int status,
                  const std::string& fallback) {
    int code = -1;
    std::string content_type;
    // A template may supply its own status through code and its own content type; without a
    // template the fallback HTML is sent with status and text/html.
    Filebuf* page = policy_get_template(connection, name, &code, &content_type);
    if (!page) {
        page = new Filebuf;
        page->Add(fallback.data(), fallback.size());
        content_type = "text/html";
    }
    HEADER* response = header_new();
    response->type = HT_RESPONSE;
    response->version = HV_11;
    response->code = code > 0 ? code : status;
    response->header.push_back({1, "X-Template", name});
    response->content_type = xstrdup(content_type.empty() ? "text/html" : content_type.c_str());
    response->cache_control = xstrdup("no-cache");
    // The length is fixed to the page's size and flagged with HF_LENGTH.
    response->content_length = page->size;
    response->flags |= HF_LENGTH;
    // Any pending response is freed and replaced.
    http_header_free(connection->response);
    connection->response = response;
    // The caller's body is emptied and swapped with the page, so the delete below releases the
    // emptied buffer and body now holds the page.
    if (body) {
        body->Resize(0);
        body->Swap(page);
    }
    delete page;
}

// A challenge as the pending response: no body.
void install_challenge(CONNECTION_T* connection, Filebuf* body, bool origin, bool ntlm,
                       const std::string& realm) {
    http_header_free(connection->response);
    // Any earlier response is replaced, and the body is emptied so that the challenge goes out
    // without content.
    connection->response = auth_header(origin ? 1 : 0, ntlm ? 1 : 0, realm.c_str());
    if (body) body->Resize(0);
}

// Log texts indexed by PAM status code, each with one %d for the code; the empty entry at index 0
// is used for any code outside the table.
const char* const pam_texts[] = {
    "",
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient "
    "credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve "
    "authentication information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has "
    "been reached. No further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally "
    "returned if the machine security policies require that the password should be changed "
    "beccause the password is NULL or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user "
    "credentials unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control "
    "flag is required, optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available "
    "yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication "
    "stack. Before calling again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};

// Answers every message of a PAM conversation with the password. The
// responses are freed by PAM with free().
int auth_pam_talker(int count, const struct pam_message** messages, struct pam_response** responses,
                    void* data) {
    (void)messages;
    // Message counts outside 1 to PAM_MAX_NUM_MSG, or a missing password, fail the conversation.
    // Every message, whatever its style, is answered with a copy of the password.
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !data) return PAM_CONV_ERR;
    const char* password = static_cast<const char*>(data);
    auto* out = static_cast<struct pam_response*>(calloc(count, sizeof(struct pam_response)));
    if (!out) return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        out[i].resp = strdup(password);
        out[i].resp_retcode = 0;
        // When one copy cannot be made, the copies already made are wiped and freed with the
        // array, and nothing is handed to PAM.
        if (!out[i].resp) {
            for (int j = 0; j < i; j++) {
                OPENSSL_cleanse(out[j].resp, strlen(out[j].resp));
                free(out[j].resp);
            }
            free(out);
            return PAM_BUF_ERR;
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

// SHA-256 of a text, for comparisons whose time must not depend on where
// two texts differ or on their lengths.
void digest(const char* text, size_t length, unsigned char out[SHA256_DIGEST_LENGTH]) {
    SHA256(reinterpret_cast<const unsigned char*>(text), length, out);
}

// Both texts are hashed first, so CRYPTO_memcmp always compares two 32-byte digests whatever the
// input lengths. The length test follows the compare and adds no early exit based on content.
bool equal_constant_time(const char* a, size_t a_length, const char* b, size_t b_length) {
    unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    digest(a, a_length, da);
    digest(b, b_length, db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0 && a_length == b_length;
}

// "$id$..." as crypt(3) writes its hashes.
bool is_crypt_hash(const std::string& text) {
    // Example: "$6$salt$hash" passes with id "6". "$$x", an id longer than seven characters, or an
    // id with punctuation do not.
    if (text.size() < 4 || text[0] != '$') return false;
    size_t end = text.find('$', 1);
    if (end == std::string::npos || end == 1 || end > 8) return false;
    for (size_t i = 1; i < end; i++)
        if (!isalnum(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Rule objects

Access::Access() : stats_group(userstats_init()) {}

// Fields are read at the positions of kRuleLayout. Profiles come from field 13 as a comma list
// with empty names dropped, so "a,,b" gives a and b.
Access::Access(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      log_profiles(item.fields.bool_at(2)), groups(item.fields.list_at(3)),
      interfaces(item.fields.list_at(4)), client_ranges(item.fields.ip_ranges_at(5)),
      external_auth(item.fields.bool_at(6)), username(item.fields.text_at(7)),
      password(item.fields.text_at(8)), allowed_actions(item.fields.mask_at(9)),
      bypass(item.fields.mask_at(10)), interface_user(item.fields.text_at(11)),
      interface_password(item.fields.text_at(12)), stats_group(userstats_init()) {
    for (const std::string& name : StringList(item.fields.text_at(13), ','))
        if (!name.empty()) profiles.push_back(name);
    if (external_auth && !username.empty()) {
        pattern = RulePattern(username);
        // A pattern that does not compile must not turn into "any user".
        broken = !pattern.present();
    }
}

bool Access::interface_matches(const std::string& address, int port) const {
    if (interfaces.empty()) return true;
    for (const std::string& entry : interfaces) {
        if (entry == "*:*") return true;
        size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        std::string host = entry.substr(0, colon);
        std::string port_text = entry.substr(colon + 1);
        bool port_ok = (!port_text.empty() && port_text[0] == '*') || port_value(port_text) == port;
        // A host longer than 15 characters, more than dotted IPv4 text can have, never matches.
        if (!port_ok || host.size() > 15) continue;
        if (host == "*" || host == address) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Section

const SECTION_LAYOUT AccessSection::layout = {
    {FT::BOOL, FT::BOOL, FT::IP_RANGE_LIST},
    {{"allow", kRuleLayout}, {"deny", kRuleLayout}},
};

AccessSection::AccessSection(const tinyxml2::XMLDocument* schema)
    : Section("access", SECTION_RWLOCK, layout, schema) {
    // trusted_proxy reads the ranges under this lock alone, without the section lock, when the
    // access log calls it through the hook set below.
    pthread_rwlock_init(&trusted_lock, nullptr);
    password_cache_start();
    processors.Add(access_auth, Stage::Access, "access");
    // The section publishes itself in the global and in two hooks; the destructor clears them only
    // while this object is still the published one.
    access_section = this;
    log_access_trusted_proxy = trusted_proxy_hook;
    config_export_login = export_login_hook;
    build_rules();
}

AccessSection::~AccessSection() {
    if (access_section == this) {
        access_section = nullptr;
        log_access_trusted_proxy = nullptr;
        config_export_login = nullptr;
    }
    pthread_rwlock_destroy(&trusted_lock);
}

void AccessSection::update() {
    allow_first = global_fields.bool_at(0);
    ntlm = global_fields.bool_at(1);
    pthread_rwlock_wrlock(&trusted_lock);
    trusted = global_fields.ip_ranges_at(2);
    pthread_rwlock_unlock(&trusted_lock);
    allow.clear();
    deny.clear();
    // Subsection 0 holds the allow items and subsection 1 the deny items; a missing subsection
    // leaves its list empty.
    if (subsections.size() > 0)
        for (const Item& item : subsections[0].items)
            allow.push_back(std::make_unique<Access>(item));
    if (subsections.size() > 1)
        for (const Item& item : subsections[1].items)
            deny.push_back(std::make_unique<Access>(item));
}

bool AccessSection::trusted_proxy(const char* address) {
    if (!address || !valid_ipv4(address)) return false;
    pthread_rwlock_rdlock(&trusted_lock);
    // An empty range list trusts no address, and text that is not dotted IPv4 is never trusted.
    bool result = !trusted.empty() && trusted.has(std::string(address));
    pthread_rwlock_unlock(&trusted_lock);
    return result;
}

bool AccessSection::is_ntlm_enabled() {
    SectionReadLock guard(*this);
    return ntlm;
}

// Walks one list in order and stops at the first rule that fits. Disabled rules and rules for
// other listeners are skipped. STOPPED ends the walk when a rule with client ranges meets an
// address that is not IPv4 text.
AccessScan AccessSection::scan(const std::vector<std::unique_ptr<Access>>& list, CONNECTION_T* c,
                               const std::string& address, bool from_header, const char* user,
                               const char* password, const Access** found) {
    for (const auto& rule : list) {
        const Access& a = *rule;
        if (!a.enabled) continue;
        if (!a.interface_matches(c->interface, c->port)) continue;
        if (!a.client_ranges.empty()) {
            if (!valid_ipv4(address)) {
                putlog(LOG_ERROR | LOG_SECURITY, "%s malformatted: %s",
                       from_header ? "xforwardedfor" : "connection ip", address.c_str());
                return AccessScan::STOPPED;
            }
            if (!a.client_ranges.has(address)) continue;
        }
        if (a.external_auth) {
            if (a.broken) continue;
            // A user name verified earlier on the connection (auth_user) takes precedence over the
            // name just sent.
            const char* name = !c->auth_user.empty() ? c->auth_user.c_str() : user;
            if (a.pattern.present()) {
                // A pattern rule with no name to test matches at once; setup then marks the client
                // pending, so it is asked for credentials.
                if (!name) {
                    *found = &a;
                    return AccessScan::MATCH;
                }
                if (!a.pattern.matches(name)) continue;
            }
            // With a name, profile_find must also accept the connection's groups against the
            // rule's groups; without a name, the group test is skipped.
            if (name && !profile_find(c->groups, a.groups)) continue;
        } else {
            if (a.username.empty()) {
                // An entry without account is anonymous access: in the allow
                // list it is for clients that send no credentials; in the deny
                // list it covers everyone, so that credentials of any kind
                // never slip past it.
                if (user && &list != &deny) continue;
            } else if (user && a.username != user) {
                continue;
            }
            // The rule's password is tested only when one was sent. When none was sent the rule
            // still matches, and setup leaves the client pending if the rule has both account and
            // password.
            if (!a.password.empty() && password && !access_password_matches(a.password, password))
                continue;
        }
        *found = &a;
        return AccessScan::MATCH;
    }
    return AccessScan::NONE;
}

// With allow_first false, no deny match admits under default_rule, and a deny match admits only if
// an allow rule also matches. With allow_first true, an allow match admits unless a deny rule
// matches or the deny scan stops.
const Access* AccessSection::check(CONNECTION_T* c, const char* user, const char* password) {
    const std::string address = access_client_address(c);
    // from_header tells whether the address came from X-Forwarded-For, for the log line about a
    // malformed address.
    const bool from_header = address != c->ip;
    const Access* first = nullptr;
    const Access* second = nullptr;
    if (!allow_first) {
        AccessScan denied = scan(deny, c, address, from_header, user, password, &first);
        // An address that cannot be checked is never let past the deny list.
        if (denied == AccessScan::STOPPED) return nullptr;
        if (denied == AccessScan::NONE) return &default_rule;
        if (scan(allow, c, address, from_header, user, password, &second) == AccessScan::MATCH)
            return second;
        return nullptr;
    }
    if (scan(allow, c, address, from_header, user, password, &first) != AccessScan::MATCH)
        return nullptr;
    if (scan(deny, c, address, from_header, user, password, &second) != AccessScan::NONE)
        return nullptr;
    return first;
}

void AccessSection::setup(CONNECTION_T* c, const Access* a) {
    // Rules that need verification (external, or an account with a password) leave the connection
    // pending. Any other rule admits at once as "anonymous@address".
    if (a->external_auth || (!a->username.empty() && !a->password.empty())) {
        c->auth_flags |= AF_PENDING;
    } else {
        c->auth_flags &= ~AF_PENDING;
        set_identity(c->identity, "anonymous", access_client_address(c));
    }
    // Profiles are replaced, not merged, and duplicates are dropped in rule order. Bypass bits
    // accumulate across calls, while allowed actions and the interface account are replaced.
    c->profiles.clear();
    for (const std::string& name : a->profiles) {
        if (std::find(c->profiles.begin(), c->profiles.end(), name) != c->profiles.end()) continue;
        c->profiles.push_back(name);
        if (a->log_profiles) putlog(LOG_PROFILES, "%s Profile: %s", "Added", name.c_str());
    }
    c->bypass |= a->bypass;
    c->allowed_actions = a->allowed_actions;
    c->interface_user = a->interface_user;
    c->interface_password = a->interface_password;
    c->stats_group = a->stats_group;
}

bool AccessSection::check_and_setup(CONNECTION_T* c) {
    SectionReadLock guard(*this);
    // The check without credentials: a refusal fills the log record and returns false, and the
    // caller builds the response.
    const Access* a = check(c, nullptr, nullptr);
    if (a) {
        setup(c, a);
        return true;
    }
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d",
           access_client_address(c).c_str(), c->port);
    refusal_record(c);
    return false;
}

bool AccessSection::verify(CONNECTION_T* c, const char* user, const char* password) {
    const std::string address = access_client_address(c);
    // The password cache is consulted only while authflag is clear. A cached good answer skips
    // LDAP and PAM; a cached refusal fails at once.
    if (!authflag) {
        int cached = check_password_cache(user, password);
        if (cached == PASSWORD_CACHE_GOOD) return true;
        if (cached == PASSWORD_CACHE_REFUSED) {
            putlog(LOG_WARNING | LOG_SECURITY,
                   "[IP:%s] password cache: authentication failed for %s", address.c_str(),
                   log_name(user).c_str());
            return false;
        }
    }
    // Two or more groups on the connection send the check to LDAP. A result of 1 succeeds and is
    // cached, 0 is cached as a refusal, and any other result fails uncached.
    if (c->groups.size() >= 2) {
        int result = auth_ldap(user, password, c);
        if (result == 1) {
            putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s", address.c_str(),
                   "successful", log_name(user).c_str());
            update_password_cache(user, password, PASSWORD_CACHE_GOOD);
            return true;
        }
        if (result == 0) update_password_cache(user, password, PASSWORD_CACHE_REFUSED);
        return false;
    }
    // Otherwise PAM decides; display_pam_msg logs a failure and caches some kinds of it.
    int status = auth_pam(user, password);
    if (status == PAM_SUCCESS) {
        putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", address.c_str(),
               log_name(user).c_str());
        update_password_cache(user, password, PASSWORD_CACHE_GOOD);
        return true;
    }
    display_pam_msg(status, user, password);
    return false;
}

// Returns false only when even the anonymous check refuses. Every other outcome returns true, and
// AF_PENDING then tells whether the client must authenticate again.
bool AccessSection::check_and_setup(CONNECTION_T* c, const char* user, const char* password) {
    SectionReadLock guard(*this);
    const std::string address = access_client_address(c);
    const Access* a = check(c, user, password);
    bool success = false;
    if (!a) {
        // These credentials fit no entry: the client is judged as if it had
        // sent none; an entry that wants credentials then asks again.
        const Access* anonymous = check(c, nullptr, nullptr);
        if (!anonymous) {
            putlog(LOG_WARNING | LOG_SECURITY,
                   "[IP:%s] access policy has refused connection on port %d", address.c_str(),
                   c->port);
            c->auth_flags |= AF_PENDING;
            refusal_record(c);
            return false;
        }
        setup(c, anonymous);
        // For an origin-form request the failed credentials keep the client pending, so
        // access_auth answers with a challenge.
        const bool origin = c->request && c->request->type == HT_ORIGIN;
        if (origin) {
            c->auth_flags |= AF_PENDING;
            putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] authentication failed for %s@%s",
                   address.c_str(), log_name(user).c_str(), address.c_str());
        }
    } else if (!a->external_auth && a->username.empty()) {
        // The default rule: anonymous access, whatever was sent.
        setup(c, a);
    } else if (!a->external_auth) {
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] authentication succeeded for %s", address.c_str(),
               log_name(user).c_str());
        success = true;
    } else {
        // strnlen stops one past the limit, so an overlong credential is detected without scanning
        // all of it.
        const size_t user_length = strnlen(user, ACCESS_CREDENTIAL_MAX + 1);
        const size_t password_length = strnlen(password, ACCESS_CREDENTIAL_MAX + 1);
        if (user_length == 0 || password_length == 0 || user_length > ACCESS_CREDENTIAL_MAX ||
            password_length > ACCESS_CREDENTIAL_MAX) {
            c->auth_flags |= AF_PENDING;
            putlog(LOG_WARNING | LOG_SECURITY,
                   "[IP:%s] authentication failed either username or password is more than 510 "
                   "characters",
                   address.c_str());
            // Returns true with AF_PENDING set, so the caller challenges instead of blocking.
            return true;
        }
        // auth_stage 2 is the state the NTLM path of access_auth reaches; there verify is skipped.
        if (c->auth_stage == 2 || verify(c, user, password)) {
            success = true;
        } else {
            c->auth_flags |= AF_PENDING;
        }
    }
    if (success) {
        setup(c, a);
        bypass_check(c);
        if (profile_section) profile_section->profiles_update(c);
        // Pending is cleared only after setup, which sets it for any external rule.
        c->auth_flags &= ~AF_PENDING;
        // Only a verified user name becomes the identity: credentials that
        // fit no entry leave the anonymous identity of the rule applied.
        set_identity(c->identity, user, address);
    }
    return true;
}

void AccessSection::display_pam_msg(int status, const char* user, const char* password) {
    // Codes 6, 7, 10, 11 and 12 (the table's PERM_DENIED, AUTH_ERR, USER_UNKNOWN, MAXTRIES and
    // NEW_AUTHTOK_REQD entries) are cached as refusals. Other failures are only logged, so the
    // next request tries PAM again.
    if (status == 6 || status == 7 || status == 10 || status == 11 || status == 12)
        update_password_cache(user, password, PASSWORD_CACHE_REFUSED);
    // The table has 33 entries: codes 1 to 32 pick their own text, and any other code gets the
    // empty entry 0.
    const char* text = status > 0 && status < static_cast<int>(std::size(pam_texts))
                           ? pam_texts[status]
                           : pam_texts[0];
    putlog(LOG_ERROR | LOG_SECURITY, text, status);
}

// ---------------------------------------------------------------------------
// Free functions

std::string access_client_address(CONNECTION_T* c) {
    const char* forwarded = c->request ? c->request->x_forwarded_for : nullptr;
    // The address is the one the access log uses, with X-Forwarded-For taken into account by
    // log_access_client.
    return log_access_client(c->ip.c_str(), forwarded);
}

void set_access_error_code(CONNECTION_T* c, int code) {
    static const struct {
        const char* reason;
        int status;
        const char* log_reason;
    } table[] = {
        {"Access Policy Denied", 403, "Unspecified"},
        {"Access Policy Denied", 403, "Access Policy Denied"},
        {"Proxy Authentication Required", 407, "Proxy Authentication Required"},
        {"WWW Authentication Required", 401, "WWW Authentication Required"},
        {"unacceptable credential length", 401, "unacceptable credential length"},
        {"negative in password cache", 403, "negative in password cache"},
        {"Invalid LSA Auth", 403, "Invalid LSA Auth"},
        {"Invalid LDAP Auth", 403, "Invalid LDAP Auth"},
        {"Invalid SSO Auth", 403, "Invalid SSO Auth"},
    };
    // Codes outside 0 to 8 fall back to entry 0. Example: code 2 gives 407 "Proxy Authentication
    // Required", and code 3 gives 401.
    if (code < 0 || code > 8) code = 0;
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->variables["FILTER"] = "access-restrictions";
    c->variables["REASON"] = table[code].reason;
    c->log.filter = "access-restrictions";
    c->log.size = 0;
    c->log.set_peercode(PC_DIRECT);
    c->log.peer = "trovan";
    c->log.set_cachecode(CC_TCP_DENIED);
    c->log.status = table[code].status;
    c->log.reason = table[code].log_reason;
}

void unset_access_error_code(CONNECTION_T* c) {
    // Undoes set_access_error_code and leaves a plain status-200 log record once a request is let
    // through.
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->log.set_cachecode(0);
    c->log.set_peercode(0);
    c->log.peer = "-";
    c->log.size = 0;
    c->log.status = 200;
    c->log.filter = "-";
    c->log.reason = "-";
}

void access_block(CONNECTION_T* c, Filebuf* body) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions",
           access_client_address(c).c_str());
    // A refusal is answered as one: 403 unless the template names a status.
    install_page(c, body, "noaccess", 403,
                 "<html><head><title>Access denied</title></head>"
                 "<body><h1>Access denied</h1></body></html>\n");
}

// User name and count are HTML-escaped before going into the fallback page.
void report_password_change(CONNECTION_T* c, Filebuf* body) {
    std::string fallback = "<html><head><title>Password cache</title></head><body><p>" +
                           html_escape(c->variables["PASSCOUNT"]) + " records for user " +
                           html_escape(c->variables["USERNAME"]) +
                           " flushed from cache</p></body></html>\n";
    install_page(c, body, "password", 200, fallback);
}

bool auth_basic_decode(const char* text, std::string* user, std::string* password) {
    if (!text) return false;
    while (*text == ' ' || *text == '\t')
        text++;
    std::string_view encoded(text);
    while (!encoded.empty() && (encoded.back() == ' ' || encoded.back() == '\t'))
        encoded.remove_suffix(1);
    // Longer text cannot decode into the buffer: refused, never cut.
    if (encoded.size() > (ACCESS_BASIC_BUFFER / 3 + 1) * 4) return false;
    std::string decoded;
    if (!base64_decode(encoded, decoded)) return false;
    // The decoded text needs more than 3 bytes, fewer than ACCESS_BASIC_BUFFER, no NUL and a
    // colon. The split is at the first colon, so "bob:a:b" gives user "bob" and password "a:b".
    bool ok = decoded.size() > 3 && decoded.size() < ACCESS_BASIC_BUFFER &&
              decoded.find('\0') == std::string::npos;
    size_t colon = ok ? decoded.find(':') : std::string::npos;
    if (colon == std::string::npos) ok = false;
    if (ok) {
        user->assign(decoded, 0, colon);
        password->assign(decoded, colon + 1, std::string::npos);
    }
    // The decoded copy is wiped on every path, success or not.
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return ok;
}

bool access_password_matches(const std::string& configured, const char* given) {
    if (configured.empty() || !given) return false;
    // "!" and "*" lock an account, as in the shadow file.
    if (configured[0] == '!' || configured[0] == '*') return false;
    // A plain-text password is compared in constant time. A crypt hash is recomputed with the
    // configured hash as salt and compared the same way; a crypt_r result starting with '*' counts
    // as failure.
    if (!is_crypt_hash(configured))
        return equal_constant_time(configured.data(), configured.size(), given, strlen(given));
    // crypt_data is large: on the heap, never on a worker's stack.
    auto data = std::make_unique<struct crypt_data>();
    const char* hashed = crypt_r(given, configured.c_str(), data.get());
    bool ok = hashed && hashed[0] != '*' &&
              equal_constant_time(hashed, strlen(hashed), configured.data(), configured.size());
    OPENSSL_cleanse(data.get(), sizeof(struct crypt_data));
    return ok;
}

bool access_interface_login(CONNECTION_T* c) {
    // Bit 0x1 of allowed_actions is required. A rule with no interface account at all lets the
    // login succeed without credentials.
    if (!c || !(c->allowed_actions & 0x1)) return false;
    if (c->interface_user.empty() && c->interface_password.empty()) return true;
    if (!c->request || !c->request->authorization) return false;
    const char* value = c->request->authorization;
    if (strncasecmp(value, "Basic ", 6) != 0) return false;
    std::string user, password;
    // The user name is compared in constant time, and the password through
    // access_password_matches, so the configured interface password may be a crypt hash.
    bool ok = auth_basic_decode(value + 6, &user, &password) &&
              equal_constant_time(user.data(), user.size(), c->interface_user.data(),
                                  c->interface_user.size()) &&
              access_password_matches(c->interface_password, password.c_str());
    OPENSSL_cleanse(password.data(), password.size());
    if (!ok)
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] web interface login failed",
               access_client_address(c).c_str());
    return ok;
}

int auth_pam(const char* user, const char* password) {
    // The password reaches auth_pam_talker as the conversation's data pointer; pamfile names the
    // PAM service.
    struct pam_conv conversation = {auth_pam_talker,
                                    const_cast<void*>(static_cast<const void*>(password))};
    pam_handle_t* handle = nullptr;
    int status = pam_start(pamfile, user, &conversation, &handle);
    if (status != PAM_SUCCESS) {
        // pam_end is called on every path that obtained a handle, with the last status.
        if (handle) pam_end(handle, status);
        return status;
    }
    status = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // Both authentication and the account check must succeed, and empty passwords are refused by
    // the flag.
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, status);
    return status;
}

// ---------------------------------------------------------------------------
// Processor type 7

namespace {

// The caller's Basic credentials (Proxy-Authorization, or Authorization of
// an origin-form request), verified. Empty when there are none or they fail.
std::string verified_caller(AccessSection* section, CONNECTION_T* c) {
    HEADER* r = c->request;
    // Origin-form requests carry them in Authorization, proxy requests in Proxy-Authorization.
    const char* value = r->type == HT_ORIGIN ? r->authorization : r->proxy_authorization;
    if (!value || strncasecmp(value, "Basic ", 6) != 0) return "";
    std::string user, password;
    if (!auth_basic_decode(value + 6, &user, &password)) return "";
    set_connection_dn(user.c_str(), c);
    // Verified means check_and_setup admitted the credentials and left nothing pending.
    const bool ok = section->check_and_setup(c, user.c_str(), password.c_str()) &&
                    !(c->auth_flags & AF_PENDING);
    OPENSSL_cleanse(password.data(), password.size());
    return ok ? user : "";
}

void password_flush(AccessSection* section, CONNECTION_T* c, Filebuf* body, const char* user,
                    const std::string& address) {
    const std::string caller = verified_caller(section, c);
    // A caller may flush only their own name. Anyone else needs the web interface login of the
    // rule that admits them.
    bool allowed = !caller.empty() && caller == user;
    if (!allowed) {
        // The interface login of the rule that admits the client.
        if (caller.empty()) section->check_and_setup(c);
        allowed = (c->allowed_actions & AA_INTERFACE) && !c->interface_user.empty() &&
                  access_interface_login(c);
    }
    // Credentials are stripped whatever the outcome.
    consume_credentials(c->request, c->request->type == HT_ORIGIN);
    if (!allowed) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] password cache flush for %s refused",
               address.c_str(), log_name(user).c_str());
        set_access_error_code(c, 1);
        access_block(c, body);
        c->log.status = c->response ? c->response->code : 403;
        return;
    }
    // On success the page shows USERNAME and PASSCOUNT, and the log status follows the page's
    // status.
    int count = password_cache_flush(user);
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] %d records for user: %s flushed from cache",
           address.c_str(), count, log_name(user).c_str());
    c->variables["USERNAME"] = user;
    c->variables["PASSCOUNT"] = std::to_string(count);
    unset_access_error_code(c);
    report_password_change(c, body);
    c->log.status = c->response ? c->response->code : 200;
    c->log.filter = "access-restrictions";
    c->log.reason = "password cache flush";
}

} // namespace

int access_auth(CONNECTION_T* c, Filebuf* body) {
    AccessSection* section = access_section;
    HEADER* r = c->request;
    if (!section || !r) return 0;
    const std::string address = access_client_address(c);

    // Password cache flush: a user flushes their own entries with their
    // own verified credentials; the web interface login flushes any user's.
    URL_COMMAND* flush = url_command_find(c->url_command, "password");
    // A password URL command with a non-empty option is handled entirely here and always ends the
    // request.
    if (flush && flush->options && *flush->options) {
        password_flush(section, c, body, flush->options, address);
        return 1;
    }

    // The realm and the credentials addressed to this proxy.
    const std::string realm = realm_get();
    const bool origin = r->type == HT_ORIGIN;
    const bool ntlm = section->is_ntlm_enabled();
    const char* credentials = nullptr;
    bool from_authorization = false;
    if (origin) {
        // An origin-form Authorization is taken as addressed to the proxy only when Host and the
        // request host are each absent or equal the realm, case-insensitively. Otherwise it
        // belongs to the origin server and is left in place.
        if (r->authorization &&
            (!r->host_header || strcasecmp(r->host_header, realm.c_str()) == 0) &&
            (!r->host || strcasecmp(r->host, realm.c_str()) == 0)) {
            credentials = r->authorization;
            from_authorization = true;
        }
    } else {
        credentials = r->proxy_authorization;
    }

    // No credentials.
    if (!credentials) {
        // Nothing to verify, but a Proxy-Authorization the request may still carry is stripped.
        consume_credentials(r, false);
        if (!section->check_and_setup(c)) {
            access_block(c, body);
            return 1;
        }
        statincr_ipaddresses(c);
        // The applied rule needs no credentials: the request goes on.
        if (!(c->auth_flags & AF_PENDING)) {
            unset_access_error_code(c);
            return 0;
        }
        // A connection that finished NTLM earlier is checked again under its NTLM user without a
        // new header.
        if (ntlm && c->auth_stage == 2) {
            set_connection_dn(c->auth_user.c_str(), c);
            section->check_and_setup(c, c->auth_user.c_str(), c->auth_user.c_str());
            if (!(c->auth_flags & AF_PENDING)) {
                unset_access_error_code(c);
                return 0;
            }
            putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access restrictions: blocked user[%s]",
                   address.c_str(), log_name(c->auth_user.c_str()).c_str());
        }
        set_access_error_code(c, origin ? 3 : 2);
        install_challenge(c, body, origin, ntlm, realm);
        // The client connection stays open only when the request carried Authorization or
        // WWW-Authenticate.
        c->keepalive_client = (r->authorization || r->www_authenticate) ? 1 : 0;
        return 1;
    }

    // The scheme.
    std::string value = credentials;
    consume_credentials(r, from_authorization);
    bool unusable = false;
    size_t blank = value.find(' ');
    if (blank == std::string::npos) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] invalid authorization header", address.c_str());
        unusable = true;
    } else {
        // At most 9 characters of the scheme are compared by prefix, enough for "Negotiate"; a
        // longer word that begins with "Basic" also counts as Basic.
        std::string scheme = value.substr(0, std::min<size_t>(blank, 9));
        if (scheme.rfind("Basic", 0) == 0) {
            // Basic.
            c->auth_scheme = AUTH_BASIC;
            std::string user, password;
            if (auth_basic_decode(value.c_str() + blank + 1, &user, &password)) {
                set_connection_dn(user.c_str(), c);
                bool applied = section->check_and_setup(c, user.c_str(), password.c_str());
                OPENSSL_cleanse(password.data(), password.size());
                // false here means even anonymous access is refused, so the client gets the
                // refusal page instead of a challenge.
                if (!applied) {
                    OPENSSL_cleanse(value.data(), value.size());
                    access_block(c, body);
                    return 1;
                }
            } else {
                unusable = true;
            }
        } else if (scheme.rfind("NTLM", 0) == 0 || scheme.rfind("Negotiate", 0) == 0) {
            // NTLM and Negotiate are told apart by the first two letters.
            c->auth_scheme = scheme[0] == 'N' && scheme[1] == 'T' ? AUTH_NTLM : AUTH_NEGOTIATE;
            if (!ntlm) {
                unusable = true;
            } else {
                // Connection-oriented schemes.
                if (c->auth_stage != 2) {
                    ntlm_communicate(c, body);
                    c->auth_flags |= AF_PENDING;
                }
                if (c->auth_stage == 2) {
                    set_connection_dn(c->auth_user.c_str(), c);
                    section->check_and_setup(c, c->auth_user.c_str(), c->auth_user.c_str());
                    if (c->auth_flags & AF_PENDING) {
                        putlog(LOG_WARNING | LOG_SECURITY,
                               "[IP:%s] NTLM user [%s] denied by access restrictions",
                               address.c_str(), log_name(c->auth_user.c_str()).c_str());
                    } else {
                        OPENSSL_cleanse(value.data(), value.size());
                        unset_access_error_code(c);
                        return 0;
                    }
                }
            }
        } else {
            unusable = true;
        }
    }
    OPENSSL_cleanse(value.data(), value.size());

    // Outcome.
    if (unusable) c->auth_flags |= AF_PENDING;
    if (!(c->auth_flags & AF_PENDING)) {
        unset_access_error_code(c);
        return 0;
    }
    install_challenge(c, body, origin, ntlm, realm);
    // After a failed credential attempt the client connection is not kept open.
    c->keepalive_client = 0;
    // Code 8 when NTLM is on; otherwise 3 (401) for origin-form and 2 (407) for proxy requests,
    // per the table of set_access_error_code.
    set_access_error_code(c, ntlm ? 8 : (origin ? 3 : 2));
    return 1;
}
