#include "http/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include "core/connection.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/log.h"
#include "base/options.h"
#include "base/misc.h"
#include "net/network.h"
#include "net/socket.h"

int (*transfer_cache_users)(CACHEMAP* object) = nullptr;

namespace {

// One BLOCKSIZE work area per thread, kept between calls: no allocation per
// block or per request, and nothing of that size on the worker's stack.
char* work_area(int64_t* size) {
    thread_local std::unique_ptr<char[]> area;
    thread_local int64_t area_size = 0;
    int64_t want = std::max(BLOCKSIZE, 1024);
    if (area_size < want) {
        area.reset(new char[static_cast<size_t>(want)]);
        area_size = want;
    }
    *size = want;
    return area.get();
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

double now_exact_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Socket options touched per block are set only when they change: the
// Socket remembers its blocking mode and TCP_NODELAY; the cork is ours.
struct Tuning {
    Socket* s = nullptr;
    int fd = -1;
    int cork = -1;

    explicit Tuning(Socket* sock) : s(sock) {
        if (s) fd = s->Fd();
    }
    Tuning() = default;
    void Blocking(bool on) {
        if (s && fd >= 0) s->Blocking(on);
    }
    // Holds back partial segments while more blocks follow. A plain socket's
    // sends say so themselves (MSG_MORE, no system call of its own); the next
    // send without it releases them, and `push` releases them at once when no
    // send follows. A TLS session, whose records the library sends, is corked.
    // On a descriptor that is no TCP socket the option simply does not apply.
    void Cork(bool on, bool push = true) {
        if (fd < 0 || cork == (on ? 1 : 0)) return;
        int v = on ? 1 : 0;
        if (s && !s->encrypted) {
            s->more = on;
            if (!on && push && cork == 1) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
        } else {
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
        }
        cork = v;
    }
    void Nodelay(bool on) {
        if (s && fd >= 0) s->Nodelay(on);
    }
};

// A source read through the descriptor's own mode: a TLS session or a rate
// budget. Such a source is switched to non-blocking for the relay; a plain one
// keeps its mode (an upstream connection stays blocking, so that waiting for
// its next answer costs one read) and is read without waiting explicitly.
bool source_uses_mode(const Socket* s) {
    return s->encrypted || s->read_limit || s->fd < 0;
}

// One block from a source socket, never waiting. Plain sockets with nothing
// buffered and no rate budget are read straight into the caller's work area
// (no copy through the socket's own area); the socket's read callbacks see the
// block as usual.
int64_t source_read(Socket* s, char* buffer, int64_t length) {
    if (source_uses_mode(s)) return s->Read(buffer, length, -1);
    if (s->in_count > 0) return s->Read(buffer, length, Socket::READ_POLLED);
    ssize_t r;
    do {
        r = recv(s->fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        s->bytes_in += r;
        if (!s->callbacks.empty() && s->CallBackEvent(CB_READ, r, buffer) == -1) return -1;
    }
    return r;
}

const char* server_name(CONNECTION_T* c) {
    return c->request && c->request->host && *c->request->host ? c->request->host : "server";
}

const char* client_name(CONNECTION_T* c) {
    return c->ip.empty() ? "client" : c->ip.c_str();
}

// Watching the other socket: input there (a pipelined request) is parked in
// its buffer, up to a bound.
bool may_park_input(Socket* s) {
    return s && s->in_count < TRANSFER_PARKED_INPUT_MAX;
}

void transfer_failed(CONNECTION_T* c) {
    c->flags |= CF_FAILED;
    c->keepalive_client = 0;
    c->keepalive_server = 0;
}

// Reads exactly n bytes within `timeout` seconds (<= 0: the read waits
// without limit). True when all arrived.
bool read_exact(Socket* s, unsigned char* bytes, int64_t n, int timeout) {
    int64_t deadline = timeout > 0 ? now_ms() + timeout * 1000LL : -1;
    int64_t got = 0;
    while (got < n) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return false;
            wait = static_cast<int>((left + 999) / 1000);
        }
        int64_t r = s->Read(bytes + got, n - got, wait);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

// Downloads this large between plain sockets go through a pipe (splice):
// the bytes never enter this process, no copy in and none out.
constexpr int64_t SPLICE_BODY_MIN = 256 * 1024;
constexpr size_t SPLICE_BODY_PIPE = 1 << 20;

// The calling thread's pipe for spliced downloads, made on first use and
// closed with the thread. Drop() throws away one left with bytes in it.
struct BodyPipe {
    int fd[2] = {-1, -1};
    bool tried = false;
    ~BodyPipe() { Drop(); }
    void Drop() {
        for (int& f : fd)
            if (f >= 0) close(f), f = -1;
        tried = false;
    }
};
thread_local BodyPipe body_pipe;

int* get_body_pipe() {
    if (body_pipe.fd[0] < 0 && !body_pipe.tried) {
        body_pipe.tried = true;
        if (pipe2(body_pipe.fd, O_CLOEXEC) != 0) {
            body_pipe.fd[0] = body_pipe.fd[1] = -1;
            return nullptr;
        }
        // a smaller pipe still works
        fcntl(body_pipe.fd[1], F_SETPIPE_SZ, static_cast<int>(SPLICE_BODY_PIPE));
    }
    return body_pipe.fd[0] >= 0 ? body_pipe.fd : nullptr;
}

bool splice_download_ready(CONNECTION_T* c, Socket* src, Socket* dst, int64_t size) {
    if (size != -1 && size < SPLICE_BODY_MIN) return false;
    if (!dst || dst->failed || (c->flags & (CF_CACHE_STORE | CF_FAILED))) return false;
    if (src->encrypted || src->read_limit || src->fd < 0 || !src->CallBacksTakeLengths())
        return false;
    if (dst->encrypted || dst->write_limit || dst->fd < 0 || !dst->callbacks.empty()) return false;
    return get_body_pipe() != nullptr;
}

// Relays the body from src to dst through the thread's pipe: first what was
// read with the header (behind the header waiting in dst), then the rest
// spliced. The client is watched whenever the server makes it wait. Returns
// true when the body ended as framed, false when it was cut.
bool splice_download(CONNECTION_T* c, Socket* src, Socket* dst, int64_t* size, int64_t* total,
                     int wait_ms) {
    int* p = body_pipe.fd;
    dst->Nodelay(true);
    dst->more = true;
    if (src->in_count > 0) {
        const int64_t n = *size == -1 ? src->in_count : std::min(*size, src->in_count);
        if (src->CallBackEvent(CB_READ, n, src->in_buf) == -1) {
            src->ConsumeInput(n);
            src->failed = true;
            return false;
        }
        int64_t w = dst->Write(src->in_buf, n);
        src->ConsumeInput(n);
        if (w < 0 || dst->failed) return false;
        if (*size != -1) *size -= n;
        *total += n;
    }
    if (dst->out_count > 0) dst->Flush();
    if (dst->failed) return false;
    dst->more = *size != 0;
    src->Blocking(false);
    dst->Blocking(true); // the write time-out bounds a client that does not read
    bool ok = true, dst_input_done = false, held_back = false;
    while (*size != 0) {
        const size_t want = *size == -1 ? SPLICE_BODY_PIPE
                                        : static_cast<size_t>(std::min<int64_t>(*size, SPLICE_BODY_PIPE));
        ssize_t got = splice(src->fd, nullptr, p[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd fds[2] = {{src->fd, POLLIN, 0}, {dst->fd, 0, 0}};
            if (!dst_input_done && may_park_input(dst)) fds[1].events = POLLIN;
            int rc = poll(fds, 2, wait_ms);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) {
                ok = false; // the server kept silent too long
                break;
            }
            if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                ok = false; // the client went away
                dst->failed = true;
                break;
            }
            if (fds[1].revents & POLLIN) {
                int64_t r = dst->Read(nullptr, -1, 0);
                if (r == 0 && net_get_error(dst->Fd(), "net_transfer", __LINE__) == 0) {
                    dst_input_done = true; // a half-close: the client still reads
                } else if (r < 0) {
                    ok = false;
                    dst->failed = true;
                    break;
                }
            }
            continue;
        }
        if (got <= 0) {
            // The end of the stream ends a body without length; else it was cut.
            if (got < 0) src->failed = true;
            ok = got == 0 && *size == -1;
            break;
        }
        src->bytes_in += got;
        if (!src->callbacks.empty() && src->CallBackEvent(CB_READ, got, nullptr) == -1) {
            body_pipe.Drop(); // the block stays unsent
            src->failed = true;
            ok = false;
            break;
        }
        if (*size != -1) *size -= got;
        *total += got;
        const bool last = *size == 0;
        for (size_t left = static_cast<size_t>(got); left > 0;) {
            ssize_t w = splice(p[0], nullptr, dst->fd, nullptr, left,
                               SPLICE_F_MOVE | (last ? 0 : SPLICE_F_MORE));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_transfer failed send to: %s",
                       wsa_strerror(errno), client_name(c));
                dst->failed = true;
                break;
            }
            left -= static_cast<size_t>(w);
            dst->bytes_out += w;
        }
        if (dst->failed) {
            body_pipe.Drop();
            ok = false;
            break;
        }
        held_back = !last;
    }
    dst->more = false;
    if (held_back && !dst->failed) {
        int off = 0; // what the last splice held back goes out now
        setsockopt(dst->fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
    // The next answer on this connection is waited for with one read again.
    src->Blocking(true);
    return ok;
}

} // namespace

// ------------------------------------------------------------ net_transfer

int64_t net_transfer(CONNECTION_T* connection, int direction, int64_t size) {
    if (!connection) return 0;
    Socket* src = direction ? connection->server : connection->client;
    Socket* dst = direction ? connection->client : connection->server;
    if (!src) return 0;
    int64_t work_size = 0;
    char* work = work_area(&work_size);
    const double started = now_exact_ms();
    // Waiting for the next block: the connect time-out, also for a body of
    // unknown length (a pause of the sender does not cut it short).
    const int wait_ms = std::max(connection->connect_timeout, 1) * 1000;
    const char* src_name = direction ? server_name(connection) : client_name(connection);
    const char* dst_name = direction ? client_name(connection) : server_name(connection);

    Tuning st(src), dt(dst);
    // A client source is relayed non-blocking as before; see source_read.
    if (!direction || source_uses_mode(src)) st.Blocking(false);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting %s of %zd bytes from %s to %s", "net_transfer",
           __LINE__, direction ? "download" : "upload", static_cast<ssize_t>(size), src_name,
           dst_name);

