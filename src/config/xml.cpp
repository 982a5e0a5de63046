// Small helpers over tinyxml2 for the configuration documents.
#include "config/xml.h"

#include "base/misc.h"

#include <strings.h>

// A null element and an element without text both give an empty string, so a missing value cannot
// be told from an empty one.
std::string xml_text(const tinyxml2::XMLElement* element) {
    if (!element) return std::string();
    const char* text = element->GetText();
    return text ? std::string(text) : std::string();
}

std::string xml_child_text(const tinyxml2::XMLElement* parent, const char* name) {
    if (!parent) return std::string();
    return xml_text(parent->FirstChildElement(name));
}

// Only the first child with the name counts; a second section of the same name is never returned.
const tinyxml2::XMLElement* section_select(const tinyxml2::XMLDocument& document,
                                           const std::string& name) {
    const tinyxml2::XMLElement* root = document.RootElement();
    if (!root || std::string(root->Name()) != "trovan") throw ConfigError();
    const tinyxml2::XMLElement* element = root->FirstChildElement(name.c_str());
    if (!element) throw ConfigError();
    return element;
}

// Shares the const lookup, including its ConfigError cases, and casts the result back to a mutable
// element.
tinyxml2::XMLElement* section_select(tinyxml2::XMLDocument& document, const std::string& name) {
    const tinyxml2::XMLDocument& cdoc = document;
    return const_cast<tinyxml2::XMLElement*>(section_select(cdoc, name));
}

// Unlike section_select, this never throws: a wrong root or a missing section leaves current null,
// so full() is false.
XmlElement::XmlElement(const tinyxml2::XMLDocument& document, const std::string& section_name)
    : section(section_name) {
    const tinyxml2::XMLElement* root = document.RootElement();
    if (!root || std::string(root->Name()) != "trovan") return;
    current = root->FirstChildElement(section.c_str());
}

XmlElement::XmlElement(const tinyxml2::XMLDocument& document, const std::string& section_name,
                       const std::string& element_name)
    : XmlElement(document, section_name) {
    element = element_name;
    // With no section element, the cursor stays on nothing instead of searching.
    if (current) current = current->FirstChildElement(element.c_str());
}

void XmlElement::next() {
    if (!current) return;
    // Built from a section alone, it steps to the next section element of that name; built with an
    // element name, it steps to the next such element in the same section.
    current = current->NextSiblingElement(element.empty() ? section.c_str() : element.c_str());
}

std::string XmlElement::string_read(const std::string& field) const {
    return xml_child_text(current, field.c_str());
}

// A cursor on nothing is treated like a missing child and throws.
bool XmlElement::check_active(const std::string& field) const {
    const tinyxml2::XMLElement* child =
        current ? current->FirstChildElement(field.c_str()) : nullptr;
    if (!child) throw ConfigError();
    const char* active = child->Attribute("active");
    if (!active || strcasecmp(active, "true") == 0) return true;
    if (strcasecmp(active, "false") == 0) return false;
    throw ConfigError();
}
