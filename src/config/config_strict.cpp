// Start-up checks of a configuration document beyond its values.
#include "config/config_strict.h"

#include <set>

#include "config/section.h"

namespace {

// Builds the prefix shared by messages about one section; for example, file "a.xml" and section
// "cache" give "configuration file a.xml, section cache".
std::string where(const char* file, const std::string& section) {
    return std::string("configuration file ") + file + ", section " + section;
}

// Collects the names of a field list in a set, for lookup by element name.
std::set<std::string> field_names(const FieldVector& fields) {
    std::set<std::string> names;
    for (const Field& field : fields)
        names.insert(field.name);
    return names;
}

} // namespace

std::vector<std::string> config_unknown_elements(const tinyxml2::XMLDocument& document,
                                                 const char* file) {
    std::vector<std::string> problems;
    const tinyxml2::XMLElement* root = document.RootElement();
    if (!root) return problems;
    for (const tinyxml2::XMLElement* element = root->FirstChildElement(); element;
         element = element->NextSiblingElement()) {
        // Each child of the root must name a registered section. An unknown one is reported, and
        // its contents are skipped.
        auto found = Section::map.find(element->Name());
        if (found == Section::map.end()) {
            problems.push_back(std::string("configuration file ") + file +
                               ": unknown section element <" + element->Name() + ">");
            continue;
        }
        Section& section = *found->second;
        // The section's read lock keeps its global fields and list templates steady while they are
        // read.
        SectionReadLock guard(section);
        std::set<std::string> globals = field_names(section.global_fields);
        for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child;
             child = child->NextSiblingElement()) {
            std::string name = child->Name();
            // The contents of a global field's element are not examined further.
            if (globals.count(name)) continue;
            const Subsection* list = nullptr;
            // There is no break, so when two subsections share a name, the last one is used.
            for (const Subsection& sub : section.subsections)
                if (sub.name == name) list = &sub;
            if (!list) {
                problems.push_back(where(file, section.name) + ": unknown element <" + name + ">");
                continue;
            }
            // Each child of a list entry must be a field of that list's template. An entry with
            // several unknown fields gets one message per field.
            std::set<std::string> fields = field_names(list->templ);
            for (const tinyxml2::XMLElement* field = child->FirstChildElement(); field;
                 field = field->NextSiblingElement())
                if (!fields.count(field->Name()))
                    problems.push_back(where(file, section.name) + ", element " + name +
                                       ": unknown field <" + field->Name() + ">");
        }
    }
    return problems;
}
