/*
 * A connection endpoint that wraps a descriptor, with an optional TLS client session, a read-ahead
 * input buffer and an output queue, each stored in multiples of a 64 KiB chunk. ReadFor and
 * GetLine fill and consume the input, and ReadFor moves data through a thread-local work area or
 * straight into the caller's buffer. Write sends at once when nothing is queued and queues what
 * the kernel did not take; Flush and SendFile drain the queue in blocking mode. Rate limits come
 * from reference-counted LimitGroup objects that several sockets can share, and Throttle hands out
 * a quota for each 100 ms window. Callbacks registered on a socket receive its read, write and
 * error events. The blocking mode, nodelay state and socket type are cached per descriptor to save
 * system calls.
 */
#include "net/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/uio.h>
#include <poll.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "base/options.h"
#include "base/mem.h"
#include "net/network.h"
#include "base/stats.h"

// Guards the reference counts of LimitGroup objects shared between sockets, in SetRate and in the
// destructor.
std::mutex atomlock;
bool tls_verify_peer = true;
std::string tls_ca_file;
// GetLine drops the input once this many bytes are held without a newline.
int64_t SOCKET_MAX_LINE = 262144;
int SOCKET_WRITE_TIMEOUT = 60;

// Buffer capacities are rounded up to multiples of this size, and only buffers of exactly one
// chunk go back to the spare list.
static const int64_t CHUNK = 65536;
static const int64_t DIRECT_READ_MIN = 16384; // reads this large skip the work area

Atom::~Atom() {
    // Destroying an Atom that still has references is fatal.
    if (refs_ != 0) fatal_assertion("src/socket", __LINE__, "~Atom");
}

static int64_t elapsed_ms(const struct timeval& since) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Wall-clock difference. Example: since 10.900 s and now 11.100 s give 1000 + (100000 -
    // 900000) / 1000 = 200.
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_usec - since.tv_usec) / 1000;
}

static int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// poll() that resumes after EINTR with the remaining time; wait_ms < 0 waits
// without limit.
static int poll_one(int fd, short events, int64_t wait_ms, short* revents) {
    // The deadline is fixed once, so a retry after EINTR waits only for what is left. Example: a
    // 1000 ms wait interrupted after 300 ms polls again for 700 ms.
    int64_t deadline = wait_ms < 0 ? -1 : now_ms() + wait_ms;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int ms = -1;
        if (deadline >= 0) ms = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        // revents is written on a time-out too, where it is 0. The result follows poll: 0 means
        // timed out, -1 means an error.
        if (revents) *revents = p.revents;
        return r;
    }
}

// The quota is a tenth of the rate, one 100 ms window's share, and at least 1. Example: rate 50000
// gives 5000, and rate 5 gives 1.
LimitGroup::LimitGroup(int64_t r) : rate(r), quota(std::max<int64_t>(1, r / 10)) {
    gettimeofday(&window_start, nullptr);
}

int64_t LimitGroup::Incr(int64_t n) {
    std::lock_guard<std::mutex> guard(mutex);
    count += n;
    return count;
}

// ---------------------------------------------------------------- TLS set-up

static std::mutex tls_ctx_lock;
static SSL_CTX* tls_client_ctx = nullptr;

void SSL_thread_setup() {
    // Loads the error strings that Encrypt's failure log prints.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void SSL_thread_cleanup() {
    tls_client_reset();
}

void tls_client_reset() {
    // Drops only the shared reference. Sockets keep their own until TlsEnd, and the next
    // tls_client_context builds a new context, which reads tls_ca_file again.
    std::lock_guard<std::mutex> guard(tls_ctx_lock);
    if (tls_client_ctx) SSL_CTX_free(tls_client_ctx);
    tls_client_ctx = nullptr;
}

// The shared client context, with one extra reference for the caller.
static SSL_CTX* tls_client_context() {
    std::lock_guard<std::mutex> guard(tls_ctx_lock);
    // Built lazily and only once, under the lock. When the trust store cannot be loaded, the
    // failure is logged and the context is kept anyway.
    if (!tls_client_ctx) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return nullptr;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // Partial writes let SSL_write return part of a block. A moving buffer is needed because a
        // retried write passes out_buf, which ConsumeOut and Resize may have moved.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        int ok = tls_ca_file.empty()
                     ? SSL_CTX_set_default_verify_paths(ctx)
                     : SSL_CTX_load_verify_locations(ctx, tls_ca_file.c_str(), nullptr);
        if (ok != 1)
            putlog(LOG_ERROR | LOG_NETWORK, "[socket] failed to load the TLS trust store %s",
                   tls_ca_file.empty() ? "(system)" : tls_ca_file.c_str());
        tls_client_ctx = ctx;
    }
    // Each caller gets its own reference, which TlsEnd, or Encrypt on failure, releases.
    SSL_CTX_up_ref(tls_client_ctx);
    return tls_client_ctx;
}

// ---------------------------------------------------------------- Socket

Socket::Socket() : Socket(-1) {}

Socket::Socket(int descriptor)
    : fd(descriptor), timeout(CLIENT_POOL_TIMEOUT), write_timeout(SOCKET_WRITE_TIMEOUT) {
    gettimeofday(&start, nullptr);
    // The kernel's send time-out is set only when there is a descriptor; Set_write_timeout applies
    // it later otherwise.
    if (fd >= 0) Set_write_timeout(write_timeout);
}

