// Idle keep-alive client connections wait here, watched by one thread with
// poll(), instead of tying up a worker thread each. A pooled client that
// sends its next request goes back to a worker; one that stays idle too
// long, fails or hangs up is queued for the closer thread.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <list>
#include <mutex>
#include <vector>

struct CONNECTION_T;
class Filebuf;

class ClientPool {
  public:
    // Hands a pooled connection whose client spoke to a worker; returns the
    // worker's slot or -1. process_new in the daemon.
    using DispatchFn = int (*)(CONNECTION_T*);

    explicit ClientPool(DispatchFn dispatch = nullptr);
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Worker thread: parks an idle keep-alive connection.
    void Add(CONNECTION_T* connection);
    // Pool thread: endless loop of PollOnce.
    [[noreturn]] void Poll();
    // One pass: take in new entries, poll, hand over, time out, queue closes.
    void PollOnce();
    // Closer thread: endless loop of CloseOnce.
    [[noreturn]] void client_close();
    // Waits up to `seconds` for queued connections and closes them; returns
    // how many were closed.
    int CloseOnce(int seconds);
    // Load shedding: queues every pooled connection for closing.
    void Clean();
    // Interrupts the pool thread's poll.
    void Wakeup();
    // Appends the pooled connections as an HTML table.
    void show_connections(Filebuf* page);
    // Connections in the pool list plus those not yet taken in.
    size_t Count();

  private:
    struct Entry {
        CONNECTION_T* connection;
        time_t added;
        int pidx; // index in the current poll set, -1 when not polled
    };
    void ADD_close_item(CONNECTION_T* connection);

    DispatchFn dispatch_;
    int wakepipe_[2] = {-1, -1};

    std::mutex pool_mutex_; // taken before incoming_mutex_ and threadlistlock
    std::list<Entry> pool_;
    std::mutex incoming_mutex_;
    std::vector<Entry> incoming_;
    std::mutex close_mutex_; // taken alone
    std::condition_variable closure_cond;
    std::vector<CONNECTION_T*> close_queue_;
};

// The process-wide pool, created during configuration.
extern ClientPool* client_pool;

// Service threads.
void* clientpool_thread(void* argument);
void* clientclose_thread(void* argument);
