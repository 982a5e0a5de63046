// Header filter: removes and replaces request and response fields by rule.
#pragma once

#include "section.h"

struct CONNECTION_T;

class HeaderSection : public Section {
  public:
    explicit HeaderSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}
    static const SECTION_LAYOUT layout;

    // which = 1 filters the request header, 2 the response header. No
    // rules yet: the header is left as it is.
    void filter(CONNECTION_T* connection, int which);
};

extern HeaderSection* header_section; // null until configured
