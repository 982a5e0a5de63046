// The thread table: one slot per thread of the process, guarded by one mutex.
#pragma once
#include <cstdint>
#include <ctime>
#include <pthread.h>

struct CONNECTION_T;

// Slot states (counted by thread_report, filtered by the connections page).
enum : int {
    THREAD_FREE = 0,     // no thread in the slot
    THREAD_ACTIVE = 1,   // a worker is serving a request (or closing a connection)
    THREAD_IDLE = 2,     // a worker waits for a hand-over
    THREAD_ASSIGNED = 3, // being created or just handed a connection; main and service threads
    THREAD_PREFETCH = 4, // a prefetch worker fetching
};

// Slots of the table; only the first MAXTHREADS are used.
constexpr int THREAD_SLOTS = 16384;
// Stack size of service threads.
constexpr int SERVICE_STACK_SIZE = 10485760;

struct THREAD_SLOT_T {
    pthread_t thread;
    pthread_cond_t wake;  // CLOCK_MONOTONIC: wait with thread_deadline()
    CONNECTION_T* handed; // connection handed over while the slot is idle
    uint32_t clientid;    // client id the thread works for, 0 = none
    int state;
    int requests; // requests done on the connection when this one started
    char* ip;     // owned texts of the current request
    char* url;
    char* method;
    time_t started;
};

extern THREAD_SLOT_T threads[THREAD_SLOTS];
// Guards every slot field. Never call putlog while holding it: putlog reads
// the caller's client id under this lock.
extern pthread_mutex_t threadlistlock;

// Number of slots in each state, counted over the MAXTHREADS slots.
struct thread_repo_t {
    int free;
    int active;
    int idle;
    int assigned;
    int prefetch;
};

typedef void* (*thread_start_t)(void*);

// Marks the MAXTHREADS slots free; slot 0 becomes the calling (main) thread's.
void threads_init();
// Detached worker with a max_opt_stack stack running start(connection);
// returns the slot index or -1.
int thread_create(thread_start_t start, CONNECTION_T* connection);
// Detached service thread with a SERVICE_STACK_SIZE stack; slot index or -1.
int thread_create_internal(thread_start_t start, void* argument);
// Slot of the calling thread; a thread without a slot is a fatal assertion.
int thread_find();
uint32_t thread_get_clientid();
void thread_set_clientid(uint32_t id);
// Client id of the calling thread, 0 when it has no slot (never asserts;
// used by the diagnostic log).
uint32_t thread_lookup_clientid();
// Clears the calling thread's own record of its client id (for callers that
// reset the slot's id under the table lock themselves).
void thread_forget_clientid();
void thread_report(thread_repo_t* report);
// Absolute time for waiting on a slot's condition variable `seconds` from now.
struct timespec thread_deadline(int seconds);

// New texts (ip, url, method; null clears one) for the calling thread's own
// slot. Only a slot's own thread sets its texts, so it reads them without the
// lock: the constructor makes the copies before the lock is taken, apply()
// installs them under it, and the destructor frees what was replaced after
// it is released. A text equal to the one it replaces (or to the one the
// thread cleared last) is kept instead of copied: a keep-alive client asking
// for the same address again costs no allocation.
class SlotTexts {
  public:
    SlotTexts(const THREAD_SLOT_T& slot, const char* ip, const char* url, const char* method);
    ~SlotTexts();
    SlotTexts(const SlotTexts&) = delete;
    SlotTexts& operator=(const SlotTexts&) = delete;
    // Caller holds threadlistlock.
    void apply(THREAD_SLOT_T& slot);

  private:
    char* next_[3];
    char* old_[3] = {nullptr, nullptr, nullptr};
};
