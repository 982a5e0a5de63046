// The "url-filtering" section. So far only what start-up needs: the section is
// built from the section file in its place and loads its element; its fields
// and checks come with the feature.
#pragma once

#include "section.h"

struct CONNECTION_T;

class FilterSection : public Section {
  public:
    explicit FilterSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    // Answers the "filter" URL command with the rule that would block the
    // request; whether a page was sent. No rules yet: none.
    bool check_show(CONNECTION_T* connection);

    static const SECTION_LAYOUT layout;
};

extern FilterSection* filter_section;
