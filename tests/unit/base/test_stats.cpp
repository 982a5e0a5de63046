/*
 * Tests counter groups and the performance log. Bounded groups evict by oldest update or smallest
 * count, and their totals follow what they still hold. Groups are found by fixed id or by name in
 * the global and per-entry sets. Counters are added, raised and lowered with checks for unknown
 * names, and shown as an HTML table with escaping and percentage shares. Counting stays consistent
 * under concurrent writers and readers. The PerformanceLog fixture points the global plogfile at a
 * temporary file, then checks the 63-column CSV rows, the one-time legend, the deltas, rotation
 * and the file mode.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/options.h"
#include "base/stats.h"

namespace {

// Lists names in Snapshot order. The bounded test shows this runs from least to most recently
// updated.
std::vector<std::string> names(const StatGroup* g) {
    std::vector<std::string> out;
    for (const StatValue& v : g->Snapshot())
        out.push_back(v.name);
    return out;
}

uint64_t count_of(const StatGroup* g, const std::string& name) {
    for (const StatValue& v : g->Snapshot())
        if (v.name == name) return v.count;
    // UINT64_MAX marks a name that is not held, since no tested count comes near it.
    return UINT64_MAX;
}

TEST(Stats, BoundedGroupKeepsTheMostRecentlyUpdated) {
    Stats s;
    StatGroup* g = s.AddGroup("hosts", STATGROUP_COUNTED);
    // A limit of 100 keeps at most 99 counters. After 150 new names, host0 to host50 (51 names)
    // are evicted, leaving host51 to host149.
    s.Limit("hosts", 100, STAT_PRUNE_OLDEST);
    for (int i = 0; i < 150; i++)
        g->Count("host" + std::to_string(i));
    EXPECT_EQ(g->Size(), 99u);
    std::vector<std::string> kept = names(g);
    EXPECT_EQ(kept.front(), "host51");
    EXPECT_EQ(kept.back(), "host149");
    // The group total follows what it holds.
    EXPECT_EQ(g->Total(), 99u);

    // An update makes an old counter recent: the next new one evicts host52.
    g->Increment("host51");
    // host51 was just moved to most recent, so the oldest is now host52, and this 100th name
    // evicts it.
    g->Count("new");
    kept = names(g);
    EXPECT_NE(std::find(kept.begin(), kept.end(), "host51"), kept.end());
    EXPECT_EQ(std::find(kept.begin(), kept.end(), "host52"), kept.end());
}

// The fixed list names the groups the sets are made with; a group looked for
// before it exists is found once it does.
TEST(Stats, GroupsOfTheFixedListAreTheNamedOnes) {
    globalstats_init();
    std::shared_ptr<Stats> entry = userstats_init();
    // Walks every id below Count_. Finding a group by id must give the same pointer as finding it
    // by its name.
    for (int i = 0; i < static_cast<int>(StatGroupId::Count_); i++) {
        const auto id = static_cast<StatGroupId>(i);
        const std::string name = stat_group_name(id);
        ASSERT_NE(global_stats->Group(id), nullptr) << name;
        EXPECT_EQ(global_stats->Group(id), global_stats->Group(name)) << name;
        EXPECT_EQ(global_stats->Group(id)->name, name);
        EXPECT_EQ(entry->Group(id), entry->Group(name)) << name;
    }
    EXPECT_EQ(entry->Group(StatGroupId::Users), nullptr); // not in an entry's set
    // A set made empty finds nothing by id. Once a group named "mimes" is added by name, the id
    // lookup resolves to it.
    Stats late;
    EXPECT_EQ(late.Group(StatGroupId::Mimes), nullptr);
    StatGroup* mimes = late.AddGroup("mimes", STATGROUP_COUNTED);
    EXPECT_EQ(late.Group(StatGroupId::Mimes), mimes);
}

TEST(Stats, PruneSmallestEvictsTheLeastCounted) {
    StatGroup g("mimes", STATGROUP_COUNTED);
    // A limit of 4 keeps 3. Adding "d" evicts the smallest count, "b" with 1, and the others stay
    // in insertion order.
    g.Limit(4, STAT_PRUNE_SMALLEST);
    g.Count("a", 5);
    g.Count("b", 1);
    g.Count("c", 3);
    g.Count("d", 2);
    EXPECT_EQ(names(&g), (std::vector<std::string>{"a", "c", "d"}));
}

TEST(Stats, IncrementDecrementAndUnknownNames) {
    Stats s;
    s.AddGroup("cache", STATGROUP_COUNTED);
    // Returns 1 when a counter is created, and 0 for a name already held or a group that does not
    // exist.
    EXPECT_EQ(s.AddCounter("cache", "hit"), 1);
    EXPECT_EQ(s.AddCounter("cache", "hit"), 0); // one counter per name
    EXPECT_EQ(s.AddCounter("nogroup", "hit"), 0);
    // Increment and Decrement return 1 only when the group and counter exist. The counter ends at
    // 3 - 1 = 2.
    EXPECT_EQ(s.Increment("cache", "hit", 3), 1);
    EXPECT_EQ(s.Increment("cache", "miss"), 0); // not held: nothing changes
    EXPECT_EQ(s.Increment("nogroup", "hit"), 0);
    EXPECT_EQ(s.Decrement("cache", "hit"), 1);
    EXPECT_EQ(count_of(s.Group("cache"), "hit"), 2u);
    EXPECT_EQ(s.Group("cache")->Total(), 2u);
    // Lowering by 10 from 2 stops at zero, and the group total drops with it.
    s.Decrement("cache", "hit", 10); // never below zero
    EXPECT_EQ(count_of(s.Group("cache"), "hit"), 0u);
    EXPECT_EQ(s.Group("cache")->Total(), 0u);
    // Adding an existing group name returns the existing group. The new kind argument has no
    // effect.
    EXPECT_EQ(s.AddGroup("cache", STATGROUP_PLAIN), s.Group("cache"));
}

// Each share is count / group total: 1 of 4 gives 25% and 3 of 4 gives 75%. Group and counter
// names are HTML-escaped. A STAT_BYTES counter of 2048 shows as 2.0 KB.
TEST(Stats, DisplayEscapesAndShowsShares) {
    Stats s;
    s.AddGroup("cache", STATGROUP_COUNTED);
    s.AddCounter("cache", "hit");
    s.AddCounter("cache", "miss");
    s.AddGroup("hosts <b>", STATGROUP_COUNTED);
    s.Group("hosts <b>")->Count("<script>x</script>", 1);
    s.Group("hosts <b>")->Count("b\"'&", 3);
    s.AddGroup("network", STATGROUP_PLAIN);
    s.AddCounter("network", "bytes in", STAT_BYTES);
    s.Increment("network", "bytes in", 2048);
    std::string page;
    s.Display(&page);
    // A counted group with total 0 shows 0% for every counter.
    EXPECT_NE(page.find("<td width=\"40%\">hit</td><td>0 (0%)</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr class=\"listodd\"><td width=\"40%\">miss</td><td>0 (0%)</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr class=\"listhead\"><td colspan=\"2\">hosts &lt;b&gt;</td>"),
              std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;</td><td>1 (25%)"), std::string::npos);
    EXPECT_NE(page.find("3 (75%)"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("bytes in</td><td>2.0 KB</td>"), std::string::npos);
    EXPECT_NE(page.find("<table class=\"smalldialog\">"), std::string::npos);
}

// The global set holds the fixed groups in this order. Its Display output includes process figures
// such as resident memory and user time.
TEST(Stats, GlobalAndEntryGroups) {
    globalstats_init();
    ASSERT_NE(global_stats, nullptr);
    std::vector<std::string> groups;
    for (StatGroup* g : global_stats->Groups())
        groups.push_back(g->name);
    EXPECT_EQ(groups, (std::vector<std::string>{"system", "requests", "network", "DNS cache",
                                                "cache", "cache refresh", "connection pool",
                                                "hosts", "mimes", "users", "ip addresses"}));
    std::string page;
    global_stats->Display(&page);
    EXPECT_NE(page.find("memory resident"), std::string::npos);
    EXPECT_NE(page.find("user time"), std::string::npos);

    // A per-entry set holds only five of the global groups, in the same relative order.
    auto entry = userstats_init();
    groups.clear();
    for (StatGroup* g : entry->Groups())
        groups.push_back(g->name);
    EXPECT_EQ(groups, (std::vector<std::string>{"requests", "cache", "cache refresh", "hosts",
                                                "mimes"}));
}

TEST(Stats, ConcurrentIncrementsAreAllCounted) {
    StatGroup g("hosts", STATGROUP_COUNTED);
    // 50 names stay under the 99-counter bound, so nothing is pruned. Both threads' 20000 counts
    // each must land: 40000 in the total and in the sum.
    g.Limit(100, STAT_PRUNE_OLDEST);
    auto work = [&g](int base) {
        for (int i = 0; i < 20000; i++)
            g.Count("h" + std::to_string((base + i) % 50));
    };
    std::thread a(work, 0), b(work, 7);
    a.join();
    b.join();
    EXPECT_EQ(g.Total(), 40000u);
    uint64_t sum = 0;
    for (const StatValue& v : g.Snapshot())
        sum += v.count;
    EXPECT_EQ(sum, 40000u);
}

// Counting in existing and new counters from several threads while the
// group prunes (a bound smaller than the names used) and another thread reads
// it: every snapshot's counts add up to its total, no count is lost from a
// counter that stays, and every change is in the total.
TEST(Stats, CountingWhilePruningAndReadingStaysConsistent) {
    StatGroup kept("requests", STATGROUP_PLAIN);
    kept.AddCounter("all");
    StatGroup bounded("hosts", STATGROUP_COUNTED);
    bounded.Limit(10, STAT_PRUNE_OLDEST);
    static constexpr int threads = 4, rounds = 5000;
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    std::thread reader([&] {
        while (!done.load()) {
            uint64_t total = 0, sum = 0;
            // Snapshot(&total) returns a total that matches the listed counters, so a mismatch
            // means a torn read. Reading Total() separately could race with writers.
            for (const StatValue& v : bounded.Snapshot(&total))
                sum += v.count;
            if (sum != total) inconsistent++;
            // Bound 10 means at most 9 counters may ever be seen.
            if (bounded.Size() > 9) inconsistent++;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                kept.Increment("all");
                kept.Count("thread" + std::to_string(t));
                // 37 names against a 9-counter bound keep pruning going on every round.
                bounded.Count("h" + std::to_string((t * rounds + i) % 37));
                // h1 and h2 may be evicted at any moment, so only consistency is checked for this
                // group, not exact counts.
                bounded.Increment("h1");
                bounded.Decrement("h2");
            }
        });
    for (std::thread& w : workers)
        w.join();
    done = true;
    reader.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(count_of(&kept, "all"), uint64_t{threads} * rounds);
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(count_of(&kept, "thread" + std::to_string(t)), uint64_t{rounds});
    // Each round adds 2 to the kept group: one from Increment("all") and one from the per-thread
    // Count. That gives 4 × 5000 × 2 = 40000.
    EXPECT_EQ(kept.Total(), uint64_t{threads} * rounds * 2);
    uint64_t total = 0, sum = 0;
    for (const StatValue& v : bounded.Snapshot(&total))
        sum += v.count;
    EXPECT_EQ(sum, total);
    EXPECT_LE(bounded.Size(), 9u);
}

// ---- performance log

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(line);
    // getline splits on each comma. A trailing empty cell after a final comma is not produced.
    while (std::getline(in, cell, ','))
        out.push_back(cell);
    return out;
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

class PerformanceLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trovan_plog_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/performance.log";
        // The previous plogfile is saved and restored in TearDown, so other tests keep their
        // setting.
        snprintf(saved_, sizeof saved_, "%s", plogfile);
        snprintf(plogfile, sizeof plogfile, "%s", path_.c_str());
    }
    void TearDown() override {
        // Closes the log file before the directory holding it is removed.
        performance_log_rotate(); // closes the file
        snprintf(plogfile, sizeof plogfile, "%s", saved_);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_, path_;
    char saved_[512];
};

TEST_F(PerformanceLogFile, LegendOnceThen63ColumnsAndZeroDeltasWithoutTraffic) {
    PerformanceLog log;
    // Write returns 1 when a row is written. The first write to an empty file also writes the
    // legend, so two writes give 3 lines.
    ASSERT_EQ(log.Write(), 1);
    ASSERT_EQ(log.Write(), 1);
    std::vector<std::string> lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0] + "\n", performance_legend);
    EXPECT_EQ(split(lines[0]).size(), 63u);
    for (int i = 1; i < 3; i++) {
        std::vector<std::string> cells = split(lines[i]);
        ASSERT_EQ(cells.size(), 63u) << lines[i];
        EXPECT_EQ(cells[0].size(), 14u); // YYYYMMDDhhmmss
    }
    std::vector<std::string> second = split(lines[2]);
    // Columns 32 to 52 are the deltas of the counters and thread states.
    for (int col = 32; col <= 52; col++)
        EXPECT_EQ(second[col - 1], "0") << "column " << col;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The log file is created with permission bits 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(PerformanceLogFile, CountersAndDeltas) {
    PerformanceLog log;
    // Keeps the largest value reported, so 7 stays after 5.
    log.set_connections_handled(7);
    log.set_connections_handled(5); // keeps the largest reported
    log.set_bytes_in(4096);
    log.set_clients_in_pool(3);
    // Build(0) returns the row text without writing it, so the deltas can be read directly.
    std::vector<std::string> first = split(log.Build(0));
    log.set_bytes_in(2048);
    log.set_dns_fail(1);
    log.set_clients_in_pool(1);
    std::vector<std::string> second = split(log.Build(0));
    ASSERT_EQ(second.size(), 63u);
    EXPECT_EQ(first[2], "7");
    EXPECT_EQ(second[5], "1");   // clients in pool: stored, not added
    // Bytes in accumulate: 4096 + 2048 = 6144 bytes, shown as 6 KB.
    EXPECT_EQ(second[16], "6");  // bytes in (KBytes)
    // The client pool delta is the new value minus the old one: 1 - 3 = -2.
    EXPECT_EQ(second[34], "-2"); // client pool delta
    // Only the 2048 bytes added since the last Build count here, shown as 2 KB.
    EXPECT_EQ(second[45], "2");  // bytes in delta
    EXPECT_EQ(second[51], "1");  // DNS failures delta
}

TEST_F(PerformanceLogFile, ExistingContentGetsNoLegendAndRotationStartsANewFile) {
    {
        // A file that already has content gets no legend on the next write.
        std::ofstream out(path_);
        out << "old line\n";
    }
    PerformanceLog log;
    ASSERT_EQ(log.Write(), 1);
    std::vector<std::string> lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");

    // Rotate leaves nothing at path_, so the next Write creates a new file and starts it with the
    // legend.
    log.Rotate();
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    ASSERT_EQ(log.Write(), 1);
    lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n", performance_legend);
}

TEST_F(PerformanceLogFile, UnopenableFileWritesNothing) {
    // The directory does not exist, so opening fails and Write returns 0 on each call.
    snprintf(plogfile, sizeof plogfile, "%s/missing/dir/perf.log", dir_.c_str());
    PerformanceLog log;
    EXPECT_EQ(log.Write(), 0);
    EXPECT_EQ(log.Write(), 0);
    plogfile[0] = 0; // empty disables the log
    EXPECT_EQ(log.Write(), 0);
}

} // namespace
