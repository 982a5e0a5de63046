// Process start-up: command line, daemon, user switch, pid file, main loop.
#include "app/main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/readiness.h"
#include "app/startup.h"
#include "core/connection.h"
#include "proxy/dispatch.h"
#include "policy/general.h"
#include "net/network.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/signals.h"
#include "base/stats.h"
#include "base/threads.h"

#ifndef TROVAN_VERSION
// Used only when the build defines no version; it and the build number below appear in the help,
// in -v output and in the start log line.
#define TROVAN_VERSION "0.1.0"
#endif
#ifndef TROVAN_BUILD
#define TROVAN_BUILD 20261213
#endif

const char* const TROVAN_EDITION = "Trovan";
const char* const TROVAN_VERSION_LABEL = TROVAN_VERSION;


namespace {

// Copies an option value, cut to the buffer and always terminated.
void copy_option(char* dst, size_t size, const char* src) {
    // strnlen stops at size-1, so dst[n] always falls inside the buffer: size 4 and "abcdef" give
    // "abc", and a null src gives an empty string; size must be at least 1.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memmove(dst, src, n);
    dst[n] = '\0';
}

// Log categories listed by show_help; each value is one bit, so levels add up, e.g. errors plus
// warnings is 33554432 + 16777216 = 50331648.
struct HELP_CATEGORY {
    int value;
    const char* name;
};
const HELP_CATEGORY help_categories[] = {
    {1, "requests"},
    {2, "network"},
    {4, "url filtering"},
    {8, "header filtering"},
    {16, "mime filtering"},
    {32, "cookie filtering"},
    {64, "redirections"},
    {128, "templates"},
    {256, "keyword filtering"},
    {512, "rewriting"},
    {1024, "limits"},
    {2048, "caching"},
    {4096, "prefetching"},
    {8192, "ICP"},
    {16384, "forwarding"},
    {32768, "config syncronization"},
    {65536, "antivirus"},
    {131072, "external parsers"},
    {262144, "ICAP"},
    {524288, "DNS blacklist"},
    {1048576, "URL blacklist"},
    {2097152, "URL commands"},
    {4194304, "modules"},
    {8388608, "security"},
    {16777216, "warnings"},
    {33554432, "errors"},
    {67108864, "profiles"},
    {134217728, "debug"},
};

// Makes a relative path absolute against the start directory, before the
// daemon changes to "/".
void absolute_path(char* path, size_t size) {
    // An empty or already absolute path stays as it is, and so does any path when getcwd fails.
    if (!path[0] || path[0] == '/') return;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return;
    char joined[4096 + 512];
    // The joined path may be longer than the destination; copy_option then cuts it to size.
    snprintf(joined, sizeof joined, "%s/%s", cwd, path);
    copy_option(path, size, joined);
}

// After closing the standard descriptors, park them on /dev/null so that no
// file or socket opened later can become standard output or error.
void null_std_fds() {
    // With 0, 1 and 2 closed, open takes the lowest free number, normally 0; dup2 copies it onto
    // the other two, and it is closed only if it landed above 2.
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int i = 0; i < 3; i++)
        if (fd != i) dup2(fd, i);
    if (fd > 2) close(fd);
}

// A configuration named by URL (two non-empty pieces around ':') is fetched,
// not opened: it has no file to stat and no path to make absolute.
bool is_url(const char* path) {
    int pieces = 0;
    bool in_piece = false;
    for (const char* p = path; *p; p++) {
        if (*p == ':') {
            in_piece = false;
        } else if (!in_piece) {
            in_piece = true;
            pieces++;
        }
    }
    return pieces >= 2;
}

} // namespace

// The build number is fixed at compile time by TROVAN_BUILD.
int get_my_release_build() {
    return TROVAN_BUILD;
}

