#include "proxy/dispatch.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/resource.h>

#include "proxy/clientpool.h"
#include "core/connection.h"
#include "core/request_policy.h"
#include "base/filebuf.h"
#include "base/log.h"
#include "base/options.h"
#include "base/mem.h"
#include "base/misc.h"
#include "net/network.h"
#include "proxy/pipeline.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "base/signals.h"
#include "base/stats.h"

RUSAGE_TOTALS rusage_totals;

namespace {

// Idle worker slots (state THREAD_IDLE), lowest first, so that a hand-over
// takes the first idle slot without scanning the whole table. Guarded by
// threadlistlock.
std::set<int> idle_slots;

void* start_worker(void* connection) {
    return process_entry(connection);
}

// Caller holds threadlistlock.
void slot_texts_clear(THREAD_SLOT_T& slot) {
    xfree(slot.ip);
    xfree(slot.url);
    xfree(slot.method);
    slot.ip = slot.url = slot.method = nullptr;
}

// Copies are made and old texts freed outside the table's lock.
void slot_begin_request(int slot, CONNECTION_T* c) {
    THREAD_SLOT_T& s = threads[slot];
    SlotTexts texts(s, c->ip.c_str(), nullptr, nullptr);
    time_t now = time(nullptr);
    pthread_mutex_lock(&threadlistlock);
    s.state = THREAD_ACTIVE;
    s.requests = c->requests;
    texts.apply(s);
    s.started = now;
    pthread_mutex_unlock(&threadlistlock);
}

bool client_closed(CONNECTION_T* c) {
    return !c->client || c->client->Failed();
}

// The bookkeeping after one request: counters, the upstream socket and the
// per-request state of the record. Writing the access-log record, the
// transfer-limit update and the cache commit join here with their modules.
void request_cleanup(CONNECTION_T* c) {
    perflog().set_requests_completed(1);
    if (c->transferred != 0 && c->download_limit == 0)
        putlog(LOG_LIMITS,
               "[IP:%s] process: transfer prematurely terminated due to transfer limit "
               "restrictions",
               c->ip.c_str());
    if (c->flags & CF_FAILED) {
        putlog(LOG_WARNING, "[IP:%s] process: transfer failed", c->ip.c_str());
        c->keepalive_server = 0;
        c->keepalive_client = 0;
        // A failed transfer never leaves a short object behind.
        if (c->cache && (c->flags & CF_CACHE_STORE) && request_policy.cache_invalidate &&
            request_policy.cache_flags && (request_policy.cache_flags(c->cache) & CACHE_WRITING))
            request_policy.cache_invalidate(c->cache);
    }
    if (c->cache) {
        const bool stored = (c->flags & CF_CACHE_STORE) && !(c->flags & CF_FAILED);
        if (stored && request_policy.cache_flag_unset)
            request_policy.cache_flag_unset(c->cache, CACHE_BUFFERWAIT);
        if (request_policy.cache_close) request_policy.cache_close(c->cache, stored ? 1 : 0);
    }
    c->cache = nullptr;
    delete c->body;
    c->body = nullptr;

    if (c->server) {
        POOL_KEY key;
        if (c->keepalive_server == 1 && server_pool && pipeline_pool_key(c, &key)) {
            server_pool->Add(c->server, key.protocol.c_str(), key.host.c_str(), key.port,
                             key.has_user ? key.user.c_str() : nullptr,
                             key.has_password ? key.password.c_str() : nullptr, c->owner);
        } else {
            delete c->server;
        }
        c->server = nullptr;
    }

    c->proxy_host.clear();
    pipeline_request_done(c);
    variables_recycle(c->variables);
    c->groups.clear();
    c->allowed_actions = 0;
    c->transferred = 0;
    c->upload_size = 0;
    c->reset_categories();
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d keepalive_client = %s", "src/dispatch", __LINE__,
           c->keepalive_client == 1 ? "TRUE" : "FALSE");
}

// Requests between the start of their header and their access-log record;
// the orderly shutdown lets them finish (for a bounded time) so that every
// answered request is logged, and starts no new one meanwhile.
std::atomic<int> requests_in_flight{0};
std::atomic<bool> draining{false};
constexpr int DRAIN_STEPS = 200;    // of DRAIN_STEP_US each: two seconds at most
constexpr int DRAIN_STEP_US = 10000;

void drain_requests() {
    draining = true;
    for (int i = 0; i < DRAIN_STEPS && requests_in_flight.load() > 0; i++)
        usleep(DRAIN_STEP_US);
}

// A connection with nothing to do now goes to the client pool, unless its
// socket has failed.
void park(CONNECTION_T* c) {
    if (client_closed(c) || !client_pool ||
        net_get_error(c->client->Fd(), "process_entry", __LINE__) != 0) {
        net_close(c);
        return;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "adding connection to pool");
    client_pool->Add(c);
}

// A poll that returns within this found the request there already.
constexpr int64_t READY_AT_ONCE_US = 20;

