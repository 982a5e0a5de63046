#include "base/stats.h"

// The statistics groups land with the statistics pages; until then the
// request, host and type counters record nothing.
void statincr_httprequests(CONNECTION_T*) {}
void statincr_ftprequests(CONNECTION_T*) {}
void statincr_connectrequests(CONNECTION_T*) {}

// The counting core of the cache groups; the pages that show them come with
// the statistics item.
class StatGroup {
  public:
    std::atomic<uint64_t> cache_hit{0}, cache_miss{0}, refresh_hit{0}, refresh_miss{0};
};

namespace {
StatGroup process_stats;

template <typename F> void count(CONNECTION_T* conn, F f) {
    f(process_stats);
    StatGroup* group = conn && stats_group_of ? stats_group_of(conn) : nullptr;
    if (group) f(*group);
}
} // namespace

StatGroup* (*stats_group_of)(CONNECTION_T* conn) = nullptr;

STAT_CACHE stats_cache_get(const StatGroup* group) {
    const StatGroup& g = group ? *group : process_stats;
    STAT_CACHE out;
    out.hit = g.cache_hit.load();
    out.miss = g.cache_miss.load();
    out.refresh_hit = g.refresh_hit.load();
    out.refresh_miss = g.refresh_miss.load();
    return out;
}

void statincr_cachehit(CONNECTION_T* conn) {
    count(conn, [](StatGroup& g) { g.cache_hit++; });
}
void statdecr_cachehit(CONNECTION_T* conn) {
    count(conn, [](StatGroup& g) {
        uint64_t v = g.cache_hit.load();
        while (v > 0 && !g.cache_hit.compare_exchange_weak(v, v - 1)) {
        }
    });
}
void statincr_cachemiss(CONNECTION_T* conn) {
    count(conn, [](StatGroup& g) { g.cache_miss++; });
}
void statincr_cacherefreshhit(CONNECTION_T* conn) {
    count(conn, [](StatGroup& g) { g.refresh_hit++; });
}
void statincr_cacherefreshmiss(CONNECTION_T* conn) {
    count(conn, [](StatGroup& g) { g.refresh_miss++; });
}
void statincr_hosts(CONNECTION_T*) {}
void statincr_mimes(CONNECTION_T*) {}
void statincr_ipaddresses(CONNECTION_T*) {}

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
