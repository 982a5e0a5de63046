// Web interface, served under the host "trovan.cfg".
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct CONNECTION_T;
struct HTTP_HEADER;
class Filebuf;

// Largest request body and number of parameters the interface reads.
constexpr uint64_t INTERFACE_BODY_MAX = 65536;
constexpr size_t CGIMAP_MAX_PARAMETERS = 256;

// Parameters of an interface request: name to value, both URL-decoded.
class CGIMap {
public:
    // Splits "a=1&b=2"; pieces without '=' are ignored and a later piece
    // replaces an earlier one of the same name. False when the text holds
    // more than CGIMAP_MAX_PARAMETERS parameters.
    bool parse(const std::string& text);
    // Empty text for a missing name.
    const std::string& get(const std::string& name) const;
    size_t size() const { return values_.size(); }
    // The parameter names of a query or form body, for the log (never the
    // values: they may hold passwords).
    static std::string names_of(const std::string& text);

private:
    std::map<std::string, std::string> values_;
};

// What a page handler gets besides the page it writes.
struct InterfaceRequest {
    CONNECTION_T* connection;
    const CGIMap& form;
    // The login's form token: every form that changes something carries it
    // as the hidden parameter "token".
    const std::string& csrf;
    // The request passed the referer check and carries this login's token:
    // only then may it change anything.
    bool may_change;
};

// Logs that a request asking for a change was refused (no valid form
// token); nothing is changed.
void interface_refuse_change(CONNECTION_T* connection, const char* what);
// The hidden form input carrying the token.
std::string interface_hidden_token(const std::string& csrf);

// The configuration editor at "/config": the section list, the search, the
// pages of sections, the edit dialogs and the entry actions.
void interface_page_config(std::string& page, const InterfaceRequest& request);
// The run-time pages of other features' stores.
void interface_page_cache(std::string& page, const InterfaceRequest& request);
void interface_page_pool(std::string& page, const InterfaceRequest& request);
void interface_page_prefetch(std::string& page, const InterfaceRequest& request);
void interface_page_urlbl(std::string& page, const InterfaceRequest& request);
void interface_page_ldap(std::string& page, const InterfaceRequest& request);
void interface_page_cprofile(std::string& page, const InterfaceRequest& request);

// True when the request's Referer names the interface host or the proxy
// host; otherwise logs the refusal. Parameters are read only after it passed.
bool interface_check_referer(CONNECTION_T* connection);
// True when the client is logged in: no credentials needed, a live session
// cookie, or the right username and password in the form (a new session).
// Fills the Set-Cookie line to send and the login's form token.
bool interface_login(CONNECTION_T* connection, const CGIMap& form, std::string* set_cookie,
                     std::string* csrf);

// Answers a request addressed to the web interface completely.
void interface_handle_request(CONNECTION_T* connection);
// Pages of the URL commands "limits", "profiles", "cache" and "proxytest".
void show_limits(CONNECTION_T* connection);
void show_profiles(CONNECTION_T* connection);
void show_cache(CONNECTION_T* connection);
void show_proxytest(CONNECTION_T* connection);
// Pages of the URL commands "mimeprofiles", "variables", "headers" and "raw"
// (the last one shows `body`, the response body as buffered). True when the
// command names one of them and the page was sent.
bool show_response_view(CONNECTION_T* connection, const char* command, const Filebuf* body);
// A header field's value as the interface shows it: credentials and the
// login cookie masked.
std::string interface_shown_value(const HTTP_HEADER& field);

// The export of the live configuration document at "/xml".
// Builds the whole HTTP response into `response` and returns its status:
// 200 with the document, or 403 when the login hook refuses. The connection
// is marked not to be kept alive.
// `session`: the client already showed a live interface session.
int config_export(CONNECTION_T* connection, std::string* response, bool session = false);
// config_export written to the client socket; returns the status.
int config_export_send(CONNECTION_T* connection, bool session = false);

// The process's figures in the Prometheus text format at "/metrics", with
// the same login as the configuration export (403 without it).
int metrics_export(CONNECTION_T* connection, std::string* response, bool session = false);
// The directory-name cache as XML at "/ldapcache", same login.
int ldapcache_export(CONNECTION_T* connection, std::string* response, bool session = false);