    int64_t total = 0;
    bool backlog = false;
    bool dst_input_done = false; // the destination's peer will send nothing more
    bool cut = false;            // a close-delimited body ended by a time-out or an error
    // After a block has gone out, the next one is usually there already: it
    // is read before any poll (nothing there: poll as usual).
    bool read_first = false;
    bool relayed = false;
    if (direction && splice_download_ready(connection, src, dst, size)) {
        relayed = true;
        cut = !splice_download(connection, src, dst, &size, &total, wait_ms);
    }
    while (!relayed && (size == -1 || size > 0)) {
        const bool buffered = src->HasBufferedInput();
        const int64_t want = size == -1 ? work_size : std::min(work_size, size);
        bool have_early = false;
        int64_t early = 0;
        if (read_first && !buffered) {
            read_first = false;
            errno = 0;
            early = source_read(src, work, want);
            have_early = !(early < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
        struct pollfd fds[2] = {{src->Fd(), POLLIN, 0}, {-1, 0, 0}};
        nfds_t n = 1;
        if (dst && !dst->failed) {
            fds[1].fd = dst->Fd();
            fds[1].events = (!dst_input_done && may_park_input(dst)) ? POLLIN : 0;
            n = 2;
        }
        // Input already held is relayed without asking the kernel first; the
        // destination is watched again from the next block on.
        int rc = buffered || have_early ? 1 : poll(fds, n, wait_ms);
        if (have_early) fds[0].revents = POLLIN;
        if (rc < 0) {
            if (errno == EINTR) continue;
            putlog(LOG_ERROR | LOG_NETWORK, "%s unsent: %zd bytes: poll: %s", "net_transfer",
                   static_cast<ssize_t>(size), wsa_strerror(errno));
            rc = 0;
        }
        if (rc == 0 && !buffered) {
            cut = true;
            break;
        }
        if (!buffered && !(fds[0].revents & POLLIN) &&
            (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            src->failed = true;
            putlog(LOG_ERROR | LOG_NETWORK,
                   "[IP:%s] %s closed while transferring data between sockets",
                   connection->ip.c_str(), src_name);
            cut = true;
            break;
        }
        if (n == 2 && fds[1].revents) {
            bool lost = (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            if (!lost && (fds[1].revents & POLLIN)) {
                int64_t r = dst->Read(nullptr, -1, 0);
                if (r >= 1) continue;
                // An orderly end of the client's input is a half-close: it
                // still reads. Only an error or a failed write ends the relay.
                if (r == 0 && net_get_error(dst->Fd(), "net_transfer", __LINE__) == 0) {
                    dst_input_done = true;
                    continue;
                }
                lost = true;
            }
            if (lost) {
                int err = net_get_error(dst->Fd(), "net_transfer", __LINE__);
                putlog(LOG_ERROR | LOG_NETWORK, "net_transfer unsent %zu failed read from: %s [%s]",
                       static_cast<size_t>(size), dst_name, wsa_strerror(err));
                if (err == 0 || err == EAGAIN) dst->Flush();
                // Only a download may go on without its client, and only when
                // others wait for the cache object it fills.
                if (direction && (connection->flags & CF_CACHE_STORE) && connection->cache &&
                    transfer_cache_users && transfer_cache_users(connection->cache) > 1) {
                    putlog(LOG_ADVICE, "[IP:%s] allowing transfer with no client to continue",
                           connection->ip.c_str());
                    dst->failed = true;
                    dst->Blocking(false);
                    delete dst;
                    dst = nullptr;
                    connection->client = nullptr;
                    connection->flags |= CF_CLIENT_GONE;
                    dt = Tuning(nullptr);
                } else {
                    cut = true;
                    break;
                }
            }
        }
        if (!buffered && !(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;

        // Input already buffered on a plain source is sent from its buffer as
        // it is (no copy through the work area); it is dropped once relayed.
        const char* data = work;
        int64_t from_buffer = 0;
        int64_t got;
        if (buffered && src->in_count > 0 && !src->read_limit) {
            got = from_buffer = std::min(want, src->in_count);
            data = src->in_buf;
            // The socket's read callbacks see the block, as a read would show it.
            if (!src->callbacks.empty() && src->CallBackEvent(CB_READ, got, data) == -1) {
                src->ConsumeInput(from_buffer);
                from_buffer = 0;
                errno = 0;
                got = -1;
            }
        } else if (have_early) {
            got = early;
        } else {
            got = source_read(src, work, want);
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !src->failed &&
            !(connection->flags & CF_FAILED))
            continue;
        if (got <= 0) {
            int err = src->Fd() >= 0 ? net_get_error(src->Fd(), "net_transfer", __LINE__) : 0;
            if (size != -1 || got < 0 || err != 0) {
                putlog(LOG_ERROR | LOG_NETWORK,
                       "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
                       connection->ip.c_str(), wsa_strerror(err), src_name, dst_name,
                       static_cast<ssize_t>(size));
                cut = true;
            }
            if (got < 0) src->failed = true;
            break;
        }
        if (size != -1) size -= got;
        total += got;
        if (!dst || dst->failed) {
            src->ConsumeInput(from_buffer);
            continue; // dropped: the download completes into the cache
        }

        if (backlog) {
            int64_t unsent = 0;
            net_get_unsent(dst->Fd(), &unsent);
            backlog = dst->out_count > 0 || unsent > work_size / 2;
        }
        // Cork while more blocks follow, so that they leave in full segments;
        // the last block releases the cork (a body of one block never corks).
        if (size != 0) {
            dt.Cork(true);
        } else if (dt.cork == 1) {
            dt.Cork(false, false); // the write below pushes
            dt.Nodelay(true);
        }
        dt.Blocking(backlog);
        int64_t w = dst->Write(data, got);
        src->ConsumeInput(from_buffer);
        if (w < 0 || dst->failed) {
            int err = errno ? errno : net_get_error(dst->Fd(), "net_transfer", __LINE__);
            dst->failed = true;
            putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_transfer failed send to: %s",
                   wsa_strerror(err), dst_name);
            if (direction && (connection->flags & CF_CACHE_STORE) && connection->cache &&
                transfer_cache_users && transfer_cache_users(connection->cache) > 1)
                continue; // goes on for the cache's other readers
            cut = true;
            break;
        }
        if (dst->out_count > 0) {
            // The socket queued the rest and switched to blocking writes.
            backlog = true;
        } else {
            backlog = false;
        }
        read_first = true;
    }

    if (dst && !dst->failed) {
        dst->Freeze(false);
        if (dt.cork == 1) dt.Cork(false, dst->out_count == 0); // else the flush pushes
        if (dst->out_count > 0) {
            dst->Flush();
        }
        dt.Blocking(false);
    } else if (dst && dt.cork == 1) {
        dt.Cork(false);
    }

    if (size != -1 && size != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", connection->ip.c_str());
        transfer_failed(connection);
    } else if (size == -1 && cut) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", connection->ip.c_str());
        transfer_failed(connection);
    }
    double elapsed = now_exact_ms() - started;
    if (elapsed <= 0) elapsed = 0.0001;
    char unit = 0;
    double rate = s_filesize(static_cast<int64_t>(total / (elapsed / 1000.0)), &unit);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: %s %s %s %zu bytes in %0.4f ms [ %0.4f %sps ]",
           "net_transfer", client_name(connection), direction ? "downloaded from" : "uploaded to",
           server_name(connection), static_cast<size_t>(total), elapsed, rate,
           unit_to_string(unit));
    return total;
}

// ------------------------------------------------------------ net_filebuf_read

int64_t net_filebuf_read(Filebuf* buffer, CONNECTION_T* connection, int direction, int64_t size,
                         uint64_t max_bytes) {
    if (!connection) return 0;
    Socket* src = direction ? connection->server : connection->client;
    Socket* other = direction ? connection->client : connection->server;
    if (!src) return 0;
    int64_t work_size = 0;
    char* work = work_area(&work_size);
    const int wait_ms = std::max(connection->connect_timeout, 1) * 1000;
    const char* src_name = direction ? server_name(connection) : client_name(connection);
    const char* other_name = direction ? client_name(connection) : server_name(connection);
    const int64_t started = now_ms();
    int64_t total = 0;
    bool cut = false;
    bool ended = false; // orderly end of a close-delimited body
    bool other_input_done = false;
    Tuning st(src);
    if (!direction || source_uses_mode(src)) st.Blocking(false);

    while (size == -1 || size > 0) {
        if (max_bytes > 0 && static_cast<uint64_t>(total) >= max_bytes) break;
        // The read callback may have let the client go (buffer wait passed).
        other = direction ? connection->client : connection->server;
        const bool buffered = src->HasBufferedInput();
        struct pollfd fds[2] = {{src->Fd(), POLLIN, 0}, {-1, 0, 0}};
        nfds_t n = 1;
        if (other && !other->failed && other->Fd() >= 0) {
            fds[1].fd = other->Fd();
            fds[1].events = (!other_input_done && may_park_input(other)) ? POLLIN : 0;
            n = 2;
        }
        int rc = poll(fds, n, buffered ? 0 : wait_ms);
        if (rc < 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "%s:%d unread %zd bytes poll: %s", "net_filebuf_read",
                   __LINE__, static_cast<ssize_t>(size), wsa_strerror(errno));
            if (errno == EINTR) continue;
            if (!buffered) {
                cut = true;
                break;
            }
        } else if (rc == 0 && !buffered) {
            cut = true;
            break;
        }
        if (!buffered) {
            if (!(fds[0].revents & POLLIN) && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
                putlog(LOG_ERROR | LOG_NETWORK,
                       "[IP:%s] %s: %s lost while reading %zd bytes pending data",
                       connection->ip.c_str(), "net_filebuf_read", src_name,
                       static_cast<ssize_t>(size));
                src->failed = true;
                cut = true;
                break;
            }
            if (n == 2 && fds[1].revents) {
                bool lost = (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
                if (!lost && (fds[1].revents & POLLIN)) {
                    int64_t r = other->Read(nullptr, -1, 0);
                    if (r == 0 && net_get_error(other->Fd(), "net_filebuf_read", __LINE__) == 0)
                        other_input_done = true; // a half-close: it still reads
                    else if (r < 1)
                        lost = true;
                }
                if (lost) {
                    net_get_error(other->Fd(), "net_filebuf_read", __LINE__);
                    putlog(LOG_ERROR | LOG_NETWORK,
                           "[IP: %s] %s lost while reading %zd bytes pending data from %s",
                           connection->ip.c_str(), other_name, static_cast<ssize_t>(size),
                           src_name);
                    other->failed = true;
                    cut = true;
                    break;
                }
            }
            if (!(fds[0].revents & POLLIN)) continue;
        }
        int64_t want = size == -1 ? work_size : std::min(work_size, size);
        if (max_bytes > 0) want = std::min<int64_t>(want, static_cast<int64_t>(max_bytes) - total);
        // Into the buffer's spare room when it has enough (a body of known
        // length has it reserved), else through the work area.
        const bool direct = buffer && buffer->data &&
                            buffer->capacity - buffer->size >= static_cast<uint64_t>(want);
        int64_t got = source_read(src, direct ? buffer->data + buffer->size : work, want);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !src->failed &&
            !(connection->flags & CF_FAILED))
            continue;
        if (got <= 0) {
            int err = net_get_error(src->Fd(), "net_filebuf_read", __LINE__);
            if (size == -1 && got == 0 && err == 0) {
                ended = true; // the sender closed: the body is complete
                break;
            }
            src->failed = true;
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: failed to read pending %zd bytes from %s",
                   connection->ip.c_str(), "net_filebuf_read", static_cast<ssize_t>(size),
                   src_name);
            transfer_failed(connection);
            return 0;
        }
        if (direct)
            buffer->Resize(buffer->size + static_cast<uint64_t>(got));
        else if (buffer)
            buffer->Add(work, static_cast<uint64_t>(got));
        total += got;
        if (size != -1) size -= got;
    }

    int64_t elapsed = now_ms() - started;
    double kbps = static_cast<double>(total) / static_cast<double>(elapsed > 0 ? elapsed : 1);
    bool complete = size == 0 || (size == -1 && (ended || !cut)) ||
                    (max_bytes > 0 && static_cast<uint64_t>(total) >= max_bytes && !cut);
    if (complete) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps ",
               "net_filebuf_read", static_cast<size_t>(total), static_cast<long>(elapsed), kbps);
    } else {
        putlog(LOG_ERROR | LOG_NETWORK,
               "%s: %zu bytes of pending %zd bytes in %ld ms [ %0.4f ] KBps ", "net_filebuf_read",
               static_cast<size_t>(total), static_cast<ssize_t>(size), static_cast<long>(elapsed),
               kbps);
        transfer_failed(connection);
    }
    return total;
}

