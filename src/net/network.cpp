/*
 * Gathers the program's low-level I/O: text for errno values, open and socket wrappers that flush
 * the connection pools through optional hooks and retry once when the system descriptor table is
 * full, and socket option helpers. Listeners live in a fixed slot table under socklist_lock:
 * net_listen fills a slot, net_accept polls a snapshot of all slots and accepts one connection per
 * call, and net_listen_closeall empties every slot. Host names resolve through a mutex-guarded
 * hash cache of dotted IPv4 text with a fixed lifetime, created by net_dns_init. net_connect
 * resolves through that cache, connects non-blocking with a poll deadline, and purges the name on
 * any failure.
 */
#include "net/network.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <linux/sockios.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/options.h"
#include "base/mem.h"
#include "base/stats.h"
#include "net/listen_handover.h"

// Pool-flush hooks start null and every caller checks them first, so recovery paths only log until
// something assigns them.
void (*net_hook_client_pool_flush)() = nullptr;
void (*net_hook_server_pool_flush)() = nullptr;
// Optional counter hook; stat_count drops the event while it is null.
void (*net_hook_stat)(const char* group, const char* counter) = nullptr;

static void stat_count(const char* group, const char* counter) {
    if (net_hook_stat) net_hook_stat(group, counter);
}

// ------------------------------------------------------------- error texts

static const struct {
    int code;
    const char* text;
} error_table[] = {
    {1, "EPERM: Operation not permitted"},
    {2, "ENOENT: No such file or directory"},
    {3, "ESRCH: No such process"},
    {4, "EINTR: Interrupted function call ."},
    {5, "EIO: Input/output error"},
    {6, "ENXIO: No such device or address"},
    {7, "E2BIG: Argument list too long"},
    {8, "ENOEXEC: Exec format error"},
    {9, "EBADF: Bad file descriptor"},
    {10, "ECHILD: No child processes"},
    {11, "EAGAIN: Resource temporarily unavailable"},
    {12, "ENOMEM: Not enough space"},
    {13, "EACCES: Permission denied"},
    {14, "EFAULT: Bad address"},
    {15, "ENOTBLK: Block device required"},
    {16, "EBUSY: Device or resource busy"},
    {17, "EEXIST: File exists"},
    {18, "EXDEV: Improper link"},
    {19, "ENODEV: No such device"},
    {20, "ENOTDIR: Not a directory"},
    {21, "EISDIR: Is a directory"},
    {22, "EINVAL: Invalid argument"},
    {23, "ENFILE: Too many open files in system"},
    {24, "EMFILE: Too many open files"},
    {25, "ENOTTY: Inappropriate I/O control operation"},
    {26, "ETXTBSY: Text file busy"},
    {27, "EFBIG: File too large"},
    {28, "ENOSPC: No space left on device"},
    {29, "ESPIPE: Invalid seek"},
    {30, "EROFS: Read-only file system"},
    {31, "EMLINK: Too many links"},
    {32, "EPIPE: Broken pipe"},
    {33, "EDOM: Mathematics argument out of domain of function"},
    {34, "ERANGE: Result too large"},
    {35, "EDEADLOCK: Resource deadlock avoided"},
    {36, "ENAMETOOLONG: Filename too long"},
    {37, "ENOLCK: No locks available"},
    {38, "ENOSYS: Function not implemented"},
    {39, "ENOTEMPTY: Directory not empty"},
    {40, "ELOOP: Too many levels of symbolic links"},
    {42, "ENOMSG: No message of the desired type"},
    {43, "EIDRM: Identifier removed"},
    {44, "ECHRNG: Channel number out of range"},
    {45, "EL2NSYNC: Level 2 not synchronized"},
    {46, "EL3HLT: Level 3 halted"},
    {47, "EL3RST: Level 3 halted"},
    {49, "EUNATCH: Protocol driver not attached"},
    {51, "EL2HLT: Level 2 halted"},
    {52, "EBADE: Invalid exchange"},
    {53, "EBADR: Invalid request descriptor"},
    {54, "EXFULL: Exchange full"},
    {56, "EBADRQC: Invalid request code"},
    {57, "EBADSLT: Invalid slot"},
    {60, "ENOSTR: Not a STREAM"},
    {61, "ENODATA: No message is available on the STREAM head read queue"},
    {62, "ETIME: Timer expired"},
    {63, "ENOSR: No STREAM resources"},
    {64, "ENONET: Machine is not on the network"},
    {65, "ENOPKG: Package not installed"},
    {66, "EREMOTE: Object is remote"},
    {67, "ENOLINK: Link has been severed"},
    {70, "ECOMM: Communication error on send"},
    {71, "EPROTO: Protocol error"},
    {72, "EMULTIHOP: Multihop attempted"},
    {74, "EBADMSG: Bad message"},
    {75, "EOVERFLOW: Value too large to be stored in data type"},
    {76, "ENOTUNIQ: Name not unique on network"},
    {77, "EBADFD: File descriptor in bad state"},
    {78, "EREMCHG: Remote address changed"},
    {79, "ELIBACC: Cannot access a needed shared library"},
    {80, "ELIBBAD: Accessing a corrupted shared library"},
    {81, "ELIBSCN: lib section in a.out corrupted"},
    {82, "ELIBMAX: Attempting to link in too many shared libraries"},
    {83, "ELIBEXEC: Cannot exec a shared library directly"},
    {84, "EILSEQ: Illegal byte sequence"},
    {85, "ERESTART: Interrupted system call should be restarted"},
    {86, "ESTRPIPE: Streams pipe error"},
    {87, "EUSERS: Too many users"},
    {88, "ENOTSOCK: Not a socket"},
    {89, "EDESTADDRREQ: Destination address required"},
    {90, "EMSGSIZE: Message too long"},
    {91, "EPROTOTYPE: Protocol wrong type for socket"},
    {92, "ENOPROTOOPT: Protocol not available"},
    {93, "EPROTONOSUPPORT: Protocol not supported"},
    {94, "ESOCKTNOSUPPORT: Socket type not supported"},
    {95, "EOPNOTSUPP: Operation not supported on socket"},
    {96, "EPFNOSUPPORT: Protocol family not supported"},
    {97, "EAFNOSUPPORT: Address family not supported"},
    {98, "EADDRINUSE: Address already in use"},
    {99, "EADDRNOTAVAIL: Address not available"},
    {100, "ENETDOWN: Network is down"},
    {101, "ENETUNREACH: Network unreachable"},
    {102, "ENETRESET: Connection aborted by network"},
    {103, "ECONNABORTED: Connection aborted"},
    {104, "ECONNRESET: Connection reset"},
    {105, "ENOBUFS: No buffer space available (POSIX.1 (XSI STREAMS option))"},
    {106, "EISCONN: Socket is connected"},
    {107, "ENOTCONN: The socket is not connected"},
    {108, "ESHUTDOWN: Cannot send after transport endpoint shutdown"},
    {110, "ETIMEDOUT: Connection timed out"},
    {111, "ECONNREFUSED: Connection refused"},
    {112, "EHOSTDOWN: Host is down"},
    {113, "EHOSTUNREACH: Host is unreachable"},
    {114, "EALREADY: Connection already in progress"},
    {115, "EINPROGRESS: Operation in progress"},
    {116, "ESTALE: Stale file handle"},
    {117, "EUCLEAN: Structure needs cleaning"},
    {120, "EISNAM: Is a named type file"},
    {121, "EREMOTEIO: Remote I/O error"},
    {122, "EDQUOT: Disk quota exceeded"},
    {123, "ENOMEDIUM: No medium found"},
    {124, "EMEDIUMTYPE: Wrong medium type"},
    {125, "ECANCELED: Operation canceled"},
    {126, "ENOKEY: Required key not available"},
    {127, "EKEYEXPIRED: Key has expired"},
    {128, "EKEYREVOKED: Key has been revoked"},
    {129, "EKEYREJECTED: Key was rejected by service"},
};