Socket::~Socket() {
    // The order matters: queued bytes are sent while TLS and the descriptor still work, then TLS
    // ends, then the descriptor closes.
    Flush();
    TlsEnd();
    if (fd != -1) close(fd);
    fd = -1;
    xfree(in_base_);
    xfree(out_buf);
    {
        std::lock_guard<std::mutex> guard(atomlock);
        // A group is freed here only when Delete reports true; otherwise other sockets still use
        // it.
        if (read_limit && read_limit->Delete()) delete read_limit;
        if (write_limit && write_limit->Delete()) delete write_limit;
        read_limit = write_limit = nullptr;
    }
    perflog().set_bytes_in(static_cast<uint64_t>(bytes_in));
    perflog().set_bytes_out(static_cast<uint64_t>(bytes_out));
    if (global_stats) {
        if (bytes_out > 0) global_stats->Increment("network", "bytes out", static_cast<uint64_t>(bytes_out));
        if (bytes_in > 0) global_stats->Increment("network", "bytes in", static_cast<uint64_t>(bytes_in));
    }
}

void Socket::TlsEnd() {
    if (ssl) {
        // Tell the peer we are done before the descriptor goes; the send is
        // bounded by the write time-out, and we do not wait for its answer.
        if (encrypted && !failed && fd >= 0) SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
    }
    // Releases this socket's reference on the shared context.
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
    encrypted = false;
}

