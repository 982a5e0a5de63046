/*
 * Keeps named counters in groups collected into Stats sets, renders them as HTML tables, writes a
 * periodic comma-separated performance log and a Prometheus-style metrics page. Counter updates
 * take a group's lock shared and change only atomics, while adding, pruning and snapshots take it
 * exclusive, so an update never sees its counter freed. Bounded groups evict a counter, chosen by
 * a touch sequence or by smallest count, when an add nears their limit. PerformanceLog gathers
 * atomics fed by set_* calls; a background thread calls Write periodically, which builds one line
 * of current values plus deltas from the previous line. metrics_text reads both the global Stats
 * and the performance log.
 */
#include "base/stats.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "base/options.h"
#include "base/threads.h"

// ---- counters

std::string StatCounter::Text() const {
    // Function counters are computed at each call (empty text when no function); STAT_BYTES values
    // go through filesize, whose buffer is released with xfree after copying.
    if (is_function) return function ? function() : std::string();
    const uint64_t value = count.load(std::memory_order_relaxed);
    if (kind & STAT_BYTES) {
        char* text = filesize(value);
        std::string out(text);
        xfree(text);
        return out;
    }
    return std::to_string(value);
}

// ---- groups

namespace {
using Shared = std::shared_lock<std::shared_mutex>;
using Exclusive = std::unique_lock<std::shared_mutex>;

// Takes at most `amount` off `value`, never below zero; returns what it took.
uint64_t take_off(std::atomic<uint64_t>& value, uint64_t amount) {
    // Compare-and-swap loop: a failed exchange reloads current and d is recomputed. Example: value
    // 5, amount 8 gives d 5, value 0, and 5 is returned.
    uint64_t current = value.load(std::memory_order_relaxed);
    uint64_t d;
    do {
        d = amount < current ? amount : current;
    } while (!value.compare_exchange_weak(current, current - d, std::memory_order_relaxed));
    return d;
}
} // namespace

StatCounter* StatGroup::find_unlocked(std::string_view counter) const {
    // A small group is looked through in place: cheaper than hashing the name.
    if (counters_.size() <= 8) {
        for (const auto& c : counters_)
            if (c->name.size() == counter.size() &&
                memcmp(c->name.data(), counter.data(), counter.size()) == 0)
                return c.get();
        return nullptr;
    }
    // Larger groups use index_, which add_unlocked and prune_unlocked keep in step with counters_.
    auto it = index_.find(counter);
    return it == index_.end() ? nullptr : it->second;
}

// The caller holds the lock exclusive.
void StatGroup::prune_unlocked() {
    if (counters_.empty()) return;
    size_t victim = 0;
    for (size_t i = 1; i < counters_.size(); i++) {
        const StatCounter& c = *counters_[i];
        const StatCounter& v = *counters_[victim];
        const uint64_t cc = c.count.load(std::memory_order_relaxed);
        const uint64_t vc = v.count.load(std::memory_order_relaxed);
        const uint64_t ct = c.touched.load(std::memory_order_relaxed);
        const uint64_t vt = v.touched.load(std::memory_order_relaxed);
        // Smallest mode picks the lowest count, ties going to the older touch; otherwise the least
        // recently touched counter goes. Example: counts 4, 2, 2 with touches 9, 7, 3 select the
        // third in either mode.
        bool smaller = prune_ == STAT_PRUNE_SMALLEST ? (cc < vc || (cc == vc && ct < vt)) : ct < vt;
        if (smaller) victim = i;
    }
    // The evicted counter's share leaves the group total with it.
    take_off(total_, counters_[victim]->count.load(std::memory_order_relaxed));
    // The index entry is erased first because its key is read from the counter that the next line
    // destroys.
    index_.erase(counters_[victim]->name);
    counters_.erase(counters_.begin() + static_cast<std::ptrdiff_t>(victim));
}