// Linear scan of error_table by errno value. Code 0 yields an empty string; a value absent from
// the table, such as 41, falls through to "OK".
const char* wsa_strerror(int code) {
    if (code == 0) return "";
    for (const auto& row : error_table)
        if (row.code == code) return row.text;
    return "OK";
}

// ------------------------------------------------------------- recovery

void fd_failure() {
    // Called when the system-wide descriptor table is full; flushes the client pool and then the
    // server pool through the hooks so the caller's single retry has a chance.
    putlog(LOG_ERROR | LOG_NETWORK,
           "failure opening file descriptor, attempting to free resources");
    if (net_hook_client_pool_flush) net_hook_client_pool_flush();
    if (net_hook_server_pool_flush) net_hook_server_pool_flush();
}

void client_pool_failure() {
    putlog(LOG_ERROR | LOG_NETWORK, "flushing client pool, attempting to free resources");
    if (net_hook_client_pool_flush) net_hook_client_pool_flush();
}

void server_pool_failure() {
    putlog(LOG_ERROR | LOG_NETWORK, "flushing outbound connections, attempting to free resources");
    if (net_hook_server_pool_flush) net_hook_server_pool_flush();
}

// ------------------------------------------------------------- wrappers

int s_open(const char* path, int flags, int mode) {
    int fd = open(path, flags, mode);
    // Only ENFILE triggers the flush-and-retry; any other error, including EMFILE, returns -1 at
    // once with open's errno and no log. The retry happens once, and only its failure is logged.
    if (fd >= 0 || errno != ENFILE) return fd;
    fd_failure();
    fd = open(path, flags, mode);
    if (fd < 0)
        putlog(LOG_ERROR, "%s: [system: open:%d:%s] failed to open file %s", "s_open", errno,
               strerror(errno), path);
    return fd;
}

int s_open64(const char* path, int flags, int mode) {
    // Same once-only ENFILE retry as s_open, with O_LARGEFILE added to both attempts.
    int fd = open(path, flags | O_LARGEFILE, mode);
    if (fd >= 0 || errno != ENFILE) return fd;
    fd_failure();
    fd = open(path, flags | O_LARGEFILE, mode);
    if (fd < 0)
        putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, failed to open file %s", errno,
               strerror(errno), "s_open64", path);
    return fd;
}

