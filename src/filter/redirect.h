// Redirection: maps URLs to other URLs by regular expression. For a request
// a rule either answers the client with a 302 to the new URL or sends the
// request to the new target without telling the client; for a 301 or 302
// response it replaces the Location the client sees. The first matching rule
// decides.
//
// A target is checked before it is used: after expansion and decoding it
// must hold no control byte or blank, fit the URL limit and, when it names a
// host, parse as a URL. A bad target is refused (400 for a request; the
// response keeps its Location) and logged, never written into a Location or
// a request line.
#pragma once
#include <string>
#include <vector>

#include "base/literals.h"
#include "config/section.h"

struct CONNECTION_T;

// Bits of a rule's `encoding`.
enum : uint32_t {
    RE_ENCODE = 0x1,        // URL-encode the path part of the target
    RE_MATCH_DECODED = 0x2, // match against the URL-decoded subject
    RE_DECODE = 0x4,        // URL-decode the path part of the target (RE_ENCODE wins)
};

// Values of a rule's `direction`.
enum : int {
    RD_RESPONSE = 0, // only the Location of 301 and 302 responses
    RD_REQUEST = 1,  // only requests
    RD_BOTH = 2,
};

class Redirect {
  public:
    bool enabled = true;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string pattern_text;
    SubPattern pattern; // absent when empty or broken: the rule never matches
    std::string replacement;
    int port = -1;
    bool send_redirect = false;
    uint32_t encoding = 0;
    int direction = RD_BOTH;
    // Index in the section's set of words that a match must hold; -1: none.
    int literal = -1;

    explicit Redirect(const Item& item);
};

class RedirectSection : public Section {
  public:
    static SECTION_LAYOUT layout();

    // Becomes the process-wide redirect_section.
    explicit RedirectSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~RedirectSection() override;
    void update() override;

    // Request mode (response_mode 0): 1 when the client was answered (a 302,
    // or a 400 for a target that was refused), 0 otherwise (nothing matched,
    // or the request now names the new target). Response mode (1): replaces
    // the Location of the response; always 0.
    int redirect_do(CONNECTION_T* connection, int response_mode);

    // The rule that decides the subject and its target, without acting:
    // false when no rule matches. Caller holds the read lock.
    bool find(CONNECTION_T* connection, const std::string& subject, int response_mode,
              const Redirect** rule, std::string* target) const;

  private:
    bool enabled_flag = false;
    std::vector<Redirect> rules;
    // A word each pattern needs in every match, where it can be told: one
    // pass over the subject rules out every rule whose word it lacks.
    LiteralSet literals;
};

extern RedirectSection* redirect_section;

// Checks of a finished target. The path part starts at the first '/' after
// "://", or at the first '/' when there is no "://" (npos: none).
size_t redirect_path_start(const std::string& target);
// Whether the text holds a byte that may not stand in a URL sent on:
// control bytes, DEL and blanks.
bool redirect_unsafe(const std::string& target);