// ------------------------------------------------------------ sending buffers

namespace {

Socket* send_socket(CONNECTION_T* c, int direction) {
    return direction ? c->server : c->client;
}

} // namespace

int64_t net_filebuf_send(Filebuf* buffer, CONNECTION_T* connection, int direction) {
    if (!buffer || !connection) return 0;
    if (direction == 0 && (connection->flags & CF_CLIENT_GONE))
        return static_cast<int64_t>(buffer->size);
    Socket* s = send_socket(connection, direction);
    if (!s) return 0;
    s->Nodelay(true);
    s->Blocking(direction == 1);
    return s->WriteBuffer(buffer->data, static_cast<int64_t>(buffer->size));
}

int64_t net_send_chunk(CONNECTION_T* connection, int direction, const char* bytes, int64_t length) {
    if (!connection) return -1;
    if (direction == 0 && (connection->flags & CF_CLIENT_GONE)) return length;
    Socket* s = send_socket(connection, direction);
    if (!s) return -1;
    if (length <= 0) return 0;
    char line[24];
    int n = snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(length));
    if (s->Write(line, n) < 0) return -1;
    int64_t w = s->Write(bytes, length);
    if (w < 0 || s->Write("\r\n", 2) < 0 || s->failed) return -1;
    return length;
}

