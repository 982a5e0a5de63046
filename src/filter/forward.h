// The "forward" section. So far only what start-up needs: the section is
// built from the section file in its place and loads its element; its fields
// and checks come with the feature.
#pragma once

#include "config/section.h"

struct CONNECTION_T;

class ForwardSection : public Section {
  public:
    explicit ForwardSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    // Writes the chosen route into the connection; leaves it untouched for a
    // direct fetch. No rules yet: direct.
    void forward_do(CONNECTION_T* connection);

    static const SECTION_LAYOUT layout;
};

extern ForwardSection* forward_section;
