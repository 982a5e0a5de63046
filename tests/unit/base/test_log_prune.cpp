/*
 * Tests how the rotated generations of one log file are found and pruned, each test in a fresh
 * temporary directory. SetUp makes the directory and the log path that both tests pass to
 * log_generations and log_prune_generations, and TearDown removes it. The names helper returns
 * what is left in the directory, sorted, so each expectation can compare a whole listing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log_prune.h"

namespace fs = std::filesystem;

namespace {

class LogPrune : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
        // the ASSERT stops the test before a failed directory is used.
        char tmpl[] = "/tmp/trovan-prune-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/access.log";
    }
    void TearDown() override { fs::remove_all(dir); }
    // Writes one line so that each name exists as a non-empty regular file.
    void touch(const std::string& name) { std::ofstream(dir + "/" + name) << "x\n"; }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir))
            out.push_back(entry.path().filename());
        // directory_iterator order is unspecified, so sorting makes the listing comparable with a
        // fixed vector.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir, log;
};

// Within one stamp the sequence is compared as a number: ".2" comes before ".10", though as text
// ".10" would sort first. The ignored names are the live log, another log's name, a 13-digit
// stamp, a non-numeric suffix and a prefix before the stamp.
TEST_F(LogPrune, GenerationsAreOrderedByStampThenSequence) {
    for (const char* name : {"20261213150000-access.log.2", "20261213150000-access.log",
                             "20261212090000-access.log.gz", "20261213150000-access.log.10",
                             // not generations of this log
                             "access.log", "20261213150000-extended.log", "2026121315000-access.log",
                             "20261213150000-access.log.old", "x20261213150000-access.log"})
        touch(name);
    std::vector<std::string> expected = {
        dir + "/20261212090000-access.log.gz", dir + "/20261213150000-access.log",
        dir + "/20261213150000-access.log.2", dir + "/20261213150000-access.log.10"};
    // The result holds full paths built on dir, oldest stamp first.
    EXPECT_EQ(log_generations(log.c_str()), expected);
}

TEST_F(LogPrune, KeepsTheNewestRotationsAndCountsACompressedPairOnce) {
    struct Case {
        int keep;
        std::vector<std::string> left;
    };
    // With keep 2 the two newest stamps stay, and the compressed pair counts as one of them, so
    // only the 1211 file goes. keep 1 leaves the newest stamp only, keep 0 removes nothing, and
    // keep 5 exceeds the three generations. The live access.log stays in every case.
    const std::vector<Case> cases = {
        {0, {"20261211000000-access.log", "20261212000000-access.log",
             "20261212000000-access.log.gz", "20261213000000-access.log", "access.log"}},
        {2, {"20261212000000-access.log", "20261212000000-access.log.gz",
             "20261213000000-access.log", "access.log"}},
        {1, {"20261213000000-access.log", "access.log"}},
        {5, {"20261211000000-access.log", "20261212000000-access.log",
             "20261212000000-access.log.gz", "20261213000000-access.log", "access.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("keep " + std::to_string(c.keep));
        // The directory is rebuilt so that each case starts from the same five files.
        fs::remove_all(dir);
        fs::create_directory(dir);
        // the middle rotation is being compressed: plain and .gz side by side
        for (const char* name : {"access.log", "20261211000000-access.log",
                                 "20261212000000-access.log", "20261212000000-access.log.gz",
                                 "20261213000000-access.log"})
            touch(name);
        log_prune_generations(log.c_str(), c.keep);
        EXPECT_EQ(names(), c.left);
    }
}

} // namespace
