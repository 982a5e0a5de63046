/*
 * Keeps idle upstream sockets in one mutex-guarded list, oldest first, so a later request to the
 * same destination can reuse one. Add clears a socket's buffers and appends it, evicting the
 * oldest entry when the pool is full. Find takes the first matching entry out under the lock, then
 * checks outside it that the socket is still silent, deleting stale ones and searching again.
 * Clean, which the serverpool_clean thread calls every 10 seconds, trims common entries by age and
 * position and never touches private ones. Add and Find destroy sockets after releasing the lock,
 * while CloseMyTunnel and Clean destroy them while holding it.
 */
#include "net/serverpool.h"

#include <cerrno>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include "base/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "base/stats.h"

// Checked for null on each pass of serverpool_clean, so that thread may start before the pool
// exists.
ServerPool* server_pool = nullptr;

namespace {

const char* kind_of(int64_t owner) {
    return owner == -1 ? "common" : "private";
}

const char* or_empty(const char* s) {
    return s ? s : "";
}

// parked_ms uses this clock, so a change of the wall clock cannot make a parked socket look
// younger or older. Example: 5 s and 250000000 ns give 5250.
int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A parked connection must be silent: bytes or an end of stream waiting on
// it mean the server spoke out of turn or hung up, and the next request
// would read that instead of its own response. `look` false trusts the
// kernel's side without asking (a connection parked a moment ago).
bool still_usable(Socket* socket, bool look = true) {
    if (!socket || socket->Failed() || socket->Fd() < 0 || socket->HasBufferedInput()) return false;
    if (!look) return true;
    // POLLRDHUP also reports a peer that shut down its sending side. A zero time-out means poll
    // only looks. Any event, and any poll error other than EINTR, makes the socket unusable.
    struct pollfd p = {socket->Fd(), POLLIN | POLLRDHUP, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

// A null user matches only an entry without one; a given user matches an entry's user without
// regard to case.
bool user_matches(const serverpool_t& e, const char* user) {
    if (user) return e.user && strcasecmp(e.user->c_str(), user) == 0;
    return !e.user;
}

bool password_matches(const serverpool_t& e, const char* user, const char* password) {
    // Passwords are secrets: compared exactly, never ignoring case.
    if (password && e.password) return *e.password == password;
    // When either side lacks a password, the entry matches only if neither side has a user.
    // Example: user "a" with no password never takes an entry for user "a" with password "x".
    return !user && !e.user;
}

} // namespace

ServerPool::ServerPool() = default;

// Common entries go through CleanUnlocked, which records the pool size and logs; the private ones
// are then deleted here.
ServerPool::~ServerPool() {
    std::lock_guard<std::mutex> guard(mutex_);
    CleanUnlocked(1);
    // Private entries have no owner left to claim them once the pool goes.
    for (auto& e : entries_)
        delete e.socket;
    entries_.clear();
}

// New limits apply from the next Add or Clean; nothing is trimmed here.
void ServerPool::SetLimits(int poolsize, int pooltimeout) {
    std::lock_guard<std::mutex> guard(mutex_);
    poolsize_ = poolsize;
    pooltimeout_ = pooltimeout;
}

int ServerPool::Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(entries_.size());
}

std::vector<POOL_ROW> ServerPool::List() {
    std::vector<POOL_ROW> rows;
    std::lock_guard<std::mutex> guard(mutex_);
    rows.reserve(entries_.size());
    for (const serverpool_t& e : entries_)
        rows.push_back(POOL_ROW{e.protocol, e.host, e.user.value_or(""), e.port, e.added, e.owner});
    return rows;
}

// Entries are built, and sockets destroyed, outside the lock: under it only
// list nodes are spliced, so busy workers do not queue behind a close().
void ServerPool::Add(Socket* socket, const char* protocol, const char* host, int port,
                     const char* user, const char* password, int64_t owner) {
    putlog(LOG_DEBUG | LOG_NETWORK, "adding %s socket [%d] to pool: %s:%d", kind_of(owner),
           static_cast<int>(owner), or_empty(host), port);

    // An owner keeps at most one private entry. Common sockets all share
    // owner -1, so they must not evict one another here.
    if (owner != -1) CloseMyTunnel(owner);

    // Failed sockets, and sockets given without a protocol or host, are destroyed rather than
    // parked. A null socket still takes the eviction step below when the pool is full.
    if (socket && (socket->Failed() || !protocol || !host)) {
        delete socket;
        socket = nullptr;
    }
    std::list<serverpool_t> incoming, dropped;
    if (socket) {
        // Bytes left in either buffer belong to the previous request, so the next user must start
        // with empty buffers.
        socket->Clear(0);
        socket->Clear(1);
        serverpool_t& e = incoming.emplace_back();
        e.socket = socket;
        e.added = time(nullptr);
        // added, a wall-clock time, drives Clean's age limit and the listing; parked_ms drives
        // Find's freshness test.
        e.parked_ms = monotonic_ms();
        e.protocol = protocol;
        e.host = host;
        if (user) e.user = user;
        if (password) e.password = password;
        e.port = port;
        e.owner = owner;
    }

    bool warn = false;
    int count;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        count = static_cast<int>(entries_.size());
        if (socket && poolsize_ <= 0) {
            // A pool of size 0 keeps nothing.
            dropped.splice(dropped.end(), incoming);
        } else if (count >= poolsize_ && !entries_.empty()) {
            dropped.splice(dropped.end(), entries_, entries_.begin());
            if (count != warn_level_) {
                warn_level_ = count;
                warn = true;
            }
        }
        entries_.splice(entries_.end(), incoming);
    }
    // Evicted sockets are closed here, after the lock is released.
    for (auto& e : dropped)
        delete e.socket;
    if (warn) {
        // The password of the entry is never written out.
        putlog(LOG_ADVICE,
               "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could "
               "report problems, consider increasing this, else reduce Connection Pool Timeout",
               count, or_empty(protocol), or_empty(user), password ? "*" : "", or_empty(host),
               port);
    }
}