int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Waits up to wait_ms for the next request of a kept client; > 0 when input
// came. A read that does not wait takes a request that is there already in
// one call, but when none is there it costs three (the read, a poll, the
// read again); a poll first costs two either way. Under load the next
// request is rarely there yet when the answer has just left (it is, when the
// proxy itself is slowed down), so the worker reads first only while this
// client's requests were there at once, and polls first after one was not,
// until a poll finds one waiting again. TLS clients read the usual way.
int64_t next_request(CONNECTION_T* c, unsigned wait_ms, bool& read_first) {
    Socket* client = c->client;
    if (client->Encrypted() || wait_ms == 0) return client->ReadWithin(nullptr, -1, wait_ms);
    if (read_first) {
        errno = 0;
        int64_t got = client->Read(nullptr, -1, Socket::READ_POLLED);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
        read_first = false;
    }
    const int64_t started = monotonic_us();
    struct pollfd p = {client->Fd(), POLLIN | POLLPRI, 0};
    int r;
    do {
        r = p_poll(&p, 1, static_cast<int>(std::min<unsigned>(wait_ms, INT_MAX)));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return r;
    read_first = monotonic_us() - started < READY_AT_ONCE_US;
    return client->Read(nullptr, -1, Socket::READ_POLLED);
}

// Serves the requests of one connection until it is parked or closed.
void serve(int slot, CONNECTION_T* c) {
    c->thread_slot = slot;
    thread_set_clientid(c->id);
    if (client_closed(c)) {
        slot_begin_request(slot, c);
        net_close(c);
        return;
    }
    // A connection that has not sent its first request yet is held for a
    // moment only; a silent client then waits in the pool, not on a worker.
    if (c->requests == 0 && !c->client->HasBufferedInput()) {
        int wait = std::max(CLIENT_POOL_TIMEOUT, 1);
        if (c->client->Read(nullptr, -1, wait) <= 0) {
            park(c);
            return;
        }
    }
    bool read_first = true;
    for (;;) {
        if (draining) {
            net_close(c);
            return;
        }
        if (client_pool && header_progress(c) == HeaderProgress::WAITING) {
            park(c);
            return;
        }
        requests_in_flight++;
        slot_begin_request(slot, c);
        handle_request(c);
        request_cleanup(c);
        requests_in_flight--;

        if (c->flags & CF_CLIENT_GONE) {
            net_close(c);
            return;
        }
        c->requests++;
        c->flags = 0;
        if (c->client) c->client->Flush();
        if (c->keepalive_client == 0 || client_closed(c)) {
            net_close(c);
            return;
        }
        c->keepalive_client = 0;
        unsigned wait = quick_wait_time(c->thread_slot);
        if (c->client->HasBufferedInput()) {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Pipelined Request", "src/dispatch", __LINE__);
            continue;
        }
        if (next_request(c, wait, read_first) > 0) {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Quick Response Demanded", "src/dispatch",
                   __LINE__);
            continue;
        }
        park(c);
        return;
    }
}

} // namespace

unsigned quick_wait_time(int slot) {
    unsigned long long m = static_cast<unsigned>(MAXTHREADS);
    unsigned long long s = static_cast<unsigned>(slot);
    unsigned long long t = static_cast<unsigned>(CLIENT_POOL_TIMEOUT) * 1000ULL;
    unsigned long long f = overload_factor >= 1 ? static_cast<unsigned>(overload_factor) : 1;
    if (s >= m) return 0;
    return static_cast<unsigned>(std::min<unsigned long long>((m - s) * t / (m + s * f), UINT_MAX));
}

void socket_release_buffers(Socket* socket) {
    if (!socket) return;
    socket->ReleaseBuffers();
}

void rusage_update() {
    struct rusage r;
    if (getrusage(RUSAGE_THREAD, &r) != 0) return;
    rusage_totals.user_usec += static_cast<uint64_t>(r.ru_utime.tv_sec) * 1000000u +
                               static_cast<uint64_t>(r.ru_utime.tv_usec);
    rusage_totals.system_usec += static_cast<uint64_t>(r.ru_stime.tv_sec) * 1000000u +
                                 static_cast<uint64_t>(r.ru_stime.tv_usec);
    rusage_totals.minor_faults += static_cast<uint64_t>(r.ru_minflt);
    rusage_totals.major_faults += static_cast<uint64_t>(r.ru_majflt);
}

namespace {

// Hands the connection to an idle worker: its slot, or -1 when none is idle.
int hand_to_idle(CONNECTION_T* connection) {
    pthread_mutex_lock(&threadlistlock);
    while (!idle_slots.empty()) {
        int slot = *idle_slots.begin();
        idle_slots.erase(idle_slots.begin());
        THREAD_SLOT_T& s = threads[slot];
        if (s.state != THREAD_IDLE || s.handed) continue;
        s.handed = connection;
        connection->thread_slot = slot;
        s.state = THREAD_ASSIGNED;
        // Signalled after the unlock: the woken worker then finds the table's
        // lock free instead of waking only to wait for it.
        pthread_mutex_unlock(&threadlistlock);
        pthread_cond_signal(&s.wake);
        return slot;
    }
    pthread_mutex_unlock(&threadlistlock);
    return -1;
}

} // namespace

