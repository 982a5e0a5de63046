// Start-up checks of a configuration document beyond its values.
#pragma once
#include <string>
#include <vector>

#include <tinyxml2.h>

// One message per element of the document that names no section, no global
// field or list of its section, or no field of its list's entries; `file`
// names the document in the messages. Every section must exist in
// Section::map.
std::vector<std::string> config_unknown_elements(const tinyxml2::XMLDocument& document,
                                                 const char* file);
