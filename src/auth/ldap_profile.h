// The "ldap" section. So far only what start-up needs: the section is
// built from the section file in its place and loads its element; its fields
// and checks come with the feature.
#pragma once

#include "config/section.h"

struct CONNECTION_T;

class LdapSection : public Section {
  public:
    explicit LdapSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    static const SECTION_LAYOUT layout;
};

extern LdapSection* ldap_section;


// Until the directory back end is in place these answer "no": auth_ldap
// returns -1 (no directory), set_connection_dn empties the connection's DN
// and groups and returns -1 (nothing found), update_dn_cache does nothing.
int auth_ldap(const char* user, const char* password, CONNECTION_T* connection);
int set_connection_dn(const char* user, CONNECTION_T* connection);
void update_dn_cache(const char* user, const char* dn, const char* groups);