void Socket::Set_write_timeout(int seconds) {
    write_timeout = seconds;
    if (fd < 0) return;
    // A time-out of 0 means the kernel never times out a send; negative values are treated as 0.
    struct timeval tv = {seconds > 0 ? seconds : 0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void Socket::Set_start() {
    gettimeofday(&start, nullptr);
}
int64_t Socket::Get_delay() const {
    return elapsed_ms(start);
}

// The cached mode is keyed by descriptor: when fd changes, every cached value becomes unknown (-1)
// and is read afresh.
void Socket::SyncModeCache() {
    if (mode_fd_ == fd) return;
    mode_fd_ = fd;
    fl_ = nodelay_ = stream_ = -1;
}

// Only stream sockets change mode (as net_blocking does); the mode of any
// other descriptor is left alone.
void Socket::Blocking(bool on) {
    if (fd < 0) return;
    SyncModeCache();
    if (stream_ < 0) {
        int type = 0;
        socklen_t len = sizeof(type);
        // getsockopt fails on a descriptor that is no socket, so stream_ becomes 0 and its mode is
        // never changed.
        stream_ = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    }
    if (!stream_) return;
    if (fl_ < 0) fl_ = fcntl(fd, F_GETFL);
    if (fl_ < 0) {
        putlog(LOG_ERROR, "%s %d: %s", "net_blocking", fd, wsa_strerror(errno));
        return;
    }
    // Example: flags holding O_NONBLOCK with on true clear that bit. When nothing would change, no
    // fcntl is made.
    int want = on ? (fl_ & ~O_NONBLOCK) : (fl_ | O_NONBLOCK);
    if (want == fl_) return;
    if (fcntl(fd, F_SETFL, want) != 0) {
        putlog(LOG_ERROR, "%s %d: %s", "net_blocking", fd, wsa_strerror(errno));
        // The cache is made unknown, so the next call reads the flags again.
        fl_ = -1;
        return;
    }
    fl_ = want;
}

bool Socket::IsBlocking() {
    // No descriptor, or flags that cannot be read, both count as blocking.
    if (fd < 0) return true;
    SyncModeCache();
    if (fl_ < 0) fl_ = fcntl(fd, F_GETFL);
    return fl_ < 0 || !(fl_ & O_NONBLOCK);
}

void Socket::Nodelay(bool on) {
    if (fd < 1) return;
    SyncModeCache();
    if (nodelay_ == (on ? 1 : 0)) return;
    // nodelay_ is updated only when set_nodelay succeeds, so a failed attempt is retried on the
    // next call.
    if (set_nodelay(fd, on ? 1 : 0) == 0) nodelay_ = on ? 1 : 0;
}

bool Socket::HasBufferedInput() const {
    // Decrypted bytes still held inside the TLS session count as buffered input.
    return in_count > 0 || (encrypted && ssl && SSL_pending(ssl) > 0);
}

namespace {

// A few chunk-sized buffers kept per thread: a worker that parks a client
// gives its input and output buffers back here, and the next connection it
// serves takes them again, instead of a free and an allocation of a chunk
// for every request.
struct SpareChunks {
    char* p[4] = {};
    int n = 0;
    ~SpareChunks() {
        while (n > 0)
            free(p[--n]);
    }
};
// One list per thread, so no lock is needed; the destructor frees the list when the thread ends.
thread_local SpareChunks spare_chunks;

void give_back(char*& buf, int64_t& cap) {
    // At most four are kept, and only buffers of exactly one chunk; anything else is freed.
    if (buf && cap == CHUNK && spare_chunks.n < 4)
        spare_chunks.p[spare_chunks.n++] = buf;
    else
        free(buf);
    buf = nullptr;
    cap = 0;
}

} // namespace

void Socket::ReleaseBuffers() {
    // Empty input gives its storage back. Held input is copied into a block of its own size: 300
    // bytes held in 64 KiB move into a 300-byte block. A buffer that is exactly full is kept as it
    // is.
    if (in_count == 0) {
        give_back(in_base_, in_capacity);
        in_buf = nullptr;
        scan_pos_ = 0;
    } else if (in_count < in_capacity) {
        // Held input (a request header still arriving) keeps only its bytes.
        char* kept = static_cast<char*>(malloc(static_cast<size_t>(in_count)));
        if (!kept) fatal_assertion("src/socket", __LINE__, "ReleaseBuffers", in_count);
        memcpy(kept, in_buf, static_cast<size_t>(in_count));
        give_back(in_base_, in_capacity);
        in_base_ = in_buf = kept;
        in_capacity = in_count;
    }
    // The output storage goes only when nothing is queued.
    if (out_count == 0) give_back(out_buf, out_capacity);
}

// The read area belongs to the thread, not to the socket: a read uses it only
// until its bytes are copied out, and sockets that come and go (parked
// clients, pooled servers) then cost no allocation per request.
char* Socket::WorkArea() {
    thread_local std::unique_ptr<char[]> area;
    thread_local int64_t area_size = 0;
    // The area only grows, to at least 1024 bytes and BLOCKSIZE, and there is one per thread.
    // work_size_ tells the caller how large it is.
    int64_t want = std::max(BLOCKSIZE, 1024);
    if (area_size < want) {
        // Reads overwrite the area: no need to zero-fill it.
        area.reset(new char[static_cast<size_t>(want)]);
        area_size = want;
    }
    work_size_ = area_size;
    return area.get();
}

void Socket::Resize(int64_t size, int which) {
    // Pending input is moved to the front first, so the new size covers it from offset 0.
    if (which == 0) CompactIn(); // the size counts from the start of the storage
    char*& buf = which ? out_buf : in_base_;
    int64_t& cap = which ? out_capacity : in_capacity;
    if (size <= 0) {
        Clear(which);
        return;
    }
    // An existing buffer is kept when it is large enough and less than a chunk too large. Example:
    // size 70000 with capacity 131072 is kept; with 262144 it is reallocated to 131072, which is
    // 70000 rounded up.
    if (buf && cap >= size && cap < size + CHUNK) return;
    int64_t n = (size + CHUNK - 1) / CHUNK * CHUNK;
    // A spare chunk is taken only for a new buffer of one chunk.
    if (!buf && n == CHUNK && spare_chunks.n > 0) {
        buf = spare_chunks.p[--spare_chunks.n];
        cap = n;
    } else {
        char* p = static_cast<char*>(realloc(buf, static_cast<size_t>(n)));
        if (!p) fatal_assertion("src/socket", __LINE__, "Resize", n);
        buf = p;
        cap = n;
    }
    // After CompactIn the data starts at the storage, so in_buf may point there.
    if (which == 0) in_buf = in_base_;
}

void Socket::CompactIn() {
    if (in_buf == in_base_) return;
    if (in_count > 0) memmove(in_base_, in_buf, static_cast<size_t>(in_count));
    in_buf = in_base_;
}

void Socket::Clear(int which) {
    char*& buf = which ? out_buf : in_base_;
    int64_t& cap = which ? out_capacity : in_capacity;
    (which ? out_count : in_count) = 0;
    // Storage above one chunk is freed, and a one-chunk buffer stays for reuse.
    if (cap > CHUNK) {
        free(buf);
        buf = nullptr;
        cap = 0;
    }
    if (which == 0) {
        in_buf = in_base_;
        scan_pos_ = 0;
    }
}

void Socket::AppendIn(const char* bytes, int64_t n) {
    if (n <= 0) return;
    // The room counts from in_buf's offset; Resize compacts before it grows.
    if ((in_buf - in_base_) + in_count + n > in_capacity) Resize(in_count + n, 0);
    memcpy(in_buf + in_count, bytes, static_cast<size_t>(n));
    in_count += n;
}

void Socket::AppendOut(const char* bytes, int64_t n) {
    if (n <= 0) return;
    if (out_count + n > out_capacity) Resize(out_count + n, 1);
    memcpy(out_buf + out_count, bytes, static_cast<size_t>(n));
    out_count += n;
}

void Socket::ConsumeIn(int64_t n) {
    n = std::min(n, in_count);
    if (n == in_count) {
        Clear(0);
        return;
    }
    in_buf += n; // skipped, not moved: the rest is often a whole body block
    in_count -= n;
    // The scan position moves with the data, so GetLine does not scan the same bytes again.
    scan_pos_ = std::max<int64_t>(0, scan_pos_ - n);
}

void Socket::ConsumeOut(int64_t n) {
    n = std::min(n, out_count);
    if (n == out_count) {
        Clear(1);
        return;
    }
    // The rest moves to the front, because every write sends from out_buf.
    memmove(out_buf, out_buf + n, static_cast<size_t>(out_count - n));
    out_count -= n;
}

int64_t Socket::PushFront(const void* bytes, int64_t length) {
    int64_t previous = in_count;
    if (length <= 0) return previous;
    // Resize compacts first and ensures room for both parts; the held bytes then shift right to
    // make space in front.
    Resize(in_count + length, 0);
    memmove(in_buf + length, in_buf, static_cast<size_t>(in_count));
    memcpy(in_buf, bytes, static_cast<size_t>(length));
    in_count += length;
    // The bytes put in front may hold a newline, so scanning starts over.
    scan_pos_ = 0;
    return previous;
}

int64_t Socket::XferToString(std::string& out, int which) {
    char* data = which ? out_buf : in_buf;
    int64_t& count = which ? out_count : in_count;
    int64_t n = count;
    if (n > 0) out.append(data, static_cast<size_t>(n));
    char*& storage = which ? out_buf : in_base_;
    // The storage is freed, not kept as a spare, so the socket holds no buffer afterwards.
    free(storage);
    storage = nullptr;
    (which ? out_capacity : in_capacity) = 0;
    count = 0;
    if (which == 0) {
        in_buf = nullptr;
        scan_pos_ = 0;
    }
    return n;
}

// One read from the descriptor or the TLS session. A TLS record that arrives
// in pieces is waited for up to wait_ms (no waiting when negative).
int64_t Socket::RawRead(char* buf, int64_t n, int wait_ms, bool nowait) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!encrypted) {
        for (;;) {
            ssize_t r = recv(fd, buf, static_cast<size_t>(n), nowait ? MSG_DONTWAIT : 0);
            if (r < 0 && errno == EINTR) continue;
            // recv fails on a descriptor that is no socket, such as a pipe. read has no per-call
            // non-blocking flag, so the descriptor itself is switched to non-blocking.
            if (r < 0 && errno == ENOTSOCK) {
                if (nowait) Blocking(false);
                r = read(fd, buf, static_cast<size_t>(n));
            }
            return r;
        }
    }
    // With nowait, a non-blocking descriptor makes SSL_read report WANT_READ instead of blocking.
    if (nowait) Blocking(false);
    int64_t deadline = wait_ms < 0 ? -1 : now_ms() + wait_ms;
    for (;;) {
        ERR_clear_error();
        int r = SSL_read(ssl, buf, static_cast<int>(std::min<int64_t>(n, INT32_MAX)));
        if (r > 0) return r;
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        // The deadline is fixed once. Example: wait_ms 2000 polls for whatever remains of the 2000
        // ms on each retry.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            int64_t left = deadline < 0 ? -1 : deadline - now_ms();
            if (left <= 0) {
                errno = EAGAIN;
                return -1;
            }
            short ev = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            if (poll_one(fd, ev, left, nullptr) <= 0) {
                errno = EAGAIN;
                return -1;
            }
            continue;
        }
        if (err == SSL_ERROR_SYSCALL && errno == 0) return 0; // peer closed without notice
        // Other failures report EPROTO when the library left errno unset.
        if (errno == 0) errno = EPROTO;
        return -1;
    }
}

