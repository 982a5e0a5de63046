// Start-up of the process-wide state. The configuration loader takes this
// file over; until then it builds what the process core needs.
#include "config.h"

#include "dispatch.h"
#include "log.h"
#include "main.h"
#include "network.h"
#include "signals.h"
#include "threads.h"
#include "timers.h"

int config() {
    global_logbuffer = logbuffer_create(1000);
    signal_setup();
    global_timers = timers_init();
    if (PROCESS_OLD_LOGS == 1) timers_add(global_timers, 60, 1, zip_files, nullptr);
    net_dns_init();
    net_init();
    if (listenip[0] && net_listen(listenport, listenip) < 0)
        putlog(LOG_ERROR, "no listener on %s:%d", listenip, listenport);
    if (dispatch_start() != 0) putlog(LOG_ERROR, "connection pools could not be started");
    if (thread_create_internal(timer_thread, nullptr) < 0)
        putlog(LOG_ERROR, "timer thread could not be started");
    return 0;
}
