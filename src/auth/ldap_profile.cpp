// The "ldap" section.
#include "auth/ldap_profile.h"

#include "core/connection.h"

// The layout's two parts are both empty, so this section has no fields of its own yet.
LdapSection* ldap_section = nullptr;

const SECTION_LAYOUT LdapSection::layout = {{}, {}};

LdapSection::LdapSection(const tinyxml2::XMLDocument* schema)
    : Section("ldap", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

int auth_ldap(const char*, const char*, CONNECTION_T*) { return -1; }

// The DN and groups are cleared even though the call reports nothing found, so no values from an
// earlier lookup remain on the connection. A null connection is skipped.
int set_connection_dn(const char*, CONNECTION_T* connection) {
    if (connection) {
        connection->ldap_dn.clear();
        connection->groups.clear();
    }
    return -1;
}

void update_dn_cache(const char*, const char*, const char*) {}
