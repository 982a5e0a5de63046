// The "redirect" section.
#include "filter/redirect.h"

RedirectSection* redirect_section = nullptr;

const SECTION_LAYOUT RedirectSection::layout = {{}, {}};

RedirectSection::RedirectSection(const tinyxml2::XMLDocument* schema)
    : Section("redirect", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

int RedirectSection::redirect_do(CONNECTION_T*, int) {
    return 0;
}
