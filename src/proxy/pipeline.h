// The request pipeline: one request of a client connection from the first
// byte of its header to the hand-over to a protocol handler or a refusal
// page. Sections plug into it through the registries of core/processors.h
// and the request-policy table of core/request_policy.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/processors.h"
#include "net/serverpool.h"

struct CONNECTION_T;
class Filebuf;

// Largest request body buffered in memory. A longer body is streamed to
// the server, or refused with 413 when it would have to be buffered.
constexpr uint64_t PIPELINE_BODY_BUFFER_MAX = 32ull << 20;
// Longest request body read and dropped to keep a connection open after a
// refusal; a longer one closes the connection instead.
constexpr uint64_t PIPELINE_DISCARD_MAX = 1ull << 20;
// The same before access control admitted the request.
constexpr uint64_t PIPELINE_PREADMIT_MAX = 64ull << 10;

// Serves one request of the connection. When it returns, the request has
// been answered, refused or dropped, and the access-log record is complete.
// The return value carries no meaning.
int handle_request(CONNECTION_T* connection);

// Access control and authentication. Returns 1 when the request is admitted
// (its body may then be read), 0 when a processor answered it (refusal or
// challenge, already sent).
int access_control(CONNECTION_T* connection);

// Request modification of an admitted request. Returns 1 to go on with the
// request, 0 when a processor produced the response (which has then been
// sent; its body was in `body`).
int process_request(CONNECTION_T* connection, Filebuf* body);

// Response checks and modification of a buffered body. Returns 1 to send
// the response, 0 when a check blocked it.
int process_response(CONNECTION_T* connection, Filebuf* body);

// Applies the "bypass" URL command to the connection's bypass mask.
void bypass_check(CONNECTION_T* connection);

// Whether the request addresses the web interface ("trovan.cfg"). An
// origin-form request whose Host field names the interface becomes
// absolute-form. interface_request does the same without null checks.
bool isthis_interface_request(CONNECTION_T* connection);
bool interface_request(CONNECTION_T* connection);

// Fills the key for the connection's current request; false when there is
// no request to key it by (the upstream socket is then destroyed).
bool pipeline_pool_key(CONNECTION_T* connection, POOL_KEY* key);

// End of a request (and of a connection): writes the access-log record when
// it holds one, then frees the request's parsed header, response header and
// URL commands. A connection closed before it ever sent a request gets its
// record here ("keepalive timeout").
void pipeline_request_done(CONNECTION_T* connection);

// Reads and drops the rest of a request body that the client is still
// sending, when it is short enough (PIPELINE_DISCARD_MAX, before admission
// PIPELINE_PREADMIT_MAX); otherwise keep-alive ends so that the unread bytes
// are never taken for the next request.
void pipeline_discard_body(CONNECTION_T* connection);

// Takes `bytes` of the budget all held request bodies share, for a body the
// caller is about to read into memory; false when the budget cannot give
// them. What a request took is given back when it ends.
bool pipeline_body_reserve(CONNECTION_T* connection, uint64_t bytes);

// The end of every request: a body still unread is dropped as above, and
// when it stays unread the answer is flushed, output shut and the input
// drained briefly before the connection closes.
void pipeline_settle_body(CONNECTION_T* connection);
