/*
 * Checks the daemon's command-line parsing, its version line, the client-id counter and pid-file
 * handling. Options live in process-wide globals, so each table case first restores them with
 * reset_options. It then calls parse_options through parse, which builds an argv and silences
 * stderr. Finally it compares the returned status and inspects the globals. The pid-file test
 * writes prepared contents and checks both the return value and what the file holds afterwards.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "app/main.h"

namespace {

// Puts every global the option table reads back to the values its checks treat as defaults.
// Without it, a value left by one case, such as MAXTHREADS from "-t 100", would break a later "-t
// 0 kept default" case.
void reset_options() {
    configfile[0] = sectionfile[0] = slogfile[0] = cpfeed[0] = logfile[0] = '\0';
    listenip[0] = masterhost[0] = '\0';
    listenport = masterport = slave = 0;
    snprintf(moduledir, sizeof moduledir, "/opt/trovan/modules/");
    password_cachesize = 8111;
    password_cachexpire = 600;
    authflag = 0;
    MAXTHREADS = 16384;
    max_opt_stack = 1048576;
    opt_stack = 0;
    SND_BUF = RCV_BUF = BLOCKSIZE = 8192;
    TCP_KEEPIDLE_TIME = 900;
    TCP_KEEPINTVL_TIME = 75;
    TCP_KEEPCNT_COUNTS = 9;
    daemonize = 1;
    loglevel = 0x7ffffff;
    check_config = 0;
    LOG_GENERATIONS = 10;
}

// Takes args by value so the strings outlive the call, because argv holds pointers into them via
// data(). The program name is prepended as argv[0] and a null pointer ends the array, so
// {"-t","5"} becomes argc 3. Returns parse_options's value: -1 when start-up goes on, otherwise
// the status the table compares.
int parse(std::vector<std::string> args) {
    args.insert(args.begin(), "trovan");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The help text of the failing cases goes to stderr; keep test output clean.
    fflush(stderr);
    // Stderr is flushed on both sides of the swap so text buffered before or during the call lands
    // on the right descriptor. The saved copy of descriptor 2 is then put back and closed.
    int saved = dup(2);
    FILE* null = fopen("/dev/null", "w");
    dup2(fileno(null), 2);
    int rc = parse_options(static_cast<int>(args.size()), argv.data());
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(null);
    return rc;
}

struct OptionCase {
    std::vector<std::string> args;
    int status; // -1: start-up goes on
    std::function<bool()> check;
    const char* what;
};

// The cases pin the parser's rules. An out-of-range number keeps the default instead of failing
// (-t 0, -t 20000, -z 40), while a malformed -L, -P or too-long -M host fails with status 1. An -M
// without colon is silently dropped. A 16-character -L address is refused and a 15-character one
// taken. Usage errors give 2, help and version 0. For -z, 22 gives 1<<22 = 4194304 and 0 gives 1.
// For -b, the cases fit BLOCKSIZE staying at least its reset 8192 and rising to the larger buffer,
// as 20000 after ":20000".
TEST(Options, Table) {
    const OptionCase cases[] = {
        {{"-t", "20000"}, -1, [] { return MAXTHREADS == 16384; }, "-t above the table"},
        {{"-t", "100"}, -1, [] { return MAXTHREADS == 100; }, "-t 100"},
        {{"-t", "0"}, -1, [] { return MAXTHREADS == 16384; }, "-t 0 kept default"},
        {{"-t", "10", "-t", "20"}, -1, [] { return MAXTHREADS == 20; }, "later wins"},
        {{"-L", "192.168.100.100:3128"},
         -1,
         [] { return !strcmp(listenip, "192.168.100.100") && listenport == 3128; },
         "-L 15"},
        {{"-L", "192.168.100.1000:3128"}, 1, [] { return listenip[0] == 0; }, "-L 16 chars"},
        {{"-L", "3128"}, 1, [] { return true; }, "-L without colon"},
        {{"-M", "master.example:8080"},
         -1,
         [] { return !strcmp(masterhost, "master.example") && masterport == 8080 && slave == 1; },
         "-M"},
        {{"-M", "master.example"},
         -1,
         [] { return slave == 0 && masterhost[0] == 0; },
         "-M without colon ignored"},
        {{"-M", std::string(256, 'h') + ":1"}, 1, [] { return slave == 0; }, "-M host too long"},
        {{"-b", "16384:8192"}, -1, [] { return BLOCKSIZE == 16384 && SND_BUF == 16384; }, "-b big"},
        {{"-b", "4096:4096"},
         -1,
         [] { return BLOCKSIZE == 8192 && SND_BUF == 4096 && RCV_BUF == 4096; },
         "-b small"},
        {{"-b", ":20000"},
         -1,
         [] { return SND_BUF == 8192 && RCV_BUF == 20000 && BLOCKSIZE == 20000; },
         "-b :rcv"},
        {{"-b", "-1:-5"}, -1, [] { return SND_BUF == 8192 && BLOCKSIZE == 8192; }, "-b negative"},
        {{"-z", "22"},
         -1,
         [] { return max_opt_stack == 4194304 && opt_stack == 4194304; },
         "-z 22"},
        {{"-z", "0"}, -1, [] { return max_opt_stack == 1; }, "-z 0"},
        {{"-z", "40"}, -1, [] { return max_opt_stack == 1048576; }, "-z overflow ignored"},
        {{"-P", "0:0"},
         -1,
         [] { return authflag == 1 && password_cachesize == 8111 && password_cachexpire == 600; },
         "-P 0:0"},
        {{"-P", "100:30"},
         -1,
         [] { return authflag == 0 && password_cachesize == 100 && password_cachexpire == 30; },
         "-P 100:30"},
        {{"-P", "100"}, 1, [] { return password_cachesize == 8111; }, "-P without colon"},
        {{"-P", "-5:10"}, -1, [] { return password_cachesize == 8111; }, "-P negative"},
        {{"-m", "/usr/lib/proxy"}, -1, [] { return !strcmp(moduledir, "/usr/lib/proxy/"); }, "-m"},
        {{"-m", "/usr/lib/proxy/"},
         -1,
         [] { return !strcmp(moduledir, "/usr/lib/proxy/"); },
         "-m with slash"},
        {{"-k", "10::5"},
         -1,
         [] {
             // An empty middle field keeps the interval at its reset 75 while the fields around it
             // are taken.
             return TCP_KEEPIDLE_TIME == 10 && TCP_KEEPINTVL_TIME == 75 && TCP_KEEPCNT_COUNTS == 5;
         },
         "-k"},
        {{"-a", "/x/access.log", "-l", "/x/n.log"},
         -1,
         [] { return !strcmp(cpfeed, "/x/access.log.cpfeed") && !strcmp(logfile, "/x/n.log"); },
         "-l feed"},
        {{"-c", std::string(300, 'c')}, -1, [] { return strlen(configfile) == 255; }, "truncated"},
        {{"-f", "-d", "255"}, -1, [] { return daemonize == 0 && loglevel == 255; }, "-f -d"},
        {{"-Q", "-t", "5"}, 2, [] { return true; }, "unknown letter: usage, status 2"},
        {{"--bogus"}, 2, [] { return true; }, "unknown long option"},
        {{"-c"}, 2, [] { return true; }, "missing value"},
        {{"-c", "a.xml", "stray"}, 2, [] { return true; }, "stray argument"},
        {{"-h"}, 0, [] { return true; }, "-h"},
        {{"--help"}, 0, [] { return true; }, "--help"},
        {{"--version"}, 0, [] { return true; }, "--version"},
        {{"-n"}, -1, [] { return check_config == 1; }, "-n"},
        {{"--check-config"}, -1, [] { return check_config == 1; }, "--check-config"},
        {{"-N", "3"}, -1, [] { return LOG_GENERATIONS == 3; }, "-N"},
        {{"-L", "127.0.0.1:70000"}, 1, [] { return true; }, "-L port out of range"},
    };
    for (const auto& c : cases) {
        reset_options();
        EXPECT_EQ(parse(c.args), c.status) << c.what;
        EXPECT_TRUE(c.check()) << c.what;
    }
    // Leaves the globals at their defaults for the tests that run after this one.
    reset_options();
}

// The version flag prints exactly one line to stdout, built from TROVAN_VERSION and
// get_my_release_build, and exits with status 0.
TEST(Options, VersionLine) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-v"}), 0);
    std::string out = testing::internal::GetCapturedStdout();
    char expect[128];
    snprintf(expect, sizeof expect, "Trovan - VERSION - %s - BUILD - %d\n", TROVAN_VERSION,
             get_my_release_build());
    EXPECT_EQ(out, expect);
    EXPECT_GT(get_my_release_build(), 20000101);
}

// clientid_next returns the current value and then advances it. After the largest unsigned 32-bit
// value the next id is 1, so 0 is never handed out. The counter is set back to 1 afterwards for
// other tests.
TEST(ClientId, WrapsToOneNeverZero) {
    clientid = 4294967294u;
    EXPECT_EQ(clientid_next(), 4294967294u);
    EXPECT_EQ(clientid_next(), 4294967295u);
    EXPECT_EQ(clientid_next(), 1u);
    EXPECT_EQ(clientid_next(), 2u);
    clientid = 1;
}

struct PidCase {
    std::string content;
    bool alive; // the file names a live process other than this one
};

// A child that exits at once and is reaped gives a pid with no live process behind it. Only the
// parent's pid counts as live: pid_check then returns that pid and leaves the file untouched. A
// dead pid, 0, -1, unparsable text or this process's own pid are all overwritten with the own pid
// and give 0. A path whose directory is missing gives 1.
TEST(PidFile, LiveProcessStopsStaleOrBogusIsReplaced) {
    char tmpl[] = "/tmp/trovan-pid-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/trovan.pid";
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const PidCase cases[] = {
        {std::to_string(getppid()) + "\n", true},
        {std::to_string(dead) + "\n", false},
        {"-1\n", false}, // never a process-group probe
        {"0\n", false},
        {"garbage", false},
        {std::to_string(getpid()) + "\n", false},
    };
    for (const auto& c : cases) {
        std::ofstream(path) << c.content;
        int rc = pid_check(path.c_str());
        std::ifstream in(path);
        std::string now((std::istreambuf_iterator<char>(in)), {});
        if (c.alive) {
            EXPECT_EQ(rc, getppid()) << c.content;
            EXPECT_EQ(now, c.content);
        } else {
            EXPECT_EQ(rc, 0) << c.content;
            EXPECT_EQ(now, std::to_string(getpid()) + "\n") << c.content;
        }
    }
    unlink(path.c_str());
    EXPECT_EQ(pid_check((dir + "/missing/trovan.pid").c_str()), 1);
    rmdir(dir.c_str());
}

} // namespace
