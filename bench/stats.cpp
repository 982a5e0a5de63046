// The statistics cost: one request's increments with 99 hosts in the host
// group from two threads (CPU per request), one /stats and one /metrics page
// with full groups, and the memory that 10,000 distinct hosts add.
// Run by `bench/run stats` from the release build.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/stats.h"
#include "core/connection.h"
#include "http/header.h"
#include "http/request_stats.h"

namespace {
// Measures CPU time of the whole process, so the time of both worker threads is summed into one
// figure.
double cpu_now() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double wall_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// Takes the resident size from the second field of /proc/self/statm, counted in pages of 4 KiB
// each; it is 0 when the file cannot be read or parsed.
long rss_kb() {
    FILE* f = fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * 4;
}

// One request's counts, as the pipeline makes them.
void one_request(CONNECTION_T* c) {
    statincr_ipaddresses(c);
    statincr_users(c);
    statincr_hosts(c);
    statincr_cachemiss(c);
    statincr_httprequests(c);
    statincr_mimes(c);
}
} // namespace

int main(int argc, char** argv) {
    const long per_thread = argc > 1 ? atol(argv[1]) : 1000000;
    globalstats_init();
    auto entry = userstats_init();
    auto worker = [&](int id) {
        CONNECTION_T c;
        HEADER request, response;
        c.request = &request;
        c.response = &response;
        c.stats_group = entry;
        c.ip = "10.0.0." + std::to_string(id);
        c.identity = "anonymous@" + c.ip;
        std::vector<std::string> hosts;
        for (int i = 0; i < 99; i++)
            hosts.push_back("host" + std::to_string(i) + ".example.com");
        response.mime_type = xstrdup("text/html");
        for (long n = 0; n < per_thread; n++) {
            // Cycles through the 99 names: request 100 uses host1, so every host keeps being hit.
            request.host = const_cast<char*>(hosts[static_cast<size_t>(n % 99)].c_str());
            one_request(&c);
        }
        // host points into this thread's vector, and c holds the addresses of local headers; all
        // are cleared before those locals go away.
        request.host = nullptr;
        c.request = c.response = nullptr;
    };
    double cpu0 = cpu_now(), wall0 = wall_now();
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    double cpu = cpu_now() - cpu0, wall = wall_now() - wall0;
    printf("increments: %ld requests on 2 threads, %.3f us CPU per request, %.3f s wall\n",
           2 * per_thread, cpu / static_cast<double>(2 * per_thread) * 1e6, wall);

    // Pages are timed after the increments, when the groups already hold the hosts and addresses
    // counted above.
    double t0 = wall_now();
    std::string page;
    global_stats->Display(&page);
    double t1 = wall_now();
    std::string metrics = metrics_text();
    double t2 = wall_now();
    printf("/stats page: %zu bytes in %.3f ms; /metrics: %zu bytes in %.3f ms\n", page.size(),
           (t1 - t0) * 1e3, metrics.size(), (t2 - t1) * 1e3);

    // The RSS difference around 10000 new names under "hosts" is the memory these entries add.
    long before = rss_kb();
    for (int i = 0; i < 10000; i++)
        globalstats_count("hosts", "distinct" + std::to_string(i) + ".example.org");
    long after = rss_kb();
    printf("10000 distinct hosts: %ld KiB RSS added\n", after - before);
    return 0;
}
