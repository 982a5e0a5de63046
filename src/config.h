// Building the process-wide state before connections are accepted.
#pragma once

// Creates the log buffer, signal handling, the timer list and its thread
// (and, with PROCESS_OLD_LOGS 1, the log compression timer). Returns 0.
int config();
