#include "proxy/clientpool.h"

#include "base/misc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connection.h"
#include "http/header.h"
#include "base/filebuf.h"
#include "base/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "base/stats.h"
#include "base/threads.h"

ClientPool* client_pool = nullptr;

ClientPool::ClientPool(DispatchFn dispatch) : dispatch_(dispatch) {
    // The mutexes and closure_cond are members, so they exist before any
    // thread can take or signal them.
    if (pipe2(wakepipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        putlog(LOG_ERROR, "%s: [system: pipe:%d:%s] failed to create wakepipe", "ClientPool", errno,
               strerror(errno));
        fatal_assertion("src/clientpool", __LINE__, "ClientPool");
    }
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epfd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, wakepipe_[0], &ev) != 0) {
        putlog(LOG_ERROR, "%s: [system: epoll:%d:%s] failed to create the poll set", "ClientPool",
               errno, strerror(errno));
        fatal_assertion("src/clientpool", __LINE__, "ClientPool");
    }
}

ClientPool::~ClientPool() {
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex_);
        for (auto& e : pool_)
            close_queue_.push_back(e.connection);
        pool_.clear();
        index_.clear();
    }
    for (CONNECTION_T* c : close_queue_)
        net_close(c);
    close_queue_.clear();
    close(epfd_);
    close(wakepipe_[0]);
    close(wakepipe_[1]);
}

void ClientPool::Wakeup() {
    char byte = 1;
    ssize_t r;
    do {
        r = write(wakepipe_[1], &byte, 1);
    } while (r < 0 && errno == EINTR);
    // A full pipe (EAGAIN) already holds a wake-up for the pool thread.
}

namespace {

// Seconds a pooled connection may stay idle: a client that has not sent a
// request yet is held for its request time-out, later ones for keep-alive.
int idle_limit(const CONNECTION_T* c) {
    return c->requests > 0 ? c->keepalive_timeout : c->timeout;
}

// When a pooled connection is closed: a request header that has begun is
// due within the header time-out of its first byte, however it trickles in.
time_t deadline_of(const CONNECTION_T* c, time_t added) {
    if (c->header_started > 0) return c->header_started + std::max(c->header_timeout, 1);
    return added + idle_limit(c);
}

} // namespace

HeaderProgress header_progress(CONNECTION_T* c) {
    Socket* s = c->client;
    if (!s || s->Failed() || s->Encrypted()) return HeaderProgress::READY;
    for (;;) {
        int64_t held = std::max<int64_t>(s->InCount(), 0);
        if (held > 0 && header_block_ready(s->in_buf, static_cast<size_t>(held)))
            return HeaderProgress::READY;
        errno = 0;
        int64_t got = s->Read(nullptr, -1, 0);
        if (got > 0) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return HeaderProgress::READY; // end, failure
        break;
    }
    if (s->InCount() <= 0) return HeaderProgress::READY; // nothing begun: the idle waits decide
    time_t now = time(nullptr);
    if (c->header_started == 0) c->header_started = now;
    return now - c->header_started < std::max(c->header_timeout, 1) ? HeaderProgress::WAITING
                                                                     : HeaderProgress::OVERDUE;
}

// The entry goes straight into the watched set: the pool thread's wait sees
// it without being woken, so parking costs no extra wake-up. The socket keeps
// the mode its last request left it in (every read polls or asks not to wait,
// and a write that would block switches the socket to blocking itself), so
// parking changes no descriptor flags. A descriptor the pool handed out
// before is still in the set, disarmed: it is re-armed, not added anew.
void ClientPool::Add(CONNECTION_T* connection) {
    if (connection->client) connection->client->ReleaseBuffers();
    const int fd = connection->client ? connection->client->Fd() : -1;
    const bool in_set = fd >= 0 && connection->pool_fd == fd;
    connection->pool_fd = -1; // from here the entry records the registration
    time_t now = time(nullptr);
    bool wake = false;
    uint64_t serial;
    {
        std::lock_guard<std::mutex> guard(pool_mutex_);
        serial = next_serial_++;
        pool_.push_back({connection, now, serial, fd});
        index_[serial] = std::prev(pool_.end());
        // A deadline before the end of the pool thread's current wait needs
        // it awake to shorten the wait.
        time_t deadline = deadline_of(connection, now);
        if (next_deadline_ == 0 || deadline < next_deadline_) next_deadline_ = deadline;
        wake = deadline < wait_until_;
    }
    // Outside the lock: once armed, the entry may be claimed at once, and the
    // connection belongs to whoever claims it.
    bool refused = false;
    if (fd >= 0) {
        struct epoll_event ev {};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = serial;
        int op = in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        int r = epoll_ctl(epfd_, op, fd, &ev);
        if (r != 0 && errno == (in_set ? ENOENT : EEXIST)) {
            op = in_set ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
            r = epoll_ctl(epfd_, op, fd, &ev);
        }
        if (r != 0) {
            int err = errno;
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: epoll_ctl:%d:%s] socket unavailable",
                   "Poll", err, strerror(err));
            std::lock_guard<std::mutex> guard(pool_mutex_);
            auto found = index_.find(serial);
            // Gone already: expired or shed, and queued for closing by that path.
            if (found != index_.end()) {
                found->second->fd = -1;
                Unlink(found->second);
                refused = true;
            }
        }
    }
    if (refused) {
        ADD_close_item(connection);
        closure_cond.notify_one();
        return;
    }
    if (wake) Wakeup();
}

