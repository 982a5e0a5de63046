/*
 * Keeps a fixed table of thread slots guarded by `threadlistlock`. `threads_init` resets the table
 * and gives slot 0 to the calling thread; `create` starts a detached thread and records it in the
 * first free slot. Lookups find the calling thread's slot by comparing pthread ids, with a
 * per-thread cached index checked first. `SlotTexts` swaps a slot's ip, url and method strings,
 * reusing the thread's last discarded strings when they match. Client ids are kept twice: in the
 * slot, and in the log for reads that take no lock.
 */
#include "base/threads.h"

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/options.h"
#include "base/mem.h"

THREAD_SLOT_T threads[THREAD_SLOTS];
pthread_mutex_t threadlistlock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Cached slot of the calling thread; confirmed under the lock before use.
thread_local int my_slot = -1;
// Set once so a later `threads_init` never re-initialises the wake conditions of all
// `THREAD_SLOTS` slots while threads may wait on them.
bool conds_ready = false;

// Clamps `MAXTHREADS` to 1..`THREAD_SLOTS`: 0 gives 1, and a value above `THREAD_SLOTS` gives
// `THREAD_SLOTS`. Only this many slots are searched, counted or reset.
int slot_limit() {
    if (MAXTHREADS < 1) return 1;
    return MAXTHREADS > THREAD_SLOTS ? THREAD_SLOTS : MAXTHREADS;
}

// Caller holds threadlistlock.
int find_locked() {
    pthread_t self = pthread_self();
    // The cached slot may since have been freed and taken by another thread, so its state and
    // pthread id are checked before it is trusted; otherwise a linear scan runs and refreshes the
    // cache.
    if (my_slot >= 0 && threads[my_slot].state != THREAD_FREE &&
        pthread_equal(threads[my_slot].thread, self))
        return my_slot;
    int n = slot_limit();
    for (int i = 0; i < n; i++) {
        if (threads[i].state != THREAD_FREE && pthread_equal(threads[i].thread, self)) {
            my_slot = i;
            return i;
        }
    }
    return -1;
}

// The last texts this thread took out of its slot, one per kind, kept for
// SlotTexts to put back.
struct SpareTexts {
    char* text[3] = {nullptr, nullptr, nullptr};
    ~SpareTexts() {
        for (char* t : text)
            xfree(t);
    }
};
thread_local SpareTexts spare_texts;

// Any index other than 0 or 1 maps to method.
char** slot_text(THREAD_SLOT_T& slot, int i) {
    return i == 0 ? &slot.ip : i == 1 ? &slot.url : &slot.method;
}

void clear_texts(THREAD_SLOT_T& slot) {
    xfree(slot.ip);
    xfree(slot.url);
    xfree(slot.method);
    slot.ip = slot.url = slot.method = nullptr;
}

int create(thread_start_t start, void* argument, CONNECTION_T* handed, size_t stack,
           bool internal) {
    const char* function = internal ? "thread_create_internal" : "thread_create";
    // The lock is held through `pthread_create`, so no two creators can pick the same slot. A new
    // thread calling `thread_find` blocks until its slot is filled below. A failure leaves the
    // slot `THREAD_FREE`.
    pthread_mutex_lock(&threadlistlock);
    int n = slot_limit();
    int slot = -1;
    for (int i = 0; i < n; i++) {
        if (threads[i].state == THREAD_FREE) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        pthread_mutex_unlock(&threadlistlock);
        // Only internal threads log exhaustion; `thread_create` callers get -1 without a message
        // here.
        if (internal)
            putlog(LOG_ERROR | LOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
        return -1;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        pthread_mutex_unlock(&threadlistlock);
        putlog(
            LOG_ERROR,
            internal
                ? "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to inititalise thread"
                : "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to initialize thread",
            rc, strerror(rc), function);
        return -1;
    }
    rc = pthread_attr_setstacksize(&attr, stack);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        pthread_mutex_unlock(&threadlistlock);
        putlog(
            LOG_ERROR,
            "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %d",
            rc, strerror(rc), function, static_cast<int>(stack));
        return -1;
    }
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        pthread_mutex_unlock(&threadlistlock);
        putlog(LOG_ERROR,
               "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", rc,
               strerror(rc), function);
        return -1;
    }
    pthread_t thread;
    rc = pthread_create(&thread, &attr, start, argument);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_unlock(&threadlistlock);
        putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", rc,
               strerror(rc), function);
        return -1;
    }
    THREAD_SLOT_T& s = threads[slot];
    s.thread = thread;
    s.state = THREAD_ASSIGNED;
    s.handed = handed;
    s.requests = 0;
    s.clientid = 0;
    // Frees strings left by the slot's previous occupant.
    clear_texts(s);
    s.started = time(nullptr);
    pthread_mutex_unlock(&threadlistlock);
    return slot;
}

} // namespace

