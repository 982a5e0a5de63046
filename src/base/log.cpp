// Diagnostic log, log buffer, log-file rotation and compression.
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/log_prune.h"
#include "base/options.h"

int loglevel = 0x7ffffff;
char logfile[256];
int LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = 2;
int LOG_GENERATIONS = 10;
int daemonize = 1;
LOGBUFFER* global_logbuffer = nullptr;
int log_flush_interval_ms = 100;
int log_batch_bytes = 65536;

LOGFILE_T diagnostic_logfile = {PTHREAD_MUTEX_INITIALIZER, -1, 0, logfile, nullptr, 0, nullptr, false,
                       nullptr, 0, 0, PTHREAD_COND_INITIALIZER};
LOGFILE_T access_logfile = {PTHREAD_MUTEX_INITIALIZER, -1, 0, slogfile, nullptr, 0, nullptr, false,
                       nullptr, 0, 0, PTHREAD_COND_INITIALIZER};
LOGFILE_T extended_logfile = {PTHREAD_MUTEX_INITIALIZER, -1, 0, elogfile, nullptr, 0, nullptr, false,
                       nullptr, 0, 0, PTHREAD_COND_INITIALIZER};
int& logfd = diagnostic_logfile.fd;
uint64_t& logsize = diagnostic_logfile.size;
pthread_mutex_t& logfile_lock = diagnostic_logfile.lock;

