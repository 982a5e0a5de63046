// The "templates" section.
#include "template.h"

TemplateSection* template_section = nullptr;

const SECTION_LAYOUT TemplateSection::layout = {{}, {}};

TemplateSection::TemplateSection(const tinyxml2::XMLDocument* schema)
    : Section("templates", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
