// Statistics counters and the performance-log figures. Statistics are named
// counters in named groups: one process-wide set (`global_stats`) and one set
// per access entry. The performance log is a CSV line of process-wide figures
// written every few seconds by its own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Counter kinds (StatCounter::kind).
enum : int {
    STAT_COUNT = 1,    // a count, shown as a decimal number
    STAT_BYTES = 2,    // a byte amount, shown in human-readable units
    STAT_FUNCTION = 4, // a text produced by a function
};

// Group types (StatGroup::type).
enum : int {
    STATGROUP_PLAIN = 0,   // values shown as they are
    STATGROUP_COUNTED = 1, // counts shown with their share of the group total
};

// Prune modes of a bounded group.
enum : int {
    STAT_PRUNE_OLDEST = 0,   // evict the counter updated least recently
    STAT_PRUNE_SMALLEST = 1, // evict the counter with the smallest count
};

typedef std::string (*stat_function_t)();

class StatCounter {
public:
    std::string name;
    int kind = STAT_COUNT;
    bool is_function = false;
    stat_function_t function = nullptr;
    // Changed under the group's shared lock by any number of threads at once.
    std::atomic<uint64_t> count{0};
    std::atomic<time_t> updated{0};
    std::atomic<uint64_t> touched{0}; // the group's update sequence at the last change (recency order)
    // The value as text: the count, a byte amount or the function's text.
    std::string Text() const;
};

// One counter as copied out of a group.
struct StatValue {
    std::string name;
    int kind;
    uint64_t count;
    std::string text; // the counter's text (function counters are evaluated)
};

class StatGroup {
public:
    StatGroup(std::string name, int type) : name(std::move(name)), type(type) {}
    StatGroup(const StatGroup&) = delete;
    StatGroup& operator=(const StatGroup&) = delete;

    const std::string name;
    const int type;

    // Adds a counter unless one of that name exists; prunes a bounded group
    // first. Returns 1 when a counter was added.
    int AddCounter(const std::string& counter, int kind = STAT_COUNT,
                   stat_function_t function = nullptr);
    void Limit(size_t limit, int prune_mode);
    // Changes the named counter and the group total; a name the group does
    // not hold changes nothing. Returns 1 when the counter exists.
    int Increment(std::string_view counter, uint64_t amount = 1);
    int Decrement(std::string_view counter, uint64_t amount = 1);
    // Adds the counter when missing, then increments it (one lock).
    void Count(std::string_view counter, uint64_t amount = 1);

    // Copies the counters in display order under the exclusive lock (the
    // values and the total belong together); function counters are evaluated
    // after the lock is released.
    std::vector<StatValue> Snapshot(uint64_t* total = nullptr) const;
    uint64_t Total() const;
    size_t Size() const;
    time_t Updated() const;

private:
    // Counting takes the lock shared and changes the atomic figures: threads
    // counting never wait for each other. Adding, pruning (which frees a
    // counter) and snapshots take it exclusive, so no counter is freed while
    // a thread still counts in it.
    int add_unlocked(const std::string& counter, int kind, stat_function_t function);
    void prune_unlocked();
    StatCounter* find_unlocked(std::string_view counter) const;
    // Adds amount to a counter found under the shared or exclusive lock.
    void bump(StatCounter* c, uint64_t amount, time_t now);
    // Lookups by a view of the name, without a copy into a string.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };

    mutable std::shared_mutex lock_;
    std::atomic<uint64_t> total_{0};
    size_t limit_ = 0;               // exclusive lock
    int prune_ = STAT_PRUNE_OLDEST;  // exclusive lock
    std::atomic<time_t> updated_{0};
    std::atomic<uint64_t> sequence_{0};
    std::vector<std::unique_ptr<StatCounter>> counters_; // display order
    std::unordered_map<std::string, StatCounter*, NameHash, std::equal_to<>> index_;
};

// The groups every request counts in, named once here so that a set finds
// each of them by a lookup made only the first time (groups live as long
// as their set).
enum class StatGroupId : int {
    Requests,       // "requests"
    Cache,          // "cache"
    CacheRefresh,   // "cache refresh"
    Hosts,          // "hosts"
    Mimes,          // "mimes"
    Users,          // "users"
    IpAddresses,    // "ip addresses"
    ConnectionPool, // "connection pool"
    Count_          // (number of ids)
};
// The group name of an id.
const char* stat_group_name(StatGroupId id);

