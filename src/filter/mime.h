// MIME filter: blocks responses by their Content-Type together with host and
// path patterns and the user's groups and profiles, as soon as the response
// header has arrived. A blocked response is replaced by a block page and an
// access-log record marked denied.
//
// Two lists: subsection 0 "allow" and subsection 1 "deny", evaluated in the
// order the global `allow_first` chooses. With the allow list first and no
// allow entry matching, the default rule ("Global Policy") blocks.
#pragma once
#include <string>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;

// One allow or deny rule.
class Mime {
  public:
    bool enabled = true;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string host_text;
    RulePattern host; // on the request's host name, ignoring case; absent when empty or broken
    std::string file_text;
    RulePattern file; // on the request's path
    std::string mime_text;
    RulePattern mime; // on the whole Content-Type value
    std::string template_name;
    int item_id = -1; // the configuration entry it was built from; -1: the default rule

    Mime() = default;
    explicit Mime(const Item& item);
};

class MimeSection : public Section {
  public:
    static SECTION_LAYOUT layout();

    // Becomes the process-wide mime_section.
    explicit MimeSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~MimeSection() override;
    void update() override;

    // Whether one rule matches the connection's request and response; an
    // allow rule (exception) fails closed on a pattern that did not compile.
    bool match(const Mime& rule, CONNECTION_T* connection, bool exception) const;
    // The rule that blocks the response (a deny rule or the default rule),
    // or null. Caller holds the read lock.
    const Mime* check(CONNECTION_T* connection);
    // True when the response may pass; false after the block page was sent
    // and the access-log record filled.
    bool check_and_block(CONNECTION_T* connection);
    // The "mime" URL command: a page naming the rule that would block the
    // response. Returns whether the page was sent.
    bool check_show(CONNECTION_T* connection);

  private:
    bool enabled_flag = false;
    bool allow_first = false;
    std::string template_name;
    std::vector<Mime> allow;
    std::vector<Mime> deny;
    Mime default_rule;

    const Mime* scan(const std::vector<Mime>& list, CONNECTION_T* connection, bool exception) const;
};

extern MimeSection* mime_section;

// The upstream client's MIME seam: the "mime" URL command's page, or the
// filter. 1 when the response was answered here (page or block), else 0.
int mime_check_and_block(CONNECTION_T* connection);
