/*
 * Tests shutdown handling: registered steps run in registration order when their flags match the
 * signal kind, the pid file is removed, a fatal assertion logs and exits with status 1, and a
 * trace is written to the open log. Each test gets its own temporary directory, and the global log
 * path and steps file point into it. Most tests run inside EXPECT_EXIT, which forks a child
 * process. The child's memory never reaches the parent, so steps record themselves in a file and
 * the parent reads that file and the log after the child exits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "app/main.h"
#include "base/signals.h"

namespace fs = std::filesystem;

namespace {

// Shared by every step function and set in SetUp. It is a file, not a vector, so the parent can
// still see what a forked child did.
std::string steps_file;

void note(const char* what) {
    // Opened in append mode on each call, so each step adds one line in the order it ran and
    // nothing is left open when the child exits.
    std::ofstream(steps_file, std::ios::app) << what << "\n";
}
void step_listeners() {
    note("listeners");
}
void step_cache() {
    note("cache");
}
void step_pools() {
    note("pools");
}
void step_asserts() {
    // Fails from inside a shutdown step, so a test can check that an assertion during shutdown
    // does not start shutdown again.
    fatal_assertion("src/test", 7, "step_asserts");
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Shutdown : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so each test gets a fresh directory.
        char tmpl[] = "/tmp/trovan-sig-XXXXXX";
        dir = mkdtemp(tmpl);
        steps_file = (dir / "steps").string();
        snprintf(logfile, sizeof logfile, "%s/t.log", dir.c_str());
    }
    void TearDown() override {
        log_close();
        // Both globals are cleared so later tests neither log into nor check a pid file in the
        // directory that is about to be removed.
        logfile[0] = pidfile[0] = '\0';
        fs::remove_all(dir);
    }
};

TEST_F(Shutdown, TermRunsItsStepsInOrderRemovesPidFileAndExitsWithStatus) {
    fs::path pid = dir / "trovan.pid";
    EXPECT_EXIT(
        {
            snprintf(pidfile, sizeof pidfile, "%s", pid.c_str());
            if (pid_check(pidfile) != 0) _exit(9);
            shutdown_register("listeners", step_listeners, SHUTDOWN_ON_TERM | SHUTDOWN_ON_HUP);
            shutdown_register("pools", step_pools, SHUTDOWN_ON_HUP);
            shutdown_register("cache journal", step_cache);
            sigterm(0);
        },
        ::testing::ExitedWithCode(0), "");
    // TERM ran "listeners" (TERM|HUP) and the step registered without flags, in registration
    // order. "pools" is HUP only, so it did not run.
    EXPECT_EQ(read_file(steps_file), "listeners\ncache\n");
    EXPECT_FALSE(fs::exists(pid));
    EXPECT_NE(read_file(logfile).find("advice: Received Signal for Termination"),
              std::string::npos);
}

TEST_F(Shutdown, HupRunsOnlyItsSteps) {
    EXPECT_EXIT(
        {
            shutdown_register("listeners", step_listeners, SHUTDOWN_ON_TERM | SHUTDOWN_ON_HUP);
            shutdown_register("pools", step_pools, SHUTDOWN_ON_HUP);
            shutdown_register("cache journal", step_cache);
            shutdown_run_steps(SHUTDOWN_ON_HUP);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // HUP runs only the steps that name it. The flagless "cache journal" step is left out, so it
    // runs only on TERM.
    EXPECT_EQ(read_file(steps_file), "listeners\npools\n");
}

TEST_F(Shutdown, AssertionLogsAndExitsNonZero) {
    // The fourth argument (100) adds the "Failed to allocate 100 bytes" line to the two assertion
    // lines.
    EXPECT_EXIT(fatal_assertion("src/filebuf", 42, "Filebuf::Add", 100),
                ::testing::ExitedWithCode(1), "");
    std::string log = read_file(logfile);
    EXPECT_NE(log.find("advice: System Unstable: Please Restart\n"), std::string::npos);
    EXPECT_NE(log.find("advice: ASSERTION: src/filebuf:42 in function Filebuf::Add\n"),
              std::string::npos);
    EXPECT_NE(log.find("advice: Failed to allocate 100 bytes of memory\n"), std::string::npos);
}

TEST_F(Shutdown, AssertionInsideAShutdownStepEndsOnceNonZero) {
    EXPECT_EXIT(
        {
            shutdown_register("asserting step", step_asserts);
            shutdown_register("cache journal", step_cache);
            sigterm(0);
        },
        ::testing::ExitedWithCode(1), "");
    std::string log = read_file(logfile);
    size_t first = log.find("Received Signal for Termination");
    ASSERT_NE(first, std::string::npos);
    // Searching again from first + 1 shows that the termination message was logged only once, so
    // the assertion inside the step ended the process with 1 and did not start shutdown again.
    EXPECT_EQ(log.find("Received Signal for Termination", first + 1), std::string::npos);
    EXPECT_NE(log.find("ASSERTION: src/test:7 in function step_asserts"), std::string::npos);
}

} // namespace

namespace {

TEST_F(Shutdown, TraceGoesToTheOpenLogFile) {
    putlog(LOG_ADVICE, "opens the log");
    tvn_trace();
    // Closing the log flushes it before the file is read back.
    log_close();
    std::string log = read_file(logfile);
    size_t after = log.find("opens the log\n");
    ASSERT_NE(after, std::string::npos);
    // one symbolic line per frame, naming the binary or its libraries
    std::string frames = log.substr(after + strlen("opens the log\n"));
    // At least three newlines after the marker means at least three frames were written.
    EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 3);
    EXPECT_NE(frames.find("trovan_unit"), std::string::npos) << frames;
}

} // namespace