class Stats {
public:
    // Adds a group unless one of that name exists; returns the group.
    StatGroup* AddGroup(const std::string& group, int type = STATGROUP_PLAIN);
    // The group of that exact name, or null. Groups live as long as the set.
    StatGroup* Group(const std::string& group) const;
    // The same for a group of the fixed list; null while the set has none.
    StatGroup* Group(StatGroupId id) const;
    int AddCounter(const std::string& group, const std::string& counter, int kind = STAT_COUNT);
    int AddCounter(const std::string& group, const std::string& counter,
                   stat_function_t function);
    void Limit(const std::string& group, size_t limit, int prune_mode);
    int Increment(const std::string& group, const std::string& counter, uint64_t amount = 1);
    int Decrement(const std::string& group, const std::string& counter, uint64_t amount = 1);
    // The groups in order.
    std::vector<StatGroup*> Groups() const;
    // Writes the groups as HTML tables into `page`.
    void Display(std::string* page) const;

private:
    mutable std::shared_mutex lock_;
    std::vector<std::unique_ptr<StatGroup>> groups_;
    // Groups of the fixed list once found (never reset: groups stay).
    mutable std::atomic<StatGroup*> known_[static_cast<int>(StatGroupId::Count_)] = {};
};

// Bound of the host, MIME type, user and address groups.
extern size_t STAT_LIMIT;

// The process-wide statistics, null until globalstats_init() ran.
extern Stats* global_stats;
// Creates the process-wide statistics with their groups (once).
void globalstats_init();
// A new statistics set for one access entry, shared with the connections it
// admits.
std::shared_ptr<Stats> userstats_init();
// Increments a counter of the process-wide statistics (adding it to the group
// when missing); nothing before globalstats_init(). For modules that count
// their own figures: globalstats_count("cache", "hit").
void globalstats_count(const char* group, const std::string& counter, uint64_t amount = 1);

// Figures of the process read at the moment of the call.
struct ProcessFigures {
    double user_time = 0, system_time = 0; // seconds
    uint64_t minor_faults = 0, major_faults = 0;
    uint64_t vm_size = 0, vm_resident = 0, vm_shared = 0; // bytes
    uint64_t vm_code = 0, vm_data = 0, vm_library = 0;    // bytes
};
ProcessFigures process_figures();

// Process-wide performance counters. set_ adds to a running counter, except
// for connections_handled (keeps the largest value reported) and the two
// pool sizes (store the current number).
class PerformanceLog {
public:
    PerformanceLog();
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

    // One line of 63 values ending in a line break; keeps its values as the
    // previous ones for the next line's deltas. `elapsed` is the column 2
    // figure (seconds since the log file was created).
    std::string Build(uint64_t elapsed);
    // Builds a line and appends it to plogfile (header first into an empty
    // file). Returns 1 when the line was written.
    int Write();
    // Renames the file with a time stamp and closes it.
    void Rotate();

private:
    std::atomic<uint64_t> connections_handled_{0}, connections_closed_{0}, requests_completed_{0},
        clients_in_pool_{0}, threading_error_{0}, new_connection_{0}, connection_fail_{0},
        connection_pool_hit_{0}, connection_pool_size_{0}, bytes_in_{0}, bytes_out_{0},
        cache_mmaps_created_{0}, cache_mmaps_deleted_{0}, dns_hit_{0}, dns_miss_{0}, dns_fail_{0};

    // Guarded by plogfile_lock.
    std::mutex build_lock_; // one Build at a time (previous values)
    bool have_previous_ = false;
    uint64_t previous_counters_[16] = {};
    long previous_threads_[5] = {};
    double previous_times_[3] = {};
    uint64_t total_memory_kb_ = 0;
    time_t start_ = 0;
    bool open_failed_ = false; // the failure to open was reported
};

extern const char performance_legend[];
// Seconds between two lines of the performance log (default 2).
extern int performance_log_write_invl;
extern int plogfd;
extern std::mutex plogfile_lock;

PerformanceLog& perflog();
// The writer thread's body: Write(), then sleep the interval, forever.
void* performance_check(void* argument);
void performance_log_rotate();

// The process's figures in the Prometheus text format (version 0.0.4), with
// HELP and TYPE for every metric. No host, user or client labels.
std::string metrics_text();
