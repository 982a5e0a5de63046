// The cache store: copies of cacheable responses in memory and in disk
// stores, found by URL in one hash table, written while the response streams
// through, revalidated when stale and removed in access-time order when
// memory or a store runs over its size. Each disk store keeps an append-only
// journal from which the cache is rebuilt at start-up. The section's mutex
// guards all of it.
#pragma once
#include <atomic>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/section.h"
#include "core/flags.h"

struct REGEX_T;

struct CONNECTION_T;
struct CACHE_FACTS;
struct HEADER;
struct RENDERED_FIELDS;
class Filebuf;

// Buckets of the object table.
constexpr uint32_t CACHE_BUCKETS = 104729;
// The most objects mapped at once.
constexpr int CACHE_MAX_MAPPED = 2000;
// Object flag: `cond` exists (never printed).
constexpr int CACHE_COND = 0x200;

// A store's journal output. Records are queued under the section's mutex
// and written by the thread that queued them as soon as it lets the mutex
// go (or before it waits), in queue order, other threads' records with
// them; shared, so that a thread still holding it after a configuration
// change finds it closed and empty.
struct JournalOut {
    std::mutex write_lock; // held while the queue is written; keeps the order
    std::mutex queue_lock; // guards text and path
    std::string text;      // records not yet written, each after a newline
    std::string path;      // the journal file
    int fd = -1;           // guarded by write_lock
};

// A disk store (subsection 0).
struct Store {
    bool enabled = false;
    std::string comment;
    std::vector<std::string> profiles;
    std::string directory;
    uint64_t limit = 0;      // bytes; 0 disables the store
    uint64_t free_bytes = 0; // bytes to free when the store is full
    bool md5 = false;        // verify objects with their MD5 digest

    std::shared_ptr<JournalOut> journal = std::make_shared<JournalOut>();
    unsigned journal_count = 0; // records appended since the last rewrite
    bool rewrite_due = false;   // the journal waits to be written anew
    time_t journal_time = 0;    // last rewrite (0: never)
    int objects = 0;
    uint64_t bytes = 0;
    bool full = false;
    uint64_t target = 0; // cleaning target
};

// A refresh rule (subsection 1).
struct Refresh {
    bool enabled = false;
    std::string comment;
    std::vector<std::string> profiles;
    bool cache = true;
    int min_modified_age = 0;
    int max_age = 0;
    int default_age = 0;
    int lm_factor = 0;
};

// The request fields an answer varies on, with the values it was stored for.
using VaryFields = std::vector<std::pair<std::string, std::string>>;

// One cached object.
struct CACHEMAP {
    // (Fields are ordered by size, so that the many objects of a large store
    // carry no padding.)
    std::string key;
    char* data = nullptr; // mapping: stored header text, then the body
    uint64_t size = 0;     // bytes of header and body (written so far)
    uint64_t capacity = 0; // bytes mapped (or reserved in the file)
    uint64_t header_size = 0;
    HEADER* header = nullptr; // the stored response header, parsed
    // Its fields as an answer writes them, made at the first hit after the
    // header was parsed (null when they cannot be reused; see `rendered_made`).
    std::shared_ptr<const RENDERED_FIELDS> rendered;
    Store* store = nullptr;
    void* digest = nullptr; // running MD5 while the object is written
    time_t atime = 0, mtime = 0, expires = 0, heuristic_expiry = 0, last_modified = 0;
    // What the stored header says about freshness, read once per parsed
    // header (dates and Cache-Control are not parsed again on every hit).
    time_t header_expires = 0;       // Expires (1: unparsable or past), 0: none
    time_t header_last_modified = 0; // Last-Modified, 0: none
    int64_t header_max_age = -1;     // Cache-Control max-age, -1: none
    // Fields named by the response's Vary, with the request's values they
    // were stored for (lower-case names); null when it names none.
    std::unique_ptr<VaryFields> vary;
    // Readers waiting for the bytes of an object being written wait on it;
    // made by the first of them (CACHE_COND), under the section's mutex.
    pthread_cond_t* cond = nullptr;
    // A staged object's file, known from the start, so that its writer can
    // make it without the lock; gone on commit.
    std::unique_ptr<std::string> path;
    uint64_t unsynced_seq = 0; // its place in the flusher's list while CACHE_UNSYNCED
    // Changed only under the section's mutex; read without it where one
    // look is enough (flag_get).
    std::atomic<unsigned> flags{0};
    int fd = -1; // the object's temporary file while it is written
    // The committed file of a mapped disk object, kept open for sending
    // (-1: none; a few large objects only).
    int file_fd = -1;
    int refcount = 0;
    unsigned header_flags = 0; // CACHE_EXPIRED, CACHE_VIOLATION from Cache-Control
    int min_modified_age = 0, max_age = 0, default_age = 0, lm_factor = 0;
    unsigned char md5[16] = {}; // the digest of header and body, when md5_set
    bool md5_set = false;       // false: none computed or journaled
    bool rendered_made = false;
    bool md5_checked = false;
    bool header_read = false;
    bool mapped_file = false; // data maps the committed file (read-only)
    bool counted = false;     // counted in its store's objects and bytes
    bool in_table = false;
    bool io_busy = false; // the writer is writing the file without the lock
    bool named = false;   // the file being written has its final name already
    // data is a heap copy of a small disk object: its file is written in
    // one go when the body is complete, and the copy goes with its last user
    // (never counted as mapped memory).
    bool staged = false;
};

