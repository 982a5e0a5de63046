// The "forward" section.
#include "filter/forward.h"

ForwardSection* forward_section = nullptr;

// An empty layout: no global fields and no subsections.
const SECTION_LAYOUT ForwardSection::layout = {{}, {}};

ForwardSection::ForwardSection(const tinyxml2::XMLDocument* schema)
    : Section("forward", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

// Does nothing, so every connection keeps its route unchanged.
void ForwardSection::forward_do(CONNECTION_T*) {}