// One write to the descriptor or the TLS session. On a blocking descriptor
// the kernel's send time-out (write_timeout) bounds the wait; running into it
// is reported as ETIMEDOUT.
int64_t Socket::RawWrite(const char* buf, int64_t n) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    int64_t r;
    if (!encrypted) {
        for (;;) {
            // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a SIGPIPE.
            r = send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == ENOTSOCK) r = write(fd, buf, static_cast<size_t>(n));
            break;
        }
    } else {
        ERR_clear_error();
        errno = 0;
        int w = SSL_write(ssl, buf, static_cast<int>(std::min<int64_t>(n, INT32_MAX)));
        if (w > 0) return w;
        int err = SSL_get_error(ssl, w);
        // A TLS write that needs to wait reports EAGAIN; any other failure without a usable errno
        // becomes EPIPE.
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
            errno = EAGAIN;
        } else if (errno == 0 || errno == EAGAIN) {
            errno = EPIPE;
        }
        r = -1;
    }
    // On a blocking descriptor EAGAIN can only mean that SO_SNDTIMEO expired. A non-blocking one
    // keeps EAGAIN, so Write queues the bytes instead.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int e = errno;
        errno = IsBlocking() ? ETIMEDOUT : e;
    }
    return r;
}

int64_t Socket::Read(void* buffer, int64_t length, int wait) {
    // READ_POLLED reads without waiting and without a poll. Otherwise the wait is in seconds: 5
    // becomes 5000 ms, and a negative wait is unlimited.
    if (wait == READ_POLLED) return ReadFor(buffer, length, 0, true);
    return ReadFor(buffer, length, wait < 0 ? -1 : static_cast<int64_t>(wait) * 1000, false);
}

int64_t Socket::ReadWithin(void* buffer, int64_t length, int64_t wait_ms) {
    return ReadFor(buffer, length, wait_ms < 0 ? -1 : wait_ms, false);
}