int64_t net_filebuf_send_chunked_p(Filebuf* buffer, CONNECTION_T* connection, int direction) {
    if (!buffer || !connection) return 0;
    if (direction == 0 && (connection->flags & CF_CLIENT_GONE))
        return static_cast<int64_t>(buffer->size);
    Socket* s = send_socket(connection, direction);
    if (!s) return 0;
    const uint64_t block = static_cast<uint64_t>(std::max(BLOCKSIZE, 1));
    int64_t sent = 0;
    for (uint64_t at = 0; at < buffer->size;) {
        uint64_t len = std::min(block, buffer->size - at);
        if (net_send_chunk(connection, direction, buffer->data + at, static_cast<int64_t>(len)) < 1)
            break;
        at += len;
        sent += static_cast<int64_t>(len);
    }
    return sent;
}

int64_t net_filebuf_send_chunked(Filebuf* buffer, CONNECTION_T* connection, int direction) {
    if (!buffer || !connection) return 0;
    if (direction == 0 && (connection->flags & CF_CLIENT_GONE))
        return static_cast<int64_t>(buffer->size);
    Socket* s = send_socket(connection, direction);
    if (!s) return 0;
    int64_t sent = net_filebuf_send_chunked_p(buffer, connection, direction);
    s->Write("0\r\n\r\n", 5);
    s->Flush();
    return sent;
}

