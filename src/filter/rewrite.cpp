// The "rewrite" section.
#include "filter/rewrite.h"

RewriteSection* rewrite_section = nullptr;

const SECTION_LAYOUT RewriteSection::layout = {{}, {}};

RewriteSection::RewriteSection(const tinyxml2::XMLDocument* schema)
    : Section("rewrite", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
