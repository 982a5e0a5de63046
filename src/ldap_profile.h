// Directory (LDAP) authentication and groups.
#pragma once

struct CONNECTION_T;

// Until the directory back end is in place these answer "no": auth_ldap
// returns -1 (no directory), set_connection_dn empties the connection's DN
// and groups and returns -1 (nothing found), update_dn_cache does nothing.
int auth_ldap(const char* user, const char* password, CONNECTION_T* connection);
int set_connection_dn(const char* user, CONNECTION_T* connection);
void update_dn_cache(const char* user, const char* dn, const char* groups);
