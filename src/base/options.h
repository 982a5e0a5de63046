// Process-wide options, written by main() before any other thread exists and
// read without locking afterwards.
#pragma once
#include <cstdint>

extern char configfile[256];
// The working directory at start, before the daemon changes to "/": relative
// paths of the configuration (cache stores) are taken from here.
extern char startdir[4096];
extern char sectionfile[256];
extern char slogfile[256];
extern char elogfile[256];
extern char plogfile[512];
extern char cpfeed[256];
extern char proxyhost[256];
extern char listenip[16];
extern int listenport;
extern char masterhost[256];
extern int masterport;
extern int slave;
extern char syncsections[256];
extern char nosyncsections[256];
extern int syncinterval;
extern char moduledir[256];
extern char pidfile[256];
extern char username[256];
extern char group[256];
extern char pamfile[256];
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern int MAXTHREADS;
extern int max_opt_stack;
extern int opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int overload_factor;
extern int SND_BUF;
extern int RCV_BUF;
// Set when -b was given: only then are socket buffer sizes forced; otherwise
// the kernel sizes (and autotunes) them.
extern bool TCP_BUFFERS_SET;
extern int BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern char krbSrvPrinc[256];
extern uint32_t clientid;
