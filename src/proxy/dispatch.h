// Connection dispatch: handing accepted and pooled connections to worker
// threads, and the worker's loop over the requests of one connection.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/threads.h"

struct CONNECTION_T;
class Socket;

// Hands the connection to the first idle worker, or creates one running
// process_entry. Returns the worker's slot or -1.
int process_new(CONNECTION_T* connection);
// Dispatches a connection accepted by the main thread to an idle worker;
// without one it waits in the client pool until its request header is
// complete (then process_new). Returns the worker's slot, 0 when pooled, or
// -1 when no worker could take it (the connection is closed at once).
int add_new_connection(CONNECTION_T* connection);

// Worker thread body: serves the connection it was created for, then every
// connection handed to it, and ends after THREAD_TIMEOUT idle seconds.
void* process_entry(void* connection);

// Milliseconds a worker in `slot` waits for the next request of a keep-alive
// client before parking it in the client pool: low slots wait longest.
unsigned quick_wait_time(int slot);

// Gives back the buffer storage of a socket that holds no pending data, so
// that an idle connection costs little memory.
void socket_release_buffers(Socket* socket);

// Creates the client and server pools and starts their service threads
// (pool poller, closer, server-pool cleaner). Returns 0, or -1 when a
// thread could not be started.
int dispatch_start();
// Lets the network layer flush the pools when descriptors run out, close a
// connection's private upstream socket and free its request state.
void dispatch_hooks_install();

// Resource usage of ended workers, added up for the statistics.
struct RUSAGE_TOTALS {
    std::atomic<uint64_t> user_usec{0};
    std::atomic<uint64_t> system_usec{0};
    std::atomic<uint64_t> minor_faults{0};
    std::atomic<uint64_t> major_faults{0};
};
extern RUSAGE_TOTALS rusage_totals;
void rusage_update();
