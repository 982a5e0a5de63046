// The request-policy table: how the request core (pipeline, protocol
// handlers, access and filters) reaches the sections and pages built above
// it. Start-up (app/) fills every slot once, before the first request; a slot
// left empty behaves as its comment says, which is also how the request core
// runs in tests without those sections.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct CONNECTION_T;
struct CACHEMAP;

// What serving a cache object needs to know of it, taken at once.
struct CACHE_FACTS {
    time_t mtime = 0;
    int flags = 0;
    uint64_t body_size = 0;
};
struct HEADER;
struct HTTP_HEADER;
struct URL;
class Filebuf;

// What all buffered request bodies together may hold without a setting.
constexpr uint64_t REQUEST_BODY_BUDGET_DEFAULT = 256ull << 20;

struct REQUEST_POLICY {
    // ---- sections consulted on the way of every request
    // Re-evaluates the connection's profiles (and the general settings that
    // follow them). Empty: the profiles stay as they are.
    void (*profiles_update)(CONNECTION_T* connection);
    // First categorisation of the request's site. Empty: none.
    void (*categories_first)(CONNECTION_T* connection);
    // Transfer-limit check: true when the request was refused and answered.
    // Empty: nothing is limited.
    bool (*limits_block)(CONNECTION_T* connection);
    // Redirect rules for the request (stage 0) or a redirecting response
    // (stage 1): 1 when the client was answered. Empty: 0.
    int (*redirect_do)(CONNECTION_T* connection, int stage);
    // Header filter of the request (1) or the response (2). Empty: headers pass.
    void (*header_filter)(CONNECTION_T* connection, int which);
    // Chooses parent proxy, SOCKS or direct. Empty: direct.
    void (*forward_do)(CONNECTION_T* connection);

    // ---- general settings of the connection
    uint64_t (*maxubuffer_get)(CONNECTION_T* connection);         // empty: 0 (no limit of its own)
    // All request bodies held in memory at once, in bytes. Empty or 0:
    // REQUEST_BODY_BUDGET_DEFAULT.
    uint64_t (*bodybudget_get)();
    int (*compressin_get)(CONNECTION_T* connection);              // empty: 0 (no encoded content)
    bool (*cportrange_check)(CONNECTION_T* connection, int port); // empty: every port

    // ---- cache store
    // Whether the cache is on; when not, cache_open returns null for every
    // key. Empty: on (cache_open decides).
    bool (*cache_enabled)();
    // Whether the request may be answered from the cache. Empty: never.
    bool (*cacheable)(const HEADER* request);
    // The cache object for key, or null (empty slot: every request misses).
    CACHEMAP* (*cache_open)(CONNECTION_T* connection, const char* key, HEADER* response, int flags);
    int (*cache_flags)(CACHEMAP* object);                // empty: 0
    void (*cache_flag_set)(CACHEMAP* object, int flags); // empty: nothing
    void (*cache_flag_unset)(CACHEMAP* object, int flags); // empty: nothing
    time_t (*cache_mtime)(CACHEMAP* object);             // empty: 0
    // Answers with the status page of an object still being downloaded.
    // Empty: the "unknown" page.
    void (*cache_send_status)(CONNECTION_T* connection, CACHEMAP* object);
    // Drops the request's reference; commit finishes an object written by
    // this request. Empty: nothing.
    void (*cache_close)(CACHEMAP* object, int commit);
    // Appends body bytes to an object being written: -1 when it was dropped.
    // Empty: -1.
    int (*cache_add)(CACHEMAP* object, const char* data, int64_t length);
    void (*cache_invalidate)(CACHEMAP* object); // empty: nothing
    void (*cache_validated)(CACHEMAP* object);  // empty: nothing
    // Applies the request's Cache-Control to the object and returns its
    // flags after that. Empty: nothing (the caller reads cache_flags).
    int (*cache_check)(CACHEMAP* object, const HEADER* request);
    // Makes the request conditional on the stored copy. Empty: nothing.
    void (*cache_conditional)(CACHEMAP* object, HEADER* request);
    // Copy of the stored header text (xfree). Empty: null.
    char* (*cache_headers)(CACHEMAP* object);
    // Copy of the stored header, parsed (http_header_free), or null; with
    // it the object's facts, taken in the same look. Empty: the text of
    // cache_headers is parsed.
    HEADER* (*cache_header)(CACHEMAP* object, CACHE_FACTS* facts);
    uint64_t (*cache_body_size)(CACHEMAP* object); // empty: 0
    // Writes the stored body to the client (0) or the server (1). Empty: 0.
    int64_t (*cache_send)(CACHEMAP* object, CONNECTION_T* connection, int to_server);
    // The stored body as a new buffer. Empty: null.
    Filebuf* (*cache_read_filebuf)(CACHEMAP* object);

    // ---- prefetch: queues url (taking it) with the request's fields.
    // Empty: the caller frees url.
    void (*prefetch_queue)(URL* url, const std::vector<HTTP_HEADER>* headers, int64_t size_limit);

    // ---- pages. A page slot left empty answers with the "unknown" template
    // (404); a template slot left empty sends nothing and returns false.
    void (*interface_request)(CONNECTION_T* connection); // the web interface
    void (*show_limits)(CONNECTION_T* connection);       // "limits" URL command
    void (*show_profiles)(CONNECTION_T* connection);     // "profiles" URL command
    void (*show_cache)(CONNECTION_T* connection);        // "cache" URL command
    void (*show_proxytest)(CONNECTION_T* connection);    // "proxytest" URL command
    // "filter" URL command: true when the page was sent.
    bool (*filter_show)(CONNECTION_T* connection);
    // "cookies" URL command: the page of the cookies the client sent and the
    // server set, sent instead of the server's response; true when sent.
    // Empty: the command is ignored and the response passes.
    bool (*cookies_show)(CONNECTION_T* connection);
    // Sends the named template as the whole response with status.
    bool (*send_template)(const char* name, CONNECTION_T* connection, int status);
    // New buffer with the named template's body (see TemplateSection::get).
    Filebuf* (*get_template)(CONNECTION_T* connection, const char* name, int* code,
                             std::string* content_type);
    // Appends the named template's body to buffer.
    bool (*insert_template)(CONNECTION_T* connection, Filebuf* buffer, const char* name);
};
extern REQUEST_POLICY request_policy;

// The template slots with their empty-slot behaviour.
bool policy_send_template(const char* name, CONNECTION_T* connection, int status);
Filebuf* policy_get_template(CONNECTION_T* connection, const char* name, int* code,
                             std::string* content_type = nullptr);
bool policy_insert_template(CONNECTION_T* connection, Filebuf* buffer, const char* name);