int64_t Socket::ReadFor(void* buffer, int64_t length, int64_t wait, bool polled) {
    // Fill mode, with a null buffer or a negative length, reads one batch into the input buffer
    // and returns its count. Otherwise buffered bytes are copied first and a read tops them up.
    // The result is what was delivered, 0 for nothing or end of stream, and -1 on error.
    bool fill = length < 0 || buffer == nullptr;
    if (!fill && length == 0) return 0;
    // Waiting on a plain descriptor: the read comes first and the poll only
    // when it found nothing, as input usually is there already.
    if (wait > 0 && !polled && !encrypted && (fill || in_count < length)) {
        errno = 0;
        // This inner call takes the peek path. EAGAIN means nothing is there yet, so the code
        // falls through to the poll; any other empty result is returned.
        int64_t got = ReadFor(buffer, length, 0, false);
        if (got != 0) return got;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0; // end of the stream
    }
    char* dest = static_cast<char*>(buffer);
    bool may_read = true;
    bool nowait = polled;
    int64_t started = now_ms();
    // A look without waiting on a plain descriptor: the read itself tells
    // (EAGAIN is "nothing yet"), no poll first.
    const bool peek = wait == 0 && !encrypted && (fill || in_count < length);
    if (peek) nowait = true;
    // A read that was not to wait and found nothing has read nothing; a look
    // that failed otherwise marks the socket failed.
    auto settle = [&](int64_t got) -> int64_t {
        // Only a non-waiting read on a plain descriptor is settled; other results pass through
        // unchanged.
        if (got >= 0 || !nowait || polled || encrypted) return got;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (peek) failed = true;
        return got;
    };
    // A wait happens only when the buffered bytes cannot satisfy the request. On a time-out with
    // some bytes buffered, those are returned without a read.
    if (!nowait && wait != -1 && (fill || in_count < length)) {
        bool pending = encrypted && ssl && SSL_pending(ssl) > 0;
        if (!pending) {
            short rev = 0;
            int r = poll_one(fd, POLLIN | POLLPRI, wait, &rev);
            if (r == 0) {
                if (in_count == 0) return 0;
                may_read = false; // serve what is buffered without waiting
            } else if (r < 0 || (rev & (POLLERR | POLLHUP | POLLNVAL))) {
                failed = true;
                if (in_count == 0 && (r < 0 || !(rev & POLLIN))) return -1;
                if (!(rev & POLLIN)) may_read = false;
            }
        }
        // The wait is over: the read itself must not block (readable with
        // nothing to read is the end of the stream and reads 0).
        nowait = true;
    }

    int64_t delivered = 0;
    if (!fill) {
        int64_t take = std::min(length, in_count);
        if (take > 0) memcpy(dest, in_buf, static_cast<size_t>(take));
        // When the buffer satisfies the whole request, no system call is made; a callback
        // returning -1 turns the result into -1.
        if (take == length) {
            ConsumeIn(take);
            return CallBackEvent(CB_READ, length, dest) == -1 ? -1 : length;
        }
        ConsumeIn(take);
        delivered = take;
    }

    int64_t n = 0;
    if (may_read) {
        int64_t allow = Throttle(0);
        // Throttle returns 0 when there is no limit, so each read is capped at BLOCKSIZE.
        if (allow <= 0 || allow > BLOCKSIZE) allow = BLOCKSIZE;
        int left = -1;
        if (wait != -1)
            left = static_cast<int>(
                std::min<int64_t>(INT32_MAX, std::max<int64_t>(0, wait - (now_ms() - started))));
        // Filling a buffer that has room: the kernel copies straight into it
        // (as far as its first chunk goes, so its storage stays reusable).
        if (fill && in_count < CHUNK) {
            // Resize compacts and ensures one chunk, so the read fits behind the held bytes.
            // Example: with 60000 bytes held, at most 5536 more are read.
            Resize(CHUNK, 0);
            allow = std::min(allow, CHUNK - in_count);
            n = settle(RawRead(in_buf + in_count, allow, left, nowait));
            if (n > 0) {
                if (read_limit) read_limit->Incr(n);
                bytes_in += n;
                in_count += n;
            }
            // Fill mode returns the raw count and fires no callback.
            return n;
        }
        // A large read goes straight into the caller's buffer; a small one
        // reads a whole block ahead into the work area.
        if (!fill && length - delivered >= DIRECT_READ_MIN) {
            allow = std::min(allow, length - delivered);
            n = settle(RawRead(dest + delivered, allow, left, nowait));
            if (n > 0) {
                if (read_limit) read_limit->Incr(n);
                bytes_in += n;
                delivered += n;
            }
        } else {
            char* work = WorkArea();
            allow = std::min(allow, work_size_);
            n = settle(RawRead(work, allow, left, nowait));
            if (n > 0) {
                if (read_limit) read_limit->Incr(n);
                bytes_in += n;
                if (fill) {
                    AppendIn(work, n);
                } else {
                    // Bytes beyond the request stay in the input buffer for the next read.
                    int64_t c = std::min(n, length - delivered);
                    memcpy(dest + delivered, work, static_cast<size_t>(c));
                    AppendIn(work + c, n - c);
                    delivered += c;
                }
            }
        }
    }
    if (delivered > 0) {
        // When the read failed after buffered bytes were delivered, CB_READ fires first, then
        // CB_ERROR, and the delivered count is still returned.
        int r = CallBackEvent(CB_READ, delivered, dest);
        if (n < 0) CallBackEvent(CB_ERROR, -1, nullptr);
        return r == -1 ? -1 : delivered;
    }
    return n;
}

