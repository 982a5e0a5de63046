// The access-log record of one request.
//
// One LogEntry lives in every connection record. handle_request() resets it
// at the start of each request and fills it; after the request the worker
// writes it to both access logs:
//
//     connection->log.Write();         // native access log (-a, slogfile)
//     connection->log.apache_Write();  // extended access log (-e, elogfile)
//
// The client address is whatever the pipeline stores in `client`; use
// set_client() so that X-Forwarded-For counts only from trusted proxies.
#pragma once
#include <cstdint>
#include <string>
#include <sys/time.h>

enum : int {
    CC_NONE = 0,
    CC_TCP_HIT = 1,
    CC_TCP_MISS,
    CC_TCP_REFRESH_HIT,
    CC_TCP_REF_FAIL_HIT,
    CC_TCP_REFRESH_MISS,
    CC_TCP_CLIENT_REFRESH,
    CC_TCP_IMS_HIT,
    CC_TCP_IMS_MISS,
    CC_TCP_DENIED,
    CC_UDP_HIT,
    CC_UDP_MISS,
    CC_UDP_HIT_OBJ,
    CC_UDP_DENIED,
    CC_UDP_INVALID,
    CC_DNS_FAILED,
    CC_TCP_CONNECTION_FAILED,
};

enum : int {
    PC_NONE = 0,
    PC_DIRECT = 1,
    PC_FIREWALL_IP_DIRECT,
    PC_FIRST_PARENT_MISS,
    PC_FIRST_UP_PARENT,
    PC_LOCAL_IP_DIRECT,
    PC_SIBLING_HIT,
    PC_NO_DIRECT_FAIL,
    PC_NO_PARENT_DIRECT,
    PC_PARENT_HIT,
    PC_SINGLE_PARENT,
    PC_SOURCE_FASTEST,
    PC_PARENT_UDP_HIT_OBJ,
    PC_SIBLING_UDP_HIT_OBJ,
    PC_PASSTHROUGH_PARENT,
    PC_SSL_PARENT_MISS,
    PC_DEFAULT_PARENT,
    PC_ROUNDROBIN_PARENT,
    PC_CLOSEST_PARENT_MISS,
    PC_CLOEST_DIRECT,
};

class LogEntry {
  public:
    int cache_code = 0;
    int peer_code = 0;
    std::string client = "-";
    struct timeval start {};
    struct timeval end {};
    int status = 0; // 0: nothing was sent; see Loggable()
    int64_t size = 0;
    std::string method = "-";
    std::string url = "-";
    std::string username = "-";
    std::string peer = "-";
    std::string mime = "-";
    std::string user_agent = "-";
    std::string referer = "-";
    std::string filter = "-";
    std::string reason = "-";
    std::string profiles = "-";
    std::string interface;
    std::string interface_port;
    uint32_t client_id = 0;

    LogEntry() { Reset(); }
    // Start of a request: start = now, codes, size and status 0, and method,
    // url, peer, mime, filter, reason, profiles back to "-". client,
    // username, user_agent and referer keep their values.
    void Reset();

    void set_cachecode(int n) { cache_code = n; }
    void set_peercode(int n) { peer_code = n; }
    // "TCP_MISS", ...; "UNSPECIFIED" for an unknown code.
    const char* cachecode() const;
    // "DIRECT", ...; "NONE" for an unknown code.
    const char* peercode() const;

    // Records the client address: the socket peer, or, when the peer is a
    // trusted proxy (log_access_trusted_proxy), the address that proxy
    // reports in X-Forwarded-For (forwarded_for may be null).
    void set_client(const char* peer_address, const char* forwarded_for);

    // Whether the record makes a line: a status was sent, or the pipeline
    // recorded why nothing was sent (status 0 with a reason, as for a client
    // that connected and sent no request: "keepalive timeout").
    bool Loggable() const { return status != 0 || reason != "-"; }

    // The native line and the extended line, each starting with a newline
    // and without a trailing one. Both set `end` to now (or to `now`).
    std::string Build();
    std::string Build(const struct timeval& now);
    // The native line into `line` (emptied first, its capacity kept).
    void BuildInto(std::string& line, const struct timeval& now);
    std::string apache_Build();
    std::string apache_Build(const struct timeval& now);

    // Append the record to the native / extended access log. A record that
    // is not Loggable() is not written; a log without file name is off.
    void Write();
    void apache_Write();
};