// All help goes to stderr; a null argv falls back to the name "trovan".
void show_help(char** argv) {
    FILE* e = stderr;
    fprintf(e, "\nTrovan: filtering, caching web proxy server\n");
    fprintf(e, "\n%s", TROVAN_EDITION);
    fprintf(e, " - VERSION - %s - BUILD - %d", TROVAN_VERSION_LABEL, get_my_release_build());
    fprintf(e, "\nUsage: %s [options]\n\n", argv && argv[0] ? argv[0] : "trovan");
    fputs(" -c <file>            : location of config file (required)\n", e);
    fputs(" -s <file>            : location of section file (required)\n", e);
    fputs(" -l <file>            : file to log activity to (native log)\n", e);
    fputs(" -a <file>            : alternate format log file (access log)\n", e);
    fputs(" -e <file>            : alternate format log file (extended log)\n", e);
    fputs(" -H <hostname>        : proxy's hostname (overrides configuration file)\n", e);
    fputs(" -L <ip:port>         : specify address and port to listen on\n", e);
    fputs(" -M <host:port>       : master host and port to syncronize configuration from\n", e);
    fputs(" -S <sections>        : comma separated list of sections to syncronize from master "
          "(default: all sections)\n",
          e);
    fputs(" -E <sections>        : comma separated list of sections to not syncronize from master "
          "(default: none)\n",
          e);
    fputs(" -I <seconds>         : time interval between syncronization attempts to master\n", e);
    fputs(" -m <dir>             : module directory\n", e);
    fputs(" -p <file>            : PID file\n", e);
    fputs(" -u <username>        : run as alternate user\n", e);
    fputs(" -g <groupname>       : run in alternate group\n", e);
    fprintf(e, " -x <pam>             : set the file containing PAM directives (default: %s) \n",
            "trovan");
    fprintf(e,
            " -P <size:age>        : set the maximum size and age of the password_cache "
            "(default: %d:%d)\n",
            8111, 600);
    fprintf(e,
            " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
            "(less than: %d)\n",
            16384);
    fprintf(e,
            " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, "
            "sets the stack size to %d) \n",
            1048576);
    fprintf(e,
            " -T <thread_timeout>  : specify the time in seconds for a thread to wait for "
            "another connection (default: %d)\n",
            THREAD_TIMEOUT);
    fprintf(e,
            " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to "
            "be presumed available (default: %d)\n",
            CLIENT_POOL_TIMEOUT);
    fprintf(e,
            " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes "
            "(default: %d:%d)\n",
            SND_BUF, RCV_BUF);
    fprintf(e,
            " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
            "parameters (default: %d:%d:%d)\n",
            TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    fprintf(e, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    fputs(" -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n", e);
    fprintf(e,
            " -j <process_old_logs>: specify action to take when log file size exceeds "
            "log_size_limit (default: %d)\n",
            PROCESS_OLD_LOGS);
    fputs(" Add any of the following to specify action to take when log file size exceeds "
          "log_size_limit:\n",
          e);
    fputs(" 0 = Delete old log files\n", e);
    fputs(" 1 = Compress old log files using gzip\n", e);
    fputs(" 2 = Do nothing, leave old log files, as they are\n", e);
    fputs(" -R <seconds>         : seconds between two lines of the performance log "
          "(default: 2)\n",
          e);
    fprintf(e,
            " -N <generations>     : old log files kept of each log when they are renamed "
            "(default: %d, 0 = all)\n",
            LOG_GENERATIONS);
    fputs(" -f                   : don't daemonize (log written to stdout)\n", e);
    fputs(" -n, --check-config   : check the section file and the configuration, then exit "
          "(0: no flaw)\n",
          e);
    fputs(" -h, --help           : show this help, message and exit \n", e);
    fputs(" -v, --version        : show trovan version, and exit \n", e);
    fprintf(e, " -d <level>           : set log level (default: %d)\n\n", loglevel);
    fputs(" Add any of the following to specify logging detail:\n", e);
    for (const HELP_CATEGORY& c : help_categories)
        fprintf(e, " %9d = %s\n", c.value, c.name);
}

// Set by -n; trovan_main then checks that the files exist, runs config_check and returns its
// status without starting.
int check_config = 0;

// Returns -1 when start-up should go on, 0 after -h or -v, 1 for a bad -L, -M or -P value, and 2
// for an unknown option, a missing value or a stray argument.
int parse_options(int argc, char** argv) {
    optind = 0; // full re-initialisation of getopt
    opterr = 0; // unknown options are reported below, with the usage
    // The leading ':' tells a missing value (':') from an unknown option ('?').
    const char* letters = ":hfvnp:t:L:H:M:m:S:E:I:c:s:l:d:u:g:r:a:e:x:z:P:T:C:o:b:k:J:j:K:N:R:";
    // Only these three long names exist, each mapped to its short letter so that one case serves
    // both forms.
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"check-config", no_argument, nullptr, 'n'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, letters, long_options, nullptr)) != -1) {
        switch (c) {
        case '?':
        case ':': {
            // argv[optind - 1] is the word just read; the range check keeps the index inside argv.
            const char* given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            // optopt holds the letter of an unknown short option and is zero for an unknown long
            // one, whose whole word is printed instead.
            if (c == ':')
                fprintf(stderr, "%s: option %s needs a value\n", argv[0], given);
            else if (optopt)
                fprintf(stderr, "%s: unknown option -%c\n", argv[0], optopt);
            else
                fprintf(stderr, "%s: unknown option %s\n", argv[0], given);
            show_help(argv);
            return 2;
        }
        case 'n':
            check_config = 1;
            break;
        case 'N':
            // Zero, negative and non-numeric values all become 0, which the help text describes as
            // keeping all generations.
            LOG_GENERATIONS = atoi(optarg) > 0 ? atoi(optarg) : 0;
            break;
        case 'h':
            show_help(argv);
            return 0;
        case 'f':
            daemonize = 0;
            break;
        case 'v':
            printf("%s - VERSION - %s - BUILD - %d\n", TROVAN_EDITION, TROVAN_VERSION_LABEL,
                   get_my_release_build());
            fflush(stdout);
            return 0;
        case 'c':
            // Here and below, copy_option cuts an over-long value to its buffer without reporting
            // an error.
            copy_option(configfile, sizeof configfile, optarg);
            break;
        case 's':
            copy_option(sectionfile, sizeof sectionfile, optarg);
            break;
        case 'l': {
            copy_option(logfile, sizeof logfile, optarg);
            char feed[300];
            // The feed name comes from slogfile as it stands when -l is read, so it follows an -a
            // given before -l, not one given after.
            snprintf(feed, sizeof feed, "%s.cpfeed", slogfile);
            copy_option(cpfeed, sizeof cpfeed, feed);
            break;
        }
        case 'a':
            copy_option(slogfile, sizeof slogfile, optarg);
            break;
        case 'e':
            copy_option(elogfile, sizeof elogfile, optarg);
            break;
        case 'r':
            copy_option(plogfile, sizeof plogfile, optarg);
            break;
        case 'R':
            // Seconds between two lines of the performance log; at least 1.
            if (atoi(optarg) > 0) performance_log_write_invl = atoi(optarg);
            break;
        case 'H':
            copy_option(proxyhost, sizeof proxyhost, optarg);
            break;
        case 'L': {
            const char* colon = strchr(optarg, ':');
            if (!colon || colon - optarg > 15) {
                show_help(argv);
                return 1;
            }
            snprintf(listenip, sizeof listenip, "%.*s", static_cast<int>(colon - optarg), optarg);
            listenport = atoi(colon + 1);
            if (listenport < 1 || listenport > 65535) {
                fprintf(stderr, "-L %s: the port must be 1 to 65535\n", optarg);
                return 1;
            }
            break;
        }
        case 'M': {
            const char* colon = strchr(optarg, ':');
            // A value without a colon is ignored: no master is set, and slave stays as it was.
            if (!colon) break;
            if (colon - optarg > 255) {
                show_help(argv);
                return 1;
            }
            snprintf(masterhost, sizeof masterhost, "%.*s", static_cast<int>(colon - optarg),
                     optarg);
            masterport = atoi(colon + 1);
            // slave lets trovan_main start without -c.
            slave = 1;
            break;
        }
        case 'S':
            copy_option(syncsections, sizeof syncsections, optarg);
            break;
        case 'E':
            copy_option(nosyncsections, sizeof nosyncsections, optarg);
            break;
        case 'I':
            syncinterval = atoi(optarg);
            break;
        case 'm': {
            // A trailing '/' is always ensured: "/usr/lib/trovan" becomes "/usr/lib/trovan/"; when
            // the slash is added, at most 254 characters of the value are kept before it.
            size_t len = strlen(optarg);
            if (len > 0 && optarg[len - 1] == '/')
                copy_option(moduledir, sizeof moduledir, optarg);
            else
                snprintf(moduledir, sizeof moduledir, "%.*s/",
                         static_cast<int>(len > 254 ? 254 : len), optarg);
            break;
        }
        case 'p':
            copy_option(pidfile, sizeof pidfile, optarg);
            break;
        case 'u':
            copy_option(username, sizeof username, optarg);
            break;
        case 'g':
            copy_option(group, sizeof group, optarg);
            break;
        case 'x':
            copy_option(pamfile, sizeof pamfile, optarg);
            break;
        case 'd':
            loglevel = atoi(optarg);
            break;
        case 't': {
            // The table has 16384 slots; fewer than one cannot run anything.
            int n = atoi(optarg);
            if (n >= 1 && n <= 16384) MAXTHREADS = n;
            break;
        }
        case 'z': {
            // 2^n bytes; beyond 2^30 the size no longer fits an int.
            int n = atoi(optarg);
            // -z 20 gives 1 << 20 = 1048576, the default named in the help.
            if (n >= 0 && n <= 30) opt_stack = max_opt_stack = 1 << n;
            break;
        }
        case 'P': {
            // The value has the form size:age, e.g. 8111:600; without a colon the help is shown
            // and 1 is returned.
            const char* colon = strchr(optarg, ':');
            if (!colon) {
                show_help(argv);
                return 1;
            }
            int size = atoi(optarg);
            int age = atoi(colon + 1);
            // A negative size or age drops the whole option; 0:0 sets authflag and keeps the
            // previous cache values; anything else sets both values and clears authflag.
            if (size < 0 || age < 0) break;
            if (size == 0 && age == 0) {
                authflag = 1;
            } else {
                password_cachesize = size;
                password_cachexpire = age;
                authflag = 0;
            }
            break;
        }
        case 'T':
            THREAD_TIMEOUT = atoi(optarg);
            break;
        case 'C':
            CLIENT_POOL_TIMEOUT = atoi(optarg);
            break;
        case 'o':
            overload_factor = atoi(optarg);
            break;
        case 'b': {
            const char* colon = strchr(optarg, ':');
            // first is the length before the colon, so ":16384" leaves SND_BUF alone and sets only
            // RCV_BUF.
            size_t first = colon ? static_cast<size_t>(colon - optarg) : strlen(optarg);
            // Only positive sizes: a negative one would turn into a huge block size.
            if (first > 0 && atoi(optarg) > 0) SND_BUF = atoi(optarg);
            if (colon && colon[1] && atoi(colon + 1) > 0) RCV_BUF = atoi(colon + 1);
            // This flag is set even when neither size changed, as with "-b :".
            TCP_BUFFERS_SET = true;
            unsigned snd = static_cast<unsigned>(SND_BUF), rcv = static_cast<unsigned>(RCV_BUF);
            // BLOCKSIZE follows the larger of the two current sizes, defaults included, but only
            // once one of them exceeds 8192: "65536:131072" gives 131072.
            if (rcv > 8192 || snd > 8192) BLOCKSIZE = static_cast<int>(snd > rcv ? snd : rcv);
            break;
        }
        case 'k': {
            // Fields fill idle time, interval and count in that order; an empty field keeps its
            // value, so "::5" sets only the count, and any field after the third is ignored.
            int* targets[3] = {&TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS};
            const char* p = optarg;
            for (int i = 0; i < 3 && p; i++) {
                const char* colon = strchr(p, ':');
                size_t len = colon ? static_cast<size_t>(colon - p) : strlen(p);
                if (len > 0) *targets[i] = atoi(p);
                p = colon ? colon + 1 : nullptr;
            }
            break;
        }
        case 'J':
            LOG_SIZE_LIMIT = atoi(optarg);
            break;
        case 'j':
            PROCESS_OLD_LOGS = atoi(optarg);
            break;
        case 'K':
            copy_option(krbSrvPrinc, sizeof krbSrvPrinc, optarg);
            break;
        default:
            break;
        }
    }
    // getopt_long moves non-option words to the end of argv, so any word left from optind on is a
    // stray operand, refused with status 2.
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument %s\n", argv[0], argv[optind]);
        show_help(argv);
        return 2;
    }
    return -1;
}

