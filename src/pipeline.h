// The per-request step of the worker loop.
//
// PLACEHOLDER: this minimal handler lets the worker loop be driven end to
// end until the real request pipeline replaces it. It reads one request
// header block and answers it with a small page of its own.
#pragma once
#include <string>

struct CONNECTION_T;

// Serves one request of the connection. Returns 1 when a request was
// answered, 0 when none came (time-out, end of stream or a bad header).
int handle_request(CONNECTION_T* connection);

// Where a reusable upstream socket of the finished request is parked.
struct POOL_KEY {
    std::string protocol, host, user, password;
    bool has_user = false, has_password = false;
    int port = 0;
};
// Fills the key for the connection's current request; false when there is
// no request to key it by (the upstream socket is then destroyed).
bool pipeline_pool_key(CONNECTION_T* connection, POOL_KEY* key);

// Frees the request's parsed header, response header, URL commands and
// HTML stream.
void pipeline_request_done(CONNECTION_T* connection);
