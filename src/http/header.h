// HTTP header model: reading a header block from a socket, parsing requests,
// responses and their fields into HEADER records, the header values the proxy
// derives itself (Via, X-Cache, If-Modified-Since, authentication challenges),
// template variables from fields, and serialisation back into wire form for
// the origin server, a parent proxy or the client.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// One received (or inserted) header field.
struct HTTP_HEADER {
    int forward = 1;  // 1: re-sent verbatim; 0: re-emitted from the parsed members or dropped
    std::string name; // as received
    std::string value;
};

// The received fields of a stored header as the answer to the client writes
// them, with the name and value lengths of every field they were written
// from: a copy of that header whose fields are still the same, byte for
// byte, takes the text as it is (header_fields_render).
struct RENDERED_FIELDS {
    std::string text;
    std::vector<std::pair<uint32_t, uint32_t>> lengths;
};

// HEADER::type
enum : int {
    HT_CONNECT = 0,       // CONNECT request
    HT_RESPONSE = 1,      // response
    HT_ABSOLUTE = 2,      // request with an absolute URL
    HT_ORIGIN = 3,        // request with a path only (origin form)
    HT_ICAP_REQUEST = 4,  // ICAP request
    HT_ICAP_RESPONSE = 5, // ICAP responses
    HT_ICAP_RESPONSE2 = 6,
};

// HEADER::version
enum : int { HV_09 = 0, HV_10 = 1, HV_11 = 2 };

// HEADER::flags
enum : uint32_t {
    HF_FILTERED = 0x1,          // serialise filtered_header instead of header
    HF_LENGTH = 0x2,            // content_length is valid
    HF_NO_PORT = 0x4,           // the request URL carried no explicit port
    HF_CREDENTIALS = 0x8,       // credentials are involved (URL, Authorization, 401/407)
    HF_BODY_PENDING = 0x100000, // the request body has not been read from the client yet
};

// Serialisation kinds of header_send / header_send_filebuf.
enum : int {
    HK_ORIGIN = 0,     // request to an origin server (also through SOCKS or a CONNECT tunnel)
    HK_PARENT = 1,     // request to an HTTP parent proxy
    HK_CLIENT = 2,     // response to the client
    HK_CLIENT_ALT = 5, // same as HK_CLIENT
};

// Why reading or parsing a header failed. header_status_code maps these to
// the status the caller answers with.
enum HEADER_STATUS : int {
    HEADER_OK = 0,
    HEADER_BAD_REQUEST,  // malformed start line or field (400; 502 from upstream)
    HEADER_BAD_FRAMING,  // ambiguous message length or obsolete syntax (400; 502)
    HEADER_BAD_HOST,     // host holds characters that are not host-name or IP-literal ones (400)
    HEADER_TOO_LARGE,    // the header block or one field line exceeds its limit (431; 502)
    HEADER_URI_TOO_LONG, // the request URI exceeds its limit (414)
    HEADER_TIMEOUT,      // nothing (complete) arrived in time: nothing is sent
    HEADER_CLOSED,       // the peer closed or failed before a complete header: nothing is sent
};

// Limits.
constexpr size_t HEADER_BLOCK_MAX = 81917; // bytes of one header block
constexpr size_t HEADER_LINE_MAX = 16384;  // bytes of one field line (without CR LF)
constexpr size_t HEADER_URI_MAX = 2047;    // bytes of a request URI
constexpr size_t HEADER_METHOD_MAX = 23;   // bytes of a request method