class CacheSection : public Section {
  public:
    explicit CacheSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~CacheSection() override;
    void update() override;

    static const SECTION_LAYOUT layout;

    // Settings (global fields by position).
    bool enabled = false;
    // `enabled` as the last update() left it, for a look without the lock.
    std::atomic<bool> enabled_now{false};
    bool serve_violation = false;
    uint64_t memory_size = 0;
    uint64_t memory_extra = 0;
    uint64_t min_size = 0;
    uint64_t max_size = 0; // 0: no limit
    int prefetch_window = 0;
    int icp_port = 0;
    int icp_timeout = 0;
    int store_policy = 0;
    unsigned journal_records = 128000;
    int clean_interval = 30;

    std::vector<Store*> stores;
    std::vector<Refresh> rules;

    // State.
    uint64_t memory_bytes = 0;
    int mapped = 0;
    int send_files = 0; // objects with file_fd open
    int objects = 0; // objects in the table
    time_t clean_threshold = 0;
    bool cleaning = false;
};

extern CacheSection* cache_section;

// The clock of the freshness rules (seconds on the utc_time scale); tests
// set their own.
extern time_t (*cache_clock)();

// Whether a request or response may be cached.
bool cacheable(const HEADER* header);
// Whether the cache is switched on: when it is not, cache_open finds and
// creates nothing, so callers may skip their checks before it.
bool cache_enabled();
// Looks up (or, with flag 0x1, creates) the object for key; null when none.
// The object comes with a reference that cache_close drops.
CACHEMAP* cache_open(CONNECTION_T* connection, const char* key, HEADER* response, int flags);
// Drops the reference; commit finishes a written object.
void cache_close(CACHEMAP* object, int commit);
// Appends body bytes; -1 when the object had to be dropped.
int add(CACHEMAP* object, const char* data, int64_t length);
void invalidate(CACHEMAP* object);
// Applies the request's Cache-Control to the object (may set CACHE_VALIDATE);
// the object's flags after it.
int check(CACHEMAP* object, const HEADER* request);
// The server confirmed the object.
void validated(CACHEMAP* object);
// Sets If-Modified-Since (and If-None-Match for a stored ETag) on request.
void conditional_set(CACHEMAP* object, HEADER* request);
// Writes the body to the client (0) or the server (1); bytes written. The
// caller holds a reference (cache_open).
int64_t send(CACHEMAP* object, CONNECTION_T* connection, int to_server);
// The "downloading" page of an object still being fetched.
void send_status(CONNECTION_T* connection, CACHEMAP* object);
// The body as a new buffer.
Filebuf* read_filebuf(CACHEMAP* object);
// A copy of the stored header text (xfree), or null.
char* cachemap_headers(CACHEMAP* object);
// A copy of the stored header, parsed (http_header_free), or null, and the
// object's modification time, flags and body size. The caller holds a
// reference (cache_open).
HEADER* cachemap_header(CACHEMAP* object, CACHE_FACTS* facts);
uint64_t get_cachemap_size(CACHEMAP* object);
time_t get_mtime(CACHEMAP* object);
int flag_get(CACHEMAP* object);
void flag_set(CACHEMAP* object, int flags);
void flag_unset(CACHEMAP* object, int flags);
int refcount(CACHEMAP* object);
bool exists(const char* key);
std::string flag_string(CACHEMAP* object);
int icpport_get();
int icptimeout_get();
// Finishes deletions and rewrites the journals (shutdown).
void graceful_exit();
// Service thread deleting files of removed objects.
void* unlink_thread(void* argument);
// Starts the unlink thread once.
void cache_start();

// For the "cache" URL command page: the object's header and cache data as
// HTML (escaped); empty when the URL is not cached.
std::string cache_object_page(const char* key);
// For the cache information table: memory and per-store usage lines.
struct CACHE_USAGE {
    std::string name; // "" for memory
    int entries = 0;
    uint64_t bytes = 0;
    unsigned used = 0; // percent of the limit
};
std::vector<CACHE_USAGE> cache_usage();

// For the cache search of the web interface: the objects whose modification
// and access times and body size lie within the bounds (inclusive) and whose
// key the pattern matches (every key when null). Objects in use by a client
// are only counted; with `remove` the others are invalidated, not listed.
struct CACHE_QUERY {
    time_t modified_after = 0, modified_before = 0;
    time_t accessed_after = 0, accessed_before = 0;
    uint64_t min_size = 0, max_size = UINT64_MAX;
    const REGEX_T* pattern = nullptr;
    bool remove = false;
};
struct CACHE_LISTED {
    std::string key;
    uint64_t size = 0; // body bytes
    bool memory = false, disk = false;
    int users = 0;
};
struct CACHE_LISTING {
    std::vector<CACHE_LISTED> listed;
    int removed = 0;
    int in_use = 0;
};
CACHE_LISTING cache_list(const CACHE_QUERY& query);
