#include "ldap_profile.h"

#include "connection.h"

int auth_ldap(const char*, const char*, CONNECTION_T*) { return -1; }

int set_connection_dn(const char*, CONNECTION_T* connection) {
    if (connection) {
        connection->ldap_dn.clear();
        connection->groups.clear();
    }
    return -1;
}

void update_dn_cache(const char*, const char*, const char*) {}
