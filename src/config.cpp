// Start-up of the process-wide state. The configuration loader takes this
// file over; until then it builds what the process core needs.
#include "config.h"

#include "log.h"
#include "signals.h"
#include "threads.h"
#include "timers.h"

int config() {
    global_logbuffer = logbuffer_create(1000);
    signal_setup();
    global_timers = timers_init();
    if (PROCESS_OLD_LOGS == 1) timers_add(global_timers, 60, 1, zip_files, nullptr);
    if (thread_create_internal(timer_thread, nullptr) < 0)
        putlog(LOG_ERROR, "timer thread could not be started");
    return 0;
}
