/*
 * Parks idle client connections and watches them from one thread with poll(), handing each back to
 * a worker through the dispatch function once it has data, or queueing it for a closer thread when
 * it fails, hangs up or idles too long. Add appends to incoming_ and writes the wake pipe;
 * PollOnce moves incoming_ into pool_ and rebuilds the poll set every pass; CloseOnce swaps out
 * the close queue and calls net_close. pool_mutex_ is taken before incoming_mutex_.
 */
#include "clientpool.h"

#include "misc.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connection.h"
#include "dispatch.h"
#include "filebuf.h"
#include "log.h"
#include "network.h"
#include "socket.h"
#include "stats.h"
#include "threads.h"

ClientPool* client_pool = nullptr;

// A null dispatch means process_new. The non-blocking wake pipe keeps Wakeup from stalling and
// lets PollOnce drain it until EAGAIN.
ClientPool::ClientPool(DispatchFn dispatch) : dispatch_(dispatch ? dispatch : process_new) {
    // The mutexes and closure_cond are members, so they exist before any
    // thread can take or signal them.
    if (pipe2(wakepipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        putlog(LOG_ERROR, "%s: [system: pipe:%d:%s] failed to create wakepipe", "ClientPool", errno,
               strerror(errno));
        fatal_assertion("src/clientpool", __LINE__, "ClientPool");
    }
}

// Everything pooled or not yet taken in is closed here directly, not by the closer thread.
ClientPool::~ClientPool() {
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex_);
        std::lock_guard<std::mutex> in_guard(incoming_mutex_);
        for (auto& e : pool_)
            close_queue_.push_back(e.connection);
        for (auto& e : incoming_)
            close_queue_.push_back(e.connection);
        pool_.clear();
        incoming_.clear();
    }
    for (CONNECTION_T* c : close_queue_)
        net_close(c);
    close_queue_.clear();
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

// Only the first entry into an empty incoming_ writes the wake pipe: while the list is non-empty,
// an earlier Add has already signalled since the pool thread last emptied it.
void ClientPool::Add(CONNECTION_T* connection) {
    if (connection->client) {
        connection->client->Blocking(true);
        socket_release_buffers(connection->client);
    }
    bool was_empty;
    {
        std::lock_guard<std::mutex> guard(incoming_mutex_);
        was_empty = incoming_.empty();
        incoming_.push_back({connection, time(nullptr), -1});
    }
    if (was_empty) Wakeup();
}

size_t ClientPool::Count() {
    std::lock_guard<std::mutex> pool_guard(pool_mutex_);
    std::lock_guard<std::mutex> in_guard(incoming_mutex_);
    return pool_.size() + incoming_.size();
}

// The shutdown lets the peer see the end at once, before the closer thread reaches net_close.
// PollOnce and Clean call this with pool_mutex_ held.
void ClientPool::ADD_close_item(CONNECTION_T* connection) {
    if (!(connection->flags & CF_CLIENT_GONE) && connection->client &&
        connection->client->Fd() >= 0)
        shutdown(connection->client->Fd(), SHUT_RDWR);
    std::lock_guard<std::mutex> guard(close_mutex_);
    close_queue_.push_back(connection);
}

namespace {

// Seconds a pooled connection may stay idle: a client that has not sent a
// request yet is held for its request time-out, later ones for keep-alive.
int idle_limit(const CONNECTION_T* c) {
    return c->requests > 0 ? c->keepalive_timeout : c->timeout;
}


} // namespace

