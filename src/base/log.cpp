// Diagnostic log, log buffer, log-file rotation and compression.
#include "base/log.h"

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
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/log_prune.h"
#include "base/options.h"

int loglevel = 0x7ffffff;
char logfile[256];
int logfd = -1;
uint64_t logsize = 0;
int LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = 2;
int LOG_GENERATIONS = 10;
int daemonize = 1;
LOGBUFFER* global_logbuffer = nullptr;
pthread_rwlock_t logfile_lock = PTHREAD_RWLOCK_INITIALIZER;

LOGFILE_T access_logfile = {PTHREAD_RWLOCK_INITIALIZER, -1, 0, slogfile};
LOGFILE_T extended_logfile = {PTHREAD_RWLOCK_INITIALIZER, -1, 0, elogfile};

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

// Steps 2 and 3 of size rotation, for a closed file. The caller holds the
// file's lock, so nothing here may log.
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

// Opening, one write, and rotation by size; the caller holds the file's lock.
// A new empty file starts with `legend` when one is given. Returns -1 (errno
// set) when the file cannot be opened, else 0.
int write_locked(int& fd, uint64_t& size, const char* path, const char* data, size_t len,
                 const char* legend = nullptr) {
    if (!path || !*path) return 0;
    if (fd < 0) {
        fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0) return -1;
        struct stat st;
        size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // A file whose last record has no newline (written by an older
        // version) gets one first, so the next record starts its own line.
        char last = '\n';
        if (size > 0 && pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n' &&
            write(fd, "\n", 1) == 1)
            size++;
        if (size == 0 && legend) {
            ssize_t n = write(fd, legend, strlen(legend));
            if (n > 0) size = static_cast<uint64_t>(n);
        }
    }
    ssize_t n = write(fd, data, len);
    if (n < 0) {
        // The file stays; the next message reopens it by name.
        close_fd(fd);
        return 0;
    }
    size += static_cast<uint64_t>(n);
    if (LOG_SIZE_LIMIT <= 0 || size < static_cast<uint64_t>(LOG_SIZE_LIMIT)) return 0;
    close_fd(fd);
    dispose_closed(path);
    return 0;
}

// A line for an open file is written under the shared lock, so writers do
// not queue behind one another (O_APPEND keeps each line whole); opening,
// a failed write and rotation by size take the lock exclusively.
int write_shared(pthread_rwlock_t* lock, int& fd, uint64_t& size, const char* path,
                 const char* data, size_t len, const char* legend = nullptr) {
    if (!path || !*path) return 0;
    pthread_rwlock_rdlock(lock);
    int seen = fd;
    if (seen >= 0) {
        ssize_t n = write(seen, data, len);
        bool over = false;
        if (n >= 0) {
            uint64_t now = __atomic_add_fetch(&size, static_cast<uint64_t>(n), __ATOMIC_RELAXED);
            over = LOG_SIZE_LIMIT > 0 && now >= static_cast<uint64_t>(LOG_SIZE_LIMIT);
        }
        pthread_rwlock_unlock(lock);
        if (n >= 0 && !over) return 0;
        pthread_rwlock_wrlock(lock);
        // Another writer may have closed or rotated the file meanwhile.
        if (fd == seen) {
            if (n < 0) {
                close_fd(fd); // the file stays; the next message reopens it by name
            } else if (size >= static_cast<uint64_t>(LOG_SIZE_LIMIT)) {
                close_fd(fd);
                dispose_closed(path);
            }
        }
        pthread_rwlock_unlock(lock);
        return 0;
    }
    pthread_rwlock_unlock(lock);
    pthread_rwlock_wrlock(lock);
    int result = write_locked(fd, size, path, data, len, legend);
    int e = errno;
    pthread_rwlock_unlock(lock);
    errno = e;
    return result;
}

void rotate_locked(int& fd, const char* path) {
    if (fd < 0) return;
    close_fd(fd);
    dispose_closed(path);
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

void putlog(uint32_t level, const char* format, ...) {
    if ((level & LOG_DEBUG) &&
        (!(loglevel & LOG_DEBUG) || !(level & ~LOG_DEBUG & static_cast<uint32_t>(loglevel))))
        return;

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

    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line_buffer + len, LINE_MAX_BYTES - len, format, ap);
    va_end(ap);
    if (n > 0) len += static_cast<size_t>(n);
    if (len > LINE_MAX_BYTES - 1) len = LINE_MAX_BYTES - 1;
    line_buffer[len] = '\0';

    if (!(level & LOG_DEBUG) && global_logbuffer) logbuffer_add(global_logbuffer, line_buffer);

    if (len == 0 || line_buffer[len - 1] != '\n') {
        line_buffer[len++] = '\n'; // len <= 8191 here: the line ends at 8192
        line_buffer[len] = '\0';
    }

    if (level != 0 && !(level & static_cast<uint32_t>(loglevel))) return;
    if (daemonize == 0 && !stdout_discarded()) {
        // One write per line (no stdio lock shared by every thread).
        for (size_t done = 0; done < len;) {
            ssize_t n = write(STDOUT_FILENO, line_buffer + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    write_shared(&logfile_lock, logfd, logsize, logfile, line_buffer, len);
}

int logfile_write(LOGFILE_T* file, const char* data, size_t len, const char* legend) {
    return write_shared(&file->lock, file->fd, file->size, file->path, data, len, legend);
}

void log_close() {
    pthread_rwlock_wrlock(&logfile_lock);
    close_fd(logfd);
    pthread_rwlock_unlock(&logfile_lock);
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

// The copy is made and the dropped line freed outside the lock, so the lock
// is held for a few pointer moves only.
void logbuffer_add(LOGBUFFER* b, const char* text) {
    // The log cannot report its own shortage of memory: a line that finds
    // none is left out of the buffer.
    auto* e = new (std::nothrow) LOGBUFFER_ENTRY();
    if (!e) return;
    e->text = strdup(text ? text : "");
    if (!e->text) {
        delete e;
        return;
    }
    e->prev = nullptr;
    LOGBUFFER_ENTRY* dropped = nullptr;
    pthread_rwlock_wrlock(&b->lock);
    if (b->capacity > 0) {
        e->next = b->newest;
        if (b->newest) b->newest->prev = e;
        b->newest = e;
        if (!b->oldest) b->oldest = e;
        if (b->count >= b->capacity)
            dropped = unlink_oldest(b); // full: the count stays
        else
            b->count++;
        e = nullptr;
    }
    pthread_rwlock_unlock(&b->lock);
    for (LOGBUFFER_ENTRY* x : {e, dropped}) {
        if (!x) continue;
        free(x->text);
        delete x;
    }
}

void logbuffer_resize(LOGBUFFER* b, int n) {
    if (n < 0) return;
    pthread_rwlock_wrlock(&b->lock);
    while (b->count > n) {
        drop_oldest(b);
        b->count--;
    }
    b->capacity = n;
    pthread_rwlock_unlock(&b->lock);
}

void logbuffer_clear(LOGBUFFER* b) {
    pthread_rwlock_wrlock(&b->lock);
    while (b->oldest)
        drop_oldest(b);
    b->count = 0;
    pthread_rwlock_unlock(&b->lock);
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
    pthread_rwlock_wrlock(&logfile_lock);
    rotate_locked(logfd, logfile);
    pthread_rwlock_unlock(&logfile_lock);
    for (LOGFILE_T* f : {&access_logfile, &extended_logfile}) {
        pthread_rwlock_wrlock(&f->lock);
        rotate_locked(f->fd, f->path);
        pthread_rwlock_unlock(&f->lock);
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
    exit(1);
}