int64_t Socket::GetLine(char* destination, int64_t size, int wait) {
    // scan_pos_ remembers how far the input was searched, so each new block costs only a scan of
    // its own bytes.
    const char* nl = nullptr;
    for (;;) {
        if (in_count > scan_pos_)
            nl = static_cast<const char*>(
                memchr(in_buf + scan_pos_, '\n', static_cast<size_t>(in_count - scan_pos_)));
        if (nl) break;
        scan_pos_ = in_count;
        // The limit is checked before more is read, so the input cannot grow much past it.
        if (in_count >= SOCKET_MAX_LINE) {
            putlog(LOG_ERROR | LOG_NETWORK, "[socket] line longer than %lld bytes, dropped",
                   static_cast<long long>(SOCKET_MAX_LINE));
            Clear(0);
            return -1;
        }
        int64_t r = Read(nullptr, -1, wait);
        // End of stream, nothing within the wait, or an error is returned as it came, and partial
        // lines stay buffered.
        if (r <= 0) return r;
    }
    int64_t linelen = nl - in_buf + 1;
    int64_t copied = linelen;
    // The whole line is always consumed. Example: with size 10 and a 25-byte line, 9 bytes and a
    // NUL are copied, 10 is returned and 25 bytes leave the buffer. Without a destination only the
    // line length is returned.
    if (size != -1 && destination != nullptr && size > 0) {
        if (linelen < size) {
            memcpy(destination, in_buf, static_cast<size_t>(linelen));
            destination[linelen] = '\0';
        } else {
            memcpy(destination, in_buf, static_cast<size_t>(size - 1));
            destination[size - 1] = '\0';
            copied = size;
        }
    }
    ConsumeIn(linelen);
    scan_pos_ = 0;
    return copied;
}

int64_t Socket::Write(const void* data, int64_t length) {
    const char* bytes = static_cast<const char*>(data);
    // A null pointer turns the call into a flush step: length -1 sends part of the queue without
    // adding bytes.
    if (bytes == nullptr) length = -1;
    bool error = false;
    int64_t written = 0;
    // With nothing queued and not frozen, the bytes go to the kernel at once and the rest is
    // queued. While frozen everything is queued. The result counts only bytes sent now, or -1 on
    // error.
    if (out_count == 0 || frozen) {
        if (length < 0) {
            CallBackEvent(CB_WRITE, -1, nullptr);
            return 0;
        }
        if (failed) {
            CallBackEvent(CB_ERROR, -1, nullptr);
            return -1;
        }
        if (out_count == 0 && !frozen && length > 0) {
            int64_t allow = Throttle(1);
            if (allow <= 0 || allow > length) allow = length;
            int64_t w = RawWrite(bytes, allow);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // A non-blocking descriptor that is full switches to blocking, so later writes
                    // wait; the unsent bytes are queued below.
                    Blocking(true);
                } else {
                    putlog(LOG_ERROR | LOG_NETWORK, "[socket write.2] %s", wsa_strerror(errno));
                    failed = true;
                    error = true;
                }
                w = 0;
            }
            written = w;
        }
        if (written < length) AppendOut(bytes + written, length - written);
        if (written > 0) {
            if (write_limit) write_limit->Incr(written);
            bytes_out += written;
        }
    } else if (length > 0 && !failed && !encrypted && !write_limit && fd >= 0 &&
               WriteQueuedWith(bytes, length, &written, &error)) {
        // the queued bytes and the new ones left together
    } else {
        // The queued bytes are sent first, from the front and within the quota, for TLS,
        // rate-limited, failed or non-socket cases and for flush steps.
        if (length > 0) AppendOut(bytes, length);
        if (failed) {
            error = true;
        } else {
            int64_t allow = Throttle(1);
            int64_t n = out_count;
            if (allow > 0 && allow < n) n = allow;
            int64_t w = RawWrite(out_buf, n);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    Blocking(true);
                } else {
                    putlog(LOG_ERROR | LOG_NETWORK, "[socket write.1] %s", wsa_strerror(errno));
                    failed = true;
                    error = true;
                }
            } else {
                if (write_limit) write_limit->Incr(w);
                bytes_out += w;
                ConsumeOut(w);
                written = w;
            }
        }
    }
    if (error) {
        CallBackEvent(CB_ERROR, -1, nullptr);
        return -1;
    }
    // Callbacks see the caller's full length and bytes, even when part of them was only queued.
    CallBackEvent(CB_WRITE, length, length < 0 ? nullptr : bytes);
    return written;
}