namespace {

// A written line is at most this long, its newline included.
constexpr size_t LINE_MAX_BYTES = 8192;
// Failed compression attempts after which a queued path is dropped.
constexpr int ZIP_MAX_ATTEMPTS = 5;

struct ZIP_ENTRY {
    std::string path;
    int failures;
};
std::list<ZIP_ENTRY> zip_list;
pthread_mutex_t ziplist_lock = PTHREAD_MUTEX_INITIALIZER;
// One compression at a time: the timer and a rotation signal must not both
// work on the same queued file. Taken before ziplist_lock.
pthread_mutex_t zip_running = PTHREAD_MUTEX_INITIALIZER;

// Per-thread line buffer: keeps 8 KiB off small worker stacks.
thread_local char line_buffer[LINE_MAX_BYTES + 1];

struct LABEL {
    uint32_t bit;
    const char* label;
};
const LABEL category_labels[] = {
    {LOG_REQUESTS, "request: "},
    {LOG_NETWORK, "network: "},
    {LOG_URLFILTER, "url filter: "},
    {LOG_HEADER, "header: "},
    {LOG_MIME, "mime filter: "},
    {LOG_COOKIE, "cookie filter: "},
    {LOG_REDIRECT, "redirect: "},
    {LOG_TEMPLATE, "template: "},
    {LOG_KEYWORD, "keyword filter: "},
    {LOG_REWRITE, "rewriting: "},
    {LOG_LIMITS, "limits: "},
    {LOG_CACHE, "cache: "},
    {LOG_PREFETCH, "prefetch: "},
    {LOG_ICP, "ICP: "},
    {LOG_FORWARD, "forwarding: "},
    {LOG_SYNC, "sync: "},
    {LOG_ANTIVIRUS, "antivirus: "},
    {LOG_EXTERNAL, "external: "},
    {LOG_ICAP, "ICAP: "},
    {LOG_DNSBL, "dnsbl: "},
    {LOG_URLBL, "URL blacklist: "},
    {LOG_URLCOMMAND, "URL command: "},
    {LOG_MODULE, "module: "},
    {LOG_SECURITY, "security: "},
    {LOG_PROFILES, "profiles: "},
};

void append(size_t& len, const char* text) {
    size_t n = strlen(text);
    if (len + n > LINE_MAX_BYTES - 1) n = LINE_MAX_BYTES - 1 - len;
    memcpy(line_buffer + len, text, n);
    len += n;
    line_buffer[len] = '\0';
}

// Steps 2 and 3 of size rotation, for a file no longer written (its
// descriptor may still be syncing). The caller holds the file's lock, so
// nothing here may log.
void dispose_closed(const char* path) {
    if (!path || !*path) return;
    if (PROCESS_OLD_LOGS == 0) {
        unlink(path);
        return;
    }
    // A file that could not be renamed is kept as it is: losing it would
    // lose the log it was meant to keep.
    std::string renamed = time_stamped_rename(path);
    if (!renamed.empty() && PROCESS_OLD_LOGS == 1) add_to_ziplist(renamed.c_str());
    if (!renamed.empty()) log_prune_generations(path, LOG_GENERATIONS);
}

void close_fd(int& fd) {
    if (fd < 0) return;
    fsync(fd);
    close(fd);
    fd = -1;
}

// Standard output under -f: a descriptor of its own, never opened, rotated
// or closed here.
LOGFILE_T stdout_sink = {PTHREAD_MUTEX_INITIALIZER, STDOUT_FILENO, 0, nullptr, nullptr, 0,
                        nullptr, false, nullptr, 0, 0, PTHREAD_COND_INITIALIZER};
LOGFILE_T* const all_sinks[] = {&diagnostic_logfile, &stdout_sink, &access_logfile,
                                &extended_logfile};

// Lines wait in memory only while the log writer runs; otherwise (and after
// the final flush of a shutdown) every line is written at once.
std::atomic<bool> log_buffered{false};
std::atomic<bool> writer_running{false};
pthread_mutex_t writer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t writer_wake = PTHREAD_COND_INITIALIZER;
bool writer_stop = false;
bool writer_nudged = false;

// A file that cannot be written is reported on standard error, at most once
// a minute, so a full disk neither floods the terminal nor stops the proxy.
std::atomic<int64_t> last_failure_report{0};
void report_write_failure(const LOGFILE_T* f, int error, size_t lost) {
    int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t last = last_failure_report.load();
    if (now - last < 60 || !last_failure_report.compare_exchange_strong(last, now)) return;
    char text[512];
    char reason[128];
    int n = snprintf(text, sizeof text, "log file %s cannot be written: %s (%zu bytes lost)\n",
                     f->path ? f->path : "(standard output)",
                     strerror_r(error, reason, sizeof reason), lost);
    if (n > 0) {
        ssize_t ignored = write(STDERR_FILENO, text, std::min(static_cast<size_t>(n), sizeof text - 1));
        (void)ignored;
    }
}

// Writes all of data; false (errno set) when the descriptor refused it.
bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Writes data to the open descriptor. A failed write closes a named file (it
// stays; the next line reopens it by name) and drops the data.
void put_locked(LOGFILE_T* f, const char* data, size_t len) {
    if (len == 0 || f->fd < 0) return;
    if (write_all(f->fd, data, len)) return;
    int e = errno;
    if (f->path) close_fd(f->fd);
    report_write_failure(f, e, len);
}

// Waits until the log writer has written the batch it took; the caller
// holds the file's lock (released while waiting).
void wait_written(LOGFILE_T* f) {
    while (f->writing)
        pthread_cond_wait(&f->written, &f->lock);
}

// Writes what waits in memory, after the batch the log writer is writing;
// the caller holds the file's lock.
void flush_locked(LOGFILE_T* f) {
    wait_written(f);
    size_t n = f->pending_len;
    if (n == 0) return;
    put_locked(f, f->pending, n);
    f->pending_len = 0;
}

// Takes the file's lock and writes what its inbox holds first (below).
void lock_file(LOGFILE_T* f);
void drain_locked(LOGFILE_T* f, bool* nudge);

void flush_one(LOGFILE_T* f) {
    lock_file(f);
    flush_locked(f);
    pthread_mutex_unlock(&f->lock);
}

// The log writer's flush: the waiting lines are swapped for an empty area
// under the lock and written without it, so that threads adding lines wait
// for a pointer swap, never for the disk.
void flush_batch(LOGFILE_T* f) {
    lock_file(f);
    wait_written(f);
    if (f->pending_len == 0 || f->fd < 0) {
        flush_locked(f);
        pthread_mutex_unlock(&f->lock);
        return;
    }
    // Both areas have the size the first one got (the batch size may change
    // meanwhile).
    if (!f->spare) f->spare = static_cast<char*>(malloc(f->room));
    if (!f->spare) { // no second area: written under the lock as before
        flush_locked(f);
        pthread_mutex_unlock(&f->lock);
        return;
    }
    char* batch = f->pending;
    const size_t len = f->pending_len;
    const int fd = f->fd;
    f->pending = f->spare;
    f->pending_len = 0;
    f->spare = nullptr;
    f->inflight_done = 0;
    f->inflight_len = len;
    f->inflight = batch;
    f->writing = true;
    pthread_mutex_unlock(&f->lock);

    // Only this thread writes to fd while `writing` is set: nobody closes,
    // rotates or writes the file meanwhile.
    bool ok = true;
    int error = 0;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, batch + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            error = n == 0 ? EIO : errno;
            break;
        }
        done += static_cast<size_t>(n);
        f->inflight_done = done;
    }