size_t ClientPool::Count() {
    std::lock_guard<std::mutex> pool_guard(pool_mutex_);
    return pool_.size();
}

void ClientPool::ADD_close_item(CONNECTION_T* connection) {
    if (!(connection->flags & CF_CLIENT_GONE) && connection->client &&
        connection->client->Fd() >= 0)
        shutdown(connection->client->Fd(), SHUT_RDWR);
    std::lock_guard<std::mutex> guard(close_mutex_);
    close_queue_.push_back(connection);
}

void ClientPool::Unlink(EntryList::iterator it) {
    if (it->fd >= 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, it->fd, nullptr);
    index_.erase(it->serial);
    pool_.erase(it);
}

CONNECTION_T* ClientPool::Claim(uint64_t serial, uint32_t events, bool* closed) {
    // An entry shed or expired since the wait returned is gone.
    auto found = index_.find(serial);
    if (found == index_.end()) return nullptr;
    auto it = found->second;
    CONNECTION_T* c = it->connection;
    // Log lines about this connection carry its client id.
    thread_set_clientid(c->id);
    // The event disarmed the descriptor: it stays in the set for the next Add.
    c->pool_fd = it->fd;
    it->fd = -1;
    Unlink(it);
    if (events & EPOLLIN) {
        // Readable without a hang-up: the client sent input.
        if (!(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return c;
        int64_t unread = 0;
        if (net_get_unread(c->client->Fd(), &unread) == 1 && unread > 0) return c;
        // else the end of stream: the client hung up
    }
    // no input: an error, a hang-up or the end of the stream
    ADD_close_item(c);
    *closed = true;
    return nullptr;
}

CONNECTION_T* ClientPool::TakeReady() {
    struct epoll_event ev;
    int r = epoll_wait(epfd_, &ev, 1, 0);
    if (r != 1 || ev.data.u64 == 0) return nullptr; // the wake pipe is the pool thread's
    bool closed = false;
    CONNECTION_T* c;
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex_);
        c = Claim(ev.data.u64, ev.events, &closed);
    }
    if (closed) {
        thread_set_clientid(0);
        closure_cond.notify_one();
    }
    return c;
}

int ClientPool::Expire(time_t now) {
    int queued = 0;
    next_deadline_ = 0;
    for (auto it = pool_.begin(); it != pool_.end();) {
        auto here = it++;
        CONNECTION_T* c = here->connection;
        time_t deadline = deadline_of(c, here->added);
        if (now >= deadline) {
            thread_set_clientid(c->id);
            Unlink(here);
            ADD_close_item(c); // idle too long
            ++queued;
        } else if (next_deadline_ == 0 || deadline < next_deadline_) {
            next_deadline_ = deadline;
        }
    }
    return queued;
}

