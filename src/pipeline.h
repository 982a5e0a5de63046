// The request pipeline: one request of a client connection from the first
// byte of its header to the hand-over to a protocol handler or a refusal
// page, and the three extension registries that policy and scanning
// sections fill while the configuration constructs them.
//
// Registering (in a section's constructor):
//
//     processors.Add(filter_reqcheck, PROC_REQUEST);   // int fn(CONNECTION_T*, Filebuf*)
//     hooks.Add(clamav_init, HOOK_CONFIG);              // int fn(void*, void*)
//     protocols.Add(gopher_handler, "gopher");          // int fn(CONNECTION_T*)
//
// A processor returns 1 when it has answered the request itself (refused
// it, sent a page or a challenge, or blocked the content), else 0.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Processor types: where in the pipeline a processor runs.
enum : int {
    PROC_REQUEST = 0,    // request check before the cache lookup (body null); stops at 1
    PROC_REQMOD = 1,     // request modification with the request body; stops at 1
    PROC_RESPCHECK = 2,  // response check with the buffered response body; stops at 1
    PROC_RESPMOD = 3,    // response modification; all run
    PROC_BUFFER = 4,     // "buffer this response?" while the body is read (body null); stops at 1
    PROC_REQHEADER = 5,  // request header text before it is parsed again; all run
    PROC_RESPHEADER = 6, // response header text before it is parsed; all run
    PROC_ACCESS = 7,     // access control and authentication; stops at 1
};

// Hook keys.
enum : int {
    HOOK_CONFIG = 0,        // configuration loaded (null arguments)
    HOOK_PRE_RESPONSE = 1,  // before response processing (connection, body)
    HOOK_POST_RESPONSE = 2, // after response processing (connection, body)
    HOOK_OVERSIZED = 3,     // a body a check needs is too large to buffer (connection, null);
                            // 1: refused and answered, 0: let it pass unchecked
};

typedef int (*processor_fn)(CONNECTION_T* connection, Filebuf* body);
typedef int (*hook_fn)(void* a, void* b);
typedef int (*protocol_fn)(CONNECTION_T* connection);

// For types 5 and 6 the Filebuf wraps the header text: data holds the text
// with its terminating NUL, size is the text length plus one. A processor may
// replace the content; the caller takes the text up to the first NUL.
//
// All three registries are filled during start-up and read without locking
// afterwards. Add appends and returns 1, or returns 0 without adding when the
// function is already registered (under any key).
class Processors {
  public:
    int Add(processor_fn function, int type);
    // Runs the processors of the type in order; for types 0, 1, 2, 4 and 7
    // stops after the first that returns 1. Returns the last result (0 when
    // none ran).
    int Execute(int type, CONNECTION_T* connection, Filebuf* body) const;
    bool Has(int type) const;
    // Empties the registry (tests only).
    void Clear() { list.clear(); }

  private:
    struct Entry {
        processor_fn function;
        int type;
    };
    std::vector<Entry> list;
};

class Hooks {
  public:
    int Add(hook_fn function, int key);
    // Runs the hooks of the key in order, stopping after the first that
    // returns 1. Returns the last result (0 when none ran).
    int Execute(int key, void* a, void* b) const;
    void Clear() { list.clear(); }

  private:
    struct Entry {
        hook_fn function;
        int key;
    };
    std::vector<Entry> list;
};

class Protocols {
  public:
    int Add(protocol_fn function, const char* name);
    // Calls the first handler whose name equals the scheme exactly and
    // returns its result; -1 when no handler has the name.
    int Execute(const char* name, CONNECTION_T* connection) const;
    bool Has(const char* name) const;
    void Clear() { list.clear(); }

  private:
    struct Entry {
        protocol_fn function;
        std::string name;
    };
    std::vector<Entry> list;
};

extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;

// Largest request body buffered in memory. A longer body is streamed to
// the server, or refused with 413 when it would have to be buffered.
constexpr uint64_t PIPELINE_BODY_BUFFER_MAX = 32ull << 20;
// Longest request body read and dropped to keep a connection open after a
// refusal; a longer one closes the connection instead.
constexpr uint64_t PIPELINE_DISCARD_MAX = 1ull << 20;

// Serves one request of the connection. When it returns, the request has
// been answered, refused or dropped, and the access-log record is complete.
// The return value carries no meaning.
int handle_request(CONNECTION_T* connection);

// Access control, authentication and request modification. Returns 1 to go
// on with the request, 0 when a processor produced the response (which has
// then been sent; its body was in `body`).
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

// Where a reusable upstream socket of the finished request is parked.
struct POOL_KEY {
    std::string protocol, host, user, password;
    bool has_user = false, has_password = false;
    int port = 0;
};
// Fills the key for the connection's current request; false when there is
// no request to key it by (the upstream socket is then destroyed).
bool pipeline_pool_key(CONNECTION_T* connection, POOL_KEY* key);

// End of a request (and of a connection): writes the access-log record when
// it holds one, then frees the request's parsed header, response header and
// URL commands. A connection closed before it ever sent a request gets its
// record here ("keepalive timeout").
void pipeline_request_done(CONNECTION_T* connection);

// Reads and drops the rest of a request body that the client is still
// sending, when it is short enough; otherwise keep-alive ends so that the
// unread bytes are never taken for the next request.
void pipeline_discard_body(CONNECTION_T* connection);
