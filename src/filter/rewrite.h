// Rewriting: regular-expression search and replace over the raw text of
// request headers, response headers, response bodies and request bodies.
// Every rule selected for a text applies in turn, each on the text the rules
// before it left. A result that would outgrow what may be held for that
// text is dropped (logged) and the text stays as it was before that rule.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/literals.h"
#include "config/section.h"

struct CONNECTION_T;
class Filebuf;

// Kinds of text, the bits of a rule's `applies_to`.
enum : int {
    RW_CLIENT_HEADER = 0x1, // the request header block, start line included
    RW_SERVER_HEADER = 0x2, // the response header block
    RW_BODY = 0x4,          // the response body, decoded
    RW_POST_BODY = 0x8,     // a request body read whole
};

class Rewrite {
  public:
    bool enabled = true;
    std::string comment;
    StringList profiles;
    RulePattern mime; // on the response's content type; absent: no condition
    std::string pattern_text;
    SubPattern pattern; // absent when empty or broken: the rule never applies
    // A pattern that is one plain word is searched as that word, without
    // running the pattern (same result, and no copy of a text it shortens).
    std::optional<CaselessWord> word;
    std::string replacement;
    uint32_t applies_to = 0;

    explicit Rewrite(const Item& item);
};

class RewriteSection : public Section {
  public:
    static SECTION_LAYOUT layout();

    // Becomes the process-wide rewrite_section and registers the
    // processors rewrite_reqmod, rewrite_respmod, rewrite_buffcheck,
    // rewrite_reqheader and rewrite_respheader.
    explicit RewriteSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~RewriteSection() override;
    void update() override;

    // Rewrites the buffer in place for one kind; true when some rule
    // replaced something. For the header kinds the buffer may end with the
    // NUL of the text, which stays the last byte.
    bool rewrite_do(CONNECTION_T* connection, Filebuf* buffer, int kind);
    // 1 when at least one rule would apply to that kind, else 0.
    int check_match(CONNECTION_T* connection, int kind);

    // Whether a rule applies to the kind for this connection. Caller holds
    // the read lock.
    bool selected(const Rewrite& rule, CONNECTION_T* connection, int kind) const;

  private:
    bool enabled_flag = false;
    std::vector<Rewrite> rules;
};

extern RewriteSection* rewrite_section;

// Processors; each does nothing and returns 0 for a web-interface request.
int rewrite_reqmod(CONNECTION_T* connection, Filebuf* body);     // type 1: request body
int rewrite_respmod(CONNECTION_T* connection, Filebuf* body);    // type 3: response body
int rewrite_buffcheck(CONNECTION_T* connection, Filebuf* body);  // type 4
int rewrite_reqheader(CONNECTION_T* connection, Filebuf* body);  // type 5
int rewrite_respheader(CONNECTION_T* connection, Filebuf* body); // type 6
// Whether rewrite_respheader would change anything for the connection.
bool rewrite_respheader_acts(CONNECTION_T* connection);
