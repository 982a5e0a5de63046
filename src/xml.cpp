// Small helpers over tinyxml2 for the configuration documents.
#include "xml.h"

#include "misc.h"

std::string xml_text(const tinyxml2::XMLElement* element) {
    // A null element or one without text gives the empty string.
    if (!element) return std::string();
    const char* text = element->GetText();
    return text ? std::string(text) : std::string();
}

std::string xml_child_text(const tinyxml2::XMLElement* parent, const char* name) {
    if (!parent) return std::string();
    // Reads only the first child with that name.
    return xml_text(parent->FirstChildElement(name));
}

const tinyxml2::XMLElement* section_select(const tinyxml2::XMLDocument& document,
                                           const std::string& name) {
    const tinyxml2::XMLElement* root = document.RootElement();
    // Throws ConfigError when the root element has another name or the named section is absent.
    if (!root || std::string(root->Name()) != "trovan") throw ConfigError();
    const tinyxml2::XMLElement* element = root->FirstChildElement(name.c_str());
    if (!element) throw ConfigError();
    return element;
}

tinyxml2::XMLElement* section_select(tinyxml2::XMLDocument& document, const std::string& name) {
    const tinyxml2::XMLDocument& cdoc = document;
    // Reuses the const lookup; casting const away is valid because the document passed in is
    // itself non-const.
    return const_cast<tinyxml2::XMLElement*>(section_select(cdoc, name));
}
