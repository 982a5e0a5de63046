// The "limits" section. So far only what start-up needs: the section is
// built from the section file in its place and loads its element; its fields
// and checks come with the feature.
#pragma once

#include "config/section.h"

struct CONNECTION_T;

class LimitSection : public Section {
  public:
    explicit LimitSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    // True when the request was refused (page sent, log record filled).
    // No rules yet: never.
    bool check_and_block(CONNECTION_T* connection);

    static const SECTION_LAYOUT layout;
};

extern LimitSection* limit_section;