FILE* s_fopen(const char* path, const char* mode) {
    FILE* f = fopen(path, mode);
    if (f || errno != ENFILE) return f;
    fd_failure();
    f = fopen(path, mode);
    if (!f)
        putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file", errno,
               strerror(errno), "s_fopen");
    return f;
}

DIR* s_opendir(const char* path) {
    DIR* d = opendir(path);
    if (d || errno != ENFILE) return d;
    fd_failure();
    d = opendir(path);
    if (!d)
        putlog(LOG_ERROR, "[system: opendir:%d:%s], in %s, unable to open directory", errno,
               strerror(errno), "s_opendir");
    return d;
}

int s_socket(int family, int type, int protocol) {
    int fd = socket(family, type, protocol);
    if (fd >= 0 || errno != ENFILE) return fd;
    fd_failure();
    fd = socket(family, type, protocol);
    if (fd < 0)
        putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: socket:%d:%s] unable to create socket",
               "s_socket", errno, strerror(errno));
    return fd;
}

// Accepted descriptors are close-on-exec. Transient failures and a full
// descriptor table are left to the caller, which backs off and rate-limits.
int s_accept(int fd, struct sockaddr* address, socklen_t* length) {
    int r;
    // Retried only on EINTR, so a signal arriving during the call never surfaces to the caller.
    do {
        r = accept4(fd, address, length, SOCK_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    // The routine errors of a non-blocking listener (EAGAIN, ECONNABORTED) and descriptor
    // exhaustion (EMFILE, ENFILE, handled by net_accept's backoff) are not logged here.
    if (r < 0) {
        int e = errno;
        if (e != ENOTSOCK && e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED && e != EMFILE &&
            e != ENFILE)
            putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", e,
                   strerror(e), "s_accept");
        // putlog may change errno, so the saved value is put back for the caller to inspect.
        errno = e;
    }
    return r;
}

int p_poll(struct pollfd* fds, nfds_t n, int timeout) {
    return poll(fds, n, timeout);
}
int p_setenv(const char* name, const char* value, int overwrite) {
    return setenv(name, value, overwrite);
}
int p_clearenv() {
    return clearenv();
}
void* p_mremap(void* old_address, size_t old_size, size_t new_size, int flags) {
    // MREMAP_MAYMOVE is always added, so the mapping may move; callers must use the returned
    // address, not old_address.
    return mremap(old_address, old_size, new_size, flags | MREMAP_MAYMOVE);
}

// Builds an absolute path one component at a time, collapsing repeated slashes, and creates each
// prefix with mode 0755. Returns 1 on success and -1 at the first failure. E.g. "a//b/" makes "/a"
// then "/a/b", so a relative input is rooted at /.
int create_recursive_directory(const char* path) {
    std::string built;
    const char* p = path;
    while (*p) {
        while (*p == '/')
            ++p;
        if (!*p) break;
        const char* end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        built += '/';
        // A component is cut to 255 bytes, while p still advances past the whole component.
        built.append(p, std::min<size_t>(len, 255));
        p += len;
        if (mkdir(built.c_str(), 0755) != 0) {
            int e = errno;
            struct stat st;
            // An existing directory counts as success, so repeated runs and shared prefixes pass;
            // an existing non-directory fails.
            if (e == EEXIST && stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            putlog(LOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", e,
                   strerror(e), "create_recursive_directory", path);
            return -1;
        }
    }
    return 1;
}

// ------------------------------------------------------------- socket helpers

int net_get_sock_type(int fd) {
    // Returns the SO_TYPE value (e.g. SOCK_STREAM) or the negated errno, so a negative result
    // always means failure.
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "getsockopt %s", wsa_strerror(e));
        return -e;
    }
    return type;
}

int set_nodelay(int fd, int on) {
    // Descriptor 0 is rejected along with negatives. A socket whose type cannot be read or is not
    // a stream returns 0 unchanged.
    if (fd < 1) return -1;
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket TCP_NODELAY retune] %s", wsa_strerror(errno));
        return -1;
    }
    return 0;
}

int net_set_cork(int fd, int on) {
    if (fd < 1) return -1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)) != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket TCP_CORK retune] %s", wsa_strerror(errno));
        return -1;
    }
    return 0;
}

// SO_LINGER on with a zero timeout makes close drop unsent data and reset the connection instead
// of a graceful close; both setsockopt results are ignored.
void net_linger_off(int fd) {
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    int zero = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &zero, sizeof(zero));
}

// Returns the pending socket error (reading SO_ERROR also clears it), getsockopt's own errno if
// that call fails, or EBADF for fd below 1; any nonzero result is logged with the caller's name
// and line.
int net_get_error(int fd, const char* where, int line) {
    if (fd < 1) {
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d invalid fd:%d", where, line, fd);
        return EBADF;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) putlog(LOG_ERROR | LOG_NETWORK, "%s:%d [%s]", where, line, wsa_strerror(err));
    return err;
}

int net_get_unread(int fd, int64_t* count) {
    int n = 0;
    // FIONREAD gives the bytes waiting to be read. Result is 1 if any, 0 if none, -1 on failure
    // with *count zeroed; count may be null.
    if (ioctl(fd, FIONREAD, &n) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get unread data:[%d: %s]", e, wsa_strerror(e));
        if (count) *count = 0;
        return -1;
    }
    if (count) *count = n;
    return n > 0 ? 1 : 0;
}

