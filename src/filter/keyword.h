// Keyword filter: scores a buffered response body. Every rule that fits the
// user and the content type and whose keyword pattern occurs in the body
// adds its score once; a total at or above the threshold blocks the
// response. The search covers the body's whole length (NUL bytes included).
#pragma once
#include <string>
#include <vector>

#include "base/literals.h"
#include "config/section.h"

struct CONNECTION_T;
class Filebuf;

class Keyword {
  public:
    bool enabled = true;
    std::string comment;
    StringList groups;
    StringList profiles;
    RulePattern mime;    // on the content type (empty text without one); absent: any
    std::string mime_text;
    int mime_group = -1; // rules with the same type condition text share one number
    RulePattern keyword; // searched in the body; absent: the score counts unsearched
    int score = 0;
    int literal = -1; // the keyword's index in the section's word set, if plain

    explicit Keyword(const Item& item);
};

class KeywordSection : public Section {
  public:
    static SECTION_LAYOUT layout();

    // Becomes the process-wide keyword_section and registers
    // keyword_buffcheck (type 4), keyword_respcheck (type 2) and the hook
    // keyword_prerespmod (before response processing).
    explicit KeywordSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~KeywordSection() override;
    void update() override;

    // The score total of the body (null: no body).
    int check(CONNECTION_T* connection, const Filebuf* body);
    // 1 when some rule must search the body, else 0.
    int check_match(CONNECTION_T* connection);
    // 1 after blocking the response with the block page, else 0.
    int check_and_block(CONNECTION_T* connection, const Filebuf* body);

  private:
    bool enabled_flag = false;
    int threshold = 0;
    std::string template_name;
    std::vector<Keyword> rules;
    LiteralSet literals; // the plain keywords, searched together in one pass

    bool active(CONNECTION_T* connection) const;
    // The last type condition tried and its outcome: rules mostly share one.
    struct MimeMemo {
        int group = -1;
        bool result = false;
    };
    bool fits(const Keyword& rule, CONNECTION_T* connection, MimeMemo& memo) const;
};

extern KeywordSection* keyword_section;

int keyword_buffcheck(CONNECTION_T* connection, Filebuf* body);
int keyword_respcheck(CONNECTION_T* connection, Filebuf* body);
// Hook: the "score" URL command answers with the page of the body's score.
int keyword_prerespmod(void* connection, void* body);
// The page of the "score" URL command.
bool score_show(CONNECTION_T* connection, int score);