// ------------------------------------------------------------ tunnel

namespace {

struct TunnelSide {
    Socket* s;
    Tuning t;
    const char* name;
    bool backlog = false;
    int eagain = 0;
};

// Relays one block from a to b; returns the bytes relayed.
int64_t tunnel_relay(TunnelSide& a, TunnelSide& b, char* work, int64_t work_size, int64_t limit,
                     int64_t total) {
    int64_t want = work_size;
    if (limit >= 0) want = std::min(want, limit - total);
    if (want <= 0) return 0;
    a.t.Blocking(false);
    int64_t got = source_read(a.s, work, want);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !a.s->failed) return 0;
    if (got <= 0) {
        a.s->failed = true;
        return 0;
    }
    // Behind: the write waits for the peer (flow control); else it queues.
    b.t.Blocking(b.backlog);
    errno = 0;
    int64_t w = b.s->Write(work, got);
    if (w < 0 || b.s->failed) {
        int err = errno ? errno : net_get_error(b.s->Fd(), "net_proxy", __LINE__);
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d: %s", "net_proxy", __LINE__, wsa_strerror(err));
        b.s->failed = true;
        putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_proxy failed send to: %s", wsa_strerror(err),
               b.name);
    } else if (b.s->out_count > 0) {
        b.eagain++;
        b.backlog = true;
    } else {
        b.backlog = false;
    }
    return got;
}