// Timeout w, in seconds, starts at the largest idle limit among new entries, or 60, then drops to
// the nearest deadline: a limit of 15 with the entry added 10 seconds ago gives r = 5, so w = 5;
// an entry at or past its limit gives w = 0.
void ClientPool::PollOnce() {
    time_t now = time(nullptr);
    std::vector<struct pollfd> set;
    int w = -1;
    size_t n;
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex_);
        {
            std::lock_guard<std::mutex> in_guard(incoming_mutex_);
            for (Entry& e : incoming_) {
                pool_.push_back(e);
                if (idle_limit(e.connection) > w) w = idle_limit(e.connection);
            }
            incoming_.clear();
        }
        n = pool_.size();
        if (n > 0 && w == -1) w = 60;

        // Slot 0 is the wake pipe; each entry's pidx remembers its slot for matching results after
        // the lock is dropped.
        set.reserve(n + 1);
        set.push_back({wakepipe_[0], POLLIN | POLLERR | POLLHUP | POLLNVAL, 0});
        for (Entry& e : pool_) {
            e.pidx = static_cast<int>(set.size());
            // A missing client socket becomes fd -1, which poll ignores, so that entry leaves only
            // by expiring.
            int fd = e.connection->client ? e.connection->client->Fd() : -1;
            set.push_back({fd, POLLIN | POLLERR | POLLHUP | POLLNVAL, 0});
            if (w != 0) {
                time_t r = idle_limit(e.connection) + e.added - now;
                if (r < 1)
                    w = 0;
                else if (r < w)
                    w = static_cast<int>(r);
            }
        }
    }
    if (n == 0) w = -1;
    perflog().set_clients_in_pool(n);

    // No lock is held during poll, so workers can keep adding meanwhile.
    int r = poll(set.data(), set.size(), w < 0 ? -1 : w * 1000);
    // EINTR just ends the pass; Poll calls again.
    if (r < 0) {
        if (errno != EINTR) {
            int err = errno;
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll",
                   err, strerror(err));
            fd_failure();
        }
        return;
    }

    // Drains all pending wake-up bytes until the pipe reports EAGAIN; a read error is logged only
    // when no byte came through.
    if (set[0].revents & POLLIN) {
        char bytes[64];
        int signals = 0;
        ssize_t got;
        while ((got = read(wakepipe_[0], bytes, sizeof(bytes))) > 0)
            signals += got;
        if (got < 0 && errno != EAGAIN && errno != EINTR && signals == 0) {
            int err = errno;
            putlog(LOG_ERROR, "%s: [system: read:%d:%s] failed to read from wakepipe", "Poll", err,
                   strerror(err));
            putlog(LOG_ERROR, "system unstable, please restart the service");
        } else {
            putlog(LOG_DEBUG, "client pool: size:%zu poll received wakeup %d signals", n, signals);
        }
    }

    now = time(nullptr);
    int queued = 0, threading_errors = 0;
    size_t remaining;
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex_);
        for (auto it = pool_.begin(); it != pool_.end();) {
            Entry& e = *it;
            if (e.pidx < 0 || e.pidx >= static_cast<int>(set.size())) {
                ++it;
                continue;
            }
            CONNECTION_T* c = e.connection;
            short ev = set[static_cast<size_t>(e.pidx)].revents;
            // Added at 100, now 130, limit 30: 30 >= 30, so expired.
            bool expired = now - e.added >= idle_limit(c);
            if (!ev && !expired) {
                ++it;
                continue;
            }
            // Log lines about this connection carry its client id.
            thread_set_clientid(c->id);
            bool drop = false, close_it = false;
            // Bytes waiting mean the next request: a dispatch result >= 0 hands the connection to
            // a worker and it just leaves the pool; a negative one counts as a threading error and
            // closes it. No bytes is end of stream.
            if (ev & POLLIN) {
                int64_t unread = 0;
                if (net_get_unread(c->client->Fd(), &unread) == 1 && unread > 0) {
                    if (dispatch_(c) >= 0) {
                        drop = true;
                    } else {
                        ++threading_errors;
                        close_it = true;
                    }
                } else {
                    close_it = true; // end of stream: the client hung up
                }
            } else if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
                close_it = true;
            } else {
                close_it = true; // idle too long
            }
            if (close_it) {
                ADD_close_item(c);
                ++queued;
                drop = true;
            }
            it = drop ? pool_.erase(it) : std::next(it);
        }
        thread_set_clientid(0);
        remaining = pool_.size();
    }
    if (threading_errors) perflog().set_threading_error(static_cast<uint64_t>(threading_errors));
    if (queued) closure_cond.notify_one();
    perflog().set_clients_in_pool(remaining);
}

void ClientPool::Poll() {
    for (;;)
        PollOnce();
}

// The wait ends once the queue is non-empty, or after `seconds` with an empty batch and a result
// of 0. Swapping out the whole queue lets net_close run without close_mutex_, so queueing goes on
// meanwhile.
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

// Entries still in incoming_ survive until the next pass takes them in. Wakeup makes the pool
// thread rebuild its poll set rather than wait on sockets queued for closing.
void ClientPool::Clean() {
    putlog(LOG_DEBUG, "client pool: load shedding");
    int queued = 0;
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex_);
        for (Entry& e : pool_) {
            ADD_close_item(e.connection);
            ++queued;
        }
        pool_.clear();
    }
    Wakeup();
    if (queued) closure_cond.notify_one();
}

// Lists pool_ only, not incoming_; Idle is seconds since the entry was added.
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
    // The heading is written before the count is known, so this script fills it in afterwards by
    // the cell's id.
    page->Addf("</table>\n");
    page->Addf("<script>document.getElementById(\"client pool\").innerHTML=\"<b>Total Client "
               "Connections in pool: %d</b>\";</script>\n",
               row);
}

// Returns at once when no pool exists; otherwise never returns.
void* clientpool_thread(void*) {
    if (client_pool) client_pool->Poll();
    return nullptr;
}

void* clientclose_thread(void*) {
    if (client_pool) client_pool->client_close();
    return nullptr;
}