int net_get_unsent(int fd, int64_t* count) {
    int n = 0;
    // TIOCOUTQ gives the bytes still in the send queue; results follow net_get_unread.
    if (ioctl(fd, TIOCOUTQ, &n) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get unsent data:[%d: %s]", e, wsa_strerror(e));
        if (count) *count = 0;
        return -1;
    }
    if (count) *count = n;
    return n > 0 ? 1 : 0;
}

// on 1 clears O_NONBLOCK, on 0 sets it. Non-stream sockets are left as they are and return 0;
// fcntl failures return the errno, and F_SETFL is skipped when the flags already match.
int net_blocking(int fd, int on) {
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        int e = errno;
        putlog(LOG_ERROR, "%s %d: %s", "net_blocking", fd, wsa_strerror(e));
        return e;
    }
    int want = on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (want != fl && fcntl(fd, F_SETFL, want) != 0) {
        int e = errno;
        putlog(LOG_ERROR, "%s %d: %s", "net_blocking", fd, wsa_strerror(e));
        return e;
    }
    return 0;
}

static int getint(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof(v);
    // A failed read yields 0; net_listen relies on that to keep BLOCKSIZE when a buffer size reads
    // as 0.
    if (getsockopt(fd, level, name, &v, &len) != 0) return 0;
    return v;
}

static void setint(int fd, int level, int name, int v) {
    setsockopt(fd, level, name, &v, sizeof(v));
}

