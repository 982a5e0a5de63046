// The answers of the F-Prot, Kaspersky and Sophie daemons, and the
// temporary file they read.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/filebuf.h"
#include "scan/avscan.h"
#include "scan/fprot.h"
#include "scan/kaspersky.h"
#include "scan/sophie.h"

namespace {

// The expected queries show the order in which switches are emitted: archive with its depth,
// packed, ai, noheur, nomacro, onlymacro, and "-remote-dtd%20" always last. The depth appears only
// with the archive switch. The case 0x3f sets the six low bits and expects all six switches.
TEST(FProtQuery, OptionBitsInOrder) {
    struct Case {
        uint32_t options;
        int depth;
        const char* query;
    };
    const Case cases[] = {
        {0, 0, "-remote-dtd%20"},
        {FPROT_OPT_ARCHIVE, 4, "-archive=4%20-remote-dtd%20"},
        {FPROT_OPT_PACKED | FPROT_OPT_AI, 0, "-packed%20-ai%20-remote-dtd%20"},
        {0x3f, 2, "-archive=2%20-packed%20-ai%20-noheur%20-nomacro%20-onlymacro%20-remote-dtd%20"},
    };
    // Streaming the mask into the failure message shows which case failed.
    for (const Case& c : cases)
        EXPECT_EQ(fprot_query(c.options, c.depth), c.query) << c.options;
}

// Per the cases, the summary text is matched regardless of case and surrounding spaces (" Infected
// "), and the name falls back to "unknown". A wrong root, a missing summary, a truncated document,
// non-XML text or an empty string all give FAILED with no name.
TEST(FProtVerdict, ResultDocuments) {
    struct Case {
        const char* what;
        std::string xml;
        ScanResult result;
        const char* virus;
    };
    // The internal DTD subset, placed after the XML declaration, checks that a prologue before the
    // root element is accepted.
    const std::string dtd = "<!DOCTYPE fprot-results [\n<!ELEMENT summary (#PCDATA)>\n]>\n";
    const Case cases[] = {
        {"clean", "<fprot-results><summary>clean</summary></fprot-results>", ScanResult::CLEAN, ""},
        {"infected with name, after a DTD",
         "<?xml version=\"1.0\"?>\n" + dtd +
             "<fprot-results><summary> Infected </summary><detected><name>W32/X"
             "</name></detected></fprot-results>",
         ScanResult::INFECTED, "W32/X"},
        {"infected without name", "<fprot-results><summary>infected</summary></fprot-results>",
         ScanResult::INFECTED, "unknown"},
        {"wrong root", "<results><summary>infected</summary></results>", ScanResult::FAILED, ""},
        {"no summary", "<fprot-results></fprot-results>", ScanResult::FAILED, ""},
        {"cut short", "<fprot-results><summary>infected", ScanResult::FAILED, ""},
        {"not XML", "Internal error", ScanResult::FAILED, ""},
        {"empty", "", ScanResult::FAILED, ""},
    };
    for (const Case& c : cases) {
        std::string virus;
        // The name is checked for every case, so failures must leave it empty.
        EXPECT_EQ(fprot_verdict(c.xml, &virus), c.result) << c.what;
        EXPECT_EQ(virus, c.virus) << c.what;
    }
}

// Feeds the lines in order as the connector does; FAILED when the lines
// run out while the daemon still has something to say.
ScanResult kaspersky_answer(const std::vector<std::string>& lines, std::string* virus) {
    ScanResult result = ScanResult::FAILED;
    // Lines after the first one that ends the answer are never fed.
    for (const std::string& line : lines)
        if (kaspersky_line(line, virus, &result) != -1) return result;
    return ScanResult::FAILED;
}

TEST(KasperskyAnswer, CodedLines) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        ScanResult result;
        std::string virus;
    };
    // At 200 characters the name is long enough to show the cut to 127.
    const std::string long_name(200, 'N');
    const Case cases[] = {
        {"clean", {"201 start", "220 clean"}, ScanResult::CLEAN, ""},
        {"infected with name",
         {"201 start", "321 x", "322-EICAR-Test-File in /tmp/f", "325 y", "230 infected"},
         ScanResult::INFECTED,
         "EICAR-Test-File"},
        {"infected without name", {"230 infected"}, ScanResult::INFECTED, "unknown"},
        {"name cut at 127",
         {"322-" + long_name, "230"},
         ScanResult::INFECTED,
         std::string(127, 'N')},
        {"unknown code", {"201 start", "999 what"}, ScanResult::FAILED, ""},
        {"no code", {"hello"}, ScanResult::FAILED, ""},
        {"no final line", {"201 start", "321 x"}, ScanResult::FAILED, ""},
        {"no line at all", {}, ScanResult::FAILED, ""},
    };
    for (const Case& c : cases) {
        std::string virus;
        EXPECT_EQ(kaspersky_answer(c.lines, &virus), c.result) << c.what;
        EXPECT_EQ(virus, c.virus) << c.what;
    }
}

// "0" means clean. "1:name" means infected with that name, and a bare "1" means infected with
// "unknown". "-1:..." and any other code, like the empty answer, give FAILED.
TEST(SophieVerdict, Answers) {
    struct Case {
        const char* answer;
        ScanResult result;
        const char* virus;
    };
    const Case cases[] = {
        {"0\n", ScanResult::CLEAN, ""},           {"1:EICAR\n", ScanResult::INFECTED, "EICAR"},
        {"1\n", ScanResult::INFECTED, "unknown"}, {"-1:cannot read\n", ScanResult::FAILED, ""},
        {"2 what\n", ScanResult::FAILED, ""},     {"", ScanResult::FAILED, ""},
    };
    for (const Case& c : cases) {
        std::string virus;
        EXPECT_EQ(sophie_verdict(c.answer, &virus), c.result) << c.answer;
        EXPECT_EQ(virus, c.virus) << c.answer;
    }
}

// The temporary file lives only as long as its AvTempFile object. It is created in the given
// directory, with a name starting "tv", mode 0600 and the body's bytes.
TEST(AvTempFile, PrivateCopyRemovedAfterUse) {
    // mkdtemp rewrites the XXXXXX in place, so dir holds the real path afterwards.
    char dir[] = "/tmp/avtmpXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path;
    {
        Filebuf body;
        body.Add("content", 7);
        AvTempFile file;
        ASSERT_TRUE(file.Create(&body, dir));
        // The path is copied out because the object is destroyed at the end of the block.
        path = file.Path();
        // rfind with position 0 returning 0 is a starts-with test.
        EXPECT_EQ(path.rfind(std::string(dir) + "/tv", 0), 0u) << path;
        EXPECT_EQ(file.Base(), path.substr(strlen(dir) + 1));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The 0777 mask drops the file-type bits so only the permissions are compared.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 7);
    }
    // A non-zero result from access shows the file was unlinked when the object went out of scope.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "removed with the object";
    AvTempFile nowhere;
    // Create fails in a missing directory and leaves Path empty.
    EXPECT_FALSE(nowhere.Create(nullptr, std::string(dir) + "/missing"));
    EXPECT_EQ(nowhere.Path(), "");
    rmdir(dir);
}

} // namespace