// Room for the text members of one record: the parser and the derived
// headers copy values into it instead of allocating each. It grows by
// blocks; emptying it keeps the largest one for the record's next message.
class HeaderTexts {
  public:
    HeaderTexts() = default;
    // A copy of a record starts with room of its own: texts are never shared.
    HeaderTexts(const HeaderTexts&) {}
    HeaderTexts& operator=(const HeaderTexts&) { return *this; }
    // Moving a record (or swapping two) moves the room with the texts.
    HeaderTexts(HeaderTexts&& other) noexcept { Swap(other); }
    HeaderTexts& operator=(HeaderTexts&& other) noexcept {
        Swap(other);
        return *this;
    }
    ~HeaderTexts();
    void Swap(HeaderTexts& other) noexcept;
    // A NUL-terminated copy of `length` bytes of text: in the room, or a heap
    // string (xmalloc family) when the room has no further block to give.
    char* Copy(const char* text, size_t length);
    // Room for `length` more bytes of texts in one block.
    void Reserve(size_t length);
    // Whether text lies in the room (and is not a heap string of its own).
    bool Holds(const char* text) const;
    // Forgets every text.
    void Reset();

  private:
    static constexpr int BLOCKS = 4;
    char* block_[BLOCKS] = {};
    size_t size_[BLOCKS] = {};
    int count_ = 0;  // blocks in use
    size_t used_ = 0; // bytes taken of the last block
};

// A parsed request or response header. Text members are owned by the record:
// copies in its `texts` room or heap strings of their own (xmalloc family);
// null means absent. A member that holds a text is changed with header_set,
// never freed directly; an empty member may be given a heap string.
struct HEADER {
    char* raw = nullptr; // the block as received, start line to the blank line inclusive
    char* url = nullptr; // "%s://%s:%d%s" of protocol, host, port, file
    int type = 0;        // HT_*
    int version = 0;     // HV_*
    int port = 0;
    int code = -1;               // response status
    uint64_t content_length = 0; // valid when flags has HF_LENGTH
    int chunked = 0;
    int conn_keepalive = -1;  // -1 not stated, 0 close, 1 keep-alive (Connection / Keep-Alive)
    int proxy_keepalive = -1; // same from Proxy-Connection
    char* user = nullptr;     // credentials of the request URL, URL-decoded
    char* password = nullptr;
    char* method = nullptr;
    char* protocol = nullptr; // lower-case scheme, "connect" for CONNECT
    char* host = nullptr;     // lower case, URL-decoded
    char* file = nullptr;     // path and query, fragment removed
    char* referer = nullptr;
    char* user_agent = nullptr;
    char* location = nullptr;
    char* content_type = nullptr;
    char* content_encoding = nullptr;
    char* accept_encoding = nullptr;
    char* www_authenticate = nullptr; // several challenges joined by "\r\nWWW-Authenticate: "
    char* authorization = nullptr;
    char* range = nullptr;
    char* proxy_authenticate = nullptr;
    char* proxy_authorization = nullptr;
    char* host_header = nullptr;
    char* cache_control = nullptr;
    char* expires = nullptr;
    char* if_modified_since = nullptr;
    char* last_modified = nullptr;
    char* warning = nullptr;
    char* age = nullptr;
    char* x_cache = nullptr;
    char* x_forwarded_for = nullptr;
    char* via = nullptr;
    char* encapsulated = nullptr;
    char* mime_type = nullptr;                // content_type up to the first ';'
    std::vector<HTTP_HEADER> header;          // every received field, in order
    std::vector<HTTP_HEADER> filtered_header; // built by the header filter
    uint32_t flags = 0;                       // HF_*
    HeaderTexts texts;                        // room of the text members
    // The fields written out once already (a cache hit's stored header);
    // used only while `header` still holds exactly the fields it was made
    // from. Null: the fields are written one by one.
    std::shared_ptr<const RENDERED_FIELDS> rendered;
};

// The version label in Via and X-Cache.
extern const char* const header_version_label;

// Hooks to sections that plug in later; null gives the default behaviour.
//
// Cookie filter, consulted for every field whose name begins with
// "Set-Cookie" (direction 0, responses) or "Cookie" (direction 1, requests)
// while serialising. Returns 0 to omit the field; 1 to let it pass, with
// *rebuilt set to the normalised value when the cookie had at least one pair
// (left empty otherwise). Default: every cookie passes unchanged.
extern int (*header_cookie_filter)(CONNECTION_T* connection, int direction, const char* value,
                                   std::string* rebuilt);
