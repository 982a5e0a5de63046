// Web interface, served under the host "trovan.cfg".
#pragma once

struct CONNECTION_T;

// Answers a request addressed to the web interface completely.
void interface_handle_request(CONNECTION_T* connection);
// Pages of the URL commands "limits", "profiles", "cache" and "proxytest".
void show_limits(CONNECTION_T* connection);
void show_profiles(CONNECTION_T* connection);
void show_cache(CONNECTION_T* connection);
void show_proxytest(CONNECTION_T* connection);
