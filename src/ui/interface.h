// Web interface, served under the host "trovan.cfg".
#pragma once
#include <string>

struct CONNECTION_T;

// Answers a request addressed to the web interface completely.
void interface_handle_request(CONNECTION_T* connection);
// Pages of the URL commands "limits", "profiles", "cache" and "proxytest".
void show_limits(CONNECTION_T* connection);
void show_profiles(CONNECTION_T* connection);
void show_cache(CONNECTION_T* connection);
void show_proxytest(CONNECTION_T* connection);

// The export of the live configuration document at "/xml".
// Builds the whole HTTP response into `response` and returns its status:
// 200 with the document, or 403 when the login hook refuses. The connection
// is marked not to be kept alive.
int config_export(CONNECTION_T* connection, std::string* response);
// config_export written to the client socket; returns the status.
int config_export_send(CONNECTION_T* connection);