// Sends a serialised header (direction 1 = to the server, 0 = to the client)
// and returns the write result. Default: write and flush on the socket.
extern int64_t (*header_net_send)(Filebuf* buffer, CONNECTION_T* connection, int direction);

// Reads one header block from the client (from_server 0) or the upstream
// server (1), watching the other socket meanwhile. timeout > 0 bounds, in
// seconds, the whole block from a client (counted from the connection's
// header_started when set) and the idle time between lines from a server.
// A server's whole block is due within that bound (else the connection's
// `timeout`) of its first byte; one that misses it is not handed over.
// Returns a heap copy (xfree) or null; *status (optional) tells why nothing
// usable came.
char* header_get(CONNECTION_T* connection, int from_server, int timeout,
                 HEADER_STATUS* status = nullptr);
// True when the first `length` bytes of text end with an empty line: LF,
// an optional CR, LF. Line ends are LF with at most one CR before it.
bool detect_end_of_headers(const char* text, size_t length);
// Length of the header block within text, including the final LF.
size_t header_length(const char* text, size_t max);
// True when the bytes hold a whole request header block (after any empty
// lines), or enough to refuse it (a bare CR, a NUL, more than a block's
// room): reading it then does not wait for more input.
bool header_block_ready(const char* data, size_t length);
// Length of a line without its end (LF, or CR LF). A CR left in the
// remainder is a bare CR: the line is malformed.
size_t header_line_content(const char* line, size_t length);

HEADER* header_new();
HEADER* http_header_parse_request(const char* text, HEADER_STATUS* status = nullptr);
HEADER* http_header_parse_response(const char* text, HEADER_STATUS* status = nullptr);
// Fills the members and `header` from the field lines after the first line.
HEADER_STATUS http_header_list_parse(HEADER* header, const char* text);
HEADER* http_header_dup(const HEADER* header);
// Sets a text member of the record to a copy of value (null: absent),
// letting go of the text it held.
void header_set(HEADER* header, char*& member, const char* value);
void http_header_free(HEADER* header);
// Rebuilds `url`.
void header_complete(HEADER* header);
// Sets If-Modified-Since to the cached object's modification time.
void conditional_header(HEADER* header, time_t modified);
// Appends this proxy to the request's Via.
void via_header_update(CONNECTION_T* connection);
// Appends HIT (miss 0) or MISS to the response's X-Cache.
void xcache_header_update(CONNECTION_T* connection, int miss);
// A 401 (origin_style) or 407 response record with the challenges.
HEADER* auth_header(int origin_style, int connection_auth, const char* realm);
// Sets prefix + "[" + lower-case field name + "]" to each field's value.
void header_variables(CONNECTION_T* connection, const char* prefix,
                      const std::vector<HTTP_HEADER>& list);
// Serialises into `buffer` (appended).
void header_send_filebuf(Filebuf* buffer, HEADER* header, CONNECTION_T* connection, int kind);
// The received fields of a response as header_send_filebuf writes them to a
// client, for copies of the header to reuse; null when a field would not be
// written verbatim (a cookie field, one that is malformed or not forwarded).
std::shared_ptr<const RENDERED_FIELDS> header_fields_render(const HEADER* header);
// Serialises and sends to the server (to_server 1) or the client (0).
// Returns the write result; 0 when nothing was sent. With `hold`, a header
// for the client is queued on its socket and leaves with the next write or
// flush (the first block of its body).
int64_t header_send(HEADER* header, CONNECTION_T* connection, int to_server, int kind,
                    bool hold = false);

// The header text with the values of Authorization, Proxy-Authorization,
// Cookie and Set-Cookie and the credentials of a URL in the start line
// replaced by "***": the form in which headers go to the diagnostic log.
std::string header_mask(const char* text);
// The status to answer a failure with: 400, 414, 431, or 502 when the header
// came from upstream (from_server); 0 for time-outs and closed peers (nothing
// is sent).
int header_status_code(HEADER_STATUS status, int from_server);
const char* header_status_text(HEADER_STATUS status);
