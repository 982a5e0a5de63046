// The "cookies-filtering" section: decides for every cookie field whether it
// may pass, "Set-Cookie" fields coming from servers (incoming) and "Cookie"
// fields sent by clients (outgoing). The header serialisation asks it field
// by field (header_cookie_filter) and writes a passed cookie back in
// normalised form; with the section off or bypassed cookie fields pass byte
// for byte.
//
// Two lists: subsection 0 "allow" and 1 "deny", evaluated in the order the
// global `allow_first` chooses. Incoming cookies are also tested on their
// expiry date, domain and path; outgoing ones only on groups and profiles.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "base/misc.h"
#include "config/section.h"

struct CONNECTION_T;

// One part of a cookie field: a name=value pair or a valueless attribute
// (Secure, HttpOnly, ...), in received order.
struct COOKIE_PAIR {
    std::string name;
    std::string value;
    bool has_value = true; // false: written as the name alone
};

// One parsed cookie field value.
class CookieHeader {
  public:
    // Parts of one field that are parsed; a field with more is passed as
    // received (when allowed) and its further pairs are not kept.
    static constexpr size_t PARTS_MAX = 256;

    bool expires_set = false;
    int version = 0;
    std::vector<COOKIE_PAIR> pairs;
    std::string domain;
    std::string path;
    struct tm expires = {};
    // Over PARTS_MAX parts, or a part with a value but no name: the field is
    // not rebuilt. Domain, path and expiry are still read from every part.
    bool unparsable = false;

    CookieHeader() = default;
    explicit CookieHeader(const char* text) { Parse(text); }

    void Parse(const char* text);
    // The normalised value: the pairs and attributes in order joined by
    // "; ", then domain, path, expiry and version in lower case; empty when
    // there are no pairs.
    std::string Build() const;
};

// An expiry date in one of the three cookie date forms (weekday, day, month
// name, year, time, "GMT"), in the C locale. A year of 0 to 99 is read as
// 2000-2069 (0-69) or 1970-1999 (70-99); years before 1601 or after 9999,
// and dates that do not exist, fail. Sets tm_wday and tm_yday from the date.
bool cookie_date_parse(const char* text, struct tm* out);
// "%a, %d-%b-%Y %H:%M:%S GMT" in the C locale.
std::string cookie_date_format(const struct tm* date);

// One allow or deny rule.
class Cookie {
  public:
    bool enabled = true;
    std::string comment;
    StringList groups;
    StringList profiles;
    bool ranged = false; // at least one time range is active
    tm_partial start;
    tm_partial end;
    std::string domain_text;
    RulePattern domain;
    std::string path_text;
    RulePattern path;
    int direction = 0; // CD_*
    bool each_component = false;
    bool broken = false; // a pattern does not compile: the rule never matches

    Cookie() = default;
    explicit Cookie(const Item& item);
};

class CookieSection : public Section {
  public:
    static SECTION_LAYOUT layout();

    explicit CookieSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~CookieSection() override;

    void update() override;

    // True when the cookie may pass. direction: CD_INCOMING (a field of a
    // response) or CD_OUTGOING (of a request).
    bool check(int direction, CONNECTION_T* connection, const CookieHeader& cookie);
    // The serialisation's question for one field (see header_cookie_filter
    // in header.h): 0 to omit it; 1 to let it pass, with *rebuilt set to the
    // normalised value when the field was parsed and had pairs.
    int field_filter(CONNECTION_T* connection, int direction, const char* value,
                     std::string* rebuilt);

  private:
    bool enabled_flag = false;
    bool allow_first = false;
    std::vector<Cookie> allow;
    std::vector<Cookie> deny;

    bool match(const Cookie& rule, int direction, CONNECTION_T* connection,
               const CookieHeader& cookie) const;
    bool scan(const std::vector<Cookie>& list, int direction, CONNECTION_T* connection,
              const CookieHeader& cookie) const;
    bool verdict(int direction, CONNECTION_T* connection, const CookieHeader& cookie) const;
};

extern CookieSection* cookie_section;

// The header serialisation's cookie filter: cookie_section's field_filter,
// or pass unchanged when there is no section.
int cookie_header_filter(CONNECTION_T* connection, int direction, const char* value,
                         std::string* rebuilt);

// The page of the "cookies" URL command: the cookies the client sent and the
// server set, one table per field, every value escaped. Sent instead of the
// server's response; false when nothing could be sent.
bool interface_cookies_show(CONNECTION_T* connection);