Socket* ServerPool::Find(const char* protocol, const char* host, int port, const char* user,
                         const char* password, int64_t owner, int64_t fresh_ms) {
    Socket* found = nullptr;
    // The clock is read once, and only when a freshness window was asked for.
    const int64_t now_ms = fresh_ms > 0 ? monotonic_ms() : 0;
    // Each pass removes one matching entry. A stale one is deleted and the search repeats, so the
    // loop ends with a usable socket or with no match left. A null protocol or host is always a
    // miss.
    while (!found && protocol && host) {
        std::list<serverpool_t> taken;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                const serverpool_t& e = *it;
                if (e.owner != owner || e.port != port || !user_matches(e, user) ||
                    !password_matches(e, user, password) ||
                    strcasecmp(e.host.c_str(), host) != 0 ||
                    strcasecmp(e.protocol.c_str(), protocol) != 0)
                    continue;
                taken.splice(taken.end(), entries_, it);
                break;
            }
        }
        if (taken.empty()) break;
        serverpool_t& e = taken.front();
        // Example: fresh_ms 500 and a socket parked 200 ms ago give young, so poll is skipped, but
        // the socket's failed flag, its descriptor and its buffered input are still checked.
        const bool young = fresh_ms > 0 && now_ms - e.parked_ms < fresh_ms;
        if (!still_usable(e.socket, !young)) {
            putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: stale[%s]: %s://%s:*@%s:%d",
                   kind_of(owner), e.protocol.c_str(), e.user ? e.user->c_str() : "",
                   e.host.c_str(), e.port);
            delete e.socket;
            continue;
        }
        found = e.socket;
    }
    if (found) {
        // The buffers are cleared again, so the caller starts empty.
        found->Clear(0);
        found->Clear(1);
        perflog().set_connection_pool_hit(1);
        if (StatGroup* g = global_stats ? global_stats->Group(StatGroupId::ConnectionPool) : nullptr)
            g->Increment("hit");
        putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: hit[%s]: %s://%s:*@%s:%d", kind_of(owner),
               or_empty(protocol), or_empty(user), or_empty(host), port);
    } else {
        if (StatGroup* g = global_stats ? global_stats->Group(StatGroupId::ConnectionPool) : nullptr)
            g->Increment("miss");
        putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: miss[%s]: %s://%s:*@%s:%d",
               kind_of(owner), or_empty(protocol), or_empty(user), or_empty(host), port);
    }
    return found;
}

int ServerPool::CloseMyTunnel(int64_t owner) {
    std::lock_guard<std::mutex> guard(mutex_);
    return CloseMyTunnelUnlocked(owner);
}

// The caller must hold mutex_. Private entries are matched by owner, whatever their destination.
int ServerPool::CloseMyTunnelUnlocked(int64_t owner) {
    int n = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->owner == owner) {
            delete it->socket;
            it = entries_.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

void ServerPool::Clean(int force) {
    std::lock_guard<std::mutex> guard(mutex_);
    CleanUnlocked(force);
}

// The caller must hold mutex_. position counts every entry visited, private and removed ones
// included. Example: with poolsize 100 and 120 recent entries, the common entries at positions 100
// to 119 are removed.
void ServerPool::CleanUnlocked(int force) {
    int total = static_cast<int>(entries_.size());
    // The size is recorded before trimming.
    perflog().set_connection_pool_size(static_cast<uint64_t>(total));
    time_t now = time(nullptr);
    int position = 0, deleted = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++position) {
        bool remove =
            it->owner == -1 && (force || now - it->added >= pooltimeout_ || position >= poolsize_);
        if (remove) {
            delete it->socket;
            it = entries_.erase(it);
            ++deleted;
        } else {
            ++it;
        }
    }
    putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections", deleted, total);
    // Resetting lets the next overflow in Add log its advice again.
    warn_level_ = 0;
}

// Never returns; each cycle sleeps 10 seconds and then calls Clean(0).
void* serverpool_clean(void*) {
    for (;;) {
        sleep(10);
        if (server_pool) server_pool->Clean(0);
    }
}
