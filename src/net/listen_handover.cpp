// Listeners shared with another instance during a hand-over.
#include "net/listen_handover.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::atomic<bool> draining{false};
} // namespace

void listen_drain_start() {
    draining.store(true);
}

bool listen_draining() {
    return draining.load(std::memory_order_relaxed);
}

bool listen_handover() {
    const char* value = getenv("TROVAN_HANDOVER");
    return value && strcmp(value, "1") == 0;
}

bool listen_address_taken(const struct sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connections of an earlier run in TIME_WAIT do not count as taken.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool taken = bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0 &&
                 errno == EADDRINUSE;
    close(fd);
    return taken;
}

bool listen_steer_new_connections(int fd) {
    // The group's sockets are numbered in the order they joined; the one
    // that joined last (this instance, after the old one) has index 1. Once
    // the old one leaves, index 1 no longer exists and the kernel falls
    // back to its usual choice among the remaining sockets.
    struct sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 1)};
    struct sock_fprog program {};
    program.len = 1;
    program.filter = code;
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}