// A plain tunnel without a byte limit moves data through kernel pipes
// (splice): nothing is copied through user space. Each direction has its
// own pipe; bytes read from one socket wait there until the other takes
// them. The tunnel ends when a side closes or fails, after what its pipe
// still holds has gone out (each such wait bounded by the write time-out).
struct SpliceWay {
    Socket* from;
    Socket* to;
    int pipe[2] = {-1, -1};
    int64_t pending = 0; // bytes in the pipe
    bool full = false;   // the pipe took nothing more: wait until it drains
    bool eof = false;
};

constexpr size_t SPLICE_PIPE = 1 << 20;

bool splice_ready(Socket* a, Socket* b) {
    for (Socket* x : {a, b})
        if (x->encrypted || x->read_limit || x->write_limit || !x->callbacks.empty() ||
            x->HasBufferedInput() || x->out_count > 0 || x->fd < 0)
            return false;
    return true;
}

// Returns false when the pipes cannot be had (the caller relays by copying).
bool splice_tunnel(CONNECTION_T* connection, int64_t* total) {
    SpliceWay ways[2];
    ways[0].from = connection->client;
    ways[0].to = connection->server;
    ways[1].from = connection->server;
    ways[1].to = connection->client;
    for (SpliceWay& w : ways) {
        if (pipe2(w.pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            for (SpliceWay& x : ways)
                for (int& fd : x.pipe)
                    if (fd >= 0) close(fd), fd = -1;
            return false;
        }
        fcntl(w.pipe[1], F_SETPIPE_SZ, static_cast<int>(SPLICE_PIPE)); // a smaller pipe still works
    }
    const int write_ms = std::max(1, connection->client->Get_write_timeout()) * 1000;
    bool ended = false;
    while (!ended || ways[0].pending > 0 || ways[1].pending > 0) {
        struct pollfd fds[4];
        int map[4];
        nfds_t n = 0;
        for (int i = 0; i < 2; i++) {
            SpliceWay& w = ways[i];
            if (!ended && !w.eof && !w.full) {
                fds[n] = {w.from->fd, POLLIN, 0};
                map[n++] = i;
            }
            if (w.pending > 0 && !w.to->failed) {
                fds[n] = {w.to->fd, POLLOUT, 0};
                map[n++] = 2 + i;
            }
        }
        if (n == 0) break;
        bool waiting_out = ways[0].pending > 0 || ways[1].pending > 0;
        int rc = poll(fds, n, waiting_out ? write_ms : -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            putlog(LOG_ERROR | LOG_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__,
                   wsa_strerror(errno));
            break;
        }
        if (rc == 0) {
            // The receiving peer took nothing for the whole write time-out.
            for (SpliceWay& w : ways)
                if (w.pending > 0) w.to->failed = true;
            break;
        }
        for (nfds_t k = 0; k < n; k++) {
            if (!fds[k].revents) continue;
            SpliceWay& w = ways[map[k] & 1];
            if (map[k] < 2) {
                ssize_t got = splice(w.from->fd, nullptr, w.pipe[1], nullptr,
                                     SPLICE_PIPE,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (got > 0) {
                    w.pending += got;
                    w.from->bytes_in += got;
                } else if (got < 0 && errno == EAGAIN) {
                    w.full = w.pending > 0; // readable, yet the pipe has no room
                } else if (got == 0 || errno != EINTR) {
                    // An end of stream or an error on either side ends the tunnel.
                    if (got < 0) w.from->failed = true;
                    w.eof = true;
                    ended = true;
                }
            } else {
                ssize_t put = splice(w.pipe[0], nullptr, w.to->fd, nullptr,
                                     static_cast<size_t>(w.pending),
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (put > 0) {
                    w.full = false;
                    w.pending -= put;
                    w.to->bytes_out += put;
                    *total += put;
                } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                    putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_proxy failed send to: %s",
                           wsa_strerror(errno),
                           &w == &ways[0] ? server_name(connection) : client_name(connection));
                    w.to->failed = true;
                    w.pending = 0;
                    ended = true;
                }
            }
        }
    }
    // The tunnel is over: whichever side ended it, both are done.
    for (SpliceWay& w : ways) {
        if (w.eof) w.from->failed = true;
        for (int fd : w.pipe)
            close(fd);
    }
    return true;
}

} // namespace

