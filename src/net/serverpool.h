// Pool of idle upstream connections (origin servers, parent proxies) kept
// for reuse by later requests to the same destination. An entry is common
// (owner -1, any client may take it) or private to one client connection.
#pragma once
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Socket;

// Where a reusable upstream socket of the finished request is parked.
struct POOL_KEY {
    std::string protocol, host, user, password;
    bool has_user = false, has_password = false;
    int port = 0;
};

struct serverpool_t {
    Socket* socket = nullptr; // owned
    time_t added = 0;
    int64_t parked_ms = 0; // when it was parked, on the monotonic clock
    std::string protocol;
    std::string host;
    std::optional<std::string> user;
    std::optional<std::string> password;
    int port = 0;
    int64_t owner = -1; // owning client id, -1 for a common entry
};

// One idle entry as the web interface lists it (no password).
struct POOL_ROW {
    std::string protocol, host, user;
    int port = 0;
    time_t added = 0;
    int64_t owner = -1;
};

class ServerPool {
  public:
    // Bounds of the pool; the general settings replace them with SetLimits.
    static constexpr int DEFAULT_POOLSIZE = 100;
    static constexpr int DEFAULT_POOLTIMEOUT = 60;

    ServerPool();
    ~ServerPool();
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // Parks the socket, or destroys it when it has failed.
    void Add(Socket* socket, const char* protocol, const char* host, int port, const char* user,
             const char* password, int64_t owner);
    // Takes a parked socket for the destination out of the pool, or null.
    // A parked socket is handed out only when it is silent and open; the
    // system call that looks is spared for one parked less than fresh_ms ago
    // (a caller that resends its request on a new connection should this one
    // turn out closed may trust so young a connection).
    Socket* Find(const char* protocol, const char* host, int port, const char* user,
                 const char* password, int64_t owner, int64_t fresh_ms = 0);
    // Destroys every entry of a private owner; returns how many.
    int CloseMyTunnel(int64_t owner);
    // Trims the pool by age and size; force removes every common entry.
    void Clean(int force);
    void CleanUnlocked(int force);

    void SetLimits(int poolsize, int pooltimeout);
    int Count();
    // The idle entries, oldest first, copied under the lock.
    std::vector<POOL_ROW> List();

  private:
    int CloseMyTunnelUnlocked(int64_t owner);

    std::mutex mutex_;
    std::list<serverpool_t> entries_; // oldest first
    int poolsize_ = DEFAULT_POOLSIZE;
    int pooltimeout_ = DEFAULT_POOLTIMEOUT;
    int warn_level_ = 0; // pool size at the last "inadequate" warning
};

// The process-wide pool, created during configuration.
extern ServerPool* server_pool;

// Service thread: trims the process-wide pool every 10 seconds, for ever.
void* serverpool_clean(void* argument);
