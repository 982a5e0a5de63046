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
