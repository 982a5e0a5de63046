// Profiles: the names attached to a connection for one request, the list
// matching rule every section uses (profile_find) and the "profiles" section
// whose ordered entries add and remove names.
#pragma once

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/section.h"
#include "policy/profile_match.h"

struct CONNECTION_T;

// The clock the time windows read; tests replace it.
using PROFILE_CLOCK = time_t (*)();
extern PROFILE_CLOCK profile_clock;

// What the conditions of a profile entry look at. A missing header or a
// missing part of it is an empty optional.
struct PROFILE_FACTS {
    bool request = false; // a request header exists
    std::optional<std::string> protocol, host, file, request_raw;
    int port = 0;
    bool response = false; // a response header exists
    std::optional<std::string> content_type, response_raw;
    std::optional<std::vector<std::string>> url_commands; // names; none without commands
};

// Fills the facts; by default from the connection's request, response and
// URL commands. Null leaves every fact missing.
using PROFILE_FACTS_HOOK = void (*)(const CONNECTION_T* connection, PROFILE_FACTS* facts);
extern PROFILE_FACTS_HOOK profile_facts_hook;
// Lets the site categorisation adjust the profiles after the scan; null: none.
using PROFILE_ADJUST_HOOK = void (*)(CONNECTION_T* connection);
extern PROFILE_ADJUST_HOOK profile_categories_hook;

// Components of a time window, in comparison order.
enum { TW_YEAR, TW_MONTH, TW_MDAY, TW_WDAY, TW_HOUR, TW_MINUTE, TW_COUNT };

struct TIME_BOUND {
    bool set[TW_COUNT] = {};
    int value[TW_COUNT] = {};
};

struct TIME_WINDOW {
    TIME_BOUND start, end;
    // timematch 0: one absolute period; otherwise each range recurs alone.
    bool holds(int timematch, const struct tm& now) const;
};

// One entry of the "profiles" section.
class Profile {
  public:
    bool enabled = false;
    std::string comment;
    bool log_profiles = false;
    StringList groups, profiles;
    std::string protocol_text, host_text, file_text, mimetype_text, proxyname_text,
        requestheader_text, responseheader_text;
    RulePattern protocol, host, file, mimetype, proxyname, requestheader, responseheader;
    PortRangeList ports;
    StringList urlcommands;
    int timematch = 0;
    StringList addprofiles, removeprofiles;
    TIME_WINDOW window;
    // A pattern that did not compile: the entry never applies.
    bool broken = false;

    explicit Profile(const Item& item);
};

class ProfileSection : public Section {
  public:
    explicit ProfileSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override;

    // Recomputes the connection's profiles, its profile text and its general
    // time-outs.
    void profiles_update(CONNECTION_T* connection);
    // The scan of profiles_update with explicit facts and time.
    void profiles_apply(CONNECTION_T* connection, const PROFILE_FACTS& facts, const struct tm& now);

    static const SECTION_LAYOUT layout;

  private:
    std::vector<Profile> rules;
    // Whether there are entries, kept by update(): a request looks without
    // taking the section's lock when there is nothing to evaluate.
    std::atomic<bool> has_rules{false};
};

// The connection's profiles joined by ",", whole names only, at most 2045
// characters.
std::string profile_text(const std::vector<std::string>& profiles);

extern ProfileSection* profile_section;
