// Placeholder until the diagnostic log lands: writes to standard error.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int loglevel = 0x7ffffff;
char logfile[256];
int logfd = -1;
uint64_t logsize = 0;
int LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = 0;
int daemonize = 1;
LOGBUFFER* global_logbuffer = nullptr;

void putlog(uint32_t level, const char* format, ...) {
    // Debug messages are dropped. Every other level goes to standard error regardless of loglevel,
    // with a newline appended.
    if (level & LOG_DEBUG) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// The last argument is ignored; after logging the place, the process exits with status 1.
void fatal_assertion(const char* source, int line, const char* function, int64_t) {
    putlog(LOG_ADVICE, "System Unstable: Please Restart");
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", source, line, function);
    exit(1);
}
