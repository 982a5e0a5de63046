// Process-wide options and their defaults; main() sets them from the command line.
#include "base/options.h"

// Static storage starts zeroed, so every array here without an initializer is an empty string and
// every int without one is 0 until main() writes it.
char startdir[4096];
char configfile[256], sectionfile[256], slogfile[256], elogfile[256];
char plogfile[512] = "/opt/trovan/trovan/logs/performance/performance.log";
char cpfeed[256], proxyhost[256], listenip[16];
int listenport = 0;
char masterhost[256];
int masterport = 0, slave = 0;
char syncsections[256], nosyncsections[256];
int syncinterval = 60;
char moduledir[256] = "/opt/trovan/modules/";
char pidfile[256], username[256], group[256];
char pamfile[256] = "trovan";
int password_cachesize = 8111, password_cachexpire = 600, authflag = 0;
int MAXTHREADS = 16384, max_opt_stack = 1048576, opt_stack = 0;
int THREAD_TIMEOUT = 1, CLIENT_POOL_TIMEOUT = 1, overload_factor = 1;
int SND_BUF = 8192, RCV_BUF = 8192, BLOCKSIZE = 8192;
bool TCP_BUFFERS_SET = false;
int TCP_KEEPIDLE_TIME = 900, TCP_KEEPINTVL_TIME = 75, TCP_KEEPCNT_COUNTS = 9;
char krbSrvPrinc[256];
uint32_t clientid = 1;
