// The upstream HTTP client: sends a request and its body upstream, reads the
// response header (interim answers, parent challenges, revalidation), decides
// keep-alive on both sides, and moves the response body to the client either
// streamed (re-framed as needed) or buffered whole for the content checks.
#pragma once
#include <cstddef>
#include <cstdint>

struct CONNECTION_T;
class Filebuf;

// Seams to sections that plug in later. Every member may stay null: the
// default is stated with it.
struct UPSTREAM_HOOKS {
    // Hooks::Execute(key, connection, body); default 0.
    int (*hooks_execute)(int key, void* connection, void* body);
    // process_response(connection, body): 1 send, 0 blocked; default 1.
    int (*process_response)(CONNECTION_T* connection, Filebuf* body);
    // MimeSection::check_and_block: 1 when it blocked (and answered); default 0.
    int (*mime_check_and_block)(CONNECTION_T* connection);
    // url_command_find(connection->url_command, name) != null; default false.
    bool (*url_command_present)(CONNECTION_T* connection, const char* name);
    // url_command_add(connection, location) for redirects; default none.
    void (*url_command_add)(CONNECTION_T* connection);
    // Renders the template named after a status code when one is configured:
    // true when it answered; default false.
    bool (*status_template)(CONNECTION_T* connection, int code);
    // General settings (defaults: 0, 0, 0, 0, 0, false).
    uint64_t (*maxdbuffer_get)(CONNECTION_T* connection);
    int (*bufferwait_get)(CONNECTION_T* connection);
    int (*compressout_get)(CONNECTION_T* connection);
    int (*xforwardedfor_get)(CONNECTION_T* connection);
    int (*via_get)(CONNECTION_T* connection);
    bool (*encodemime_check)(CONNECTION_T* connection, const char* content_type);
    // Buffering deadline passed while a cache object is written: send the
    // cache status page and let the download go on without the client.
    void (*bufferwait_release)(CONNECTION_T* connection);
    // Diagnostic page of the URL command `command` ("mimeprofiles",
    // "variables", "headers", "raw"; `body` is the buffered response body of
    // "raw"): true when it answered the client; default false.
    bool (*response_view)(CONNECTION_T* connection, const char* command, const Filebuf* body);
};
extern UPSTREAM_HOOKS upstream_hooks;

// Largest body buffered whole when maxdbuffer is 0 (no configured limit).
constexpr uint64_t HTTP_BUFFER_DEFAULT_MAX = 32ull * 1024 * 1024;
// Longest trailer section of a chunked body that is read and dropped.
constexpr int64_t HTTP_TRAILER_MAX = 16384;

// Framing state of a body being read; lets a buffered read that outgrew its
// limit go on as a relay from where it stopped.
struct BODY_STATE {
    int framing = 0;        // 0 length, 1 chunked, 2 until close
    int64_t left = 0;       // bytes left (length) or left in the current chunk
    bool need_crlf = false; // the CR LF after a chunk's data is still unread
    bool done = false;
    bool failed = false;
    bool malformed = false; // failed on bytes that break the chunked framing
};
// Sets the framing from the response (from_server 1) or the request header.
void body_state_init(BODY_STATE* state, CONNECTION_T* connection, int from_server);
// Reads body bytes into `buffer` (chunks joined) until the body ends (1), the
// buffer holds more than `limit` bytes (0: the rest is still unread; limit 0
// means none), or the transfer failed (-1, CF_FAILED set).
int http_body_read(CONNECTION_T* connection, int from_server, Filebuf* buffer, uint64_t limit,
                   BODY_STATE* state);
// Relays the rest of the body to the other side, as chunks when out_chunked
// (else plain). 1 when complete, -1 failed (CF_FAILED set).
int http_body_relay(CONNECTION_T* connection, int from_server, BODY_STATE* state, bool out_chunked);

int protocol_http(CONNECTION_T* connection);
// Relays a body: the response (from_server 1, chunked to the client when the
// response stays chunked) or the request body (0). 1 complete, -1 failed.
int http_transfer(CONNECTION_T* connection, int from_server);
// The whole body in a new Filebuf (returned also when the transfer stopped early).
Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int from_server);
// Reads and drops a body.
void http_transfer_discard(CONNECTION_T* connection, int from_server);
// Next chunk size; -1 for a missing or malformed size line.
int64_t next_chunksize(CONNECTION_T* connection, int from_server);
// The size of a chunk-size line (hex digits, optional extensions, then LF or
// CR LF), or -1 when the line is malformed or the size needs 64 bits.
int64_t chunk_size_parse(const char* line, size_t length);
int64_t http_send_body(CONNECTION_T* connection, Filebuf* body);
// Expect: 100-continue. True when the body is to be sent; false when the
// server answered with a final status, returned in *final_response (heap
// text, the response to process), or did not answer at all.
bool handle_expect_and_continue(CONNECTION_T* connection, char** final_response = nullptr);
void keepalive_check_client(CONNECTION_T* connection);
void keepalive_check_server(CONNECTION_T* connection);
bool resp_code_check(int code);
bool buffer_check(CONNECTION_T* connection);
void buffertimeout_set(CONNECTION_T* connection);
void buffertimeout_check(CONNECTION_T* connection);
bool accepts_encoded_content(CONNECTION_T* connection);
int transfer_limit_check(CONNECTION_T* connection);
// Asks the parent to fetch a URL that points back at us and parses the
// request it makes into `response`. 1 when a request arrived, 0 otherwise.
int proxy_test(CONNECTION_T* connection);
