// CONNECTION_T: the record of one client connection, shared by every step
// of the request path. Touched by one thread at a time: its worker, or the
// client-pool thread while it is parked.
#pragma once
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/misc.h"
#include "core/flags.h"
#include "core/logentry.h"

class Socket;
class Filebuf;
class HTMLStream;
class Stats;
struct HEADER;
struct CACHEMAP;
struct URL_COMMAND;

struct CONNECTION_T {
    // Identity and threading
    int thread_slot = 0;
    uint32_t id = 0;
    uint32_t flags = 0;      // CF_* bits, cleared after every request
    uint32_t auth_flags = 0; // AF_* bits, survive between requests

    // Sockets
    Socket* client = nullptr; // owned
    Socket* server = nullptr; // owned: origin, parent, SOCKS or FTP control
    int pool_fd = -1;         // client descriptor left disarmed in the client pool's set

    // Client endpoint (set when accepted)
    std::string ip;        // client address, dotted quad
    int port = 0;          // local port of the accepting listener
    std::string interface; // local address the client connected to

    // Request accounting, keep-alive and limits
    int requests = 0;
    int keepalive_client = -1; // -1 undecided, 0 close, 1 keep open
    int keepalive_server = -1; // 1 returns the upstream socket to the server pool
    time_t buffer_deadline = 0;
    uint64_t transferred = 0;    // response body bytes received for this request
    int64_t download_limit = -1; // remaining allowance in bytes; -1 unlimited
    int64_t upload_size = 0;     // length of the current request body
    uint64_t body_reserved = 0;  // bytes of the buffered-body budget this request holds
    int64_t upload_limit = -1;   // -1 unlimited
    int connect_timeout = 60;    // seconds
    int timeout = 60;            // seconds; also the wait for a request header
    int keepalive_timeout = 60;  // seconds an idle keep-alive connection stays open
    int header_timeout = 60;     // seconds a whole request header may take
    time_t header_started = 0;   // first byte of the request header being read; 0 none

    // Upstream selection
    int forward_type = FWD_DIRECT;
    std::string proxy_host; // empty = none
    int proxy_port = 0;
    std::string proxy_user, proxy_password, proxy_domain;
    std::string proxy_auth; // prepared Proxy-Authorization value
    int64_t owner = -1;     // client id owning a private upstream socket; -1 shared

    // Policy and identity
    std::string identity;  // "%s@%s" of user name and client address
    std::string auth_user; // established by NTLM or Negotiate
    int auth_scheme = AUTH_BASIC;
    int auth_stage = 0;        // 2 = connection-bound authentication completed
    std::string auth_track[3]; // scratch values of proxy authentication
    std::string ldap_dn;
    std::vector<std::string> groups;   // cleared after every request
    std::vector<std::string> profiles; // cleared at the start of every request
    uint32_t allowed_actions = 0;      // AA_* bits, cleared after every request
    uint32_t bypass = 0;               // BP_* bits
    std::string interface_user, interface_password;
    std::shared_ptr<Stats> stats_group;
    int categories[32];

    // Request state
    HEADER* request = nullptr;          // owned
    HEADER* response = nullptr;         // owned
    Filebuf* body = nullptr;            // owned
    URL_COMMAND* url_command = nullptr; // owned
    CACHEMAP* cache = nullptr;
    HTMLStream* html_stream = nullptr; // owned
    int prefetch_depth = 0;
    VARIABLES variables; // template variables
    LogEntry log;

    CONNECTION_T() { reset_categories(); }
    void reset_categories() {
        for (int& c : categories)
            c = -1;
    }
};

// ---- the record's life
// Hooks filled by the proxy layer when its pools start: destroy the
// server-pool entries private to `owner` (returns how many), and free the
// per-request objects a record may still own (request and response headers,
// body, URL commands, HTML stream). Empty: nothing to do.
extern int (*connection_hook_close_tunnel)(int64_t owner);
extern void (*connection_hook_release)(CONNECTION_T* conn);

CONNECTION_T* connection_new();
// Runs the hooks, then deletes the record.
void connection_free(CONNECTION_T* conn);
// Closes the client and any upstream socket still attached, logs the
// disconnect and frees the record.
void net_close(CONNECTION_T* conn);
// Waits up to `timeout` seconds (-1 no limit) for a client and makes its
// connection record; null when none came.
CONNECTION_T* connection_accept(int timeout);
