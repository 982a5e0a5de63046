// Statistics counters and the performance-log figures. Every module reports
// through these calls from the start; the statistics pages and the CSV
// performance log read them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

struct CONNECTION_T;
class StatGroup;

// A new statistics group (one per access entry, shared with the connections
// it set up).
std::shared_ptr<StatGroup> userstats_init();

// The cache counters of the "cache" and "cache refresh" groups.
struct STAT_CACHE {
    uint64_t hit = 0, miss = 0, refresh_hit = 0, refresh_miss = 0;
};
// The counters of a group, or the process-wide ones for null.
STAT_CACHE stats_cache_get(const StatGroup* group);
// The statistics group of a connection (set by start-up; empty: none, only
// the process-wide counters count).
extern StatGroup* (*stats_group_of)(CONNECTION_T* conn);

// Per-request statistics: the process-wide set and the connection's group.
void statincr_httprequests(CONNECTION_T* conn);
void statincr_ftprequests(CONNECTION_T* conn);
void statincr_connectrequests(CONNECTION_T* conn);
void statincr_cachehit(CONNECTION_T* conn);
void statdecr_cachehit(CONNECTION_T* conn);
void statincr_cachemiss(CONNECTION_T* conn);
void statincr_cacherefreshhit(CONNECTION_T* conn);
void statincr_cacherefreshmiss(CONNECTION_T* conn);
void statincr_hosts(CONNECTION_T* conn);
void statincr_mimes(CONNECTION_T* conn);
void statincr_ipaddresses(CONNECTION_T* conn);

// Process-wide performance counters. set_ adds to a running counter, except
// for connections_handled (keeps the largest value reported) and the two
// pool sizes (store the current number).
class PerformanceLog {
public:
#define TROVAN_PERF_COUNTER(name) \
    void set_##name(uint64_t v); \
    uint64_t get_##name() const { return name##_.load(std::memory_order_relaxed); }
    TROVAN_PERF_COUNTER(connections_handled)
    TROVAN_PERF_COUNTER(connections_closed)
    TROVAN_PERF_COUNTER(requests_completed)
    TROVAN_PERF_COUNTER(clients_in_pool)
    TROVAN_PERF_COUNTER(threading_error)
    TROVAN_PERF_COUNTER(new_connection)
    TROVAN_PERF_COUNTER(connection_fail)
    TROVAN_PERF_COUNTER(connection_pool_hit)
    TROVAN_PERF_COUNTER(connection_pool_size)
    TROVAN_PERF_COUNTER(bytes_in)
    TROVAN_PERF_COUNTER(bytes_out)
    TROVAN_PERF_COUNTER(cache_mmaps_created)
    TROVAN_PERF_COUNTER(cache_mmaps_deleted)
    TROVAN_PERF_COUNTER(dns_hit)
    TROVAN_PERF_COUNTER(dns_miss)
    TROVAN_PERF_COUNTER(dns_fail)
#undef TROVAN_PERF_COUNTER
private:
    std::atomic<uint64_t> connections_handled_{0}, connections_closed_{0}, requests_completed_{0},
        clients_in_pool_{0}, threading_error_{0}, new_connection_{0}, connection_fail_{0},
        connection_pool_hit_{0}, connection_pool_size_{0}, bytes_in_{0}, bytes_out_{0},
        cache_mmaps_created_{0}, cache_mmaps_deleted_{0}, dns_hit_{0}, dns_miss_{0}, dns_fail_{0};
};

PerformanceLog& perflog();
void performance_log_rotate();