int64_t net_proxy(CONNECTION_T* connection, int64_t limit) {
    if (!connection || !connection->client || !connection->server) return 0;
    if (limit < 0 && splice_ready(connection->client, connection->server)) {
        const int64_t started = now_ms();
        int64_t total = 0;
        for (Socket* x : {connection->client, connection->server}) {
            x->Nodelay(true);
            x->Blocking(false); // splice waits on a socket unless it is non-blocking
        }
        if (splice_tunnel(connection, &total)) {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms (spliced)", "net_proxy",
                   static_cast<size_t>(total), static_cast<long>(now_ms() - started));
            return total;
        }
    }
    int64_t work_size = 0;
    char* work = work_area(&work_size);
    TunnelSide c{connection->client, Tuning(connection->client), client_name(connection)};
    TunnelSide s{connection->server, Tuning(connection->server), server_name(connection)};
    c.t.Nodelay(true);
    s.t.Nodelay(true);
    const int64_t started = now_ms();
    int64_t total = 0;

    for (;;) {
        bool cb = c.s->HasBufferedInput(), sb = s.s->HasBufferedInput();
        bool queued = c.s->out_count > 0 || s.s->out_count > 0;
        int wait = (cb || sb) ? 0 : queued ? 200 : -1;
        struct pollfd fds[2] = {{c.s->Fd(), POLLIN, 0}, {s.s->Fd(), POLLIN, 0}};
        int rc = poll(fds, 2, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            putlog(LOG_ERROR | LOG_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__,
                   wsa_strerror(errno));
            rc = 0;
        }
        if (rc == 0) {
            if (s.s->out_count > 0) {
                s.s->Flush();
                s.backlog = false;
            } else if (c.s->out_count > 0) {
                c.s->Flush();
                c.backlog = false;
            } else if (cb) {
                total += tunnel_relay(c, s, work, work_size, limit, total);
            } else if (sb) {
                total += tunnel_relay(s, c, work, work_size, limit, total);
            } else if (wait == -1) {
                putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d", "net_proxy", __LINE__);
                break;
            }
        } else {
            if ((fds[0].revents & POLLIN) || cb) {
                total += tunnel_relay(c, s, work, work_size, limit, total);
                if (!c.s->failed && !s.s->failed && s.s->HasBufferedInput())
                    total += tunnel_relay(s, c, work, work_size, limit, total);
            } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                putlog(LOG_ERROR | LOG_NETWORK,
                       "[IP: %s] active client socket lost while trying to make a connection",
                       connection->ip.c_str());
                c.s->failed = true;
            }
            if (!c.s->failed && !s.s->failed) {
                if ((fds[1].revents & POLLIN) || s.s->HasBufferedInput()) {
                    total += tunnel_relay(s, c, work, work_size, limit, total);
                } else if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    putlog(LOG_ERROR | LOG_NETWORK,
                           "[IP: %s] active outgoing socket lost while trying to make a connection",
                           connection->ip.c_str());
                    s.s->failed = true;
                }
            }
        }
        if (c.s->failed || s.s->failed) break;
        if (limit >= 0 && total >= limit) break;
    }
    // What one side still queued goes out before the tunnel ends.
    if (!c.s->failed) c.s->Flush();
    if (!s.s->failed) s.s->Flush();
    int64_t elapsed = now_ms() - started;
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps fc: %d fs: %d",
           "net_proxy", static_cast<size_t>(total), static_cast<long>(elapsed),
           static_cast<double>(total) / static_cast<double>(elapsed > 0 ? elapsed : 1), c.eagain,
           s.eagain);
    return total;
}