void ClientPool::PollOnce() {
    time_t now = time(nullptr);
    int w;
    size_t n;
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex_);
        n = pool_.size();
        time_t span = 60; // the longest wait, also for an empty pool
        if (n > 0 && next_deadline_ != 0) span = std::clamp<time_t>(next_deadline_ - now, 0, 60);
        w = static_cast<int>(span) * 1000;
        wait_until_ = now + span;
    }
    perflog().set_clients_in_pool(n);

    constexpr int MAX_EVENTS = 256;
    struct epoll_event events[MAX_EVENTS];
    int r = epoll_wait(epfd_, events, MAX_EVENTS, w);
    if (r < 0) {
        if (errno != EINTR) {
            int err = errno;
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll",
                   err, strerror(err));
            fd_failure();
        }
        return;
    }

    now = time(nullptr);
    int queued = 0, threading_errors = 0;
    size_t remaining;
    // New clients and those whose request header was incomplete when
    // parked: their bytes are taken in here, and only a whole header goes
    // to a worker.
    std::vector<CONNECTION_T*> trickling;
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex_);
        for (int i = 0; i < r; i++) {
            if (events[i].data.u64 == 0) {
                char bytes[64];
                int signals = 0;
                ssize_t got;
                while ((got = read(wakepipe_[0], bytes, sizeof(bytes))) > 0)
                    signals += got;
                if (got < 0 && errno != EAGAIN && errno != EINTR && signals == 0) {
                    int err = errno;
                    putlog(LOG_ERROR, "%s: [system: read:%d:%s] failed to read from wakepipe",
                           "Poll", err, strerror(err));
                    putlog(LOG_ERROR, "system unstable, please restart the service");
                } else {
                    putlog(LOG_DEBUG, "client pool: size:%zu poll received wakeup %d signals", n,
                           signals);
                }
                continue;
            }
            bool closed = false;
            CONNECTION_T* c = Claim(events[i].data.u64, events[i].events, &closed);
            if (closed) ++queued;
            if (c && (c->header_started > 0 || c->requests == 0)) {
                trickling.push_back(c);
                continue;
            }
            if (c && dispatch_(c) < 0) {
                ++threading_errors;
                ADD_close_item(c);
                ++queued;
            }
        }
        if (next_deadline_ != 0 && next_deadline_ <= now) queued += Expire(now);
        wait_until_ = 0; // not waiting: an Add needs no wake-up until the next wait
        thread_set_clientid(0);
        remaining = pool_.size();
    }
    for (CONNECTION_T* c : trickling) {
        thread_set_clientid(c->id);
        HeaderProgress progress = header_progress(c);
        if (progress == HeaderProgress::WAITING) {
            Add(c);
        } else if (progress == HeaderProgress::OVERDUE) {
            putlog(LOG_NETWORK, "%s %s: request header not complete within %d s", "client pool",
                   c->ip.c_str(), c->header_timeout);
            ADD_close_item(c);
            ++queued;
        } else if (dispatch_(c) < 0) {
            ++threading_errors;
            ADD_close_item(c);
            ++queued;
        }
    }
    thread_set_clientid(0);
    if (threading_errors) perflog().set_threading_error(static_cast<uint64_t>(threading_errors));
    if (queued) closure_cond.notify_one();
    perflog().set_clients_in_pool(remaining + trickling.size());
}

void ClientPool::Poll() {
    for (;;)
        PollOnce();
}

int ClientPool::CloseOnce(int seconds) {
    std::vector<CONNECTION_T*> batch;
    {
        std::unique_lock<std::mutex> lock(close_mutex_);
        closure_cond.wait_for(lock, std::chrono::seconds(seconds),
                              [this] { return !close_queue_.empty(); });
        batch.swap(close_queue_);
    }
    for (CONNECTION_T* c : batch) {
        thread_set_clientid(c->id);
        net_close(c);
        sched_yield();
    }
    thread_set_clientid(0);
    return static_cast<int>(batch.size());
}

void ClientPool::client_close() {
    for (;;)
        CloseOnce(10);
}

void ClientPool::Clean() {
    putlog(LOG_DEBUG, "client pool: load shedding");
    int queued = 0;
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex_);
        while (!pool_.empty()) {
            CONNECTION_T* c = pool_.front().connection;
            Unlink(pool_.begin());
            ADD_close_item(c);
            ++queued;
        }
        next_deadline_ = 0;
    }
    Wakeup();
    if (queued) closure_cond.notify_one();
}

void ClientPool::show_connections(Filebuf* page) {
    std::lock_guard<std::mutex> pool_guard(pool_mutex_);
    time_t now = time(nullptr);
    page->Addf("<table class=\"list\">\n");
    page->Addf("<tr class=\"dialoghead\"><td id=\"client pool\" colspan=\"4\" align=\"center\">"
               "<b>Total Client Connections in pool: </b></td></tr>\n");
    page->Addf("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td>"
               "<td>Idle</td></tr>\n");
    int row = 0;
    for (Entry& e : pool_) {
        const CONNECTION_T* c = e.connection;
        std::string ip = html_escape(c->ip);
        page->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                   row++ % 2 ? "listodd" : "listeven", c->id, ip.c_str(), c->requests,
                   static_cast<int>(now - e.added));
    }
    page->Addf("</table>\n");
    page->Addf("<script>document.getElementById(\"client pool\").innerHTML=\"<b>Total Client "
               "Connections in pool: %d</b>\";</script>\n",
               row);
}

void* clientpool_thread(void*) {
    if (client_pool) client_pool->Poll();
    return nullptr;
}

void* clientclose_thread(void*) {
    if (client_pool) client_pool->client_close();
    return nullptr;
}
