// Idle keep-alive client connections wait here, watched by one thread with
// epoll, instead of tying up a worker thread each. A pooled client that
// sends its next request goes back to a worker; one that stays idle too
// long, fails or hangs up is queued for the closer thread.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

struct CONNECTION_T;
class Filebuf;

class ClientPool {
  public:
    // Hands a pooled connection whose client spoke to a worker; returns the
    // worker's slot or -1. The owner gives it (dispatch's process_new in the
    // daemon); it is never null.
    using DispatchFn = int (*)(CONNECTION_T*);

    explicit ClientPool(DispatchFn dispatch);
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Worker thread: parks an idle keep-alive connection.
    void Add(CONNECTION_T* connection);
    // Pool thread: endless loop of PollOnce.
    [[noreturn]] void Poll();
    // One pass: wait for clients to speak, hand over, time out, queue closes.
    void PollOnce();
    // Closer thread: endless loop of CloseOnce.
    [[noreturn]] void client_close();
    // Waits up to `seconds` for queued connections and closes them; returns
    // how many were closed.
    int CloseOnce(int seconds);
    // Worker thread about to go idle: a pooled connection whose client has
    // already spoken, taken out of the pool for the caller to serve, or null.
    // Never waits.
    CONNECTION_T* TakeReady();
    // Load shedding: queues every pooled connection for closing.
    void Clean();
    // Interrupts the pool thread's poll.
    void Wakeup();
    // Appends the pooled connections as an HTML table.
    void show_connections(Filebuf* page);
    // Connections in the pool.
    size_t Count();

  private:
    struct Entry {
        CONNECTION_T* connection;
        time_t added;
        uint64_t serial; // key of the entry in the epoll set
        int fd;          // registered descriptor, -1 when not watched
    };
    using EntryList = std::list<Entry>;
    void ADD_close_item(CONNECTION_T* connection);
    // Caller holds pool_mutex_: takes the entry out of the list, the index
    // and the epoll set.
    void Unlink(EntryList::iterator it);
    // Caller holds pool_mutex_: takes the entry of an event out of the pool;
    // returns its connection when the client sent input, else queues it for
    // closing (*closed) or, when the entry is gone already, returns null.
    CONNECTION_T* Claim(uint64_t serial, uint32_t events, bool* closed);
    // Caller holds pool_mutex_: closes entries idle for their limit and
    // computes the next deadline; returns how many were queued.
    int Expire(time_t now);

    DispatchFn dispatch_;
    int wakepipe_[2] = {-1, -1};
    int epfd_ = -1;

    std::mutex pool_mutex_; // taken before threadlistlock
    EntryList pool_;        // oldest first
    std::unordered_map<uint64_t, EntryList::iterator> index_;
    uint64_t next_serial_ = 1;          // 0 marks the wake pipe
    time_t next_deadline_ = 0;          // earliest idle limit in the pool, 0 = none
    time_t wait_until_ = 0;             // end of the pool thread's current wait
    std::mutex close_mutex_; // taken alone
    std::condition_variable closure_cond;
    std::vector<CONNECTION_T*> close_queue_;
};

// Where a client's next request header stands, after taking in what has
// arrived without waiting. WAITING: begun but incomplete, within its
// header time-out (the first call notes when it began); OVERDUE: begun and
// past that time-out; READY: anything else (complete, malformed, closed,
// nothing begun yet, or an encrypted socket), for a worker to handle.
enum class HeaderProgress { READY, WAITING, OVERDUE };
HeaderProgress header_progress(CONNECTION_T* connection);

// The process-wide pool, created during configuration.
extern ClientPool* client_pool;

// Service threads.
void* clientpool_thread(void* argument);
void* clientclose_thread(void* argument);
