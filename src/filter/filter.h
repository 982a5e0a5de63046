// URL filter: blocks requests by destination host and path patterns,
// destination address ranges, and the user's groups and profiles. Runs once
// per request as processor type 0 (filter_reqcheck); a blocked request gets
// a block page from the templates and an access-log record marked denied.
//
// Two lists: subsection 0 "deny" (block list) and subsection 1 "allow"
// (exception list), evaluated in the order the global `deny_first` chooses.
// The exception list fails closed: a pattern of an exception that does not
// compile, or a destination whose name does not resolve while the exception
// names address ranges, never makes a request an exception.
#pragma once
#include <string>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;
class Filebuf;
struct HOSTENT;

// One block or exception rule.
class Filter {
  public:
    bool enabled = true;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string host_text; // the host pattern as configured
    RulePattern host;      // compiled ignoring case; absent when empty or broken
    std::string file_text;
    RulePattern file;
    IpRangeList ip_ranges;
    std::string template_name;
    int item_id = -1; // the configuration entry it was built from; -1: the default rule

    Filter() = default;
    explicit Filter(const Item& item);
};

// Per-call state of one check: the destination resolved at most once.
struct FILTER_DNS {
    bool tried = false;
    HOSTENT* address = nullptr;
    ~FILTER_DNS();
};

class FilterSection : public Section {
  public:
    static SECTION_LAYOUT layout();

    // Built from the section file (sectionxml when schema is null); becomes
    // the process-wide filter_section and registers filter_reqcheck as a
    // processor of type 0.
    explicit FilterSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~FilterSection() override;

    void update() override;

    // The rule that blocks the request (the default rule when the exception
    // list is consulted first and nothing in it matches), or null. Caller
    // holds the read lock.
    const Filter* check(CONNECTION_T* connection);
    // Blocks the request when a rule says so: sends the block page and fills
    // the access-log record. Returns 1 when blocked, 0 otherwise.
    int check_and_block(CONNECTION_T* connection);
    // The "filter" URL command: an HTML page naming the rule that would
    // block the request. Returns whether the page was sent.
    bool check_show(CONNECTION_T* connection);

    // Whether one rule matches the request; block and exception rules differ
    // only where a condition cannot be evaluated (see the file comment).
    bool match(const Filter& rule, CONNECTION_T* connection, bool exception, FILTER_DNS& dns) const;

  private:
    bool enabled_flag = false;
    bool deny_first = false;
    std::string template_name;
    std::vector<Filter> deny;
    std::vector<Filter> allow;
    Filter default_rule;

    const Filter* scan(const std::vector<Filter>& list, CONNECTION_T* connection, bool exception,
                       FILTER_DNS& dns) const;
};

extern FilterSection* filter_section;

// Processor of type 0: 0 for web-interface requests, otherwise the result of
// filter_section->check_and_block.
int filter_reqcheck(CONNECTION_T* connection, Filebuf* body);
