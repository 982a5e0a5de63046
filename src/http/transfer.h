// Moving message bodies between the two sockets of a connection: relaying a
// body of known or unknown length, reading a body into a Filebuf, sending a
// Filebuf plain or chunked, relaying both directions of a CONNECT tunnel, and
// the SOCKS 4 and SOCKS 5 handshakes towards a SOCKS parent.
#pragma once
#include <cstdint>

struct CONNECTION_T;
struct CACHEMAP;
class Filebuf;

// Directions: 1 = download (server socket to client socket), 0 = upload.
enum : int { XFER_UPLOAD = 0, XFER_DOWNLOAD = 1 };

// Input parked in a socket's buffer while the other side is relayed (a
// pipelined next request, for example) is bounded by this many bytes; beyond
// it the socket is only watched for hang-up.
constexpr int64_t TRANSFER_PARKED_INPUT_MAX = 256 * 1024;

// Number of readers of a cache object besides the writer: a download whose
// client went away goes on into the cache only when others wait for the
// object. Null (the default, no cache) counts as no other user.
extern int (*transfer_cache_users)(CACHEMAP* object);

// Relays `size` bytes (-1: until the source closes) from the server to the
// client (direction 1) or back (0). Returns the bytes moved. A transfer that
// ends before its length, or a close-delimited one cut by a time-out or an
// error, sets CF_FAILED and clears both keep-alive decisions.
int64_t net_transfer(CONNECTION_T* connection, int direction, int64_t size);

// Reads `size` bytes (-1: until the source closes) from the server
// (direction 1) or the client (0), appending them to `buffer` when one is
// given. `max_bytes` > 0 stops the read once that many bytes arrived (the
// rest stays in the socket; no failure is recorded). Returns the bytes read;
// 0 after a failed read (the buffer keeps what arrived). A close-delimited
// body that ends by the peer's orderly close returns its total.
int64_t net_filebuf_read(Filebuf* buffer, CONNECTION_T* connection, int direction, int64_t size,
                         uint64_t max_bytes = 0);

// Writes and flushes the buffer to the server (direction 1) or the client (0).
int64_t net_filebuf_send(Filebuf* buffer, CONNECTION_T* connection, int direction);
// Sends the buffer in HTTP chunks of at most BLOCKSIZE bytes and ends the
// chunked body; returns the data bytes sent.
int64_t net_filebuf_send_chunked(Filebuf* buffer, CONNECTION_T* connection, int direction);
// The same without the last chunk and without flushing.
int64_t net_filebuf_send_chunked_p(Filebuf* buffer, CONNECTION_T* connection, int direction);
// Writes `length` bytes as one chunk (nothing for 0); returns the bytes sent
// or -1.
int64_t net_send_chunk(CONNECTION_T* connection, int direction, const char* bytes, int64_t length);

// Relays a CONNECT tunnel both ways until one side closes or fails, or
// `limit` bytes (-1: none) were relayed. Returns the bytes relayed.
int64_t net_proxy(CONNECTION_T* connection, int64_t limit);

// SOCKS handshakes on the connected server socket, for the request's host
// and port. Reads wait at most the connection's connect_timeout.
// proxy_socks4: 1 granted, -1 unexpected reply, -2 refused or failed,
// -3 name not resolved, -4 identification failure.
int proxy_socks4(CONNECTION_T* connection);
// proxy_socks5: 1 connected, -2 any failure (names, users or passwords
// longer than 255 bytes are refused before anything is sent).
int proxy_socks5(CONNECTION_T* connection);