// Returns the pid of another live process named in the file, 1 when the file cannot be written,
// and 0 once this process has written its own pid.
int pid_check(const char* path) {
    FILE* f = fopen(path, "r");
    // kill(pid, 0) sends no signal; success or EPERM (the process exists but may not be signalled)
    // both mean the pid is live.
    if (f) {
        long pid = 0;
        int ok = fscanf(f, "%ld", &pid);
        fclose(f);
        // Only a positive pid of another process is probed: kill() with 0 or
        // a negative number would address whole process groups.
        if (ok == 1 && pid > 0 && pid != static_cast<long>(getpid()) &&
            (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            return static_cast<int>(pid);
    }
    // Reached for a missing, unreadable, stale or self-naming file, which is removed and then
    // created anew.
    unlink(path);
    // O_EXCL and O_NOFOLLOW make creation fail if the path reappeared after unlink or is a
    // symbolic link, instead of writing through it.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char text[32];
    int n = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
    // A short write or a failing close counts as failure and is returned as 1.
    bool written = write(fd, text, static_cast<size_t>(n)) == n;
    if (close(fd) != 0) written = false;
    if (!written) return 1;
    // Set only after the pid has been fully written.
    pidfile_owned = 1;
    return 0;
}

// Without -g it only records the current group's name, or its number when the group has no name,
// and changes nothing; an unknown -g name exits with status 1.
void fix_gid() {
    if (!group[0]) {
        struct group* g = getgrgid(getgid());
        if (g && g->gr_name)
            copy_option(group, sizeof group, g->gr_name);
        else
            snprintf(group, sizeof group, "%u", static_cast<unsigned>(getgid()));
        return;
    }
    struct group* g = getgrnam(group);
    if (!g) {
        fputs("getgrnam: unknown group\n", stderr);
        exit(1);
    }
    // Drop the supplementary groups too (root's would survive setgid).
    if (geteuid() == 0 && setgroups(1, &g->gr_gid) != 0) {
        perror("setgid");
        exit(1);
    }
    if (setgid(g->gr_gid) != 0) {
        perror("setgid");
        exit(1);
    }
}

// Same shape as fix_gid, for -u. It must run after fix_gid: once the user id is no longer root,
// setgid and setgroups would fail, and initgroups reads the group that fix_gid set.
void fix_uid() {
    if (!username[0]) {
        struct passwd* p = getpwuid(getuid());
        if (p && p->pw_name)
            copy_option(username, sizeof username, p->pw_name);
        else
            snprintf(username, sizeof username, "%u", static_cast<unsigned>(getuid()));
        return;
    }
    struct passwd* p = getpwnam(username);
    if (!p) {
        fputs("getpwnam: unknown user\n", stderr);
        exit(1);
    }
    // Leave root's supplementary groups behind: the user's own, plus the
    // group chosen by fix_gid.
    if (geteuid() == 0 && initgroups(p->pw_name, getgid()) != 0) {
        perror("setuid");
        exit(1);
    }
    if (setuid(p->pw_uid) != 0) {
        perror("setuid");
        exit(1);
    }
}

// Returns the current id and advances the counter, skipping 0 when it wraps: 0xFFFFFFFF is
// returned and the counter goes to 1; a counter at 0 yields 1 instead, through the recursive call,
// so 0 is never handed out.
uint32_t clientid_next() {
    uint32_t id = clientid;
    clientid++;
    if (clientid == 0) clientid = 1;
    return id ? id : clientid_next();
}

namespace {
// True when any listen slot holds an open descriptor.
bool listener_open() {
    for (int i = 0; i < NET_LISTEN_SLOTS; i++)
        if (net_listen_fd(i) >= 0) return true;
    return false;
}
} // namespace

// Loads the configuration, announces the start and then accepts connections; the loop has no exit,
// so a call never returns.
void mainloop() {
    config();
    putlog(LOG_ADVICE, "Trovan %s (build %d) started, pid %d", TROVAN_VERSION_LABEL,
           get_my_release_build(), static_cast<int>(getpid()));
    // Whoever watches the log for the start waits for this line: it is
    // written at once, not with the next batch.
    log_flush();
    // Comes after the flush, so the start line is already in the log when readiness is reported.
    readiness_report_ready();
    for (;;) {
        CONNECTION_T* connection = connection_accept(-1);
        if (!connection) {
            // Without a listener (none configured, or all closed by SIGHUP)
            // there is nothing to wait for: do not spin.
            if (!listener_open()) sleep(1);
            continue;
        }
        // Each accepted connection gets a non-zero id before it is passed to add_new_connection.
        connection->id = clientid_next();
        // The first request's header is bounded by the configured time-outs,
        // before any profile is known.
        if (general_section) general_section->set_general_properties(connection);
        add_new_connection(connection);
    }
}

// Returns only on help, option errors, failed file checks and -n; otherwise it ends in mainloop,
// directly with -f or in the daemon after two forks.
int trovan_main(int argc, char** argv) {
    std::set_new_handler(mem_out_of_memory_handler);
    startup_wire_hooks();
    // Seeds rand with the time plus the pid, so two processes started in the same second get
    // different sequences.
    srand(static_cast<unsigned>(time(nullptr) + getpid()));
    if (argc < 2) {
        show_help(argv);
        return 0;
    }
    int status = parse_options(argc, argv);
    if (status >= 0) return status;

    // Before any thread exists, so that every thread inherits the mask.
    signal_block();
    threads_init();

    // Blanks the option words after parsing, which has already copied or converted every value it
    // keeps; on Linux this also empties the command line that process listings show.
    for (int i = 1; i < argc; i++)
        memset(argv[i], 0, strlen(argv[i]));

    struct stat st;
    // A configuration file is required unless -M made this a slave; a URL configuration is not
    // checked with stat.
    if (configfile[0]) {
        if (!is_url(configfile) && stat(configfile, &st) != 0) {
            fprintf(stderr, "couldn't stat %s\n", configfile);
            return 1;
        }
    } else if (!slave) {
        fputs("config file option missing\n", stderr);
        return 1;
    }
    if (!sectionfile[0]) {
        fputs("section file option missing\n", stderr);
        return 1;
    }
    // The section file is always required and must exist.
    if (stat(sectionfile, &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile);
        return 1;
    }

    // Runs before any user switch or fork, as the invoking user, and returns config_check's
    // status.
    if (check_config) return config_check();

    // With -f, the process switches group and then user and runs here; mainloop does not return,
    // so the code that follows runs only for the daemon.
    if (!daemonize) {
        fix_gid();
        fix_uid();
        umask(027);
        mainloop();
    }

    // The daemon runs in "/": relative paths keep naming what they named here.
    if (!getcwd(startdir, sizeof startdir)) startdir[0] = '\0';
    if (!is_url(configfile)) absolute_path(configfile, sizeof configfile);
    for (char* p : {sectionfile, logfile, slogfile, elogfile, pidfile, cpfeed})
        absolute_path(p, 256);
    absolute_path(plogfile, sizeof plogfile);

    // The starting process stays until the daemon is ready, and leaves with
    // its status and messages.
    readiness_pipe_open();
    pid_t pid = fork();
    if (pid < 0) {
        fputs("failed to fork daemon: first fork failed\n", stderr);
        exit(1);
    }
    // The first parent waits here for readiness_wait's status and exits with it.
    if (pid > 0) exit(readiness_wait());
    if (chdir("/") != 0) {
        // "/" always exists; nothing to do
    }
    // setsid detaches from the controlling terminal; it succeeds because a freshly forked child is
    // never a process group leader.
    setsid();
    umask(0);
    // The terminal's descriptors are closed and then pointed at /dev/null.
    close(0);
    close(1);
    close(2);
    null_std_fds();
    readiness_attach_stderr();
    // The second fork leaves a process that is not a session leader, so opening a terminal later
    // cannot make it the controlling terminal; the middle process exits with 0.
    pid = fork();
    if (pid < 0) {
        fputs("failed to fork daemon: second fork failed\n", stderr);
        exit(1);
    }
    if (pid > 0) exit(0);
    // With 022 in force while the pid file is created, the file gets mode 0644.
    umask(022);
    // The pid file is written after the switch, so its directory must be writable by the new user
    // or group.
    fix_gid();
    fix_uid();
    if (pidfile[0]) {
        int owner = pid_check(pidfile);
        // 1 is pid_check's write failure; any other non-zero value is a live process holding the
        // file.
        if (owner == 1) {
            fprintf(stderr, "cannot write pid file %s: %s\n", pidfile, strerror(errno));
            exit(1);
        }
        if (owner != 0) {
            fprintf(stderr, "pid file %s names the running process %d\n", pidfile, owner);
            exit(1);
        }
    }
    // From here on, files are created with no group write and no access for others.
    umask(027);
    mainloop();
}