// One system call for what is queued plus `length` new bytes. False when
// the descriptor is no socket (the caller writes the usual way); otherwise
// whatever the kernel did not take stays queued, in order.
bool Socket::WriteQueuedWith(const char* bytes, int64_t length, int64_t* written, bool* error) {
    struct iovec iov[2];
    // The queue comes before the new bytes, so the order on the wire is kept.
    iov[0].iov_base = out_buf;
    iov[0].iov_len = static_cast<size_t>(out_count);
    iov[1].iov_base = const_cast<char*>(bytes);
    iov[1].iov_len = static_cast<size_t>(length);
    struct msghdr m {};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    ssize_t w;
    do {
        w = sendmsg(fd, &m, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w < 0 && errno == ENOTSOCK) return false;
    *written = 0;
    if (w < 0) {
        // On a non-blocking descriptor nothing was sent: all the new bytes are queued and the
        // descriptor becomes blocking. On a blocking one, EAGAIN is the send time-out.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !IsBlocking()) {
            Blocking(true);
            AppendOut(bytes, length);
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
        putlog(LOG_ERROR | LOG_NETWORK, "[socket write.1] %s", wsa_strerror(errno));
        failed = true;
        *error = true;
        return true;
    }
    bytes_out += w;
    // Example: 100 queued and 50 new bytes, with 120 taken, use up the queue and 20 new bytes, and
    // the last 30 are queued. The 120 written includes the queued bytes.
    int64_t from_queue = std::min<int64_t>(w, out_count);
    ConsumeOut(from_queue);
    int64_t from_new = w - from_queue;
    if (from_new < length) AppendOut(bytes + from_new, length - from_new);
    *written = w;
    return true;
}

void Socket::Queue(const void* bytes, int64_t length) {
    // No system call is made; a later Write or Flush sends the bytes.
    AppendOut(static_cast<const char*>(bytes), length);
}

int64_t Socket::PutSock(const char* format, ...) {
    std::vector<char> text(8192);
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    if (n < 0) return -1;
    // Formatted text beyond 8191 bytes is cut off. Nodelay makes short lines leave without waiting
    // for more data.
    if (n > 8191) n = 8191;
    Nodelay(true);
    return Write(text.data(), n);
}

int64_t Socket::WriteBuffer(const void* bytes, int64_t length) {
    int64_t r = Write(bytes, length);
    Flush();
    return r;
}

void Socket::Flush() {
    // Each Write(nullptr, -1) sends part of the queue, up to the quota and blocking, until the
    // queue is empty or a write fails. Whatever is left after a failure is discarded by Clear.
    frozen = false;
    if (!failed && out_count > 0 && fd >= 0) {
        Blocking(true);
        Nodelay(true);
        while (out_count > 0) {
            if (Write(nullptr, -1) == -1) break;
        }
    }
    Clear(1);
    out_count = 0;
}

int64_t Socket::SendFile(int file_fd, int64_t offset, int64_t length) {
    // NO_FILE_SEND tells the caller to copy the file itself. That is needed for TLS, rate limits,
    // a negative length, and write callbacks, which would not see the file's bytes.
    if (fd < 0 || file_fd < 0 || encrypted || write_limit || length < 0) return NO_FILE_SEND;
    for (const SocketCallBack& cb : callbacks)
        if (cb.mask & CB_WRITE) return NO_FILE_SEND;
    if (failed) {
        CallBackEvent(CB_ERROR, -1, nullptr);
        return -1;
    }
    frozen = false;
    Blocking(true);
    Nodelay(true);
    // The queued bytes wait in the kernel for the file's first segment, so
    // that both leave together.
    while (out_count > 0) {
        // MSG_MORE holds these bytes in the kernel until the file's data follows.
        ssize_t w = send(fd, out_buf, static_cast<size_t>(out_count), MSG_NOSIGNAL | MSG_MORE);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == ENOTSOCK) return NO_FILE_SEND;
        if (w < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
            putlog(LOG_ERROR | LOG_NETWORK, "[socket write.1] %s", wsa_strerror(errno));
            failed = true;
            CallBackEvent(CB_ERROR, -1, nullptr);
            return -1;
        }
        bytes_out += w;
        ConsumeOut(w);
    }
    Clear(1);
    int64_t sent = 0;
    while (sent < length) {
        off_t at = static_cast<off_t>(offset + sent);
        // At most 1 GiB goes per call. The file offset is recomputed from sent each time, so what
        // sendfile does to at does not matter.
        size_t n = static_cast<size_t>(std::min<int64_t>(length - sent, 1 << 30));
        ssize_t w = sendfile(fd, file_fd, &at, n);
        if (w < 0 && errno == EINTR) continue;
        // A file the kernel cannot send from: the caller writes it.
        if (w < 0 && sent == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            return NO_FILE_SEND;
        if (w <= 0) {
            // The result counts the bytes sent, which is less than length after a failure.
            if (w == 0) errno = EIO; // the file ends before its length
            if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
            putlog(LOG_ERROR | LOG_NETWORK, "[socket sendfile] %s", wsa_strerror(errno));
            failed = true;
            CallBackEvent(CB_ERROR, -1, nullptr);
            break;
        }
        sent += w;
        bytes_out += w;
    }
    return sent;
}

void Socket::SetRate(LimitGroup* read, LimitGroup* write) {
    // Under atomlock the old groups lose this socket's reference, and the new ones gain one
    // through New.
    std::lock_guard<std::mutex> guard(atomlock);
    if (read_limit && read_limit->Delete()) delete read_limit;
    read_limit = read ? static_cast<LimitGroup*>(read->New()) : nullptr;
    if (write_limit && write_limit->Delete()) delete write_limit;
    write_limit = write ? static_cast<LimitGroup*>(write->New()) : nullptr;
}

int64_t Socket::Throttle(int direction) {
    // Returns how many bytes may move now, or 0 without a limit. Windows last 100 ms. An idle
    // group starts a window; a window older than 99 ms, or a clock that went back, starts anew.
    // Under the quota the rest is allowed; a spent quota sleeps out the window. Example: quota
    // 5000 spent after 40 ms sleeps 60000 microseconds. count grows through Incr after each
    // transfer.
    LimitGroup* g = direction == 0 ? read_limit : write_limit;
    if (!g) return 0;
    g->Lock();
    struct timeval now;
    gettimeofday(&now, nullptr);
    int64_t q = g->quota;
    if (g->count == 0) {
        g->window_start = now;
        g->Unlock();
        return q;
    }
    int64_t spent = elapsed_ms(g->window_start);
    if (spent > 99 || spent < 0) {
        g->count = 0;
        g->window_start = now;
        g->Unlock();
        sched_yield();
        return q;
    }
    if (g->count < q) {
        int64_t left = q - g->count;
        g->Unlock();
        sched_yield();
        return left;
    }
    usleep(static_cast<useconds_t>(100000 - spent * 1000));
    g->count = 0;
    gettimeofday(&g->window_start, nullptr);
    g->Unlock();
    sched_yield();
    return q;
}

bool Socket::Encrypt(int mode, const char* host) {
    // Only mode 1, the client side, is handled. Verification needs a host name to check the
    // certificate against.
    if (mode != 1 || fd < 0 || encrypted) return false;
    if (tls_verify_peer && (host == nullptr || *host == '\0')) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket] TLS: no host name to verify the peer against");
        return false;
    }
    ssl_ctx = tls_client_context();
    if (!ssl_ctx) return false;
    ssl = SSL_new(ssl_ctx);
    bool ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1;
    struct in_addr a4;
    struct in6_addr a6;
    bool literal =
        host && (inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1);
    // A literal IP address is sent without the server name extension and is verified as an address
    // instead of a name.
    if (ok && host && *host && !literal) ok = SSL_set_tlsext_host_name(ssl, host) == 1;
    if (ok && tls_verify_peer) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        if (literal)
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
        else
            ok = SSL_set1_host(ssl, host) == 1;
    }
    if (ok) {
        // Handshake on a non-blocking descriptor so that a silent peer cannot
        // hold us longer than the write time-out.
        bool was_blocking = IsBlocking();
        Blocking(false);
        // The handshake gets at least one second: a write time-out of 0 still allows 1000 ms.
        int64_t deadline = now_ms() + std::max(1, write_timeout) * 1000LL;
        ok = false;
        for (;;) {
            ERR_clear_error();
            int r = SSL_connect(ssl);
            if (r == 1) {
                ok = true;
                break;
            }
            int err = SSL_get_error(ssl, r);
            int64_t left = deadline - now_ms();
            if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || left <= 0) break;
            if (poll_one(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left, nullptr) <= 0)
                break;
        }
        // The descriptor's earlier mode is restored whatever the outcome.
        if (was_blocking) Blocking(true);
        if (!ok) {
            long v = SSL_get_verify_result(ssl);
            unsigned long e = ERR_peek_last_error();
            char detail[256];
            // A certificate verification failure is logged in preference to the library's last
            // error.
            if (v != X509_V_OK)
                snprintf(detail, sizeof(detail), "%s", X509_verify_cert_error_string(v));
            else
                ERR_error_string_n(e, detail, sizeof(detail));
            putlog(LOG_ERROR | LOG_NETWORK, "[socket] TLS handshake with %s failed: %s",
                   host ? host : "-", detail);
        }
    }
    if (!ok) {
        // On failure the session and this socket's context reference are released; the socket
        // stays plain and its descriptor open.
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
        return false;
    }
    encrypted = true;
    return true;
}

