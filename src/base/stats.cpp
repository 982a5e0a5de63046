#include "base/stats.h"

// The statistics groups land with the statistics pages; until then the
// per-request counters record nothing.
void statincr_httprequests(CONNECTION_T*) {}
void statincr_ftprequests(CONNECTION_T*) {}
void statincr_connectrequests(CONNECTION_T*) {}
void statincr_cachehit(CONNECTION_T*) {}
void statdecr_cachehit(CONNECTION_T*) {}
void statincr_cachemiss(CONNECTION_T*) {}
void statincr_cacherefreshhit(CONNECTION_T*) {}
void statincr_cacherefreshmiss(CONNECTION_T*) {}
void statincr_hosts(CONNECTION_T*) {}
void statincr_mimes(CONNECTION_T*) {}
void statincr_ipaddresses(CONNECTION_T*) {}

class StatGroup {};
std::shared_ptr<StatGroup> userstats_init() { return std::make_shared<StatGroup>(); }

#define ADDS(name) \
    void PerformanceLog::set_##name(uint64_t v) { name##_.fetch_add(v, std::memory_order_relaxed); }
#define STORES(name) \
    void PerformanceLog::set_##name(uint64_t v) { name##_.store(v, std::memory_order_relaxed); }
void PerformanceLog::set_connections_handled(uint64_t v) {
    uint64_t cur = connections_handled_.load(std::memory_order_relaxed);
    while (v > cur && !connections_handled_.compare_exchange_weak(cur, v)) {
    }
}
ADDS(connections_closed)
ADDS(requests_completed)
STORES(clients_in_pool)
ADDS(threading_error)
ADDS(new_connection)
ADDS(connection_fail)
ADDS(connection_pool_hit)
STORES(connection_pool_size)
ADDS(bytes_in)
ADDS(bytes_out)
ADDS(cache_mmaps_created)
ADDS(cache_mmaps_deleted)
ADDS(dns_hit)
ADDS(dns_miss)
ADDS(dns_fail)

PerformanceLog& perflog() {
    static PerformanceLog instance;
    return instance;
}

void performance_log_rotate() {}
