// The access-log record of one request.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <sys/time.h>

// Values for cache_code; after CC_TCP_HIT = 1 each counts up by one.
enum : int {
    CC_NONE = 0, CC_TCP_HIT = 1, CC_TCP_MISS, CC_TCP_REFRESH_HIT, CC_TCP_REF_FAIL_HIT,
    CC_TCP_REFRESH_MISS, CC_TCP_CLIENT_REFRESH, CC_TCP_IMS_HIT, CC_TCP_IMS_MISS, CC_TCP_DENIED,
    CC_UDP_HIT, CC_UDP_MISS, CC_UDP_HIT_OBJ, CC_UDP_DENIED, CC_UDP_INVALID, CC_DNS_FAILED,
    CC_TCP_CONNECTION_FAILED,
};

class LogEntry {
public:
    int cache_code = 0;
    int peer_code = 0;
    // Text fields without a value hold "-".
    std::string client = "-";
    struct timeval start {};
    struct timeval end {};
    int status = 0;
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
    // These start empty, not "-", and Reset leaves them alone.
    std::string interface;
    std::string interface_port;
    uint32_t client_id = 0;

    LogEntry() { Reset(); }
    // Restarts the start time, zeroes codes, size and status, and resets method, url, peer, mime,
    // filter, reason and profiles to "-". The client, username, user_agent, referer, end and
    // client_id keep their values.
    void Reset() {
        gettimeofday(&start, nullptr);
        cache_code = peer_code = 0;
        size = 0;
        status = 0;
        // One assignment each: GCC 12 at -O3 misreports chained string
        // assignments as overlapping copies (-Wrestrict).
        for (std::string* field : {&method, &url, &peer, &mime, &filter, &reason, &profiles})
            field->assign(1, '-');
    }
    void set_cachecode(int n) { cache_code = n; }
    void set_peercode(int n) { peer_code = n; }
};
