// Site categorisation profiles.
#pragma once

struct CONNECTION_T;

// First categorisation step of a request, before profiles are computed.
// Returns 0. Does nothing until the categorisation section exists.
int cprofiles_first(CONNECTION_T* connection);


#include "section.h"

class CPROFILES_Section : public Section {
  public:
    explicit CPROFILES_Section(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    static const SECTION_LAYOUT layout;
};

extern CPROFILES_Section* cprofiles_section;
