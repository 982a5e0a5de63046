// Connection-oriented authentication (NTLM and Negotiate) of clients.
#pragma once

struct CONNECTION_T;
class Filebuf;

// Runs a connection-oriented exchange with the client; 200 when the
// connection is authenticated (auth_stage 2, auth_user set), else 407.
// Until the handshakes are in place, nothing is authenticated this way.
int ntlm_communicate(CONNECTION_T* connection, Filebuf* buffer);
