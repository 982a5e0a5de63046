// Start-up readiness: the daemon's starting process waits until the daemon
// has its configuration and listeners, and a service manager is told when
// the proxy serves.
#pragma once

// Daemon mode, before the first fork: opens the pipe on which the daemon
// reports. Returns false when no pipe could be made (start-up goes on
// without waiting).
bool readiness_pipe_open();
// In the starting process after the first fork: copies what the daemon
// writes to standard error and returns the exit status to leave with: 0
// once the daemon reported ready, 1 when it ended before.
int readiness_wait();
// In the daemon after it closed its standard descriptors: standard error
// goes to the starting process until start-up is over.
void readiness_attach_stderr();
// Start-up is over: the starting process exits 0, standard error goes to
// /dev/null (daemon mode), and a service manager that asked through
// NOTIFY_SOCKET gets "READY=1" with this process as the main process.
void readiness_report_ready();
// Sends one state text (such as "READY=1") to the service manager named by
// NOTIFY_SOCKET; false when there is none or the send fails.
bool service_notify(const char* state);
