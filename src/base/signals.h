// Signals, the orderly shutdown and back-traces.
//
// The asynchronous signals (HUP, TERM, USR1, USR2) are blocked in every
// thread and taken by one signal-handling thread with sigwait, so their work
// (logging, rotation, shutdown) runs as ordinary code. Faults (SEGV, ABRT)
// get an async-signal-safe handler that writes a back-trace and exits.
#pragma once
#include <csignal>

// Steps of the orderly shutdown that later modules join (listeners, cache
// journal, category cache, ...). `when` says on which events the step runs.
enum : unsigned {
    SHUTDOWN_ON_TERM = 1, // sigterm (SIGTERM and fatal assertions)
    SHUTDOWN_ON_HUP = 2,  // SIGHUP (the process keeps running)
};
void shutdown_register(const char* name, void (*fn)(), unsigned when = SHUTDOWN_ON_TERM);
// Runs the steps registered for `when`, in registration order.
void shutdown_run_steps(unsigned when);

// Blocks the asynchronous signals in the calling thread and ignores SIGPIPE.
// Called by main before any other thread exists, so every thread inherits it.
void signal_block();
// Installs the fault handlers and starts the signal-handling thread.
void signal_setup();
// Orderly shutdown: logs "Received Signal for Termination", runs the
// shutdown steps, removes the pid file, closes the log and ends the process
// with `status`. Runs once: a concurrent caller waits for the process to end.
[[noreturn]] void sigterm(int status = 0);
// The same with another first log line (null: none, as after the SIGTERM
// handler's own).
[[noreturn]] void shutdown_and_exit(int status, const char* announce);
// Writes a back-trace of the calling thread to the log file (or stderr).
void tvn_trace();
// Removes the pid file when this process wrote it and it still names it.
void pidfile_remove();
// Set by pid_check once the pid file holds this process's pid.
extern volatile sig_atomic_t pidfile_owned;