    pthread_mutex_lock(&f->lock);
    f->inflight = nullptr;
    f->inflight_len = 0;
    f->inflight_done = 0;
    f->spare = batch;
    f->writing = false;
    if (!ok) {
        if (f->path && f->fd == fd) close_fd(f->fd);
        report_write_failure(f, error, len - done);
    }
    drain_locked(f, nullptr); // the lines parked meanwhile

    pthread_cond_broadcast(&f->written);
    pthread_mutex_unlock(&f->lock);
}

void wake_writer() {
    pthread_mutex_lock(&writer_lock);
    writer_nudged = true;
    pthread_cond_signal(&writer_wake);
    pthread_mutex_unlock(&writer_lock);
}

// Opening, the write (or its place in memory), and rotation by size; the
// caller holds the file's lock. A new empty file starts with `legend` when
// one is given. Returns -1 (errno set) when the file cannot be opened, else 0.
// A file rotated away leaves its descriptor in *retired (else -1) for the
// caller to sync and close once the lock is free: other threads' lines go on
// into the new file meanwhile instead of waiting for the disk. *nudge is set
// when a full batch waits: the caller wakes the log writer after unlocking.
int write_locked(LOGFILE_T* f, const char* data, size_t len, const char* legend, int* retired,
                 bool* nudge) {
    *retired = -1;
    if (f->fd < 0) {
        if (!f->path || !*f->path) return 0;
        f->fd = open(f->path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (f->fd < 0) return -1;
        struct stat st;
        f->size = fstat(f->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // A file whose last record has no newline (written by an older
        // version) gets one first, so the next record starts its own line.
        char last = '\n';
        if (f->size > 0 && pread(f->fd, &last, 1, static_cast<off_t>(f->size - 1)) == 1 &&
            last != '\n' && write_all(f->fd, "\n", 1))
            f->size++;
        if (f->size == 0 && legend) {
            size_t l = strlen(legend);
            if (write_all(f->fd, legend, l)) f->size = l;
        }
    }
    bool wait = log_buffered.load(std::memory_order_acquire);
    const size_t batch = static_cast<size_t>(log_batch_bytes > 0 ? log_batch_bytes : 65536);
    // Room for four batches; a full area is written by the line that finds
    // it full (the caller waits for the disk rather than a line being lost).
    if (wait && !f->pending) {
        f->room = 4 * batch;
        f->pending = static_cast<char*>(malloc(f->room));
        wait = f->pending != nullptr;
    }
    const size_t room = f->room;
    if (wait && len <= room) {
        if (f->pending_len + len > room) flush_locked(f);
        if (f->fd < 0) return 0; // that write failed: the data is reported lost
        memcpy(f->pending + f->pending_len, data, len);
        f->pending_len += len;
        // The log writer is woken once the lock is free (see write_file).
        if (f->pending_len >= batch && f->pending_len - len < batch) *nudge = true;
    } else {
        flush_locked(f);
        if (f->fd < 0) return 0;
        put_locked(f, data, len);
        if (f->fd < 0) return 0;
    }
    if (!f->path) return 0;
    f->size += len;
    if (LOG_SIZE_LIMIT <= 0 || f->size < static_cast<uint64_t>(LOG_SIZE_LIMIT)) return 0;
    // The line that reaches the limit is written in full, then the file goes.
    flush_locked(f);
    if (f->fd < 0) return 0;
    *retired = f->fd;
    f->fd = -1;
    dispose_closed(f->path);
    return 0;
}

} // namespace

// A line left in a file's inbox; its text (and the legend, when it came with
// one, ended by a NUL) follow the structure.
struct LOGFILE_LINE {
    LOGFILE_LINE* next;
    size_t len;
    bool has_legend;
    char* text() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// An inbox chain is pushed newest first; reversed in place, each thread's
// lines keep their order.
template <typename Node> Node* oldest_first(Node* l) {
    Node* out = nullptr;
    while (l) {
        Node* next = l->next;
        l->next = out;
        out = l;
        l = next;
    }
    return out;
}

// Writes the lines of the inbox in the order they came; the caller holds
// the file's lock. *nudge as for write_locked.
void drain_locked(LOGFILE_T* f, bool* nudge) {
    if (!f->inbox.load(std::memory_order_relaxed)) return;
    // Once the log writer's batch is written, nothing below lets the lock go
    // (a full area is written under it): a thread's later line cannot pass
    // its parked one.
    wait_written(f);
    LOGFILE_LINE* l = oldest_first(f->inbox.exchange(nullptr));
    while (l) {
        LOGFILE_LINE* next = l->next;
        int retired = -1;
        bool full = false;
        write_locked(f, l->text(), l->len, l->has_legend ? l->text() + l->len : nullptr, &retired,
                     &full);
        if (full && nudge) *nudge = true;
        close_fd(retired); // the line reached the size limit: rare
        free(l);
        l = next;
    }
}

void lock_file(LOGFILE_T* f) {
    pthread_mutex_lock(&f->lock);
    drain_locked(f, nullptr);
}

// Leaves a copy of the line in the inbox; false when there is no memory.
bool park_line(LOGFILE_T* f, const char* data, size_t len, const char* legend) {
    const size_t legend_size = legend ? strlen(legend) + 1 : 0;
    auto* l = static_cast<LOGFILE_LINE*>(malloc(sizeof(LOGFILE_LINE) + len + legend_size));
    if (!l) return false;
    l->len = len;
    l->has_legend = legend != nullptr;
    memcpy(l->text(), data, len);
    if (legend) memcpy(l->text() + len, legend, legend_size);
    l->next = f->inbox.load(std::memory_order_relaxed);
    while (!f->inbox.compare_exchange_weak(l->next, l)) {
    }
    return true;
}

int write_file(LOGFILE_T* f, const char* data, size_t len, const char* legend = nullptr) {
    if (f->path && !*f->path) return 0;
    if (pthread_mutex_trylock(&f->lock) != 0) {
        // Another thread is at the file. While lines wait in memory anyway,
        // this one is left to whoever holds the lock (the holder, the next
        // line or the log writer's next round) instead of waiting for it.
        if (log_buffered.load() && park_line(f, data, len, legend)) {
            // The final flush of a shutdown stops the waiting in memory before
            // it empties the inbox: a line parked after that is written here.
            if (log_buffered.load()) return 0;
            lock_file(f);
            pthread_mutex_unlock(&f->lock);
            return 0;
        }
        pthread_mutex_lock(&f->lock);
    }
    // Lines parked while the log writer writes its batch wait for it, and
    // this one with them (after them, so a thread's lines keep their order):
    // the log writer writes them once its batch is out.
    if (f->writing && f->inbox.load(std::memory_order_relaxed) && log_buffered.load() &&
        park_line(f, data, len, legend)) {
        pthread_mutex_unlock(&f->lock);
        return 0;
    }
    int retired = -1;
    bool nudge = false;
    drain_locked(f, &nudge);
    int result = write_locked(f, data, len, legend, &retired, &nudge);
    int e = errno;
    pthread_mutex_unlock(&f->lock);
    if (nudge) wake_writer();
    close_fd(retired);
    errno = e;
    return result;
}

void rotate_locked(LOGFILE_T* f) {
    flush_locked(f);
    if (f->fd < 0) return;
    close_fd(f->fd);
    dispose_closed(f->path);
}

void* writer_thread(void*) {
    pthread_mutex_lock(&writer_lock);
    while (!writer_stop) {
        if (!writer_nudged) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until); // the clock of writer_wake
            int64_t ns = until.tv_nsec + static_cast<int64_t>(log_flush_interval_ms) * 1000000;
            until.tv_sec += static_cast<time_t>(ns / 1000000000);
            until.tv_nsec = static_cast<long>(ns % 1000000000);
            pthread_cond_timedwait(&writer_wake, &writer_lock, &until);
        }
        writer_nudged = false;
        pthread_mutex_unlock(&writer_lock);
        for (LOGFILE_T* f : all_sinks)
            flush_batch(f);
        pthread_mutex_lock(&writer_lock);
    }
    writer_running = false;
    pthread_cond_broadcast(&writer_wake);
    pthread_mutex_unlock(&writer_lock);
    return nullptr;
}

