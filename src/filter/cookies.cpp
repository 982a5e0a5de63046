// The "cookies-filtering" section.
#include "filter/cookies.h"

CookieSection* cookie_section = nullptr;

const SECTION_LAYOUT CookieSection::layout = {{}, {}};

CookieSection::CookieSection(const tinyxml2::XMLDocument* schema)
    : Section("cookies-filtering", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
