// Diagnostic log: one call, putlog(), for every message of the daemon.
#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

// Level word: categories say which subsystem speaks, severities how loud.
enum : uint32_t {
    LOG_ADVICE = 0,            // always written: start-up, shutdown, signals, assertions
    LOG_REQUESTS = 0x1,        // "request: "
    LOG_NETWORK = 0x2,         // "network: "
    LOG_URLFILTER = 0x4,       // "url filter: "
    LOG_HEADER = 0x8,          // "header: "
    LOG_MIME = 0x10,           // "mime filter: "
    LOG_COOKIE = 0x20,         // "cookie filter: "
    LOG_REDIRECT = 0x40,       // "redirect: "
    LOG_TEMPLATE = 0x80,       // "template: "
    LOG_KEYWORD = 0x100,       // "keyword filter: "
    LOG_REWRITE = 0x200,       // "rewriting: "
    LOG_LIMITS = 0x400,        // "limits: "
    LOG_CACHE = 0x800,         // "cache: "
    LOG_PREFETCH = 0x1000,     // "prefetch: "
    LOG_ICP = 0x2000,          // "ICP: "
    LOG_FORWARD = 0x4000,      // "forwarding: "
    LOG_SYNC = 0x8000,         // "sync: "
    LOG_ANTIVIRUS = 0x10000,   // "antivirus: "
    LOG_EXTERNAL = 0x20000,    // "external: "
    LOG_ICAP = 0x40000,        // "ICAP: "
    LOG_DNSBL = 0x80000,       // "dnsbl: "
    LOG_URLBL = 0x100000,      // "URL blacklist: "
    LOG_URLCOMMAND = 0x200000, // "URL command: "
    LOG_MODULE = 0x400000,     // "module: "
    LOG_SECURITY = 0x800000,   // "security: "
    LOG_WARNING = 0x1000000,   // severity "warn: "
    LOG_ERROR = 0x2000000,     // severity "error: "
    LOG_PROFILES = 0x4000000,  // "profiles: "
    LOG_DEBUG = 0x8000000,     // severity "debug: "
};

extern int loglevel;
// True when putlog would write a message of this level to the log file; for
// callers whose message is costly to prepare (the log buffer keeps only
// non-debug lines, so debug text not written is not needed at all).
inline bool log_wanted(uint32_t level) {
    uint32_t mask = static_cast<uint32_t>(loglevel);
    if (level & LOG_DEBUG) return (mask & LOG_DEBUG) && (level & ~LOG_DEBUG & mask);
    return true;
}
extern char logfile[256];
extern int& logfd;      // the diagnostic log's descriptor, -1 while closed
extern uint64_t& logsize; // bytes in the current diagnostic log file
extern int LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
// Renamed old files kept per log (-N); 0 keeps every one.
extern int LOG_GENERATIONS;
extern int daemonize;

// Formats and dispatches one message. The format is always a literal of the
// code base; outside text is passed as an argument ("%s"), never as format.
void putlog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same line with the message made of `parts` put together as they are,
// with no format to read: putlog_text(level, {a, " ", b}) logs what
// putlog(level, "%s %s", a, b) logs, at a fraction of the work.
void putlog_text(uint32_t level, std::initializer_list<std::string_view> parts);

// In-memory ring of recent non-debug lines, newest first.
struct LOGBUFFER_ENTRY {
    LOGBUFFER_ENTRY* next; // next older entry
    LOGBUFFER_ENTRY* prev; // next newer entry
    char* text;
};
struct LOGBUFFER {
    pthread_rwlock_t lock;
    int count;
    int capacity;
    LOGBUFFER_ENTRY* newest;
    LOGBUFFER_ENTRY* oldest;
    // Lines added while another thread held the lock, newest first (linked
    // by `next`): a thread adding a line never waits; whoever takes the lock
    // next moves them into the ring in the order they were added.
    std::atomic<LOGBUFFER_ENTRY*> inbox{nullptr};
};
LOGBUFFER* logbuffer_create(int capacity);
// Empties and frees a ring that no thread uses any more.
void logbuffer_free(LOGBUFFER* buffer);
void logbuffer_add(LOGBUFFER* buffer, const char* text);
// The lines of the ring, newest first, every line added before the call
// included; *capacity (when not null) gets the ring's size.
std::vector<std::string> logbuffer_lines(LOGBUFFER* buffer, int* capacity = nullptr);
void logbuffer_resize(LOGBUFFER* buffer, int n);
void logbuffer_clear(LOGBUFFER* buffer);
// The process-wide ring (null until configuration creates it).
extern LOGBUFFER* global_logbuffer;