// For each text, chooses in order: null when none is wanted, the slot's current string when equal,
// the thread's spare when equal (taken out of the spare), or else a new copy. The slot itself is
// changed only by `apply`.
SlotTexts::SlotTexts(const THREAD_SLOT_T& slot, const char* ip, const char* url,
                     const char* method) {
    const char* want[3] = {ip, url, method};
    const char* have[3] = {slot.ip, slot.url, slot.method};
    for (int i = 0; i < 3; i++) {
        char*& spare = spare_texts.text[i];
        if (!want[i]) {
            next_[i] = nullptr;
        } else if (have[i] && strcmp(have[i], want[i]) == 0) {
            // The slot keeps ownership; `apply` sees the same pointer and records no old string.
            next_[i] = const_cast<char*>(have[i]);
        } else if (spare && strcmp(spare, want[i]) == 0) {
            next_[i] = spare;
            spare = nullptr;
        } else {
            next_[i] = xstrdup(want[i]);
        }
    }
}

void SlotTexts::apply(THREAD_SLOT_T& slot) {
    for (int i = 0; i < 3; i++) {
        char** text = slot_text(slot, i);
        // A replaced string is kept in `old_`, not freed, so the destructor can keep it as a
        // spare.
        if (*text != next_[i]) old_[i] = *text;
        *text = next_[i];
    }
}

// Each replaced string becomes the thread's spare of its kind, freeing the previous spare, so at
// most one spare per kind is held.
SlotTexts::~SlotTexts() {
    for (int i = 0; i < 3; i++) {
        if (!old_[i]) continue;
        xfree(spare_texts.text[i]);
        spare_texts.text[i] = old_[i];
    }
}

void threads_init() {
    pthread_mutex_lock(&threadlistlock);
    if (!conds_ready) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // Slot waits use the monotonic clock, which is the clock `thread_deadline` builds its
        // deadlines on.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        for (auto& slot : threads)
            pthread_cond_init(&slot.wake, &attr);
        pthread_condattr_destroy(&attr);
        conds_ready = true;
    }
    int n = slot_limit();
    for (int i = 0; i < n; i++) {
        threads[i].state = THREAD_FREE;
        threads[i].handed = nullptr;
        threads[i].clientid = 0;
        threads[i].requests = 0;
        clear_texts(threads[i]);
    }
    // The initialising thread takes slot 0, so `thread_find` succeeds for it too.
    threads[0].thread = pthread_self();
    threads[0].state = THREAD_ASSIGNED;
    threads[0].started = time(nullptr);
    my_slot = 0;
    pthread_mutex_unlock(&threadlistlock);
}

int thread_create(thread_start_t start, CONNECTION_T* connection) {
    // Connection threads get `max_opt_stack` and record their connection as `handed`; internal
    // ones get `SERVICE_STACK_SIZE` and no connection.
    return create(start, connection, connection, static_cast<size_t>(max_opt_stack), false);
}

int thread_create_internal(thread_start_t start, void* argument) {
    return create(start, argument, nullptr, SERVICE_STACK_SIZE, true);
}

int thread_find() {
    pthread_mutex_lock(&threadlistlock);
    int slot = find_locked();
    pthread_mutex_unlock(&threadlistlock);
    // The lock is released before the fatal report for a thread that holds no slot.
    if (slot < 0) fatal_assertion("src/threads", __LINE__, "thread_find");
    return slot;
}

uint32_t thread_get_clientid() {
    pthread_mutex_lock(&threadlistlock);
    int slot = find_locked();
    uint32_t id = slot >= 0 ? threads[slot].clientid : 0;
    pthread_mutex_unlock(&threadlistlock);
    if (slot < 0) fatal_assertion("src/threads", __LINE__, "thread_get_clientid");
    return id;
}

// The calling thread's client id as last set by itself lives in the log,
// which reads it without taking the thread table's lock.
void thread_forget_clientid() {
    // Only the log's copy is cleared; the slot keeps the id last set.
    log_set_clientid(0);
}

void thread_set_clientid(uint32_t id) {
    // The log copy is what `thread_lookup_clientid` reads without the lock; the slot copy is what
    // `thread_get_clientid` reads under it.
    log_set_clientid(id);
    pthread_mutex_lock(&threadlistlock);
    int slot = find_locked();
    if (slot >= 0) threads[slot].clientid = id;
    pthread_mutex_unlock(&threadlistlock);
    if (slot < 0) fatal_assertion("src/threads", __LINE__, "thread_set_clientid");
}

uint32_t thread_lookup_clientid() {
    return log_clientid();
}

void thread_report(thread_repo_t* report) {
    // Counted into a local copy and stored after unlocking; a state outside the five cases is
    // counted nowhere, so the sum can fall below `slot_limit()`.
    thread_repo_t r{};
    pthread_mutex_lock(&threadlistlock);
    int n = slot_limit();
    for (int i = 0; i < n; i++) {
        switch (threads[i].state) {
        case THREAD_FREE:
            r.free++;
            break;
        case THREAD_ACTIVE:
            r.active++;
            break;
        case THREAD_IDLE:
            r.idle++;
            break;
        case THREAD_ASSIGNED:
            r.assigned++;
            break;
        case THREAD_PREFETCH:
            r.prefetch++;
            break;
        default:
            break;
        }
    }
    pthread_mutex_unlock(&threadlistlock);
    *report = r;
}

// A deadline `seconds` from now on the monotonic clock, matching the slots' wake conditions. Only
// `tv_sec` changes, so `tv_nsec` stays in range.
struct timespec thread_deadline(int seconds) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += seconds;
    return ts;
}
