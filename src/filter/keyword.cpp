// The "keywords-filtering" section.
#include "filter/keyword.h"

KeywordSection* keyword_section = nullptr;

const SECTION_LAYOUT KeywordSection::layout = {{}, {}};

KeywordSection::KeywordSection(const tinyxml2::XMLDocument* schema)
    : Section("keywords-filtering", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
