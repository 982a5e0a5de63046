// Two sockets sharing one 100 KB/s write budget: prints how fast they move
// together. Run by `bench/run limitgroup` from the release build.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

// Optional arguments are the shared rate in bytes per second (default 100000) and the run time in
// seconds (default 5).
int main(int argc, char** argv) {
    const int64_t rate = argc > 1 ? atoll(argv[1]) : 100000;
    const int seconds = argc > 2 ? atoi(argv[2]) : 5;
    // Both writer sockets are given this one group, so their combined output, not each one's, is
    // held to the rate.
    auto* group = new LimitGroup(rate);
    int pa[2], pb[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pa) || socketpair(AF_UNIX, SOCK_STREAM, 0, pb)) {
        perror("socketpair");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> received{0};
    // Each read end is drained as fast as it can go, so the only brake on the writers is the
    // shared limit; both drains add into one counter.
    auto drain = [&](int fd) {
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            received += n;
        }
    };
    std::thread da(drain, pa[1]), db(drain, pb[1]);
    auto writer = [&](int fd) {
        Socket s(fd);
        s.SetRate(nullptr, group);
        std::string block(4096, 'x');
        // Writes 4096-byte blocks until stop is set; a negative Write result ends the thread
        // early.
        while (!stop) {
            if (s.Write(block.data(), static_cast<int64_t>(block.size())) < 0) break;
            s.Flush();
        }
    };
    auto start = std::chrono::steady_clock::now();
    std::thread wa(writer, pa[0]), wb(writer, pb[0]);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Sampled before stop is set, so bytes moved while the threads wind down are not counted.
    int64_t moved = received.load();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    wa.join();
    wb.join();
    // The writers have stopped, but the drains still block in read; shutdown makes read return 0
    // so they can be joined.
    shutdown(pa[1], SHUT_RDWR);
    shutdown(pb[1], SHUT_RDWR);
    da.join();
    db.join();
    // The ratio is throughput over the limit: 500000 bytes in 5.0 s at rate 100000 gives 100.0
    // KB/s and 1.00.
    printf("LimitGroup %lld B/s, two sockets: %.1f KB/s together over %.1f s (ratio %.2f)\n",
           static_cast<long long>(rate), moved / elapsed / 1000, elapsed,
           moved / elapsed / static_cast<double>(rate));
    return 0;
}
