// Small helpers over tinyxml2 for the configuration documents.
#pragma once

#include <string>
#include <tinyxml2.h>

// Text of an element; empty for a null element or one without text.
std::string xml_text(const tinyxml2::XMLElement* element);
// Text of the child named name; empty when the child or its text is missing.
std::string xml_child_text(const tinyxml2::XMLElement* parent, const char* name);
// The child of the root "trovan" named name; ConfigError when the document
// has no such root or no such child.
const tinyxml2::XMLElement* section_select(const tinyxml2::XMLDocument& document,
                                           const std::string& name);
tinyxml2::XMLElement* section_select(tinyxml2::XMLDocument& document, const std::string& name);

// A cursor over one section's elements in a configuration document. Built
// from (document, section) it stands on the section element; built from
// (document, section, element) it stands on the first child of the section
// element with that name. A missing section leaves it standing on nothing.
class XmlElement {
  public:
    XmlElement(const tinyxml2::XMLDocument& document, const std::string& section);
    XmlElement(const tinyxml2::XMLDocument& document, const std::string& section,
               const std::string& element);
    // Whether the cursor stands on an element.
    bool full() const { return current != nullptr; }
    // Moves to the next sibling with the same element name.
    void next();
    // Text of the child named like the field; empty when absent.
    std::string string_read(const std::string& field) const;
    // The child's "active" attribute: absent or "true" gives true, "false"
    // false (both ignoring case); anything else, or a missing child, throws
    // ConfigError.
    bool check_active(const std::string& field) const;
    const std::string& section_get() const { return section; }
    const std::string& element_get() const { return element; }
    const tinyxml2::XMLElement* get() const { return current; }

  private:
    std::string section;
    std::string element;
    const tinyxml2::XMLElement* current = nullptr;
};
