// Start-up readiness of the daemon and notification of a service manager.
#include "app/readiness.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The daemon writes its start-up messages, then this byte once it is ready.
const char READY_MARK = '\0';
// Read end [0] and write end [1] of the readiness pipe; -1 marks an end that is closed or was
// never opened, and every function below checks it first.
int pipe_fds[2] = {-1, -1};
} // namespace

bool readiness_pipe_open() {
    // On failure both slots go back to -1, so the other functions treat the pipe as absent.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        pipe_fds[0] = pipe_fds[1] = -1;
        return false;
    }
    return true;
}

int readiness_wait() {
    if (pipe_fds[0] < 0) return 0;
    // The starting process drops its own write end, so read returns 0 once the daemon's end is
    // closed.
    close(pipe_fds[1]);
    pipe_fds[1] = -1;
    char buf[4096];
    for (;;) {
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* mark = static_cast<const char*>(memchr(buf, READY_MARK, static_cast<size_t>(n)));
        // Only the bytes before the mark are copied: for a 10-byte read with the mark at offset 7,
        // 7 bytes go to standard error.
        size_t text = mark ? static_cast<size_t>(mark - buf) : static_cast<size_t>(n);
        if (text && fwrite(buf, 1, text, stderr) != text) break;
        if (mark) {
            fflush(stderr);
            return 0;
        }
    }
    fflush(stderr);
    return 1;
}

void readiness_attach_stderr() {
    if (pipe_fds[0] >= 0) {
        close(pipe_fds[0]);
        pipe_fds[0] = -1;
    }
    if (pipe_fds[1] < 0) return;
    dup2(pipe_fds[1], 2); // dup2 leaves close-on-exec off the copy
}

void readiness_report_ready() {
    if (pipe_fds[1] >= 0) {
        fflush(stderr);
        ssize_t n;
        do {
            n = write(pipe_fds[1], &READY_MARK, 1);
        } while (n < 0 && errno == EINTR);
        // Standard error is pointed at /dev/null rather than closed, so descriptor 2 stays
        // occupied.
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, 2);
            close(null_fd);
        }
        close(pipe_fds[1]);
        pipe_fds[1] = -1;
    }
    char state[64];
    snprintf(state, sizeof state, "READY=1\nMAINPID=%d", static_cast<int>(getpid()));
    service_notify(state);
}

bool service_notify(const char* state) {
    const char* path = getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) return false;
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path, length);
    // A leading '@' names an abstract socket: the first byte of sun_path becomes NUL while length
    // still counts it.
    if (path[0] == '@') address.sun_path[0] = '\0'; // abstract name
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The size counts the path bytes exactly, without a terminating NUL, as abstract names
    // require.
    socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
    bool sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL,
                       reinterpret_cast<struct sockaddr*>(&address), size) >= 0;
    close(fd);
    return sent;
}