// One size-limited log file (the diagnostic log and the access logs): a
// lock, descriptor and size of its own, and the lines that wait in memory for
// the log writer. path points to the option buffer naming the file.
struct LOGFILE_T {
    pthread_mutex_t lock; // the lines in memory, opening, writing, closing and rotating
    int fd;
    uint64_t size;        // bytes in the file, the lines in memory included
    const char* path;
    char* pending;        // lines not written yet (allocated on first use, kept)
    size_t pending_len;
    // The batch the log writer is writing without the lock: new lines go on
    // into `pending` meanwhile. Whoever else must write or close the file
    // waits (on `written`) until `writing` is false, so lines keep their order.
    char* spare;             // the other batch area (the log writer's)
    bool writing;
    const char* inflight;    // that batch, for the crash handler
    size_t inflight_len;
    size_t inflight_done;    // bytes of it already written
    pthread_cond_t written;
    // Lines whose thread found the lock taken while lines wait in memory
    // anyway, newest first: instead of waiting, the thread leaves its line
    // here, and whoever holds the lock next writes them, in the order they
    // came, before anything else.
    std::atomic<struct LOGFILE_LINE*> inbox{nullptr};
    size_t room = 0; // bytes of each batch area (set when the first is made)
};
extern LOGFILE_T diagnostic_logfile; // logfile
extern LOGFILE_T access_logfile;     // slogfile
extern LOGFILE_T extended_logfile;   // elogfile
// Serialises opening, writing and rotating the diagnostic log (logfd, logsize).
extern pthread_mutex_t& logfile_lock;
// Adds one record to the file, whole: the file is opened when needed (a newly
// opened empty file first gets `legend`, when not null) and rotated when it
// reaches LOG_SIZE_LIMIT. While the log writer runs the record waits in memory;
// otherwise it is written at once. Returns -1 with errno set when the file
// cannot be opened (the record is dropped), else 0. Must not be called with
// logfile_lock held.
int logfile_write(LOGFILE_T* file, const char* data, size_t len, const char* legend = nullptr);
// Writes the file's waiting lines and closes it; the next record reopens it.
void logfile_close(LOGFILE_T* file);

// Batched writing. Lines wait in memory and the log writer thread writes them
// at the latest every log_flush_interval_ms, or sooner once log_batch_bytes
// wait; 0 or less for the interval means every line is written at once.
extern int log_flush_interval_ms;
extern int log_batch_bytes;
// Starts the log writer (nothing when the interval is 0 or less) through
// `spawn` (a detached thread of its own when null; spawn returns < 0 on
// failure); -1 when the thread cannot be started (lines are then written at
// once).
int log_writer_start(int (*spawn)(void* (*)(void*), void*) = nullptr);
// Stops the log writer after writing every waiting line; lines are written
// at once from then on.
void log_writer_stop();
// Writes every waiting line now.
void log_flush();
// Writes every waiting line without taking a lock: for the crash handler only
// (async-signal-safe).
void log_flush_from_signal();

// Closes and rotates every log file, then compresses what is queued.
void logrotate();
// Renames path to "<dir>/<YYYYmmddHHMMSS>-<name>" (a path without '/' is
// renamed in the current directory); an existing target is never
// overwritten: ".1", ".2", ... is appended instead. Returns the new name, or
// the empty string when nothing was renamed.
std::string time_stamped_rename(const char* path);
// Queues a rotated file for compression; returns the number of queued paths.
int add_to_ziplist(const char* path);
// Number of paths waiting for compression.
int ziplist_count();
// Compresses the first queued path to "<path>.gz"; the argument is ignored
// (timer callback). A path that fails to compress is retried later and
// dropped after a few failed attempts.
void zip_files(void* argument);
// Writes every waiting line of every log, closes the diagnostic log (the next
// message reopens it) and writes every later line at once (shutdown).
void log_close();

// Fatal assertion: logs "System Unstable: Please Restart" and
// "ASSERTION: %s:%d in function %s", for allocations also the size line,
// prints the first line on standard output and runs the orderly shutdown.
// alloc_size < 0 means no allocation detail line.
// The process then exits with status 1 so that a supervisor sees the failure.
// The orderly shutdown a fatal assertion runs (start-up sets the signal
// module's sigterm). Empty: the process exits with status 1 at once.
extern void (*log_fatal_handler)(int status);
[[noreturn]] void fatal_assertion(const char* source, int line, const char* function,
                                  int64_t alloc_size = -1);
#define TROVAN_ASSERT(cond, source, function)                                                      \
    do {                                                                                           \
        if (!(cond)) fatal_assertion((source), __LINE__, (function));                              \
    } while (0)

// The client id the calling thread works for, written into every line it
// logs; 0 when it serves none.
void log_set_clientid(uint32_t id);
uint32_t log_clientid();
