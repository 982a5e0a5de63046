// The "header-filtering" section. So far only what start-up needs: the
// section is built from the section file in its place and loads its element;
// its fields and checks come with the feature. (The HTTP header model itself
// is header.h.)
#pragma once

#include "config/section.h"

struct CONNECTION_T;

class HeaderSection : public Section {
  public:
    explicit HeaderSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    // which = 1 filters the request header, 2 the response header. No rules
    // yet: the header is left as it is.
    void filter(CONNECTION_T* connection, int which);

    static const SECTION_LAYOUT layout;
};

extern HeaderSection* header_section;
