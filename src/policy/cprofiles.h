// The "cProfiles" section. So far only what start-up needs: the section is
// built from the section file in its place and loads its element; its fields
// and checks come with the feature.
#pragma once

#include "config/section.h"

struct CONNECTION_T;

class CPROFILES_Section : public Section {
  public:
    explicit CPROFILES_Section(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    static const SECTION_LAYOUT layout;
};

extern CPROFILES_Section* cprofiles_section;

// First categorisation step of a request, before profiles are computed.
// Returns 0. Does nothing until the categorisation rules exist.
int cprofiles_first(CONNECTION_T* connection);
