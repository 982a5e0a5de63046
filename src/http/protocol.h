// Opening the upstream connection along the chosen route (direct, HTTP
// parent, SOCKS 4/5, parent reached through a CONNECT tunnel), reusing idle
// connections of the server pool, relaying CONNECT requests, and reading a
// response header with transparent retries on dead reused connections.
#pragma once
#include <cstdint>
#include <netinet/in.h>

struct CONNECTION_T;
struct POOL_KEY;

// Seams to sections that plug in later; null gives the default behaviour.
//
// Answers a parent's 407 (proxy_authenticate): 1 when credentials were
// prepared and the request sent again; default 0 (no credentials).
extern int (*protocol_proxy_authenticate)(CONNECTION_T* connection);
// Local address for direct connections (NetworkSection::interface_select);
// default INADDR_ANY.
extern in_addr_t (*protocol_interface_select)(CONNECTION_T* connection);

// Renders a template through request_policy.send_template (with no template
// slot filled, a short HTML page with the status and the template's name);
// when that sends nothing
// and the status is a failure (400 or above), the built-in page goes out.
bool protocol_send_template(const char* name, CONNECTION_T* connection, int status);

// The server-pool key of the connection's current request: request protocol,
// host and port (the parent's for an HTTP parent, falling back to the request
// host when none is set), the request URL's user and password. False when
// there is no request.
bool protocol_pool_key(CONNECTION_T* connection, POOL_KEY* key);

// Methods that may be sent a second time on a new connection.
bool method_idempotent(const char* method);

// Opens (or takes from the server pool) the upstream connection. Returns the
// descriptor, -2 for a failed SOCKS, tunnel or TLS set-up, or the negative
// code of net_connect.
int protocol_start(CONNECTION_T* connection);
// Drops the upstream socket, flushes the client's output and starts again.
int protocol_reconnect(CONNECTION_T* connection);
// Opens a tunnel through the HTTP parent on the server socket: 1 when the
// parent answered 2xx, -2 otherwise.
int proxy_connect(CONNECTION_T* connection);
// Serves a CONNECT request: answers the client and relays the tunnel. 0.
int protocol_connect(CONNECTION_T* connection);
// Reads the response header; a dead reused connection is replaced and the
// request sent again (idempotent methods only). Heap text or null (the client
// has then been answered, or is to be closed).
char* header_get_reconnect(CONNECTION_T* connection, int timeout);