// In the foreground, lines are echoed to standard output, unless that goes
// to /dev/null (or nowhere): a system call per line for nothing, under load.
bool stdout_discarded() {
    static const bool discarded = [] {
        struct stat out, null;
        if (fstat(STDOUT_FILENO, &out) != 0) return true;
        return S_ISCHR(out.st_mode) && stat("/dev/null", &null) == 0 &&
               S_ISCHR(null.st_mode) && out.st_rdev == null.st_rdev;
    }();
    return discarded;
}

} // namespace

namespace {

// The start of a line in the thread's buffer: time stamp, client id and the
// level's labels; its length.
size_t line_head(uint32_t level) {
    // The local-time stamp is formatted once a second per thread (the C
    // library's time-zone conversion takes a process-wide lock).
    static thread_local time_t stamp_time = -1;
    static thread_local char stamp[32];
    static thread_local size_t stamp_len = 0;
    time_t now = time(nullptr);
    if (now != stamp_time) {
        struct tm tm;
        localtime_r(&now, &tm);
        stamp_len = strftime(stamp, sizeof stamp, "%Y %m %d %H:%M:%S", &tm);
        stamp_time = now;
    }
    memcpy(line_buffer, stamp, stamp_len);
    size_t len = stamp_len;
    char id[32] = " [";
    char* e = std::to_chars(id + 2, id + sizeof id - 3, log_clientid()).ptr;
    memcpy(e, "] ", 3);
    append(len, id);

    uint32_t rest = level;
    if (rest & LOG_DEBUG) append(len, "debug: "), rest &= ~LOG_DEBUG;
    if (rest & LOG_ERROR) append(len, "error: "), rest &= ~LOG_ERROR;
    if (rest & LOG_WARNING) append(len, "warn: "), rest &= ~LOG_WARNING;
    if (rest == 0) {
        append(len, "advice: ");
    } else {
        for (const LABEL& l : category_labels) {
            if (rest == l.bit) {
                append(len, l.label);
                break;
            }
        }
    }
    return len;
}

// Ends the line of `len` bytes in the thread's buffer and hands it on.
void line_finish(uint32_t level, size_t len) {
    if (len > LINE_MAX_BYTES - 1) len = LINE_MAX_BYTES - 1;
    line_buffer[len] = '\0';

    if (!(level & LOG_DEBUG) && global_logbuffer) logbuffer_add(global_logbuffer, line_buffer);

    if (len == 0 || line_buffer[len - 1] != '\n') {
        line_buffer[len++] = '\n'; // len <= 8191 here: the line ends at 8192
        line_buffer[len] = '\0';
    }

    if (level != 0 && !(level & static_cast<uint32_t>(loglevel))) return;
    if (daemonize == 0 && !stdout_discarded()) write_file(&stdout_sink, line_buffer, len);
    write_file(&diagnostic_logfile, line_buffer, len);
}

bool skipped(uint32_t level) {
    return (level & LOG_DEBUG) &&
           (!(loglevel & LOG_DEBUG) || !(level & ~LOG_DEBUG & static_cast<uint32_t>(loglevel)));
}

} // namespace

