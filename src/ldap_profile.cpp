// The "ldap" section.
#include "ldap_profile.h"

LdapSection* ldap_section = nullptr;

// The section's layout is empty.
const SECTION_LAYOUT LdapSection::layout = {{}, {}};

LdapSection::LdapSection(const tinyxml2::XMLDocument* schema)
    : Section("ldap", SECTION_RWLOCK, layout, schema) {
    // Rules are built only after the base Section received layout and schema.
    build_rules();
}
