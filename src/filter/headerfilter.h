// The "header-filtering" section: removes received header fields of requests
// and responses by name and value patterns, and adds configured fields. The
// pipeline runs it once on every request header before it is forwarded and
// the upstream client once on every response header as it arrives. (The
// HTTP header model itself is header.h.)
//
// Three lists: subsection 0 "allow" (fields to keep), 1 "deny" (fields to
// remove), 2 "insert" (fields to add). The first two are evaluated in the
// order the global `allow_first` chooses. A filtered header keeps its
// received fields untouched and is written from `filtered_header`.
//
// The filter never removes a field the message's framing or the proxy's own
// connection handling depends on (see header_framing_field), and never adds
// one: such an insert entry, or one whose name is not a token or whose name
// or value holds a control character, is a flawed value of the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;
struct HEADER;
struct HTTP_HEADER;

// One allow, deny or insert rule.
class Header {
  public:
    bool enabled = true;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string field_name;   // allow/deny: pattern on the name; insert: the name to add
    std::string field_value;  // allow/deny: pattern on the value; insert: the value to add
    RulePattern name_pattern; // allow and deny rules, compiled ignoring case
    RulePattern value_pattern;
    uint32_t direction = 0; // HD_* bits
    bool broken = false;    // a pattern does not compile: the rule never matches
    bool secret = false;    // insert: the name is one whose value stays out of the log

    Header() = default;
    // insert: the patterns are not compiled (the texts are used as they are).
    Header(const Item& item, bool insert);
};

class HeaderSection : public Section {
  public:
    static SECTION_LAYOUT layout();

    explicit HeaderSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~HeaderSection() override;

    void update() override;
    // Insert entries: a name that is not a token or names a framing or
    // hop-by-hop field, or a name or value with a control character, is
    // refused.
    void item_check(const std::string& subsection, const FieldVector& fields) const override;

    // which = 1 filters the connection's request header, 2 its response
    // header: sets HF_FILTERED and builds `filtered_header` from the kept
    // received fields and the inserted ones. Nothing happens when the
    // section is off or the connection bypasses it.
    void filter(CONNECTION_T* connection, int which);

  private:
    bool enabled_flag = false;
    bool allow_first = false;
    std::vector<Header> allow;
    std::vector<Header> deny;
    std::vector<Header> insert;

    // Whether a rule takes part for this connection and direction (the
    // field aside): decided once per header for every rule.
    bool applies(const Header& rule, CONNECTION_T* connection, uint32_t direction) const;
    // Whether a received field is kept, by the rules of the two lists that
    // apply.
    bool kept(const std::vector<const Header*>& allowing, const std::vector<const Header*>& denying,
              const HTTP_HEADER& field) const;
};

extern HeaderSection* header_section;

// Fields that frame the message or belong to one connection (Content-Length,
// Transfer-Encoding, Content-Encoding, Host, Connection, Keep-Alive,
// Proxy-Connection, Upgrade, TE, Trailer, Expect): never removed, never added.
bool header_framing_field(std::string_view name);
// Fields whose value is a cookie, a credential or a token (the Cookie and
// Set-Cookie families, and names holding "authorization", "token",
// "password", "secret", "session", "api-key" or "apikey"): the filter's log
// lines name them without their values.
bool header_secret_field(std::string_view name);