// Keep-alive probes and buffer sizes shared by listeners and outgoing sockets.
static void apply_buffers(int fd) {
    if (!TCP_BUFFERS_SET) return; // the kernel autotunes unless -b asked otherwise
    // Half the configured size is passed because the kernel doubles SO_RCVBUF and SO_SNDBUF
    // values; e.g. RCV_BUF 131072 requests 65536, and getsockopt then reports about 131072.
    if (RCV_BUF > 0) setint(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
    if (SND_BUF > 0) setint(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
}

// Each keep-alive option is set only when configured above 0, otherwise kernel defaults stay;
// probes are sent only once SO_KEEPALIVE is on, which net_connect sets first.
static void apply_keepalive(int fd) {
    if (TCP_KEEPIDLE_TIME > 0) setint(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
    if (TCP_KEEPINTVL_TIME > 0) setint(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
    if (TCP_KEEPCNT_COUNTS > 0) setint(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
}

// ------------------------------------------------------------- listening

namespace {
// One listener: inuse marks the slot taken, fd is the listening socket, port the bound port (read
// back after bind when 0 was asked), address an owned copy of the bind address or null for all
// interfaces.
struct SOCKLIST {
    int inuse;
    int fd;
    int port;
    char* address;
};
// A slot index is what net_listen returns and what net_listen_port and net_listen_fd take.
SOCKLIST socklist[NET_LISTEN_SLOTS];
// Guards socklist: the accepting thread reads it while the signal thread may
// close every listener (SIGHUP, shutdown).
std::mutex socklist_lock;
} // namespace

// Resets every slot to unused with fd -1 and no address; it closes and frees nothing, so it
// belongs before any listener is opened.
void net_init() {
    for (auto& s : socklist)
        s = SOCKLIST{0, -1, 0, nullptr};
}

// Both lookups return -1 for an out-of-range or unused slot.
int net_listen_port(int slot) {
    std::lock_guard<std::mutex> guard(socklist_lock);
    if (slot < 0 || slot >= NET_LISTEN_SLOTS || !socklist[slot].inuse) return -1;
    return socklist[slot].port;
}

int net_listen_fd(int slot) {
    std::lock_guard<std::mutex> guard(socklist_lock);
    if (slot < 0 || slot >= NET_LISTEN_SLOTS || !socklist[slot].inuse) return -1;
    return socklist[slot].fd;
}

namespace {
// Per thread, so one thread's failure reason is not overwritten by another's; net_listen_error
// points into it until this thread's next net_listen.
thread_local std::string listen_error;

int listen_failed(const char* address, int port, const std::string& reason) {
    listen_error = reason;
    putlog(LOG_ERROR | LOG_NETWORK, "failed to bind to %s:%d: %s", address ? address : "0.0.0.0",
           port, reason.c_str());
    return -1;
}
} // namespace

const char* net_listen_error() {
    return listen_error.c_str();
}

int net_listen(int port, const char* address) {
    // An empty address string means all interfaces, the same as null.
    if (address && !*address) address = nullptr;
    listen_error.clear();
    if (port < 0 || port > 65535) return listen_failed(address, port, "the port must be 1 to 65535");
    // The backlog is the kernel's somaxconn, or 25 when it cannot be read, then capped at
    // MAXTHREADS; e.g. somaxconn 4096 with MAXTHREADS 512 gives 512.
    int backlog = 25;
    {
        FILE* f = fopen("/proc/sys/net/core/somaxconn", "r");
        unsigned v = 0;
        if (f && fscanf(f, "%u", &v) == 1) {
            backlog = static_cast<int>(v);
            putlog(LOG_NETWORK, "default system somaxconn: %d", backlog);
        } else {
            putlog(LOG_ERROR, "default system somaxconn: %d", backlog);
        }
        if (f) fclose(f);
    }
    backlog = std::min(backlog, MAXTHREADS);
    putlog(LOG_NETWORK, "listen queue: %d", backlog);

    // Takes the first unused slot; with all NET_LISTEN_SLOTS taken, nothing is opened.
    int slot = -1;
    for (int i = 0; i < NET_LISTEN_SLOTS; ++i)
        if (!socklist[i].inuse) {
            slot = i;
            break;
        }
    if (slot < 0) return listen_failed(address, port, "no free listener slot");

    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = INADDR_ANY;
    // inet_pton accepts only dotted IPv4, so host names are refused here.
    if (address && inet_pton(AF_INET, address, &sa.sin_addr) != 1)
        return listen_failed(address, port, "not a dotted IPv4 address");
    // Another program, or another instance not handing over, on the same
    // address: refused, though SO_REUSEPORT below would let both listen.
    if (port != 0 && !listen_handover() && listen_address_taken(sa))
        return listen_failed(address, port, strerror(EADDRINUSE));

    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return listen_failed(address, port, strerror(errno));
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // SO_REUSEADDR lets a restart bind while earlier connections on the port sit in TIME_WAIT.
    setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // A new instance started by a hand-over listens beside this one.
    setint(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    setint(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setint(fd, IPPROTO_TCP, TCP_NODELAY, 1);

    // BLOCKSIZE becomes the larger of the default receive and send buffer sizes, e.g. 131072 and
    // 16384 give 131072; a 0 read leaves it unchanged.
    int v = getint(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->trovan->website %d bytes", v);
    if (v) BLOCKSIZE = v;
    v = getint(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-trovan<-website %d bytes ", v);
    if (v > BLOCKSIZE) BLOCKSIZE = v;
    // The value read back after setting is what the kernel granted, limited and doubled, and only
    // that can raise BLOCKSIZE further.
    if (TCP_BUFFERS_SET && RCV_BUF > 0) {
        setint(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
        v = getint(fd, SOL_SOCKET, SO_RCVBUF);
        putlog(LOG_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               RCV_BUF / 2, v);
        if (v > BLOCKSIZE) BLOCKSIZE = v;
    }
    if (TCP_BUFFERS_SET && SND_BUF > 0) {
        setint(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
        v = getint(fd, SOL_SOCKET, SO_SNDBUF);
        putlog(LOG_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               SND_BUF / 2, v);
        if (v > BLOCKSIZE) BLOCKSIZE = v;
    }
    putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);

    putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds",
           getint(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
           getint(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes",
           getint(fd, IPPROTO_TCP, TCP_KEEPCNT));
    // Repeats apply_keepalive inline so each change is logged with the value read back.
    if (TCP_KEEPIDLE_TIME > 0) {
        setint(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds",
               getint(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        setint(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds",
               getint(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    if (TCP_KEEPCNT_COUNTS > 0) {
        setint(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
        putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes",
               getint(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }

    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(fd, backlog) != 0) {
        // Copied before close, which could change errno, so the reason is bind's or listen's.
        std::string reason = strerror(errno);
        close(fd);
        return listen_failed(address, port, reason);
    }
    // In a hand-over the new listener tries to take every new connection of the shared
    // SO_REUSEPORT group; if the kernel refuses, both instances keep receiving them and only a
    // warning is logged.
    if (listen_handover() && !listen_steer_new_connections(fd))
        putlog(LOG_WARNING | LOG_NETWORK, "%s:%d: new connections are shared with the old instance",
               address ? address : "0.0.0.0", port);
    // Non-blocking, so that a client that goes away between poll and accept
    // cannot stall the accepting thread.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    socklen_t len = sizeof(sa);
    // With port 0 the kernel chose the port, and getsockname reads it so the slot and log show the
    // real number; on failure the requested port stays.
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    // The lock is taken only to publish the slot, so net_accept and net_listen_closeall never see
    // a half-filled entry.
    std::lock_guard<std::mutex> guard(socklist_lock);
    socklist[slot].inuse = 1;
    socklist[slot].fd = fd;
    socklist[slot].port = port;
    // The copy belongs to the slot and is freed by net_listen_closeall.
    socklist[slot].address = address ? xstrdup(address) : nullptr;
    putlog(LOG_NETWORK, "listening on %s:%d", address ? address : "0.0.0.0", port);
    return slot;
}

// Every slot is cleared, unused ones too; their null address goes to free, which ignores null.
void net_listen_closeall() {
    std::lock_guard<std::mutex> guard(socklist_lock);
    for (auto& s : socklist) {
        // shutdown wakes an accepting thread that is polling the listener
        if (s.inuse && s.fd >= 0) {
            shutdown(s.fd, SHUT_RDWR);
            close(s.fd);
        }
        xfree(s.address);
        s = SOCKLIST{0, -1, 0, nullptr};
    }
}

// Out of descriptors: back off so that the accepting loop does not spin, and
// say so at most every 10 seconds.
static void accept_backoff(int err) {
    static time_t last_report = 0;
    time_t now = time(nullptr);
    // Every call pauses 100 ms. Only the first call in each 10-second window logs and goes through
    // fd_failure; the rest flush both pools silently. E.g. failures at 0, 3 and 12 seconds log at
    // 0 and 12.
    usleep(100000);
    if (now - last_report >= 10) {
        last_report = now;
        putlog(LOG_ERROR | LOG_NETWORK,
               "[system: accept:%d:%s], in %s, failed to accept a new connection", err,
               strerror(err), "net_accept");
        fd_failure();
    } else {
        if (net_hook_client_pool_flush) net_hook_client_pool_flush();
        if (net_hook_server_pool_flush) net_hook_server_pool_flush();
    }
}

// Polls every listener and accepts at most one connection per call, filling accepted with its fd,
// listener port, peer IP and local interface IP. timeout is in seconds, negative waits forever;
// false means timeout, no listeners, or nothing usable from any ready listener.
bool net_accept(int timeout, ACCEPTED_T* accepted) {
    struct pollfd fds[NET_LISTEN_SLOTS];
    int slots[NET_LISTEN_SLOTS];
    nfds_t n = 0;
    {
        // fds and slot numbers are copied under the lock so poll runs without it, letting
        // net_listen_closeall close listeners while this thread waits.
        std::lock_guard<std::mutex> guard(socklist_lock);
        for (int i = 0; i < NET_LISTEN_SLOTS; ++i)
            if (socklist[i].inuse) {
                fds[n] = {socklist[i].fd, POLLIN, 0};
                slots[n++] = i;
            }
    }
    if (n == 0) {
        // With no listeners the call sleeps out the timeout so a caller looping on it does not
        // spin.
        if (timeout > 0) sleep(static_cast<unsigned>(timeout));
        return false;
    }
    int r = poll(fds, n, timeout < 0 ? -1 : timeout * 1000);
    // A poll error, EINTR included, is treated like a timeout.
    if (r <= 0) return false;
    // Ready listeners are tried in slot order and the first successful accept returns; later ready
    // ones are reported again at once by the next poll.
    for (nfds_t i = 0; i < n; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        struct sockaddr_in peer {};
        socklen_t plen = sizeof(peer);
        int fd = -1, listener_port = 0;
        {
            // the listener may have been closed (and its number reused) meanwhile
            std::lock_guard<std::mutex> guard(socklist_lock);
            const SOCKLIST& listener = socklist[slots[i]];
            if (!listener.inuse || listener.fd != fds[i].fd) continue;
            listener_port = listener.port;
            // accept runs under the lock so closeall cannot close this listener mid-call; the
            // listener is non-blocking, so this never waits.
            fd = s_accept(listener.fd, reinterpret_cast<struct sockaddr*>(&peer), &plen);
        }
        if (fd < 0) {
            int e = errno;
            // Descriptor exhaustion backs off and frees pooled connections; EAGAIN (another thread
            // or instance took the connection) and ECONNABORTED (the client already left) are
            // skipped silently.
            if (e == EMFILE || e == ENFILE) {
                accept_backoff(e);
            } else if (e != ENOTSOCK && e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED &&
                       e != EINTR) {
                putlog(LOG_ERROR | LOG_NETWORK,
                       "[system: accept:%d:%s], in %s, failed to accept a new connection", e,
                       strerror(e), "net_accept");
            }
            continue;
        }
        char ip[INET_ADDRSTRLEN] = "";
        // If converting either address or getsockname fails, the accepted socket is closed and the
        // next ready listener is tried.
        if (!inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip)) || !*ip) {
            putlog(LOG_ERROR | LOG_NETWORK, "client ip identification failed");
            close(fd);
            continue;
        }
        struct sockaddr_in local {};
        socklen_t llen = sizeof(local);
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &llen) != 0) {
            int e = errno;
            putlog(LOG_ERROR | LOG_NETWORK,
                   "[system: getsockname:%d:%s], in %s, problem in accepting a new connection", e,
                   strerror(e), "net_accept");
            close(fd);
            continue;
        }
        char iface[INET_ADDRSTRLEN] = "";
        if (!inet_ntop(AF_INET, &local.sin_addr, iface, sizeof(iface)) || !*iface) {
            putlog(LOG_ERROR | LOG_NETWORK, "interface ip identification failed");
            close(fd);
            continue;
        }
        accepted->fd = fd;
        accepted->port = listener_port;
        accepted->ip = ip;
        accepted->interface = iface;
        return true;
    }
    return false;
}

// ------------------------------------------------------------- name cache

static std::mutex dns_lock;
// Maps a lower-cased host name to its dotted IPv4 text (an xstrdup'd string as entry data) and its
// store time; while null, net_dns resolves every name without caching.
static HASH_TABLE* dns_cache = nullptr;

// Frees the 4-byte address block and then the record; null is accepted.
void hostent_free(HOSTENT* record) {
    if (!record) return;
    xfree(record->addr);
    xfree(record);
}

// Every record built here holds exactly one IPv4 address in network byte order with len 4; the
// caller owns it and releases it with hostent_free.
static HOSTENT* hostent_make(const struct in_addr& a) {
    auto* h = static_cast<HOSTENT*>(xmalloc(sizeof(HOSTENT)));
    h->addr = static_cast<char*>(xmalloc(4));
    memcpy(h->addr, &a, 4);
    h->len = 4;
    return h;
}

void net_dns_init() {
    std::lock_guard<std::mutex> guard(dns_lock);
    // A second call keeps the existing table.
    if (!dns_cache) dns_cache = hash_create(DNS_CACHE_BUCKETS);
}

void net_dns_destroy() {
    std::lock_guard<std::mutex> guard(dns_lock);
    if (dns_cache) hash_destroy(dns_cache);
    dns_cache = nullptr;
}

// Reentrant lookup that keeps only the first IPv4 address. Scratch space starts at 1 KiB and
// doubles on ERANGE: 1024, 2048 and so on up to 1048576, where a further ERANGE is a failure.
HOSTENT* p_gethostbyname(const char* name) {
    if (!name || !*name) return nullptr;
    std::vector<char> work(1024);
    struct hostent result {};
    struct hostent* found = nullptr;
    int herr = 0;
    for (;;) {
        int r = gethostbyname_r(name, &result, work.data(), work.size(), &found, &herr);
        // A long alias or address list needs a larger work area.
        if (r == ERANGE && work.size() < (1u << 20)) {
            work.resize(work.size() * 2);
            continue;
        }
        if (r != 0 || !found) return nullptr;
        break;
    }
    // IPv6-only answers and empty address lists give null, as does any resolver error; herr is not
    // inspected.
    if (found->h_addrtype != AF_INET || found->h_length != 4 || !found->h_addr_list[0])
        return nullptr;
    struct in_addr a;
    memcpy(&a, found->h_addr_list[0], 4);
    return hostent_make(a);
}

// Lower-cased cache key; false when the name is too long to be a host name.
static bool dns_key(const char* name, std::string& key) {
    // Names over 511 bytes are rejected before lower-casing; e.g. "Host.LAN" becomes the key
    // "host.lan".
    size_t len = strlen(name);
    if (len > 511) return false;
    key.resize(len);
    for (size_t i = 0; i < len; ++i)
        key[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    return true;
}

// A dotted IPv4 literal is converted directly and never cached; otherwise a fresh cache entry
// answers; otherwise the resolver is called with the lower-cased key and its answer cached. The
// caller frees the result with hostent_free.
HOSTENT* net_dns(const char* name) {
    if (!name || !*name) return nullptr;
    struct in_addr a;
    if (inet_pton(AF_INET, name, &a) == 1) return hostent_make(a);
    std::string key;
    if (!dns_key(name, key)) return nullptr;
    time_t now = time(nullptr);
    {
        std::lock_guard<std::mutex> guard(dns_lock);
        HASH_ENTRY* e = dns_cache ? hash_search(dns_cache, key.c_str()) : nullptr;
        if (e) {
            // Fresh while store time plus DNS_CACHE_LIFETIME is not before now; e.g. lifetime 300
            // and stored at 1000 serves through 1300 and is purged at 1301. A stale or unparsable
            // entry is purged before resolving.
            if (e->time + DNS_CACHE_LIFETIME >= now &&
                inet_pton(AF_INET, static_cast<const char*>(e->data), &a) == 1) {
                perflog().set_dns_hit(1);
                stat_count("DNS cache", "hit");
                putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: hit: %s -> %s", key.c_str(),
                       static_cast<const char*>(e->data));
                return hostent_make(a);
            }
            hash_purge(dns_cache, key.c_str());
        }
    }
    // The lock is released during the resolver call so a slow lookup does not block other threads'
    // hits; two threads missing the same name may both resolve it.
    HOSTENT* h = p_gethostbyname(key.c_str());
    if (!h) {
        perflog().set_dns_fail(1);
        putlog(LOG_ERROR, "DNS: failed: %s", key.c_str());
        return nullptr;
    }
    char dotted[INET_ADDRSTRLEN];
    // The cache keeps the text form, re-parsed with inet_pton on each hit.
    inet_ntop(AF_INET, h->addr, dotted, sizeof(dotted));
    {
        std::lock_guard<std::mutex> guard(dns_lock);
        if (dns_cache) {
            // now was taken before the resolver call, so an entry's age includes the lookup time.
            HASH_ENTRY* e = hash_insert(dns_cache, key.c_str(), xstrdup(dotted));
            if (e) e->time = now;
        }
    }
    perflog().set_dns_miss(1);
    stat_count("DNS cache", "miss");
    putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: insert: %s -> %s", key.c_str(), dotted);
    return h;
}

void net_dns_purge(const char* name) {
    if (!name || !*name) return;
    struct in_addr a;
    // Literals are never cached, so they return early; lower-casing as in net_dns lets any
    // spelling purge the entry.
    if (inet_pton(AF_INET, name, &a) == 1) return;
    std::string key;
    if (!dns_key(name, key)) return;
    putlog(LOG_NETWORK, "purged dns: %s", key.c_str());
    std::lock_guard<std::mutex> guard(dns_lock);
    if (dns_cache) hash_purge(dns_cache, key.c_str());
}

void dnscache_clean(void*) {
    std::lock_guard<std::mutex> guard(dns_lock);
    // The void* argument is ignored; the lock serializes expiry with net_dns's lookups and
    // inserts.
    if (dns_cache) hash_expire(dns_cache, DNS_CACHE_LIFETIME + 1);
}

// Lists every entry with its age in seconds, e.g. stored at 1000 and listed at 1042 gives 42;
// stale entries not yet expired are included.
std::vector<DNS_CACHE_ITEM> net_dns_list() {
    std::vector<DNS_CACHE_ITEM> out;
    time_t now = time(nullptr);
    std::lock_guard<std::mutex> guard(dns_lock);
    if (!dns_cache) return out;
    for (uint32_t i = 0; i < dns_cache->buckets; ++i)
        for (HASH_ENTRY* e = dns_cache->bucket[i]; e; e = e->next)
            out.push_back({e->name, static_cast<const char*>(e->data), now - e->time});
    return out;
}

// Overwrites an entry's store time, which moves its expiry; an old time makes the next net_dns
// miss. False when the name has no entry or there is no cache.
bool net_dns_set_time(const char* name, time_t when) {
    std::string key;
    if (!name || !dns_key(name, key)) return false;
    std::lock_guard<std::mutex> guard(dns_lock);
    HASH_ENTRY* e = dns_cache ? hash_search(dns_cache, key.c_str()) : nullptr;
    if (!e) return false;
    e->time = when;
    return true;
}

// ------------------------------------------------------------- connecting

static int connect_failed(const char* host, int code) {
    // Every failure of net_connect ends here: the host's cache entry is dropped so the next
    // attempt re-resolves, and code passes through unchanged: -1 bad arguments, -3 resolution
    // failed, -2 socket or connect failed.
    net_dns_purge(host);
    stat_count("network", "failed connections");
    perflog().set_connection_fail(1);
    return code;
}

// Monotonic milliseconds, so wall-clock changes neither shorten nor stretch the connect deadline.
static int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Returns a connected blocking socket or a negative code. timeout is in seconds, negative meaning
// no limit; local, when not INADDR_ANY, is the source address in network byte order.
int net_connect(const char* host, int port, in_addr_t local, int timeout) {
    if (!host || port <= 0 || port > 65535) return connect_failed(host, -1);
    HOSTENT* h = net_dns(host);
    if (!h) {
        stat_count("network", "DNS failures");
        return connect_failed(host, -3);
    }
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    memcpy(&sa.sin_addr, h->addr, 4);
    // Freed as soon as the address is copied; only the first address is ever tried.
    hostent_free(h);

    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return connect_failed(host, -2);
    setint(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setint(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    apply_buffers(fd);
    apply_keepalive(fd);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Non-blocking while connecting so poll can enforce the timeout; net_blocking switches it back
    // once connected.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    if (local != INADDR_ANY) {
        struct sockaddr_in la {};
        la.sin_family = AF_INET;
        la.sin_addr.s_addr = local;
        // Choose the port at connect time, so that source ports are shared
        // across destinations.
        setint(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
        // A bind failure is only logged; the connect proceeds from a kernel-chosen source address.
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&la), sizeof(la)) != 0) {
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &la.sin_addr, dotted, sizeof(dotted));
            putlog(LOG_ERROR | LOG_NETWORK, "failed to bind on %s for outgoing connection", dotted);
        }
    }

    bool ok = false;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0) {
        ok = true;
    } else if (errno != EINPROGRESS && errno != EINTR) {
        putlog(LOG_ERROR | LOG_NETWORK, "%s %s:%s", "net_connect", host, wsa_strerror(errno));
    } else {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s %s:%s", "net_connect", host, wsa_strerror(errno));
        // The deadline is absolute; e.g. timeout 5 at 10000 ms gives 15000, and each poll waits
        // only for what remains, clamped at 0.
        int64_t deadline = timeout < 0 ? -1 : mono_ms() + static_cast<int64_t>(timeout) * 1000;
        for (;;) {
            struct pollfd p = {fd, POLLOUT, 0};
            int ms =
                deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - mono_ms()));
            int r = poll(&p, 1, ms);
            if (r > 0) {
                // Writability alone is not success: SO_ERROR tells whether the handshake completed
                // or was refused.
                ok = net_get_error(fd, "net_connect", __LINE__) == 0;
                break;
            }
            if (r < 0) {
                int e = errno;
                putlog(LOG_ERROR | LOG_NETWORK, "%s: %s poll[%d]: %s", "net_connect", host, r,
                       wsa_strerror(e));
                // EINTR polls again with the remaining time; a timeout or other poll error reads
                // and logs SO_ERROR, then fails.
                if (e == EINTR) continue;
            }
            net_get_error(fd, "net_connect", __LINE__);
            break;
        }
        if (!ok) putlog(LOG_ERROR | LOG_NETWORK, "%s: failed to %s", "net_connect", host);
    }
    if (!ok) {
        close(fd);
        return connect_failed(host, -2);
    }
    // Its result is ignored; a successful call hands back a blocking socket.
    net_blocking(fd, 1);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: successful [fd:%d] to %s:%d", "net_connect", fd, host,
           port);
    stat_count("network", "successful connections");
    perflog().set_new_connection(1);
    return fd;
}

// These overloads use any local address; the two-argument form waits without a time limit.
int net_connect(const char* host, int port, int timeout) {
    return net_connect(host, port, INADDR_ANY, timeout);
}

int net_connect(const char* host, int port) {
    return net_connect(host, port, INADDR_ANY, -1);
}