int Socket::CallBackAdd(SocketCallBackFn fn, void* data, int mask) {
    // Keys come from a per-socket counter, so each one is unique on its socket.
    int key = next_key++;
    callbacks.push_back(SocketCallBack{fn, key, mask, data});
    return key;
}

int Socket::CallBackMaskSet(int key, int mask) {
    // An unknown key is fatal, as in MaskGet and Remove.
    for (auto& cb : callbacks)
        if (cb.key == key) return cb.mask = mask;
    fatal_assertion("src/socket", __LINE__, "CallBackMaskSet");
}

int Socket::CallBackMaskGet(int key) {
    for (auto& cb : callbacks)
        if (cb.key == key) return cb.mask;
    fatal_assertion("src/socket", __LINE__, "CallBackMaskGet");
}

int Socket::CallBackRemove(int key) {
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it)
        if (it->key == key) {
            callbacks.erase(it);
            return 1;
        }
    fatal_assertion("src/socket", __LINE__, "CallBackRemove");
}

int Socket::CallBackEvent(int event, int64_t length, const char* bytes) {
    for (size_t i = 0; i < callbacks.size(); ++i) {
        // Each entry is copied before its call, so a callback that adds callbacks does not
        // invalidate the one running. The first -1 stops the rest.
        SocketCallBack cb = callbacks[i];
        if ((cb.mask & event) && cb.Call(length, bytes) == -1) return -1;
    }
    return 0;
}
