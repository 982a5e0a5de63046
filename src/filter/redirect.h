// The "redirect" section. So far only what start-up needs: the section is
// built from the section file in its place and loads its element; its fields
// and checks come with the feature.
#pragma once

#include "config/section.h"

struct CONNECTION_T;

class RedirectSection : public Section {
  public:
    explicit RedirectSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    // 1 when a redirect was sent to the client, else 0. No rules yet: 0.
    int redirect_do(CONNECTION_T* connection, int response_mode);

    static const SECTION_LAYOUT layout;
};

extern RedirectSection* redirect_section;