// The caller holds the lock exclusive.
int StatGroup::add_unlocked(const std::string& counter, int kind, stat_function_t function) {
    // A duplicate name returns 0 and leaves the existing counter as it is.
    if (index_.count(counter)) return 0;
    // Example: limit 100 with 99 counters gives 99 + 1 >= 100, so one is pruned and after the add
    // the group holds 99.
    while (limit_ > 0 && counters_.size() + 1 >= limit_ && !counters_.empty())
        prune_unlocked();
    auto c = std::make_unique<StatCounter>();
    c->name = counter;
    // A supplied function makes the counter STAT_FUNCTION whatever kind was passed.
    c->kind = function ? STAT_FUNCTION : kind;
    c->is_function = function != nullptr;
    c->function = function;
    c->updated.store(time(nullptr), std::memory_order_relaxed);
    // A new counter gets the newest sequence number, so in oldest mode it is the last to be
    // evicted, while in smallest mode its zero count makes it an early candidate.
    c->touched.store(sequence_.fetch_add(1, std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
    index_.emplace(counter, c.get());
    counters_.push_back(std::move(c));
    return 1;
}

// Runs under the group lock in either mode; counts and total are atomics, so concurrent bumps
// under the shared lock add up, and total grows by the same amount as the counter.
void StatGroup::bump(StatCounter* c, uint64_t amount, time_t now) {
    c->count.fetch_add(amount, std::memory_order_relaxed);
    total_.fetch_add(amount, std::memory_order_relaxed);
    c->updated.store(now, std::memory_order_relaxed);
    updated_.store(now, std::memory_order_relaxed);
    c->touched.store(sequence_.fetch_add(1, std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
}

int StatGroup::AddCounter(const std::string& counter, int kind, stat_function_t function) {
    Exclusive guard(lock_);
    return add_unlocked(counter, kind, function);
}

// Takes effect on the next add; counters already present are not pruned here.
void StatGroup::Limit(size_t limit, int prune_mode) {
    Exclusive guard(lock_);
    limit_ = limit;
    prune_ = prune_mode;
}

// The time is read before locking to keep the lock short. An unknown name returns 0 and is not
// created, unlike Count.
int StatGroup::Increment(std::string_view counter, uint64_t amount) {
    time_t now = time(nullptr);
    Shared guard(lock_);
    StatCounter* c = find_unlocked(counter);
    if (!c) return 0;
    bump(c, amount, now);
    return 1;
}

int StatGroup::Decrement(std::string_view counter, uint64_t amount) {
    time_t now = time(nullptr);
    Shared guard(lock_);
    StatCounter* c = find_unlocked(counter);
    if (!c) return 0;
    // Counts never wrap below zero.
    uint64_t d = take_off(c->count, amount);
    // The total loses only what the counter lost. Example: count 3, Decrement by 5 takes 3 from
    // both.
    take_off(total_, d);
    c->updated.store(now, std::memory_order_relaxed);
    updated_.store(now, std::memory_order_relaxed);
    c->touched.store(sequence_.fetch_add(1, std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
    return 1;
}

// Creates the counter on first use, so bounded groups fill through this call.
void StatGroup::Count(std::string_view counter, uint64_t amount) {
    time_t now = time(nullptr);
    {
        Shared guard(lock_);
        if (StatCounter* c = find_unlocked(counter)) {
            bump(c, amount, now);
            return;
        }
    }
    // A new name: added under the exclusive lock (another thread may have
    // added it meanwhile; add_unlocked then keeps that one).
    Exclusive guard(lock_);
    add_unlocked(std::string(counter), STAT_COUNT, nullptr);
    // Bumps under the exclusive lock, which also excludes other bumps; find_unlocked finds the
    // counter either way, whichever thread added it.
    bump(find_unlocked(counter), amount, now);
}

// The exclusive lock shuts out every shared-lock update, so the counts and total read here agree.
// Text is formatted and function counters run after the lock is released, using the copied
// function pointers, since counters may be pruned once the lock is dropped.
std::vector<StatValue> StatGroup::Snapshot(uint64_t* total) const {
    std::vector<StatValue> out;
    std::vector<stat_function_t> functions;
    {
        Exclusive guard(lock_);
        out.reserve(counters_.size());
        functions.reserve(counters_.size());
        for (const auto& c : counters_) {
            out.push_back(StatValue{c->name, c->kind, c->count.load(std::memory_order_relaxed),
                                    std::string()});
            functions.push_back(c->is_function ? c->function : nullptr);
        }
        if (total) *total = total_.load(std::memory_order_relaxed);
    }
    for (size_t i = 0; i < out.size(); i++) {
        StatValue& v = out[i];
        if (v.kind & STAT_FUNCTION) {
            v.text = functions[i] ? functions[i]() : std::string();
        } else if (v.kind & STAT_BYTES) {
            char* text = filesize(v.count);
            v.text = text;
            xfree(text);
        } else {
            v.text = std::to_string(v.count);
        }
    }
    return out;
}

// Read without the lock, so it may be a step ahead of or behind a concurrent Snapshot.
uint64_t StatGroup::Total() const {
    return total_.load(std::memory_order_relaxed);
}

size_t StatGroup::Size() const {
    Shared guard(lock_);
    return counters_.size();
}

time_t StatGroup::Updated() const {
    return updated_.load(std::memory_order_relaxed);
}

// ---- sets of groups

StatGroup* Stats::AddGroup(const std::string& group, int type) {
    // Returns the existing group when the name is already present; its original type is kept.
    std::unique_lock<std::shared_mutex> guard(lock_);
    for (const auto& g : groups_)
        if (g->name == group) return g.get();
    groups_.push_back(std::make_unique<StatGroup>(group, type));
    return groups_.back().get();
}

StatGroup* Stats::Group(const std::string& group) const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    for (const auto& g : groups_)
        if (g->name == group) return g.get();
    return nullptr;
}

// These names must equal those passed to AddGroup for Group(id) to find a group; Count_ and any
// other value give an empty name.
const char* stat_group_name(StatGroupId id) {
    switch (id) {
    case StatGroupId::Requests: return "requests";
    case StatGroupId::Cache: return "cache";
    case StatGroupId::CacheRefresh: return "cache refresh";
    case StatGroupId::Hosts: return "hosts";
    case StatGroupId::Mimes: return "mimes";
    case StatGroupId::Users: return "users";
    case StatGroupId::IpAddresses: return "ip addresses";
    case StatGroupId::ConnectionPool: return "connection pool";
    case StatGroupId::Count_: break;
    }
    return "";
}

// Out-of-range ids give null. A found group's pointer is cached in known_, so later calls skip the
// name search; a missing group is not cached, so one added later is still found.
StatGroup* Stats::Group(StatGroupId id) const {
    const int i = static_cast<int>(id);
    if (i < 0 || i >= static_cast<int>(StatGroupId::Count_)) return nullptr;
    // Acquire pairs with the release store below, so a thread that reads the cached pointer also
    // sees the group it points to.
    StatGroup* g = known_[i].load(std::memory_order_acquire);
    if (g) return g;
    g = Group(std::string(stat_group_name(id)));
    if (g) known_[i].store(g, std::memory_order_release);
    return g;
}

// Both overloads return 0 when the group does not exist.
int Stats::AddCounter(const std::string& group, const std::string& counter, int kind) {
    StatGroup* g = Group(group);
    return g ? g->AddCounter(counter, kind) : 0;
}

int Stats::AddCounter(const std::string& group, const std::string& counter,
                      stat_function_t function) {
    StatGroup* g = Group(group);
    return g ? g->AddCounter(counter, STAT_FUNCTION, function) : 0;
}

void Stats::Limit(const std::string& group, size_t limit, int prune_mode) {
    if (StatGroup* g = Group(group)) g->Limit(limit, prune_mode);
}

int Stats::Increment(const std::string& group, const std::string& counter, uint64_t amount) {
    StatGroup* g = Group(group);
    return g ? g->Increment(counter, amount) : 0;
}

int Stats::Decrement(const std::string& group, const std::string& counter, uint64_t amount) {
    StatGroup* g = Group(group);
    return g ? g->Decrement(counter, amount) : 0;
}

std::vector<StatGroup*> Stats::Groups() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    std::vector<StatGroup*> out;
    for (const auto& g : groups_)
        out.push_back(g.get());
    return out;
}

// Groups() copies the pointers and releases the set's lock; each group is then snapshotted on its
// own.
void Stats::Display(std::string* page) const {
    char cell[64];
    for (StatGroup* g : Groups()) {
        uint64_t total = 0;
        std::vector<StatValue> values = g->Snapshot(&total);
        *page += "<table class=\"smalldialog\">\n<tr class=\"listhead\"><td colspan=\"2\">";
        *page += html_escape(g->name);
        *page += "</td></tr>\n";
        int row = 0;
        for (const StatValue& v : values) {
            *page += row++ % 2 == 0 ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
            *page += "<td width=\"40%\">";
            *page += html_escape(v.name);
            *page += "</td><td>";
            if (g->type == STATGROUP_COUNTED) {
                // Integer share of the group total. Example: count 3 of total 8 gives 300 / 8 =
                // 37, shown as "3 (37%)"; an empty group shows 0%.
                int share = total ? static_cast<int>(v.count * 100 / total) : 0;
                snprintf(cell, sizeof cell, "%" PRIu64 " (%d%%)", v.count, share);
                *page += cell;
            } else {
                *page += html_escape(v.text);
            }
            *page += "</td></tr>\n";
        }
        *page += "</table>\n";
    }
}

// ---- the process-wide and per-entry sets

size_t STAT_LIMIT = 100;
Stats* global_stats = nullptr;

// Example: 1.5 becomes "1.500000 s".
static std::string seconds_text(double seconds) {
    char text[64];
    snprintf(text, sizeof text, "%.6f s", seconds);
    return text;
}

static std::string bytes_text(uint64_t bytes) {
    char* text = filesize(bytes);
    std::string out(text);
    xfree(text);
    return out;
}

// Fields whose source cannot be read keep the values ProcessFigures starts with. statm figures are
// in pages; example: 2500 resident pages at a 4096-byte page size give 10,240,000 bytes.
ProcessFigures process_figures() {
    ProcessFigures f;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        f.user_time = static_cast<double>(usage.ru_utime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
        f.system_time = static_cast<double>(usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
        f.minor_faults = static_cast<uint64_t>(usage.ru_minflt);
        f.major_faults = static_cast<uint64_t>(usage.ru_majflt);
    }
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm) {
        unsigned long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
        if (fscanf(statm, "%lu %lu %lu %lu %lu %lu", &size, &resident, &shared, &text, &lib,
                   &data) == 6) {
            uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
            f.vm_size = size * page;
            f.vm_resident = resident * page;
            f.vm_shared = shared * page;
            f.vm_code = text * page;
            f.vm_library = lib * page;
            f.vm_data = data * page;
        }
        fclose(statm);
    }
    return f;
}

// Each function counter calls process_figures afresh, so one rendering of the "system" group reads
// getrusage and /proc/self/statm once per row.
static std::string stat_user_time() { return seconds_text(process_figures().user_time); }
static std::string stat_system_time() { return seconds_text(process_figures().system_time); }
static std::string stat_resident() { return bytes_text(process_figures().vm_resident); }
static std::string stat_size() { return bytes_text(process_figures().vm_size); }
static std::string stat_shared() { return bytes_text(process_figures().vm_shared); }
static std::string stat_minor() { return std::to_string(process_figures().minor_faults); }
static std::string stat_major() { return std::to_string(process_figures().major_faults); }

// Counted groups show each row's share of the group total in Display.
static void add_hit_miss(Stats* s, const char* group) {
    s->AddGroup(group, STATGROUP_COUNTED);
    s->AddCounter(group, "hit");
    s->AddCounter(group, "miss");
}

static void add_requests(Stats* s) {
    s->AddGroup("requests", STATGROUP_PLAIN);
    s->AddCounter("requests", "HTTP requests");
    s->AddCounter("requests", "FTP requests");
    s->AddCounter("requests", "CONNECT requests");
}

// Bounded groups start empty and gain counters through Count; beyond STAT_LIMIT the least recently
// touched are evicted.
static void add_bounded(Stats* s, const char* group) {
    s->AddGroup(group, STATGROUP_COUNTED);
    s->Limit(group, STAT_LIMIT, STAT_PRUNE_OLDEST);
}

// Returns early when already built; global_stats is assigned only after every group and counter
// exists.
void globalstats_init() {
    if (global_stats) return;
    Stats* s = new Stats();
    s->AddGroup("system", STATGROUP_PLAIN);
    s->AddCounter("system", "user time", stat_user_time);
    s->AddCounter("system", "system time", stat_system_time);
    s->AddCounter("system", "memory resident", stat_resident);
    s->AddCounter("system", "memory size", stat_size);
    s->AddCounter("system", "memory shared", stat_shared);
    s->AddCounter("system", "minor pagefaults", stat_minor);
    s->AddCounter("system", "major pagefaults", stat_major);
    add_requests(s);
    s->AddGroup("network", STATGROUP_PLAIN);
    s->AddCounter("network", "successful connections");
    s->AddCounter("network", "failed connections");
    s->AddCounter("network", "DNS failures");
    s->AddCounter("network", "bytes in", STAT_BYTES);
    s->AddCounter("network", "bytes out", STAT_BYTES);
    add_hit_miss(s, "DNS cache");
    add_hit_miss(s, "cache");
    add_hit_miss(s, "cache refresh");
    add_hit_miss(s, "connection pool");
    add_bounded(s, "hosts");
    add_bounded(s, "mimes");
    add_bounded(s, "users");
    add_bounded(s, "ip addresses");
    global_stats = s;
}

// A smaller set with the same request, cache and bounded groups, owned by the returned shared_ptr.
std::shared_ptr<Stats> userstats_init() {
    auto s = std::make_shared<Stats>();
    add_requests(s.get());
    add_hit_miss(s.get(), "cache");
    add_hit_miss(s.get(), "cache refresh");
    add_bounded(s.get(), "hosts");
    add_bounded(s.get(), "mimes");
    return s;
}

// Does nothing before globalstats_init or for an unknown group; an unseen counter name is added by
// Count.
void globalstats_count(const char* group, const std::string& counter, uint64_t amount) {
    Stats* s = global_stats;
    if (!s) return;
    if (StatGroup* g = s->Group(group)) g->Count(counter, amount);
}

// ---- performance log

#define ADDS(name) \
    void PerformanceLog::set_##name(uint64_t v) { name##_.fetch_add(v, std::memory_order_relaxed); }
// ADDS makes set_name add v to a running total; STORES makes it overwrite the value with the
// latest reading.
#define STORES(name) \
    void PerformanceLog::set_##name(uint64_t v) { name##_.store(v, std::memory_order_relaxed); }
// Keeps the largest value seen. A failed exchange reloads cur, and the loop ends once cur >= v.
// Example: stored 10, v 7 changes nothing; v 12 stores 12.
void PerformanceLog::set_connections_handled(uint64_t v) {
    uint64_t cur = connections_handled_.load(std::memory_order_relaxed);
    while (v > cur && !connections_handled_.compare_exchange_weak(cur, v)) {
    }
}
// clients_in_pool and connection_pool_size are stored gauges; the rest accumulate.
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

const char performance_legend[] =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , Client "
    "Connections Closed , Client Transactions Handled , Client Connections in Pool , Spare "
    "Client Threads , Client Threads in Use , Client Threads in Waiting , Threads Starting up , "
    "Threads Reserved for Prefetching , Threading Errors , Outbound Connections created , "
    "Outbound Connections Failed , Outbound Connection Pool Reused , Outbound Connections in "
    "Pool , Bytes in (KBytes) , Bytes Out (KBytes) , Caching Objects Created in Memory , "
    "Caching Objects Removed from Memory , DNS Queries Reused , New DNS Queries , DNS Query "
    "failures , Total System Memory (KBytes) , Free System Memory (KBytes) , Trovan Virtual "
    "Memory (KBytes) , Trovan Resident Memory (KBytes) , Trovan Shared Memory (KBytes) , Trovan "
    "Code Memory (KBytes) , Trovan Data Memory (KBytes) , Trovan Library Memory (KBytes) , "
    "Connections Handled Delta , Connections Closed Delta , Transactions Handled Delta , Client "
    "Pool Delta , Spare Threads Delta , Active Threads Delta , Threads Waiting Delta , Threads "
    "Starting up Delta , Threads Prefetching Delta , Threading Errors Delta , Outbound "
    "Connections created Delta , Outbound Connections Failed Delta , Outbound Connection Pool "
    "Reused Delta , Outbound Connections in Pool Delta , Bytes in (KBytes) Delta , Bytes Out "
    "(KBytes) Delta , Caching Objects Created in Memory Delta , Caching Objects Removed from "
    "Memory Delta , DNS Queries Reused Delta , New DNS Queries Delta , DNS Query failures Delta, "
    "load avg.(1 min), load avg.(5 min), load avg.(15 min), Running Processes, Waiting "
    "Processes, User Time, System Time, Total (user + system) Time , User Time Delta , System "
    "Time Delta , Total Time Delta\n";

// Seconds between log lines; performance_check treats values of 0 or less as 1.
int performance_log_write_invl = 2;
// -1 while the performance log file is not open; read and changed only under plogfile_lock.
int plogfd = -1;
std::mutex plogfile_lock;

PerformanceLog::PerformanceLog() {
    start_ = time(nullptr);
    uint64_t pages = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES));
    // Total physical memory in KB, taken once when the log object is built.
    total_memory_kb_ = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

std::string PerformanceLog::Build(uint64_t elapsed) {
    // Serialises builds because each one reads and then overwrites the previous_* figures used for
    // the deltas.
    std::lock_guard<std::mutex> guard(build_lock_);
    ProcessFigures proc = process_figures();
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);

    thread_repo_t report{};
    thread_report(&report);
    long threads[5] = {report.free, report.active, report.idle, report.assigned,
                       report.prefetch};

    double load[3] = {0, 0, 0};
    unsigned running = 0, waiting = 0;
    FILE* loadavg = fopen("/proc/loadavg", "r");
    if (loadavg) {
        // /proc/loadavg's three averages, then the fourth field split at '/' into running and
        // waiting; on a parse failure those two are reset to 0.
        if (fscanf(loadavg, "%lf %lf %lf %u/%u", &load[0], &load[1], &load[2], &running,
                   &waiting) != 5) {
            running = waiting = 0;
        }
        fclose(loadavg);
    }
    double times[3] = {proc.user_time, proc.system_time, proc.user_time + proc.system_time};

    // Columns 3-6 and 12-23 in order.
    uint64_t counters[16] = {get_connections_handled(),
                             get_connections_closed(),
                             get_requests_completed(),
                             get_clients_in_pool(),
                             get_threading_error(),
                             get_new_connection(),
                             get_connection_fail(),
                             get_connection_pool_hit(),
                             get_connection_pool_size(),
                             get_bytes_in() / 1024,
                             get_bytes_out() / 1024,
                             get_cache_mmaps_created(),
                             get_cache_mmaps_deleted(),
                             get_dns_hit(),
                             get_dns_miss(),
                             get_dns_fail()};
    // Free physical memory in KB, read afresh for each line.
    uint64_t free_kb = static_cast<uint64_t>(sysconf(_SC_AVPHYS_PAGES)) *
                       static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    // The first line seeds the previous figures with the current ones, so all its deltas are zero.
    if (!have_previous_) {
        memcpy(previous_counters_, counters, sizeof counters);
        for (int i = 0; i < 5; i++)
            previous_threads_[i] = threads[i];
        memcpy(previous_times_, times, sizeof times);
        have_previous_ = true;
    }

    std::string line;
    line.reserve(768);
    char cell[64];
    // Each cell is followed by a comma; the last comma is turned into the newline at the end.
    auto add = [&](const char* text) {
        line += text;
        line += ',';
    };
    auto addu = [&](uint64_t v) {
        snprintf(cell, sizeof cell, "%llu", static_cast<unsigned long long>(v));
        add(cell);
    };
    add(stamp);
    addu(elapsed);
    for (int i = 0; i < 4; i++)
        addu(counters[i]);
    for (long t : threads) {
        snprintf(cell, sizeof cell, "%u", static_cast<unsigned>(t));
        add(cell);
    }
    for (int i = 4; i < 16; i++)
        addu(counters[i]);
    addu(total_memory_kb_);
    addu(free_kb);
    size_t memory[6] = {proc.vm_size / 1024, proc.vm_resident / 1024, proc.vm_shared / 1024,
                        proc.vm_code / 1024, proc.vm_data / 1024, proc.vm_library / 1024};
    for (size_t m : memory) {
        snprintf(cell, sizeof cell, "%zu", m);
        add(cell);
    }
    // Deltas are signed so gauges can fall. Example: clients in pool going from 5 to 3 prints -2.
    auto addd = [&](uint64_t now_value, uint64_t before) {
        snprintf(cell, sizeof cell, "%lld",
                 static_cast<long long>(now_value) - static_cast<long long>(before));
        add(cell);
    };
    for (int i = 0; i < 4; i++)
        addd(counters[i], previous_counters_[i]);
    for (int i = 0; i < 5; i++) {
        snprintf(cell, sizeof cell, "%ld", threads[i] - previous_threads_[i]);
        add(cell);
    }
    for (int i = 4; i < 16; i++)
        addd(counters[i], previous_counters_[i]);
    for (double l : load) {
        snprintf(cell, sizeof cell, "%.2f", l);
        add(cell);
    }
    snprintf(cell, sizeof cell, "%u", running);
    add(cell);
    snprintf(cell, sizeof cell, "%u", waiting);
    add(cell);
    for (double t : times) {
        snprintf(cell, sizeof cell, "%.6f", t);
        add(cell);
    }
    for (int i = 0; i < 3; i++) {
        snprintf(cell, sizeof cell, "%.6f", times[i] - previous_times_[i]);
        add(cell);
    }
    line.back() = '\n';

    // Saved only after the line is built, so the next line's deltas span exactly one interval.
    memcpy(previous_counters_, counters, sizeof counters);
    for (int i = 0; i < 5; i++)
        previous_threads_[i] = threads[i];
    memcpy(previous_times_, times, sizeof times);
    return line;
}

// Retries a write interrupted by a signal and loops over partial writes; any other error or a
// zero-length write returns false.
static bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int PerformanceLog::Write() {
    // The lock covers opening, building and writing, so lines from concurrent calls never
    // interleave and plogfd cannot change underneath.
    std::lock_guard<std::mutex> guard(plogfile_lock);
    if (!plogfile[0]) return 0;
    if (plogfd < 0) {
        // Opened lazily in append mode, so after Rotate the next call creates a fresh file.
        plogfd = open(plogfile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (plogfd < 0) {
            // Reported once until the file opens again.
            if (!open_failed_) putlog(LOG_ERROR, "failed to open %s", plogfile);
            open_failed_ = true;
            return 0;
        }
        open_failed_ = false;
    }
    uint64_t elapsed = static_cast<uint64_t>(time(nullptr) - start_);
    std::string line = Build(elapsed);
    struct stat st;
    bool ok = true;
    // The legend goes first whenever the file is empty, that is when new or just rotated.
    if (fstat(plogfd, &st) == 0 && st.st_size == 0)
        ok = write_all(plogfd, performance_legend, sizeof performance_legend - 1);
    if (ok) ok = write_all(plogfd, line.data(), line.size());
    if (!ok) {
        putlog(LOG_ERROR, "failed to write into %s", plogfile);
        // Closing on failure makes the next call reopen the file.
        close(plogfd);
        plogfd = -1;
        return 0;
    }
    return 1;
}

void PerformanceLog::Rotate() {
    std::lock_guard<std::mutex> guard(plogfile_lock);
    // Renames first, then flushes and closes the descriptor so the next Write opens a new file
    // under the original name.
    if (plogfile[0]) time_stamped_rename(plogfile);
    if (plogfd >= 0) {
        fsync(plogfd);
        close(plogfd);
        plogfd = -1;
    }
}

PerformanceLog& perflog() {
    // Built on first use; C++ guarantees that concurrent first calls construct it once.
    static PerformanceLog instance;
    return instance;
}

// Thread body that writes one line per interval for as long as the process runs.
void* performance_check(void*) {
    for (;;) {
        perflog().Write();
        sleep(static_cast<unsigned>(performance_log_write_invl > 0 ? performance_log_write_invl
                                                                    : 1));
    }
    return nullptr;
}

void performance_log_rotate() {
    perflog().Rotate();
}

// ---- Prometheus text format

namespace {
// Builds Prometheus text exposition: "# HELP" and "# TYPE" lines, then samples as name{labels}
// value, with labels passed already formatted.
struct MetricWriter {
    std::string out;
    void head(const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    void value(const char* name, const char* labels, uint64_t v) {
        char text[64];
        // Example: value("x", "a=\"b\"", 3) appends x{a="b"} 3.
        snprintf(text, sizeof text, " %" PRIu64 "\n", v);
        out += name;
        if (labels && *labels) {
            out += '{';
            out += labels;
            out += '}';
        }
        out += text;
    }
    void real(const char* name, const char* labels, double v) {
        char text[64];
        snprintf(text, sizeof text, " %.6f\n", v);
        out += name;
        if (labels && *labels) {
            out += '{';
            out += labels;
            out += '}';
        }
        out += text;
    }
    void single(const char* name, const char* type, const char* help, uint64_t v) {
        head(name, type, help);
        value(name, nullptr, v);
    }
};

// Snapshots the whole group to find one counter, which also renders every counter's text; returns
// 0 when global_stats is unset or the group or counter is missing.
uint64_t stat_count_of(const char* group, const char* counter) {
    Stats* s = global_stats;
    StatGroup* g = s ? s->Group(group) : nullptr;
    if (!g) return 0;
    for (const StatValue& v : g->Snapshot())
        if (v.name == counter) return v.count;
    return 0;
}

void hit_miss(MetricWriter& w, const char* name, const char* help, const char* group) {
    w.head(name, "counter", help);
    w.value(name, "result=\"hit\"", stat_count_of(group, "hit"));
    w.value(name, "result=\"miss\"", stat_count_of(group, "miss"));
}
} // namespace

// Request and cache figures come from the global Stats; connection, DNS, byte and cache-object
// counts from the performance log's atomics.
std::string metrics_text() {
    MetricWriter w;
    PerformanceLog& p = perflog();
    w.head("trovan_requests_total", "counter", "Requests handled, by protocol.");
    w.value("trovan_requests_total", "protocol=\"http\"", stat_count_of("requests", "HTTP requests"));
    w.value("trovan_requests_total", "protocol=\"ftp\"", stat_count_of("requests", "FTP requests"));
    w.value("trovan_requests_total", "protocol=\"connect\"",
            stat_count_of("requests", "CONNECT requests"));
    w.single("trovan_transactions_total", "counter", "Requests completed.",
             p.get_requests_completed());
    hit_miss(w, "trovan_cache_lookups_total", "Cache lookups, by result.", "cache");
    hit_miss(w, "trovan_cache_refresh_total", "Cache revalidations, by result.", "cache refresh");
    w.single("trovan_cache_objects_created_total", "counter", "Cache objects created in memory.",
             p.get_cache_mmaps_created());
    w.single("trovan_cache_objects_removed_total", "counter", "Cache objects removed from memory.",
             p.get_cache_mmaps_deleted());
    w.single("trovan_client_connections_handled_total", "counter",
             "Client connections accepted.", p.get_connections_handled());
    w.single("trovan_client_connections_closed_total", "counter", "Client connections closed.",
             p.get_connections_closed());
    w.head("trovan_upstream_connections_total", "counter",
           "Outbound connections opened, by result.");
    w.value("trovan_upstream_connections_total", "result=\"success\"", p.get_new_connection());
    w.value("trovan_upstream_connections_total", "result=\"failure\"", p.get_connection_fail());
    w.single("trovan_upstream_pool_reused_total", "counter",
             "Outbound connections taken from the connection pool.", p.get_connection_pool_hit());
    w.single("trovan_threading_errors_total", "counter",
             "Pooled clients that could not be handed to a worker.", p.get_threading_error());
    w.head("trovan_dns_lookups_total", "counter", "Name lookups, by result.");
    w.value("trovan_dns_lookups_total", "result=\"hit\"", p.get_dns_hit());
    w.value("trovan_dns_lookups_total", "result=\"miss\"", p.get_dns_miss());
    w.value("trovan_dns_lookups_total", "result=\"failure\"", p.get_dns_fail());
    // Reported in raw bytes, whereas the performance log writes KB.
    w.head("trovan_bytes_total", "counter", "Bytes moved by closed sockets, by direction.");
    w.value("trovan_bytes_total", "direction=\"in\"", p.get_bytes_in());
    w.value("trovan_bytes_total", "direction=\"out\"", p.get_bytes_out());

    w.single("trovan_client_pool_connections", "gauge", "Idle clients in the client pool.",
             p.get_clients_in_pool());
    w.single("trovan_upstream_pool_connections", "gauge",
             "Idle outbound connections in the connection pool.", p.get_connection_pool_size());
    thread_repo_t report{};
    // One thread report read here gives every sample of the thread metric below.
    thread_report(&report);
    w.head("trovan_threads", "gauge", "Worker thread slots, by state.");
    w.value("trovan_threads", "state=\"free\"", static_cast<uint64_t>(report.free));
    w.value("trovan_threads", "state=\"active\"", static_cast<uint64_t>(report.active));
    w.value("trovan_threads", "state=\"idle\"", static_cast<uint64_t>(report.idle));
    w.value("trovan_threads", "state=\"assigned\"", static_cast<uint64_t>(report.assigned));
    w.value("trovan_threads", "state=\"prefetch\"", static_cast<uint64_t>(report.prefetch));
    ProcessFigures proc = process_figures();
    w.head("trovan_memory_bytes", "gauge", "Memory of the process, by kind.");
    w.value("trovan_memory_bytes", "kind=\"virtual\"", proc.vm_size);
    w.value("trovan_memory_bytes", "kind=\"resident\"", proc.vm_resident);
    w.value("trovan_memory_bytes", "kind=\"shared\"", proc.vm_shared);
    w.head("trovan_cpu_seconds_total", "counter", "Processor time of the process, by mode.");
    w.real("trovan_cpu_seconds_total", "mode=\"user\"", proc.user_time);
    w.real("trovan_cpu_seconds_total", "mode=\"system\"", proc.system_time);
    return w.out;
}