int process_new(CONNECTION_T* connection) {
    int slot = hand_to_idle(connection);
    return slot >= 0 ? slot : thread_create(start_worker, connection);
}

int add_new_connection(CONNECTION_T* connection) {
    // Once handed over, the connection belongs to its worker and may be
    // gone at any moment: nothing of it is read after process_new.
    uint32_t id = connection->id;
    thread_set_clientid(id);
    // Without an idle worker, a new client waits in the client pool until
    // its request header is complete: clients that connect and send slowly
    // (or nothing) cost no thread of their own.
    int slot = hand_to_idle(connection);
    if (slot < 0 && client_pool && connection->client && !connection->client->Encrypted()) {
        perflog().set_connections_handled(id);
        client_pool->Add(connection);
        thread_set_clientid(0);
        return 0;
    }
    if (slot < 0) slot = thread_create(start_worker, connection);
    perflog().set_connections_handled(id);
    if (slot < 0) {
        if (connection->client) connection->client->failed = true;
        net_close(connection);
    }
    thread_set_clientid(0);
    return slot;
}

namespace {

// Workers run under the batch policy: a worker woken by its client or its
// server then waits for the running thread to block or use up its time
// instead of preempting it. Every worker runs for a few microseconds between
// two waits, so with dozens of them on a few cores, preemption among them
// only adds switches: it splits a running worker from its own next wait and
// often from a lock it holds (the server pool, the statistics), and the
// threads waiting for that lock sleep until it runs again. Measured with 50
// keep-alive clients on 2 cores: a third fewer involuntary switches and
// about a fifth less CPU per request; a woken worker waits somewhat longer
// for its turn, but the p99 latency of the requests stayed the same. The
// service threads (accepting, the pools, the logs) keep the normal policy
// and so still preempt promptly.
void worker_policy() {
    struct sched_param param {};
    int rc = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    if (rc != 0) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            putlog(LOG_WARNING, "workers keep the normal scheduling policy: %s", strerror(rc));
    }
}

} // namespace

void* process_entry(void* argument) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(argument);
    worker_policy();
    int slot = thread_find();
    pthread_mutex_lock(&threadlistlock);
    threads[slot].handed = nullptr;
    pthread_mutex_unlock(&threadlistlock);

    for (;;) {
        serve(slot, connection);
        connection = nullptr;
        // A pooled client whose next request is already waiting is taken here,
        // without waiting for the pool thread's hand-over.
        if (client_pool && (connection = client_pool->TakeReady()) != nullptr) continue;

        // Idle: wait for a hand-over, or retire after THREAD_TIMEOUT seconds.
        pthread_mutex_lock(&threadlistlock);
        THREAD_SLOT_T& s = threads[slot];
        slot_texts_clear(s);
        s.state = THREAD_IDLE;
        s.handed = nullptr;
        s.requests = 0;
        s.clientid = 0;
        thread_forget_clientid();
        idle_slots.insert(slot);
        struct timespec deadline = thread_deadline(THREAD_TIMEOUT);
        int rc = 0;
        // Spurious wake-ups go back to waiting; only a hand-over or the
        // deadline ends the wait.
        while (!s.handed && rc != ETIMEDOUT) {
            rc = pthread_cond_timedwait(&s.wake, &threadlistlock, &deadline);
            if (rc != 0 && rc != ETIMEDOUT && rc != EINTR) break;
        }
        if (s.handed) {
            connection = s.handed;
            s.handed = nullptr;
            s.state = THREAD_ACTIVE;
            idle_slots.erase(slot);
            pthread_mutex_unlock(&threadlistlock);
            continue;
        }
        idle_slots.erase(slot);
        rusage_update();
        s.state = THREAD_FREE;
        s.clientid = 0;
        pthread_mutex_unlock(&threadlistlock);
        return nullptr;
    }
}

namespace {
void flush_client_pool() {
    if (client_pool) client_pool->Clean();
}
void flush_server_pool() {
    if (server_pool) server_pool->Clean(1);
}
int close_tunnel(int64_t owner) {
    return server_pool ? server_pool->CloseMyTunnel(owner) : 0;
}
void release_request(CONNECTION_T* c) {
    delete c->body;
    c->body = nullptr;
    pipeline_request_done(c);
}
} // namespace

void dispatch_hooks_install() {
    net_hook_client_pool_flush = flush_client_pool;
    net_hook_server_pool_flush = flush_server_pool;
    connection_hook_close_tunnel = close_tunnel;
    connection_hook_release = release_request;
}

int dispatch_start() {
    if (!server_pool) server_pool = new ServerPool();
    if (!client_pool) client_pool = new ClientPool(process_new);
    dispatch_hooks_install();
    shutdown_register("requests in progress", drain_requests, SHUTDOWN_ON_TERM);
    int rc = 0;
    if (thread_create_internal(serverpool_clean, nullptr) < 0) rc = -1;
    if (thread_create_internal(clientpool_thread, nullptr) < 0) rc = -1;
    if (thread_create_internal(clientclose_thread, nullptr) < 0) rc = -1;
    return rc;
}
