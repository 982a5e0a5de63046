// Listening, accepting and connecting; the name cache; socket option helpers;
// system-call wrappers that recover descriptors when the file table is full;
// the error-text table.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

struct CONNECTION_T;

// One IPv4 address in network byte order; freed with hostent_free.
struct HOSTENT {
    char* addr; // 4 bytes
    int len;    // always 4
};
void hostent_free(HOSTENT* record);

// ---- recovery hooks, registered by the pools when they start
// Empties the idle client pool (client pool module).
extern void (*net_hook_client_pool_flush)();
// Removes every common entry of the server pool (ServerPool::Clean(1)).
extern void (*net_hook_server_pool_flush)();

void fd_failure();
void client_pool_failure();
void server_pool_failure();

// ---- listening and accepting
enum { NET_LISTEN_SLOTS = 20 };
void net_init();
// Opens a listener on `address` (dotted IPv4, null or "" for all) and `port`
// (0 lets the system choose; net_listen_port tells which). Returns the slot or -1.
int net_listen(int port, const char* address);
// Why the last net_listen of this thread failed ("" after a success).
const char* net_listen_error();
int net_listen_port(int slot);
int net_listen_fd(int slot);
void net_listen_closeall();
// One accepted client socket: the descriptor, the listener's port, the
// client's address and the local address it reached.
struct ACCEPTED_T {
    int fd = -1;
    int port = 0;
    std::string ip;
    std::string interface;
};
// Waits up to `timeout` seconds (-1 no limit) and accepts one connection:
// true with *accepted filled, false when none came.
bool net_accept(int timeout, ACCEPTED_T* accepted);

// ---- connecting and resolving
// A connected blocking descriptor, or -1 (no host / bad port), -2 (socket or
// connection failure, time-out), -3 (name not resolved). `local` is the source
// address in network byte order (INADDR_ANY for none); timeout -1 waits without limit.
int net_connect(const char* host, int port, in_addr_t local, int timeout);
int net_connect(const char* host, int port, int timeout);
int net_connect(const char* host, int port);

enum { DNS_CACHE_BUCKETS = 8111, DNS_CACHE_LIFETIME = 360 };
void net_dns_init();    // creates the name cache (configuration)
void net_dns_destroy(); // drops it (tests, shutdown)
HOSTENT* net_dns(const char* name);
void net_dns_purge(const char* name);
void dnscache_clean(void* argument);
struct DNS_CACHE_ITEM {
    std::string name;
    std::string address;
    int64_t age; // seconds
};
// A copy of the cache, bucket by bucket, for the web interface.
std::vector<DNS_CACHE_ITEM> net_dns_list();
// Sets the creation time of a cached name (returns false when absent); tests
// use it to age entries.
bool net_dns_set_time(const char* name, time_t when);
HOSTENT* p_gethostbyname(const char* name);

// ---- socket helpers
int set_nodelay(int fd, int on);
int net_set_cork(int fd, int on);
void net_linger_off(int fd);
int net_get_sock_type(int fd);
int net_get_error(int fd, const char* where, int line);
int net_get_unread(int fd, int64_t* count);
int net_get_unsent(int fd, int64_t* count);
int net_blocking(int fd, int on);

// ---- system-call wrappers
int s_open(const char* path, int flags, int mode);
int s_open64(const char* path, int flags, int mode);
FILE* s_fopen(const char* path, const char* mode);
DIR* s_opendir(const char* path);
int s_socket(int family, int type, int protocol);
int s_accept(int fd, struct sockaddr* address, socklen_t* length);

// ---- other helpers
int create_recursive_directory(const char* path);
const char* wsa_strerror(int code);
int p_poll(struct pollfd* fds, nfds_t n, int timeout);
int p_setenv(const char* name, const char* value, int overwrite);
int p_clearenv();
void* p_mremap(void* old_address, size_t old_size, size_t new_size, int flags);

// Named statistics counters ("network"/"successful connections", "DNS cache"/"hit"...),
// registered by the statistics module.
extern void (*net_hook_stat)(const char* group, const char* counter);
