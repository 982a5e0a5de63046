/*
 * Routes the asynchronous signals to one thread that waits for them with sigwait and handles each
 * as ordinary code: HUP runs the HUP shutdown steps, TERM runs the full shutdown, USR1 rotates the
 * logs. SEGV and ABRT go to a handler that uses only async-signal-safe calls to write a back-trace
 * and exit. Shutdown steps sit in a mutex-guarded list that shutdown_run_steps copies before
 * running, so steps run without the lock held. shutdown_and_exit lets only its first caller run
 * the steps; a second call from that same thread exits at once, and one from any other thread
 * parks until the process ends.
 */
#include "base/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/options.h"
#include "base/stats.h"
#include "base/threads.h"

namespace {

// One registered step; `when` is a bit mask of SHUTDOWN_ON_* events, so a step registered with 3
// runs on both TERM and HUP.
struct SHUTDOWN_STEP {
    const char* name;
    void (*fn)();
    unsigned when;
};
std::vector<SHUTDOWN_STEP> shutdown_steps;
pthread_mutex_t steps_lock = PTHREAD_MUTEX_INITIALIZER;

// Flipped by the first shutdown_and_exit caller; shutdown_owner records that thread so a
// re-entrant call from inside a step can be told apart from a concurrent one.
std::atomic<bool> shutting_down{false};
std::atomic<pthread_t> shutdown_owner{};

constexpr int TRACE_FRAMES = 20;

// The one set that signal_block masks and signal_thread waits on; a signal left out of it would
// not be taken by sigwait.
void async_signals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGUSR1);
    sigaddset(set, SIGUSR2);
}

// Uses only strlen and write so it can run inside the fault handler; loops over partial writes and
// stops at the first failed or zero-length write.
void write_str(int fd, const char* s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// Fault handler: only async-signal-safe calls.
void fault_handler(int sig) {
    log_flush_from_signal(); // the lines before the fault first
    // Falls back to stderr when the log file is not open.
    int fd = logfd >= 0 ? logfd : 2;
    void* frames[TRACE_FRAMES];
    int n = backtrace(frames, TRACE_FRAMES);
    backtrace_symbols_fd(frames, n, fd);
    if (sig == SIGSEGV)
        write_str(fd, "advice: Received Signal for Segmentation violation\n");
    else
        write_str(fd, "error: advice: Received Signal for IOT trap \n");
    // Unlinks without reading the file back as pidfile_remove does, because stdio is not
    // async-signal-safe here.
    if (pidfile[0] && pidfile_owned) unlink(pidfile);
    _exit(1);
}

void* signal_thread(void*) {
    sigset_t set;
    async_signals(&set);
    for (;;) {
        int sig = 0;
        // A failed wait is simply retried.
        if (sigwait(&set, &sig) != 0) continue;
        switch (sig) {
        case SIGHUP:
            putlog(LOG_ADVICE, "Received HUP Signal for cleaning cache and closing all FDs");
            shutdown_run_steps(SHUTDOWN_ON_HUP);
            break;
        case SIGTERM:
            putlog(LOG_ADVICE, "Received TERM Signal to EXIT");
            // Never returns, so no break follows; announce is null because the line above already
            // logged the signal.
            shutdown_and_exit(0, nullptr);
        case SIGUSR1:
            putlog(LOG_ADVICE, "Recieved Signal for Log Rotation");
            logrotate();
            performance_log_rotate();
            break;
        case SIGUSR2:
            putlog(LOG_ADVICE, "Received Test Signal for USR2");
            break;
        default:
            break;
        }
    }
    return nullptr;
}

} // namespace

void shutdown_register(const char* name, void (*fn)(), unsigned when) {
    pthread_mutex_lock(&steps_lock);
    shutdown_steps.push_back({name, fn, when});
    pthread_mutex_unlock(&steps_lock);
}

void shutdown_run_steps(unsigned when) {
    pthread_mutex_lock(&steps_lock);
    // Works on a copy so a step may take long or register further steps without holding
    // steps_lock.
    std::vector<SHUTDOWN_STEP> steps = shutdown_steps;
    pthread_mutex_unlock(&steps_lock);
    for (const SHUTDOWN_STEP& s : steps) {
        if (!(s.when & when)) continue;
        putlog(LOG_DEBUG | LOG_REQUESTS, "shutdown: %s", s.name);
        s.fn();
    }
}

void signal_block() {
    sigset_t set;
    async_signals(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void signal_setup() {
    // backtrace() loads its unwinder on first use; do it now, not in a handler.
    void* frames[2];
    backtrace(frames, 2);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fault_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a second fault inside the handler ends
    // the process instead of recursing.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (thread_create_internal(signal_thread, nullptr) < 0)
        putlog(LOG_ERROR, "signal handling thread could not be started");
}

volatile sig_atomic_t pidfile_owned = 0;

// Reads the pid back and unlinks only when it is this process's, so a file rewritten by another
// process is kept; an unreadable or unparsable file is left alone.
void pidfile_remove() {
    if (!pidfile[0] || !pidfile_owned) return;
    FILE* f = fopen(pidfile, "r");
    if (!f) return;
    long pid = 0;
    int ok = fscanf(f, "%ld", &pid);
    fclose(f);
    if (ok == 1 && pid == static_cast<long>(getpid())) unlink(pidfile);
}

void sigterm(int status) {
    shutdown_and_exit(status, "Received Signal for Termination");
}

void shutdown_and_exit(int status, const char* announce) {
    bool expected = false;
    // Only the caller that changes false to true runs the shutdown.
    if (!shutting_down.compare_exchange_strong(expected, true)) {
        if (pthread_equal(shutdown_owner.load(), pthread_self())) {
            // A shutdown step failed an assertion: stop here.
            pidfile_remove();
            log_close();
            _exit(status ? status : 1);
        }
        // Other threads park here; the first caller's _exit ends them.
        for (;;)
            pause(); // the first caller ends the process
    }
    shutdown_owner = pthread_self();
    if (announce) putlog(LOG_ADVICE, "%s", announce);
    shutdown_run_steps(SHUTDOWN_ON_TERM);
    pidfile_remove();
    fflush(stdout);
    log_close();
    // _exit skips atexit handlers and stdio flushing, which is why stdout is flushed and the log
    // closed just before.
    _exit(status);
}

void tvn_trace() {
    void* frames[TRACE_FRAMES];
    int n = backtrace(frames, TRACE_FRAMES);
    log_flush();
    // Holds logfile_lock so the frames do not interleave with lines other threads are logging.
    pthread_mutex_lock(&logfile_lock);
    backtrace_symbols_fd(frames, n, logfd >= 0 ? logfd : 2);
    pthread_mutex_unlock(&logfile_lock);
}