// ------------------------------------------------------------ SOCKS

int proxy_socks4(CONNECTION_T* connection) {
    if (!connection || !connection->server || !connection->request || !connection->request->host)
        return -2;
    HOSTENT* he = net_dns(connection->request->host);
    if (!he) return -3;
    unsigned char address[4];
    memcpy(address, he->addr, 4);
    hostent_free(he);
    const size_t idlen = strnlen(username, sizeof username - 1);
    unsigned char packet[8 + sizeof username + 1];
    size_t n = 0;
    const int port = connection->request->port;
    packet[n++] = 4;
    packet[n++] = 1;
    packet[n++] = static_cast<unsigned char>((port >> 8) & 0xff);
    packet[n++] = static_cast<unsigned char>(port & 0xff);
    memcpy(packet + n, address, 4);
    n += 4;
    memcpy(packet + n, username, idlen);
    n += idlen;
    packet[n++] = 0;
    Socket* s = connection->server;
    if (s->WriteBuffer(packet, static_cast<int64_t>(n)) < 0 || s->failed) return -2;
    unsigned char reply[8];
    if (!read_exact(s, reply, 8, connection->connect_timeout)) return -2;
    switch (reply[1]) {
    case 90:
        return 1;
    case 91:
        return -2;
    case 92:
    case 93:
        return -4;
    default:
        return -1;
    }
}

int proxy_socks5(CONNECTION_T* connection) {
    if (!connection || !connection->server || !connection->request || !connection->request->host)
        return -2;
    Socket* s = connection->server;
    const int timeout = connection->connect_timeout;
    const char* host = connection->request->host;
    const size_t hostlen = strlen(host);
    if (hostlen == 0 || hostlen > 255) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: host name too long for the request",
               connection->ip.c_str());
        return -2;
    }
    const unsigned char hello[] = {5, 2, 0, 2};
    if (s->WriteBuffer(hello, sizeof hello) < 0 || s->failed) return -2;
    unsigned char answer[2];
    if (!read_exact(s, answer, 2, timeout)) return -2;
    if (answer[0] != 5) return -2;
    if (answer[1] == 2) {
        const std::string& user = connection->proxy_user;
        const std::string& pass = connection->proxy_password;
        if (user.empty() || pass.empty()) return -2;
        if (user.size() > 255 || pass.size() > 255) {
            putlog(LOG_ERROR | LOG_NETWORK,
                   "[IP:%s] socks5: user name or password longer than 255 bytes",
                   connection->ip.c_str());
            return -2;
        }
        std::string auth;
        auth.reserve(3 + user.size() + pass.size());
        auth += static_cast<char>(1);
        auth += static_cast<char>(user.size());
        auth += user;
        auth += static_cast<char>(pass.size());
        auth += pass;
        int64_t w = s->WriteBuffer(auth.data(), static_cast<int64_t>(auth.size()));
        // The credentials do not stay in memory longer than needed.
        explicit_bzero(auth.data(), auth.size());
        if (w < 0 || s->failed) return -2;
        if (!read_exact(s, answer, 2, timeout) || answer[1] != 0) return -2;
    } else if (answer[1] != 0) {
        return -2;
    }
    unsigned char request[4 + 1 + 255 + 2];
    size_t n = 0;
    request[n++] = 5;
    request[n++] = 1;
    request[n++] = 0;
    request[n++] = 3;
    request[n++] = static_cast<unsigned char>(hostlen);
    memcpy(request + n, host, hostlen);
    n += hostlen;
    const int port = connection->request->port;
    request[n++] = static_cast<unsigned char>((port >> 8) & 0xff);
    request[n++] = static_cast<unsigned char>(port & 0xff);
    if (s->WriteBuffer(request, static_cast<int64_t>(n)) < 0 || s->failed) return -2;
    unsigned char reply[4];
    if (!read_exact(s, reply, 4, timeout) || reply[1] != 0) return -2;
    int64_t rest;
    unsigned char bound[255 + 2];
    switch (reply[3]) {
    case 3: {
        unsigned char len;
        if (!read_exact(s, &len, 1, timeout)) return -2;
        rest = len + 2;
        break;
    }
    case 4:
        rest = 18;
        break;
    case 1:
        rest = 6;
        break;
    default:
        rest = 2;
        break;
    }
    return read_exact(s, bound, rest, timeout) ? 1 : -2;
}