void putlog(uint32_t level, const char* format, ...) {
    if (skipped(level)) return;
    size_t len = line_head(level);
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line_buffer + len, LINE_MAX_BYTES - len, format, ap);
    va_end(ap);
    if (n > 0) len += static_cast<size_t>(n);
    line_finish(level, len);
}

void putlog_text(uint32_t level, std::initializer_list<std::string_view> parts) {
    if (skipped(level)) return;
    size_t len = line_head(level);
    for (std::string_view part : parts) {
        const size_t n = std::min(part.size(), LINE_MAX_BYTES - 1 - len);
        memcpy(line_buffer + len, part.data(), n);
        len += n;
    }
    line_finish(level, len);
}

int logfile_write(LOGFILE_T* file, const char* data, size_t len, const char* legend) {
    return write_file(file, data, len, legend);
}

void logfile_close(LOGFILE_T* file) {
    lock_file(file);
    flush_locked(file);
    close_fd(file->fd);
    pthread_mutex_unlock(&file->lock);
}

void log_flush() {
    for (LOGFILE_T* f : all_sinks)
        flush_one(f);
}

void log_close() {
    // From here on every line is written at once: lines logged by threads
    // still at work while the process ends are not left in memory.
    log_buffered.store(false, std::memory_order_release);
    log_flush();
    lock_file(&diagnostic_logfile);
    flush_locked(&diagnostic_logfile);
    close_fd(logfd);
    pthread_mutex_unlock(&logfile_lock);
}

void log_flush_from_signal() {
    // No locks here: a thread may be adding a line while the process dies,
    // so at worst the last line is cut; everything before it reaches disk.
    for (LOGFILE_T* f : all_sinks) {
        int fd = f->fd;
        // The batch the log writer is at comes first: what it has not written
        // yet, then the lines that came after it.
        const char* inflight = f->inflight;
        size_t in_len = f->inflight_len, in_done = f->inflight_done;
        if (inflight && fd >= 0 && in_done < in_len) {
            const char* data = inflight + in_done;
            size_t n = in_len - in_done;
            while (n > 0) {
                ssize_t w = write(fd, data, n);
                if (w <= 0) break;
                data += w;
                n -= static_cast<size_t>(w);
            }
        }
        size_t n = f->pending_len;
        const char* data = f->pending;
        if (fd < 0) continue;
        while (data && n > 0) {
            ssize_t w = write(fd, data, n);
            if (w <= 0) break;
            data += w;
            n -= static_cast<size_t>(w);
        }
        // Then the lines parked in the inbox, oldest first (not freed: the
        // process is dying).
        for (LOGFILE_LINE* l = oldest_first(f->inbox.exchange(nullptr)); l; l = l->next) {
            data = l->text();
            n = l->len;
            while (n > 0) {
                ssize_t w = write(fd, data, n);
                if (w <= 0) break;
                data += w;
                n -= static_cast<size_t>(w);
            }
        }
    }
}

