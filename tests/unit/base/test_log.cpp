/*
 * Exercises the logging core: a line's shape and labels, filtering by the loglevel mask, the
 * in-memory ring of recent lines, cutting to 8192 bytes, rotation by size or on request with its
 * delete, rename and compress modes, and the background writer that batches lines and flushes them
 * at rotation, shutdown and crash while staying usable when a file is locked or unwritable. The
 * logger lives in process-wide globals, so the Log fixture gives each test a fresh directory and
 * sets, then restores, level, size limit and rotation mode. Tests that crash or change user run in
 * a forked child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>
#include <fcntl.h>

#include "base/log.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sorted so tests can index the names in a fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// s is `before`, fourteen digits (a time stamp), then `after`.
bool stamped(const std::string& s, const std::string& before, const std::string& after) {
    // With before "" and after "-x.log" the name must be exactly 20 bytes: 14 digits, then the
    // suffix.
    if (s.size() != before.size() + 14 + after.size()) return false;
    if (s.compare(0, before.size(), before) != 0) return false;
    if (s.compare(before.size() + 14, after.size(), after) != 0) return false;
    for (size_t i = before.size(); i < before.size() + 14; i++)
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Runs `before` in a child with the log writer holding lines (flushed only
// every ten minutes), then crashes it; the crash handler flushes the logs
// and the child exits with 3.
void crash_after(void (*before)()) {
    // The crash happens in a forked child, so the test process survives and only reads the files
    // afterwards.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log_flush_interval_ms = 600000;
        // Exit code 2 marks a writer that failed to start, apart from the 3 the handler gives.
        if (log_writer_start() != 0) _exit(2);
        // A lambda without captures converts to the plain function pointer signal takes.
        signal(SIGSEGV, [](int) {
            log_flush_from_signal();
            _exit(3);
        });
        before();
        raise(SIGSEGV);
        // Reached only if the raised signal returned; 0 then fails the check for 3.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 3);
}

// Formats local time as the 14 digits rotated names carry, so a test can build the name a rotation
// in a given second would use.
std::string stamp_at(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

class Log : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        // mkdtemp fills in the X's and creates a directory no other run shares.
        char tmpl[] = "/tmp/trovan-log-XXXXXX";
        dir = mkdtemp(tmpl);
        set_logfile(dir / "x.log");
        // The same values TearDown writes back, so each test starts from one state whatever the
        // last one changed.
        loglevel = 0x7ffffff;
        LOG_SIZE_LIMIT = 52428800;
        PROCESS_OLD_LOGS = 0;
        daemonize = 1;
    }
    void TearDown() override {
        log_close();
        // Empties the file name before the directory is removed.
        logfile[0] = '\0';
        loglevel = 0x7ffffff;
        LOG_SIZE_LIMIT = 52428800;
        PROCESS_OLD_LOGS = 0;
        logbuffer_free(global_logbuffer);
        global_logbuffer = nullptr;
        // Each logrotate works through the compression queue, so the loop empties whatever a test
        // left there.
        while (ziplist_count() > 0)
            logrotate();
        fs::remove_all(dir);
    }
    // Copies into the fixed logfile array, cut to its size.
    void set_logfile(const fs::path& p) { snprintf(logfile, sizeof logfile, "%s", p.c_str()); }
    // Closing first makes lines still waiting in memory reach the file before it is read.
    std::string written() {
        log_close();
        return read_file(logfile);
    }
};

TEST_F(Log, LineIsTimeClientIdLabelsTextAndNewline) {
    putlog(LOG_ERROR, "zlib: data error");
    std::string got = written();
    // "2009 03 14 15:09:26" then the rest
    ASSERT_GT(got.size(), 19u);
    // d marks a digit: year, month, day, hour, minute and second.
    const char* shape = "dddd dd dd dd:dd:dd";
    for (size_t i = 0; i < 19; i++) {
        if (shape[i] == 'd')
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(got[i]))) << got;
        else
            EXPECT_EQ(got[i], shape[i]) << got;
    }
    // [0] is the client id; an error line carries both the error and the advice label.
    EXPECT_EQ(got.substr(19), " [0] error: advice: zlib: data error\n");
}

struct LabelCase {
    uint32_t level;
    const char* labels;
};

TEST_F(Log, LabelsBySeverityThenSingleCategory) {
    // This mask also lets debug lines through, as the filter cases show.
    loglevel = 0xfffffff;
    // Severity labels come first, in the order debug, error, warn; a category label follows only
    // when one category is set, so network plus cache gets none.
    const LabelCase cases[] = {
        {LOG_ADVICE, "advice: "},
        {LOG_ERROR, "error: advice: "},
        {LOG_WARNING | LOG_SECURITY, "warn: security: "},
        {LOG_NETWORK | LOG_CACHE, ""},
        {LOG_DEBUG | LOG_CACHE, "debug: cache: "},
        {LOG_DEBUG | LOG_ERROR | LOG_WARNING | LOG_ICAP, "debug: error: warn: ICAP: "},
        {LOG_URLBL, "URL blacklist: "},
        {LOG_PROFILES, "profiles: "},
        {LOG_REQUESTS, "request: "},
    };
    for (const auto& c : cases) {
        fs::remove(logfile);
        putlog(c.level, "text");
        std::string got = written();
        size_t at = got.find("] ");
        ASSERT_NE(at, std::string::npos);
        // The text after "] " holds only labels and message, so the stamp and client id need not
        // be known.
        EXPECT_EQ(got.substr(at + 2), std::string(c.labels) + "text\n") << "level " << c.level;
    }
}

struct FilterCase {
    int mask;
    uint32_t level;
    bool written;
    bool buffered;
};

TEST_F(Log, DebugFilterAndBufferTakeNonDebugRegardlessOfMask) {
    // A debug cache line needs the wider mask to be written, and a debug line with no category is
    // not written even then; mask 0 keeps a cache line out of the file but not out of the buffer,
    // and an advice line is written and buffered under mask 0. No debug line is buffered.
    const FilterCase cases[] = {
        {0x7ffffff, LOG_DEBUG | LOG_CACHE, false, false},
        {0xfffffff, LOG_DEBUG | LOG_CACHE, true, false},
        {0xfffffff, LOG_DEBUG, false, false},
        {0, LOG_CACHE, false, true},
        {0, LOG_ADVICE, true, true},
        {LOG_CACHE, LOG_ERROR | LOG_CACHE, true, true},
    };
    global_logbuffer = logbuffer_create(10);
    for (const auto& c : cases) {
        fs::remove(logfile);
        // Cleared each round so count shows only this round's line.
        logbuffer_clear(global_logbuffer);
        loglevel = c.mask;
        putlog(c.level, "probe");
        // Closing pushes the line out, so whether the file exists tells whether it was written.
        log_close();
        EXPECT_EQ(fs::exists(logfile), c.written) << "mask " << c.mask << " level " << c.level;
        EXPECT_EQ(global_logbuffer->count, c.buffered ? 1 : 0) << "level " << c.level;
    }
    LOGBUFFER* b = global_logbuffer;
    global_logbuffer = nullptr;
    logbuffer_free(b);
}

TEST_F(Log, OutsideTextIsNeverAFormat) {
    // The format only places the arguments; their own % sequences, %n included, come out as plain
    // text.
    putlog(LOG_ADVICE, "[IP:%s] %s", "1.2.3.4", "GET /%s%n%x%p HTTP/1.1");
    EXPECT_NE(written().find("[IP:1.2.3.4] GET /%s%n%x%p HTTP/1.1\n"), std::string::npos);
}

TEST_F(Log, TrailingNewlineIsKeptOnceAndBufferedAsGiven) {
    global_logbuffer = logbuffer_create(10);
    putlog(LOG_ADVICE, "ends in newline\n");
    putlog(LOG_ADVICE, "plain");
    std::string got = written();
    // The text's own newline ends the line, and the next line's stamp follows it directly.
    EXPECT_NE(got.find("ends in newline\n2"), std::string::npos) << got;
    EXPECT_EQ(got.find("\n\n"), std::string::npos);
    ASSERT_EQ(global_logbuffer->count, 2);
    // The buffered copies end as logged: the older keeps its newline, the newer ends right after
    // its text.
    std::string newest = global_logbuffer->newest->text, oldest = global_logbuffer->oldest->text;
    EXPECT_EQ(newest.substr(newest.size() - 6), " plain");
    EXPECT_EQ(oldest.back(), '\n');
    LOGBUFFER* b = global_logbuffer;
    global_logbuffer = nullptr;
    logbuffer_free(b);
}

// A full ring drops its oldest line for each new one and puts the next line
// into the dropped entry: lines longer and shorter than the one they replace
// come out whole.
TEST_F(Log, FullRingKeepsTheNewestLinesWhole) {
    global_logbuffer = logbuffer_create(3);
    const std::string e(3000, 'e'), g(50, 'g');
    // With capacity 3, a, b and c fill the ring and d, e, f and g each drop the oldest, leaving g,
    // f and e.
    const std::vector<std::string> lines = {"a", "b", "c", "d", e, "f", g};
    for (const std::string& line : lines)
        logbuffer_add(global_logbuffer, line.c_str());
    ASSERT_EQ(global_logbuffer->count, 3);
    std::vector<std::string> kept;
    for (LOGBUFFER_ENTRY* e = global_logbuffer->newest; e; e = e->next)
        kept.push_back(e->text);
    EXPECT_EQ(kept, (std::vector<std::string>{g, "f", e}));
    LOGBUFFER* b = global_logbuffer;
    global_logbuffer = nullptr;
    logbuffer_free(b);
}

TEST_F(Log, LongMessagesAreCutTo8192BytesWithNewline) {
    // Both lengths are past what fits, 10000 well past and 8300 just past.
    for (size_t len : {10000u, 8300u}) {
        fs::remove(logfile);
        std::string big(len, 'a');
        putlog(LOG_ADVICE, "%s", big.c_str());
        std::string got = written();
        // The whole line, stamp and labels included, is cut to 8192 bytes with the newline last;
        // byte 8190 is still message text.
        EXPECT_EQ(got.size(), 8192u);
        EXPECT_EQ(got.back(), '\n');
        EXPECT_EQ(got[8190], 'a');
    }
}

TEST_F(Log, LineFillingTheBufferExactlyGetsItsNewline) {
    putlog(LOG_ADVICE, "probe");
    // Measures the prefix (stamp, client id, labels) from a probe line's length.
    size_t prefix = written().size() - strlen("probe\n");
    fs::remove(logfile);
    std::string body(8191 - prefix, 'b'); // the text ends at byte 8191
    putlog(LOG_ADVICE, "%s", body.c_str());
    std::string got = written();
    EXPECT_EQ(got.size(), 8192u);
    EXPECT_EQ(got.substr(got.size() - 2), "b\n");
}

// The format-free form writes the very line the "%s..." format writes,
// cut and ended the same way.
TEST_F(Log, TextPartsLogTheLineTheFormatLogs) {
    loglevel = 0xfffffff;
    // big is far past the cut; near plus the 61-byte second part puts the cut close to where the
    // parts meet.
    const std::string big(9000, 'a'), near(8150, 'n');
    const struct {
        uint32_t level;
        std::string a, b;
    } cases[] = {
        {LOG_REQUESTS, "GET", "http://a.example/x?%s%n"},
        {LOG_REQUESTS, "", ""},
        {LOG_WARNING | LOG_CACHE, "ends in newline", "\n"},
        {LOG_DEBUG | LOG_CACHE, "-", "-"},
        {LOG_ADVICE, "GET", big},
        {LOG_REQUESTS, near, "0123456789012345678901234567890123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        fs::remove(logfile);
        putlog(c.level, "%s %s", c.a.c_str(), c.b.c_str());
        const std::string formatted = written();
        fs::remove(logfile);
        // The parts are joined as given, with no % handling, and must match the "%s %s" line byte
        // for byte after the stamp.
        putlog_text(c.level, {c.a, " ", c.b});
        const std::string parts = written();
        // (the time stamp may have moved on to the next second)
        ASSERT_EQ(parts.size(), formatted.size());
        EXPECT_EQ(parts.substr(19), formatted.substr(19))
            << c.a.substr(0, 20) << " " << c.b.substr(0, 20);
    }
}

struct RotateCase {
    int mode;
    const char* suffix; // the file left: stamp + suffix; null: none
};

TEST_F(Log, SizeRotationByMode) {
    // Mode 0 leaves no old file, 2 renames it with a stamp, 1 renames it and queues it for gzip.
    const RotateCase cases[] = {
        {0, nullptr},
        {2, "-x.log"},
        {1, "-x.log.gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Empties the directory so each mode's names are counted alone.
        for (auto& e : fs::directory_iterator(dir))
            fs::remove(e.path());
        PROCESS_OLD_LOGS = c.mode;
        // With a 100-byte limit the first line stays below and the second crosses it.
        LOG_SIZE_LIMIT = 100;
        putlog(LOG_ADVICE, "first line of the old file"); // ~55 bytes
        ASSERT_TRUE(fs::exists(logfile));
        putlog(LOG_ADVICE, "second line brings it past the limit");
        // The line reaching the limit is written in full, then the file rotates.
        EXPECT_FALSE(fs::exists(logfile));
        if (c.mode == 1) {
            EXPECT_EQ(ziplist_count(), 1);
            // zip_files with null works through the queue, and the .gz file replaces the renamed
            // one.
            zip_files(nullptr);
            EXPECT_EQ(ziplist_count(), 0);
        }
        auto names = names_in(dir);
        if (!c.suffix) {
            EXPECT_TRUE(names.empty());
        } else {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(stamped(names[0], "", c.suffix)) << names[0];
            fs::path kept = dir / names[0];
            if (c.mode == 1) {
                // gzip -t checks the archive is sound; the next command checks the rotated line is
                // inside.
                std::string cmd = "gzip -t '" + kept.string() + "'";
                EXPECT_EQ(system(cmd.c_str()), 0);
                cmd = "gzip -dc '" + kept.string() + "' | grep -q 'brings it past'";
                EXPECT_EQ(system(cmd.c_str()), 0);
            } else {
                EXPECT_NE(read_file(kept).find("brings it past"), std::string::npos);
            }
        }
        // The next line opens a new file under the old name.
        putlog(LOG_ADVICE, "a new file");
        EXPECT_NE(written().find("a new file"), std::string::npos);
    }
}

TEST_F(Log, RelativePathIsRenamedInTheCurrentDirectory) {
    fs::path old = fs::current_path();
    fs::current_path(dir);
    // A relative name resolves against the current directory, which the test moves into dir and
    // restores before checking.
    snprintf(logfile, sizeof logfile, "rel.log");
    PROCESS_OLD_LOGS = 2;
    putlog(LOG_ADVICE, "kept");
    // logrotate rotates the open log at once, whatever its size.
    logrotate();
    fs::current_path(old);
    auto names = names_in(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(stamped(names[0], "", "-rel.log")) << names[0];
    EXPECT_NE(read_file(dir / names[0]).find("kept"), std::string::npos);
}

TEST_F(Log, RotationOfTheSameSecondNeverOverwrites) {
    // Occupy the names of this and the next second: the rename must pick another.
    time_t now = time(nullptr);
    // Both this second and the next are taken, in case the clock ticks before the rename.
    for (time_t t : {now, now + 1}) {
        std::ofstream(dir / (stamp_at(t) + "-x.log")) << "earlier rotation";
    }
    std::ofstream(logfile) << "current";
    // Returns the new name, empty on failure.
    std::string renamed = time_stamped_rename(logfile);
    ASSERT_FALSE(renamed.empty());
    EXPECT_FALSE(fs::exists(logfile));
    EXPECT_EQ(read_file(renamed), "current");
    for (time_t t : {now, now + 1})
        EXPECT_EQ(read_file(dir / (stamp_at(t) + "-x.log")), "earlier rotation");
}

TEST_F(Log, TimeStampedRenameNamesAndResults) {
    std::ofstream(logfile) << "data";
    std::string renamed = time_stamped_rename(logfile);
    EXPECT_TRUE(stamped(renamed, dir.string() + "/", "-x.log")) << renamed;
    EXPECT_EQ(read_file(renamed), "data");
    // An empty name and a missing file each give an empty result and rename nothing.
    EXPECT_EQ(time_stamped_rename(""), "");
    EXPECT_EQ(time_stamped_rename((dir / "missing.log").c_str()), "");
}

TEST_F(Log, FailedRenameKeepsTheLog) {
    // As an unprivileged user in a directory it cannot write, rename fails.
    fs::permissions(dir, fs::perms(0755));
    // The log is made writable for all so the child can still append after giving up root.
    std::ofstream(logfile) << "";
    chmod(logfile, 0666);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit code 2 if root cannot switch to the unprivileged ids.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        PROCESS_OLD_LOGS = 2;
        // A 10-byte limit makes the first line start a rotation whose rename is expected to fail.
        LOG_SIZE_LIMIT = 10;
        putlog(LOG_ADVICE, "must survive the failed rename");
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Only x.log remains, and it holds the line.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"x.log"});
    EXPECT_NE(read_file(logfile).find("must survive"), std::string::npos);
}

TEST_F(Log, FailedWriteReopensInsteadOfDeleting) {
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    LOG_SIZE_LIMIT = 0;
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // 60 bytes let the first line through; the second reaches the limit part way and the third
    // cannot write at all.
    small.rlim_cur = 60;
    putlog(LOG_ADVICE, "before the limit");
    setrlimit(RLIMIT_FSIZE, &small);
    putlog(LOG_ADVICE, "this line is cut at the file size limit");
    putlog(LOG_ADVICE, "this write fails");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    // logfd of -1 shows the descriptor was closed after the failure while the file was kept.
    EXPECT_EQ(logfd, -1);
    ASSERT_TRUE(fs::exists(logfile));
    // The next line reopens the file and appends after the old text.
    putlog(LOG_ADVICE, "after the failure");
    std::string got = written();
    EXPECT_NE(got.find("before the limit"), std::string::npos);
    EXPECT_NE(got.find("after the failure"), std::string::npos);
}

TEST_F(Log, CompressionFailureKeepsInputAndDrainEnds) {
    fs::path kept = dir / "kept.log";
    std::ofstream(kept) << "text to keep";
    // A directory at the .gz path makes the compressed output fail to open.
    fs::create_directory(dir / "kept.log.gz"); // the output cannot be opened
    add_to_ziplist(kept.c_str());
    // Its parent directory does not exist, so this input fails too.
    add_to_ziplist((dir / "missing" / "gone.log").c_str());
    zip_files(nullptr);
    // Both failed entries stay queued and the input is left untouched.
    EXPECT_EQ(ziplist_count(), 2);
    EXPECT_EQ(read_file(kept), "text to keep");
    logrotate(); // drains: each entry is dropped after a bounded number of tries
    EXPECT_EQ(ziplist_count(), 0);
    EXPECT_EQ(read_file(kept), "text to keep");
}

TEST_F(Log, EmptyNameIsNotQueued) {
    int before = ziplist_count();
    // The call returns the queue length, unchanged for an empty name.
    EXPECT_EQ(add_to_ziplist(""), before);
}

TEST_F(Log, RotationSignalRotatesEveryOpenLog) {
    PROCESS_OLD_LOGS = 2;
    fs::path access = dir / "access.log";
    const char* old_path = access_logfile.path;
    // Points the access log at the test directory; the old path is put back before any assertion
    // can return.
    access_logfile.path = access.c_str();
    logfile_write(&access_logfile, "GET /\n", 6);
    putlog(LOG_ADVICE, "diagnostic");
    // One logrotate renames both open files.
    logrotate();
    access_logfile.path = old_path;
    auto names = names_in(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(stamped(names[0], "", "-access.log")) << names[0];
    EXPECT_TRUE(stamped(names[1], "", "-x.log")) << names[1];
    // The access file stays closed until its next write.
    EXPECT_EQ(access_logfile.fd, -1);
}

// ---- batched writing ----

// Lines wait in memory; the writer's own interval is long enough never to
// come round during a test, so only the flushes under test write them.
class BufferedLog : public Log {
  protected:
    // Initialised before SetUp runs, so they hold the values from before this fixture changed
    // them.
    int saved_interval = log_flush_interval_ms, saved_batch = log_batch_bytes;
    void SetUp() override {
        Log::SetUp();
        log_flush_interval_ms = 600000;
        // Starts the background writer; with a ten-minute interval only the flushes under test
        // write.
        ASSERT_EQ(log_writer_start(), 0);
    }
    void TearDown() override {
        // The writer stops before Log::TearDown closes the files and restores the rest.
        log_writer_stop();
        log_flush_interval_ms = saved_interval;
        log_batch_bytes = saved_batch;
        Log::TearDown();
    }
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Overlapping hits count, since each search restarts one byte after the last hit.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(BufferedLog, WaitingLinesReachTheFilesAtShutdown) {
    fs::path access = dir / "access.log";
    const char* old_path = access_logfile.path;
    access_logfile.path = access.c_str();
    for (int i = 0; i < 100; i++) {
        putlog(LOG_ADVICE, "line %03d", i);
        std::string record = "\nrecord " + std::to_string(i);
        // Each record starts with its own newline; the last argument is the legend written when
        // the file is created.
        logfile_write(&access_logfile, record.data(), record.size(), "#legend");
    }
    EXPECT_EQ(read_file(logfile), "");            // still in memory
    EXPECT_EQ(read_file(access), "#legend");      // a new file gets its legend at once
    log_close();                                  // what the orderly shutdown does last
    std::string diag = read_file(logfile), records = read_file(access);
    access_logfile.path = old_path;
    // One newline per diagnostic line: exactly 100 lines, none split or doubled.
    EXPECT_EQ(count_of(diag, "\n"), 100u);
    for (int i = 0; i < 100; i++) {
        char want[32];
        snprintf(want, sizeof want, "advice: line %03d\n", i);
        EXPECT_NE(diag.find(want), std::string::npos) << want;
    }
    EXPECT_LT(diag.find("line 000"), diag.find("line 099"));
    EXPECT_EQ(count_of(records, "\nrecord "), 100u);
    // After the final flush lines are written at once: a worker still logging
    // while the process ends loses nothing.
    putlog(LOG_ADVICE, "late line");
    EXPECT_NE(read_file(logfile).find("late line"), std::string::npos);
}

TEST_F(BufferedLog, RotationKeepsWaitingLinesInTheOldFile) {
    PROCESS_OLD_LOGS = 2;
    putlog(LOG_ADVICE, "before rotation");
    // Rotation writes the waiting line into the file before renaming it.
    logrotate();
    putlog(LOG_ADVICE, "after rotation");
    log_close();
    auto names = names_in(dir);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_TRUE(stamped(names[0], "", "-x.log")) << names[0];
    std::string old_file = read_file(dir / names[0]), new_file = read_file(logfile);
    EXPECT_NE(old_file.find("before rotation"), std::string::npos);
    EXPECT_EQ(old_file.find("after rotation"), std::string::npos);
    EXPECT_NE(new_file.find("after rotation"), std::string::npos);
    EXPECT_EQ(new_file.find("before rotation"), std::string::npos);
}

TEST_F(BufferedLog, SizeRotationCutsAtTheLineThatReachesTheLimit) {
    PROCESS_OLD_LOGS = 2;
    LOG_SIZE_LIMIT = 1000;
    // Lines are written whole and a file rotates after the line that takes it to 1000 bytes, so
    // each closed file ends between 1000 bytes and 1000 plus one line of under 60.
    for (int i = 0; i < 100; i++)
        putlog(LOG_ADVICE, "numbered line %03d", i);
    log_close();
    auto names = names_in(dir);
    ASSERT_GT(names.size(), 3u);
    size_t lines = 0;
    for (const auto& name : names) {
        std::string text = read_file(dir / name);
        lines += count_of(text, "numbered line ");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << name;  // never a cut line
        // x.log is the file still open and may be shorter.
        if (name != "x.log") {
            EXPECT_GE(text.size(), 1000u) << name;
            EXPECT_LT(text.size(), 1000u + 60u) << name;
        }
    }
    EXPECT_EQ(lines, 100u);
}

TEST_F(BufferedLog, ConcurrentWritersLoseNoLineAndSplitNone) {
    // Restarts the writer with a 1024-byte batch and a 1 ms interval, so it flushes while threads
    // log and areas fill.
    log_writer_stop();
    log_batch_bytes = 1024; // the writer and full areas both come into play
    log_flush_interval_ms = 1;
    ASSERT_EQ(log_writer_start(), 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++)
        writers.emplace_back([t] {
            for (int i = 0; i < 500; i++)
                putlog(LOG_ADVICE, "writer %d line %03d %s", t, i, std::string(40, 'x').c_str());
        });
    for (auto& w : writers)
        w.join();
    log_writer_stop();
    std::string got = written();
    EXPECT_EQ(count_of(got, "\n"), 2000u);
    std::istringstream in(got);
    std::string line;
    size_t whole = 0;
    // The writer writes one batch while the next fills: each thread's lines
    // still come out in the order they were logged.
    int next[4] = {0, 0, 0, 0};
    size_t in_order = 0;
    while (std::getline(in, line)) {
        // Counts lines ending in all 40 x's; a split or merged line fails this.
        whole += line.size() > 60 && line.compare(line.size() - 40, 40, std::string(40, 'x')) == 0;
        int t = -1, i = -1;
        size_t at = line.find("writer ");
        if (at != std::string::npos && sscanf(line.c_str() + at, "writer %d line %d", &t, &i) == 2 &&
            t >= 0 && t < 4 && i == next[t]) {
            next[t]++;
            in_order++;
        }
    }
    EXPECT_EQ(whole, 2000u);
    EXPECT_EQ(in_order, 2000u);
}

// A thread that finds the file taken while lines wait in memory leaves its
// lines with the file and goes on (the join below would hang otherwise);
// they come out whole, in order, before the lines logged after them, and
// the crash handler writes them too.
TEST_F(BufferedLog, LinesOfAThreadFindingTheFileTakenAreKeptInOrder) {
    fs::path access = dir / "access.log";
    const char* old_path = access_logfile.path;
    access_logfile.path = access.c_str();
    auto log_lines = [](int from, int to) {
        for (int i = from; i < to; i++) {
            putlog(LOG_ADVICE, "parked %03d", i);
            std::string record = "\nrecord " + std::to_string(i);
            logfile_write(&access_logfile, record.data(), record.size(), "#legend");
        }
    };
    // Holding both files' locks makes the thread find them taken; it must leave its lines and
    // return.
    pthread_mutex_lock(&diagnostic_logfile.lock);
    pthread_mutex_lock(&access_logfile.lock);
    std::thread parked(log_lines, 0, 50);
    parked.join();
    // A non-null inbox shows lines were left with the diagnostic file.
    EXPECT_NE(diagnostic_logfile.inbox.load(), nullptr);
    pthread_mutex_unlock(&access_logfile.lock);
    pthread_mutex_unlock(&diagnostic_logfile.lock);
    // These lines, logged after the unlock, must come out after the 50 left earlier.
    log_lines(50, 60);
    log_close();
    std::string diag = read_file(logfile), records = read_file(access);
    access_logfile.path = old_path;
    EXPECT_EQ(count_of(diag, "\n"), 60u);
    size_t at = 0;
    for (int i = 0; i < 60; i++) {
        char want[32];
        snprintf(want, sizeof want, "advice: parked %03d\n", i);
        size_t found = diag.find(want, at);
        ASSERT_NE(found, std::string::npos) << want;
        // Searching on from the last hit checks the order.
        at = found;
    }
    // The legend opens the file and appears once, although the file was opened while lines were
    // parked.
    EXPECT_EQ(records.rfind("#legend", 0), 0u); // the opened file got its legend first
    EXPECT_EQ(count_of(records, "#legend"), 1u);
    at = 0;
    for (int i = 0; i < 60; i++) {
        std::string want = "\nrecord " + std::to_string(i);
        size_t found = records.find(want, at);
        ASSERT_NE(found, std::string::npos) << want;
        at = found + 1;
    }

    // In the child one line waits in memory, then the lock is held for good and another thread
    // leaves a line; the handler must write both, the waiting one first.
    crash_after([] {
        putlog(LOG_ADVICE, "waiting before the crash");
        pthread_mutex_lock(&diagnostic_logfile.lock);
        std::thread([] { putlog(LOG_ADVICE, "parked before the crash"); }).join();
    });
    std::string after = read_file(logfile);
    size_t waiting = after.find("waiting before the crash"), parked_line = after.find("parked before the crash");
    ASSERT_NE(waiting, std::string::npos);
    ASSERT_NE(parked_line, std::string::npos);
    EXPECT_LT(waiting, parked_line);
}

TEST_F(Log, CrashHandlerWritesWaitingLines) {
    crash_after([] { putlog(LOG_ADVICE, "logged before the crash"); });
    EXPECT_NE(read_file(logfile).find("logged before the crash"), std::string::npos);
}

TEST_F(BufferedLog, UnwritableLogKeepsServingAndResumes) {
    // Writes to /dev/full fail for lack of space.
    snprintf(logfile, sizeof logfile, "%s", "/dev/full");
    fflush(stderr);
    // stderr goes to a file so the error reports can be counted, then is restored.
    int saved_err = dup(STDERR_FILENO);
    fs::path err_path = dir / "stderr";
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    close(err);
    // Far more than the memory kept for a file: the writers do not block for good.
    for (int i = 0; i < 5000; i++)
        putlog(LOG_ADVICE, "lost line %d %s", i, std::string(100, 'y').c_str());
    // The flush must return even though every write fails.
    log_flush();
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    std::string reports = read_file(err_path);
    EXPECT_LE(count_of(reports, "cannot be written"), 1u); // at most once a minute
    log_close();
    // A writable name again: the next line must reach the file.
    set_logfile(dir / "x.log");
    putlog(LOG_ADVICE, "writing resumes");
    EXPECT_NE(written().find("writing resumes"), std::string::npos);
}

// ---- log buffer ----

std::vector<std::string> entries(LOGBUFFER* b) {
    std::vector<std::string> out;
    // Walks newest to oldest by next, then oldest to newest by prev, and checks both give the same
    // list.
    for (LOGBUFFER_ENTRY* e = b->newest; e; e = e->next)
        out.push_back(e->text);
    // The backward links agree with the forward ones.
    std::vector<std::string> back;
    for (LOGBUFFER_ENTRY* e = b->oldest; e; e = e->prev)
        back.insert(back.begin(), e->text);
    EXPECT_EQ(out, back);
    return out;
}

TEST(LogBuffer, RingKeepsNewestFirstAndDropsOldest) {
    LOGBUFFER* b = logbuffer_create(3);
    for (const char* s : {"1", "2", "3", "4"})
        logbuffer_add(b, s);
    EXPECT_EQ(b->count, 3);
    EXPECT_EQ(entries(b), (std::vector<std::string>{"4", "3", "2"}));
    logbuffer_clear(b);
    EXPECT_EQ(b->count, 0);
    // clear empties the ring but keeps its capacity.
    EXPECT_EQ(b->capacity, 3);
    EXPECT_TRUE(entries(b).empty());
    logbuffer_free(b);
}

TEST(LogBuffer, ResizeKeepsNewestAndNegativeChangesNothing) {
    LOGBUFFER* b = logbuffer_create(10);
    for (const char* s : {"1", "2", "3", "4", "5"})
        logbuffer_add(b, s);
    // A negative size is ignored.
    logbuffer_resize(b, -1);
    EXPECT_EQ(b->count, 5);
    EXPECT_EQ(b->capacity, 10);
    // Shrinking keeps the newest lines.
    logbuffer_resize(b, 2);
    EXPECT_EQ(b->capacity, 2);
    EXPECT_EQ(entries(b), (std::vector<std::string>{"5", "4"}));
    logbuffer_add(b, "6");
    EXPECT_EQ(entries(b), (std::vector<std::string>{"6", "5"}));
    // With capacity 0 every add is dropped.
    logbuffer_resize(b, 0);
    logbuffer_add(b, "7");
    EXPECT_EQ(b->count, 0);
    EXPECT_TRUE(entries(b).empty());
    logbuffer_free(b);
}

// Lines added from many threads while another reads and resizes the ring:
// none is lost or split, and each thread's lines keep their order.
TEST(LogBuffer, ConcurrentLinesKeepEachThreadsOrder) {
    static constexpr int threads = 6, lines = 2000;
    // Room for every line, so none is dropped and the final count is exact.
    LOGBUFFER* b = logbuffer_create(threads * lines);
    auto in_order = [](const std::vector<std::string>& newest_first) {
        // Starts above any index, since newest-first numbers must fall strictly.
        std::vector<int> last(threads, lines);
        for (const std::string& line : newest_first) {
            int t = -1, i = -1;
            if (sscanf(line.c_str(), "thread %d line %d", &t, &i) != 2 || t < 0 || t >= threads)
                return false;
            if (i >= last[t]) return false; // newest first: each thread's numbers fall
            last[t] = i;
        }
        return true;
    };
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            // logbuffer_lines returns a snapshot, newest first; each snapshot out of order counts
            // as bad.
            if (!in_order(logbuffer_lines(b))) bad++;
            // Resizing to the same capacity while writers add runs the resize path under load
            // without dropping lines.
            logbuffer_resize(b, threads * lines);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([b, t] {
            for (int i = 0; i < lines; i++)
                logbuffer_add(b, ("thread " + std::to_string(t) + " line " + std::to_string(i)).c_str());
        });
    for (std::thread& w : writers)
        w.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    int capacity = 0;
    // The second argument receives the capacity.
    std::vector<std::string> all = logbuffer_lines(b, &capacity);
    EXPECT_EQ(capacity, threads * lines);
    EXPECT_EQ(all.size(), size_t{threads} * lines);
    EXPECT_TRUE(in_order(all));
    EXPECT_EQ(b->count, threads * lines);
    // The snapshot must agree with a walk of both link directions.
    EXPECT_EQ(entries(b), all);
    logbuffer_free(b);
}

} // namespace