int log_writer_start(int (*spawn)(void* (*)(void*), void*)) {
    if (log_flush_interval_ms <= 0) return 0; // write-through
    pthread_mutex_lock(&writer_lock);
    if (writer_running) {
        log_buffered = true;
        pthread_mutex_unlock(&writer_lock);
        return 0;
    }
    writer_stop = false;
    int r = 0;
    if (spawn) {
        r = spawn(writer_thread, nullptr) < 0 ? -1 : 0;
    } else {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t id;
        r = pthread_create(&id, &attr, writer_thread, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (r == 0) {
        writer_running = true;
        log_buffered = true;
        // An exit() anywhere (a flawed start-up, say) still writes what waits.
        static bool at_exit_set = false;
        if (!at_exit_set) at_exit_set = atexit(log_close) == 0;
    }
    pthread_mutex_unlock(&writer_lock);
    return r == 0 ? 0 : -1;
}

void log_writer_stop() {
    log_buffered.store(false, std::memory_order_release);
    pthread_mutex_lock(&writer_lock);
    writer_stop = true;
    pthread_cond_broadcast(&writer_wake);
    while (writer_running)
        pthread_cond_wait(&writer_wake, &writer_lock);
    pthread_mutex_unlock(&writer_lock);
    log_flush();
}

// ---- log buffer ----

LOGBUFFER* logbuffer_create(int capacity) {
    auto* b = new LOGBUFFER();
    pthread_rwlock_init(&b->lock, nullptr);
    b->capacity = capacity < 0 ? 0 : capacity;
    return b;
}

void logbuffer_free(LOGBUFFER* b) {
    if (!b) return;
    logbuffer_clear(b);
    pthread_rwlock_destroy(&b->lock);
    delete b;
}

static void drop_oldest(LOGBUFFER* b) {
    LOGBUFFER_ENTRY* old = b->oldest;
    if (!old) return;
    b->oldest = old->prev;
    if (b->oldest)
        b->oldest->next = nullptr;
    else
        b->newest = nullptr;
    free(old->text);
    delete old;
}

// Unlinks the oldest entry and hands it back (freed by the caller, outside
// the lock).
static LOGBUFFER_ENTRY* unlink_oldest(LOGBUFFER* b) {
    LOGBUFFER_ENTRY* old = b->oldest;
    if (!old) return nullptr;
    b->oldest = old->prev;
    if (b->oldest)
        b->oldest->next = nullptr;
    else
        b->newest = nullptr;
    return old;
}

namespace {

// The entry a full ring last dropped on this thread: the next line goes into
// it (its text grown when too short), so a full ring takes lines without
// allocating.
struct SpareEntry {
    LOGBUFFER_ENTRY* entry = nullptr;
    ~SpareEntry() {
        if (!entry) return;
        free(entry->text);
        delete entry;
    }
};
thread_local SpareEntry spare_entry;

} // namespace

// Keeps an entry as the thread's spare, or frees it.
static void recycle_entry(LOGBUFFER_ENTRY* x) {
    if (!x) return;
    if (!spare_entry.entry) {
        spare_entry.entry = x;
        return;
    }
    free(x->text);
    delete x;
}

// Moves the lines of the inbox into the ring, oldest first; the caller holds
// the lock exclusive. Lines a full (or zero-sized) ring drops are chained
// onto *dropped (by `next`) for the caller to free once the lock is free.
static void drain_locked(LOGBUFFER* b, LOGBUFFER_ENTRY** dropped) {
    LOGBUFFER_ENTRY* oldest = oldest_first(b->inbox.exchange(nullptr, std::memory_order_acquire));
    LOGBUFFER_ENTRY* e;
    while ((e = oldest) != nullptr) {
        oldest = e->next;
        if (b->capacity <= 0) {
            e->next = *dropped;
            *dropped = e;
            continue;
        }
        e->prev = nullptr;
        e->next = b->newest;
        if (b->newest) b->newest->prev = e;
        b->newest = e;
        if (!b->oldest) b->oldest = e;
        if (b->count >= b->capacity) {
            LOGBUFFER_ENTRY* old = unlink_oldest(b); // full: the count stays
            old->next = *dropped;
            *dropped = old;
        } else {
            b->count++;
        }
    }
}

static void free_dropped(LOGBUFFER_ENTRY* dropped) {
    while (dropped) {
        LOGBUFFER_ENTRY* next = dropped->next;
        recycle_entry(dropped);
        dropped = next;
    }
}

// The copy is made and dropped lines are freed outside the lock. The line
// goes into the inbox without any lock; the ring itself is updated only when
// the lock is free at once, so a thread adding a line never waits for another
// one (a line left in the inbox moves into the ring with the next line or
// the next reader).
void logbuffer_add(LOGBUFFER* b, const char* text) {
    if (!text) text = "";
    const size_t size = strlen(text) + 1;
    LOGBUFFER_ENTRY* e = spare_entry.entry;
    if (e) {
        spare_entry.entry = nullptr;
        if (malloc_usable_size(e->text) < size) {
            char* grown = static_cast<char*>(realloc(e->text, size));
            if (!grown) {
                free(e->text);
                delete e;
                return;
            }
            e->text = grown;
        }
        memcpy(e->text, text, size);
    } else {
        // The log cannot report its own shortage of memory: a line that
        // finds none is left out of the buffer.
        e = new (std::nothrow) LOGBUFFER_ENTRY();
        if (!e) return;
        e->text = static_cast<char*>(malloc(size));
        if (!e->text) {
            delete e;
            return;
        }
        memcpy(e->text, text, size);
    }
    e->prev = nullptr;
    e->next = b->inbox.load(std::memory_order_relaxed);
    while (!b->inbox.compare_exchange_weak(e->next, e, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
    if (pthread_rwlock_trywrlock(&b->lock) != 0) return;
    LOGBUFFER_ENTRY* dropped = nullptr;
    drain_locked(b, &dropped);
    pthread_rwlock_unlock(&b->lock);
    free_dropped(dropped);
}

std::vector<std::string> logbuffer_lines(LOGBUFFER* b, int* capacity) {
    std::vector<std::string> lines;
    LOGBUFFER_ENTRY* dropped = nullptr;
    pthread_rwlock_wrlock(&b->lock);
    drain_locked(b, &dropped);
    if (capacity) *capacity = b->capacity;
    lines.reserve(static_cast<size_t>(b->count));
    for (LOGBUFFER_ENTRY* e = b->newest; e; e = e->next)
        if (e->text) lines.emplace_back(e->text);
    pthread_rwlock_unlock(&b->lock);
    free_dropped(dropped);
    return lines;
}

void logbuffer_resize(LOGBUFFER* b, int n) {
    if (n < 0) return;
    LOGBUFFER_ENTRY* dropped = nullptr;
    pthread_rwlock_wrlock(&b->lock);
    drain_locked(b, &dropped);
    while (b->count > n) {
        drop_oldest(b);
        b->count--;
    }
    b->capacity = n;
    pthread_rwlock_unlock(&b->lock);
    free_dropped(dropped);
}

void logbuffer_clear(LOGBUFFER* b) {
    LOGBUFFER_ENTRY* dropped = nullptr;
    pthread_rwlock_wrlock(&b->lock);
    drain_locked(b, &dropped);
    while (b->oldest)
        drop_oldest(b);
    b->count = 0;
    pthread_rwlock_unlock(&b->lock);
    free_dropped(dropped);
}

// ---- rotation ----

std::string time_stamped_rename(const char* path) {
    if (!path || !*path) return "";
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty()) return "";
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    std::string base = dir + stamp + "-" + name;
    if (base.size() > 254) base.resize(254);
    for (int i = 0; i < 1000; i++) {
        std::string target = i == 0 ? base : base + "." + std::to_string(i);
        // Never overwrite an earlier rotation of the same second.
        if (renameat2(AT_FDCWD, path, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // File systems without RENAME_NOREPLACE: link, then drop the old name.
            if (link(path, target.c_str()) == 0) {
                unlink(path);
                return target;
            }
            if (errno == EEXIST) continue;
        }
        return "";
    }
    return "";
}

int add_to_ziplist(const char* path) {
    if (!path || !*path) {
        pthread_mutex_lock(&ziplist_lock);
        int n = static_cast<int>(zip_list.size());
        pthread_mutex_unlock(&ziplist_lock);
        return n;
    }
    std::string p(path);
    if (p.size() > 254) p.resize(254);
    pthread_mutex_lock(&ziplist_lock);
    zip_list.push_back({p, 0});
    int n = static_cast<int>(zip_list.size());
    pthread_mutex_unlock(&ziplist_lock);
    return n;
}

int ziplist_count() {
    pthread_mutex_lock(&ziplist_lock);
    int n = static_cast<int>(zip_list.size());
    pthread_mutex_unlock(&ziplist_lock);
    return n;
}

static void zip_first();

// Compresses infile into outfile; true only when the whole gzip file was
// written and closed without error.
static bool gzip_file(const char* infile, const char* outfile) {
    FILE* in = fopen(infile, "rb");
    gzFile out = gzopen(outfile, "wb");
    if (!in) {
        printf("fopen failed to get infile[%s] pointer\n", infile);
        fflush(stdout);
        if (out) {
            gzclose(out);
            unlink(outfile);
        }
        return false;
    }
    if (!out) {
        printf("fopen failed to get outfile[%s] pointer\n", outfile);
        fflush(stdout);
        fclose(in);
        return false;
    }
    putlog(LOG_DEBUG, "compressing: log file %s", infile);
    bool ok = true;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            ok = false;
            break;
        }
    }
    if (ferror(in)) ok = false;
    fclose(in);
    if (gzclose(out) != Z_OK) ok = false;
    if (!ok) {
        unlink(outfile); // a partial archive must not pass for the log
        return false;
    }
    putlog(LOG_DEBUG, "generated: compressed log file %s", outfile);
    return true;
}

void zip_files(void*) {
    pthread_mutex_lock(&zip_running);
    zip_first();
    pthread_mutex_unlock(&zip_running);
}

static void zip_first() {
    pthread_mutex_lock(&ziplist_lock);
    if (zip_list.empty()) {
        pthread_mutex_unlock(&ziplist_lock);
        return;
    }
    std::string path = zip_list.front().path;
    pthread_mutex_unlock(&ziplist_lock);

    std::string out = path + ".gz";
    bool ok = gzip_file(path.c_str(), out.c_str());
    if (ok) unlink(path.c_str());

    bool dropped = false;
    pthread_mutex_lock(&ziplist_lock);
    if (ok) {
        zip_list.remove_if([&](const ZIP_ENTRY& e) { return e.path == path; });
    } else {
        // Move the failed entry behind the others; give up after a few tries.
        for (auto it = zip_list.begin(); it != zip_list.end(); ++it) {
            if (it->path != path) continue;
            ZIP_ENTRY e = *it;
            zip_list.erase(it);
            if (++e.failures < ZIP_MAX_ATTEMPTS)
                zip_list.push_back(e);
            else
                dropped = true;
            break;
        }
    }
    pthread_mutex_unlock(&ziplist_lock);
    if (dropped)
        putlog(LOG_ERROR, "compression of %s failed %d times, left uncompressed", path.c_str(),
               ZIP_MAX_ATTEMPTS);
}

void logrotate() {
    flush_one(&stdout_sink);
    for (LOGFILE_T* f : {&diagnostic_logfile, &access_logfile, &extended_logfile}) {
        lock_file(f);
        rotate_locked(f);
        pthread_mutex_unlock(&f->lock);
    }
    // Each call either removes an entry or counts a failure against it, so
    // this ends after at most ZIP_MAX_ATTEMPTS calls per queued path.
    int rounds = ziplist_count() * ZIP_MAX_ATTEMPTS;
    for (int i = 0; i < rounds && ziplist_count() > 0; i++)
        zip_files(nullptr);
}

// ---- fatal assertion ----

void (*log_fatal_handler)(int status) = nullptr;

namespace {
thread_local uint32_t log_own_clientid = 0;
}

void log_set_clientid(uint32_t id) {
    log_own_clientid = id;
}

uint32_t log_clientid() {
    return log_own_clientid;
}

void fatal_assertion(const char* source, int line, const char* function, int64_t alloc_size) {
    putlog(LOG_ADVICE, "System Unstable: Please Restart");
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", source, line, function);
    if (alloc_size >= 0)
        putlog(LOG_ADVICE, "Failed to allocate %" PRIu64 " bytes of memory",
               static_cast<uint64_t>(alloc_size));
    fputs("\nSystem Unstable: Please Restart\n", stdout);
    fflush(stdout);
    if (log_fatal_handler) log_fatal_handler(1);
    log_close();
    exit(1);
}
