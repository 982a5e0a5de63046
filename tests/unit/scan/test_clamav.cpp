/*
 * Tests the ClamAV connector at four levels: parsing of answer lines, the INSTREAM framing of a
 * body sent over a socket, the pool of idle daemon sessions, and the configured section that picks
 * a rule, scans and writes the client's answer. Scans run against a scripted daemon in a thread
 * that holds the far end of a socketpair or an accepted unix-socket connection. The code under
 * test writes through a Socket on the near end. The section fixture sets MAXTHREADS and starts DNS
 * before building the sections, then restores both in reverse order. Each section test loads its
 * configuration through configure.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/filebuf.h"
#include "base/options.h"
#include "core/flags.h"
#include "core/request_policy.h"
#include "net/network.h"
#include "net/socket.h"
#include "proxy/pipeline.h"
#include "scan/clamav.h"
#include "section_fixture.h"
#include "ui/template.h"

using fixture::Client;
using fixture::Response;

namespace {

// "OK" in any case and with either line ending is clean. The name is everything after "stream: ",
// including " FOUND". The size-limit ERROR gives OVERSIZED, while any other ERROR, a line without
// the stream prefix, an empty name or an empty line gives FAILED.
TEST(ClamavVerdict, AnswerLines) {
    struct Case {
        const char* line;
        ScanResult result;
        const char* virus;
    };
    const Case cases[] = {
        {"1: stream: OK\n", ScanResult::CLEAN, ""},
        {"7: stream: ok\r\n", ScanResult::CLEAN, ""},
        {"2: stream: Eicar-Test-Signature.UNOFFICIAL FOUND\n", ScanResult::INFECTED,
         "Eicar-Test-Signature.UNOFFICIAL FOUND"},
        {"3: stream: Win.Test:Name FOUND\n", ScanResult::INFECTED, "Win.Test:Name FOUND"},
        {"1: INSTREAM size limit exceeded. ERROR\n", ScanResult::OVERSIZED, ""},
        {"4: stream: Can't allocate memory ERROR\n", ScanResult::FAILED, ""},
        {"COMMAND READ TIMED OUT\n", ScanResult::FAILED, ""},
        {"1: stream: \n", ScanResult::FAILED, ""},
        {"", ScanResult::FAILED, ""},
    };
    for (const Case& c : cases) {
        std::string virus;
        EXPECT_EQ(clamav_verdict(c.line, &virus), c.result) << c.line;
        EXPECT_EQ(virus, c.virus) << c.line;
    }
}

// The daemon's side of a socket pair: reads one INSTREAM exchange and
// answers with a scripted text.
struct FakeSession {
    // Raw descriptor of the daemon side. The value -1 marks it as closed so the destructor skips
    // it.
    int ours = -1;
    // Deleted by the destructor. Tests that hand this socket to the pool set it to nullptr first
    // so it is not deleted twice.
    Socket* theirs = nullptr;
    FakeSession() {
        int fds[2];
        // fds[0] goes to the code under test and fds[1] stays with the scripted daemon.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        theirs = new Socket(fds[0]);
        ours = fds[1];
    }
    ~FakeSession() {
        delete theirs;
        if (ours >= 0) close(ours);
    }
    // Loops because read may return fewer bytes than asked. It returns false on end of stream or
    // error, possibly after consuming part of the bytes.
    bool read_exact(void* to, size_t n) {
        char* p = static_cast<char*>(to);
        while (n > 0) {
            ssize_t r = read(ours, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // The command line and the chunk lengths of one stream; the body bytes
    // are appended to `data`.
    bool read_stream(std::string* command, std::vector<uint32_t>* chunks, std::string* data) {
        char ch;
        // The command is read one byte at a time up to the newline, which is not kept.
        while (read_exact(&ch, 1) && ch != '\n')
            command->push_back(ch);
        for (;;) {
            uint32_t length;
            if (!read_exact(&length, 4)) return false;
            // Each length is a 4-byte big-endian word. The terminating zero length is recorded
            // too, so every complete stream's list ends in 0.
            length = ntohl(length);
            chunks->push_back(length);
            if (length == 0) return true;
            std::string part(length, '\0');
            if (!read_exact(part.data(), length)) return false;
            *data += part;
        }
    }
    void answer(const std::string& text) {
        // Being an ASSERT in a void function, a short write fails the test and returns from answer
        // only.
        ASSERT_EQ(write(ours, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

// Bodies are split into chunks of at most 1 MiB, so 2 MiB + 3 bytes gives MiB, MiB, 3, 0, and an
// empty body sends only the end mark. An answer without a newline or one longer than the reader
// accepts gives FAILED.
TEST(ClamavScan, StreamFramingAndAnswers) {
    struct Case {
        const char* what;
        uint64_t size;
        std::vector<uint32_t> chunks;
        std::string answer;
        ScanResult result;
    };
    // 1u << 20 is 1,048,576 bytes.
    const uint32_t MiB = 1u << 20;
    const Case cases[] = {
        {"empty body: only the end mark", 0, {0}, "1: stream: OK\n", ScanResult::CLEAN},
        {"small body", 100, {100, 0}, "1: stream: OK\n", ScanResult::CLEAN},
        {"exactly one chunk", MiB, {MiB, 0}, "1: stream: X FOUND\n", ScanResult::INFECTED},
        {"over one chunk", 2 * MiB + 3, {MiB, MiB, 3, 0}, "1: stream: OK\n", ScanResult::CLEAN},
        {"answer without line end", 10, {10, 0}, "1: stream: OK", ScanResult::FAILED},
        {"over-long answer",
         10,
         {10, 0},
         "1: stream: " + std::string(2000, 'A') + " FOUND\n",
         ScanResult::FAILED},
        {"unknown answer", 10, {10, 0}, "what?\n", ScanResult::FAILED},
    };
    for (const Case& c : cases) {
        FakeSession session;
        Filebuf body;
        std::string content;
        // The a to z cycle makes a dropped or reordered chunk change the received data.
        for (uint64_t i = 0; i < c.size; ++i)
            content.push_back(static_cast<char>('a' + i % 26));
        body.Add(content.data(), content.size());
        std::string command, data;
        std::vector<uint32_t> chunks;
        std::thread daemon([&] {
            if (session.read_stream(&command, &chunks, &data)) session.answer(c.answer);
            // Shutting the write side gives the scanner end of stream, so an answer without a
            // newline ends the read instead of blocking.
            shutdown(session.ours, SHUT_WR);
        });
        std::string virus;
        ScanResult result = clamav_scan(session.theirs, &body, &virus);
        // Joining first guarantees that command, chunks and data are complete before they are
        // checked.
        daemon.join();
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(command, "nINSTREAM") << c.what;
        EXPECT_EQ(chunks, c.chunks) << c.what;
        // EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
        EXPECT_TRUE(data == content) << c.what;
    }
}

// A partial answer followed by a hang-up must give FAILED.
TEST(ClamavScan, ClosedMidAnswerFails) {
    FakeSession session;
    Filebuf body;
    body.Add("x", 1);
    std::thread daemon([&] {
        std::string command, data;
        std::vector<uint32_t> chunks;
        session.read_stream(&command, &chunks, &data);
        session.answer("1: str");
        close(session.ours);
        // -1 keeps the FakeSession destructor from closing the descriptor a second time.
        session.ours = -1;
    });
    std::string virus;
    EXPECT_EQ(clamav_scan(session.theirs, &body, &virus), ScanResult::FAILED);
    daemon.join();
}

// A connected pair whose far end the test holds.
std::pair<Socket*, int> pair_socket() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The caller owns both ends: the Socket goes to the pool or is deleted, and the raw descriptor
    // is closed by the test.
    return {new Socket(fds[0]), fds[1]};
}

TEST(ClamavPool, CapacityAgeAndEndedSessions) {
    // Capacity 3: adding beyond it closes the oldest entries, here the ones stamped 1000 and 1030.
    ClamavPool pool(3);
    std::vector<int> far;
    std::vector<Socket*> added;
    for (int i = 0; i < 5; ++i) {
        auto [s, peer] = pair_socket();
        far.push_back(peer);
        added.push_back(s);
        pool.Add(s, 1000 + i * 30);
    }
    EXPECT_EQ(pool.Size(), 3u) << "the two oldest were closed";
    // Entries added at 1060, 1090, 1120; at 1150 the first two are 60+ old.
    pool.Clean(false, 1150);
    EXPECT_EQ(pool.Size(), 1u);
    // Find removes the entry it returns, so the next call finds nothing.
    Socket* idle = pool.Find();
    EXPECT_EQ(idle, added[4]);
    EXPECT_EQ(pool.Find(), nullptr);

    // A session the daemon ended ("COMMAND READ TIMED OUT", or hung up) is
    // never handed out.
    pool.Add(idle);
    // 23 is the length of the text. The daemon's pending line marks the session as ended.
    ASSERT_EQ(write(far[4], "COMMAND READ TIMED OUT\n", 23), 23);
    auto [quiet, quiet_peer] = pair_socket();
    auto [hung, hung_peer] = pair_socket();
    far.push_back(quiet_peer);
    // Closing the peer makes the hung socket read end of stream.
    close(hung_peer);
    pool.Add(hung);
    pool.Add(quiet);
    // Entries go in as idle, hung, quiet. Find returns quiet, and a size of 0 afterwards shows the
    // two ended sessions were dropped, not kept.
    EXPECT_EQ(pool.Find(), quiet);
    EXPECT_EQ(pool.Size(), 0u);
    // quiet has left the pool, so the test deletes it.
    delete quiet;
    pool.Add(pair_socket().first);
    // With true, Clean removes even an entry added just now, unlike the age-based call with false
    // above.
    pool.Clean(true);
    EXPECT_EQ(pool.Size(), 0u);
    for (int fd : far)
        close(fd);
}

// Brace initialisation such as {"all"} gives a rule with no profiles that is enabled and has no
// template.
struct RULE {
    const char* comment;
    const char* profiles = "";
    bool enabled = true;
    const char* templ = "";
};

class ClamavSectionTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<ClamAVSection> clamav;
    // Saved at construction, before SetUp changes the global, and restored in TearDown.
    int saved_threads = MAXTHREADS;

    void SetUp() override {
        net_dns_init();
        // Set before the ClamAVSection is built. PoolHoldsTenthOfThreads expects a pool of 3 from
        // this value of 30.
        MAXTHREADS = 30;
        templates = std::make_unique<TemplateSection>(schema.get());
        clamav = std::make_unique<ClamAVSection>(schema.get());
    }
    void TearDown() override {
        clamav.reset();
        templates.reset();
        MAXTHREADS = saved_threads;
        net_dns_destroy();
    }
    // Port 1 and pass_oversized true are fixed. Each RULE becomes one scanners element, in order.
    void configure(bool enabled, const std::vector<RULE>& rules, const std::string& address,
                   bool pass_unscanned = false) {
        std::string body = std::string("<clamav><enabled>") + (enabled ? "true" : "false") +
                           "</enabled><address>" + address +
                           "</address><port>1</port><template></template><pass_unscanned>" +
                           (pass_unscanned ? "true" : "false") +
                           "</pass_unscanned><pass_oversized>true</pass_oversized>";
        for (const RULE& r : rules)
            body += std::string("<scanners><enabled>") + (r.enabled ? "true" : "false") +
                    "</enabled><comment>" + r.comment + "</comment><groups/><profiles>" +
                    r.profiles + "</profiles><template>" + r.templ + "</template></scanners>";
        clamav->load(*fixture::document(body + "</clamav>"), 1);
    }
};

// The first enabled rule whose profiles match is chosen, and empty profiles match every client.
// Bypass bit 0x800 skips scanning, while the other bits in 0x7ff do not. A "!guest" rule excludes
// a guest client.
TEST_F(ClamavSectionTest, RuleChoice) {
    struct Case {
        const char* what;
        bool enabled;
        std::vector<RULE> rules;
        std::vector<std::string> profiles;
        int bypass;
        const char* expect;
    };
    const Case cases[] = {
        {"no rule: nothing scanned", true, {}, {}, 0, ""},
        {"rule for everyone", true, {{"all"}}, {}, 0, "all"},
        {"section off", false, {{"all"}}, {}, 0, ""},
        {"bypass antivirus", true, {{"all"}}, {}, 0x800, ""},
        {"other bypass bits", true, {{"all"}}, {}, 0x7ff, "all"},
        {"disabled rule skipped", true, {{"off", "", false}, {"on"}}, {}, 0, "on"},
        {"profile rule", true, {{"staff", "staff"}, {"rest"}}, {"staff"}, 0, "staff"},
        {"profile rule misses", true, {{"staff", "staff"}, {"rest"}}, {"guest"}, 0, "rest"},
        {"negated profile", true, {{"not guests", "!guest"}}, {"guest"}, 0, ""},
    };
    for (const Case& c : cases) {
        configure(c.enabled, c.rules, "127.0.0.1");
        Client client;
        client.conn.profiles = c.profiles;
        client.conn.bypass = c.bypass;
        // find is called, and the comment of the rule it returns is read, while the section's read
        // lock is held.
        SectionReadLock guard(*clamav);
        const ClamAV* rule = clamav->find(&client.conn);
        EXPECT_EQ(rule ? rule->comment : "", c.expect) << c.what;
    }
}

TEST_F(ClamavSectionTest, PoolHoldsTenthOfThreads) {
    for (int i = 0; i < 5; ++i)
        clamav_pool->Add(pair_socket().first);
    // Five sessions added, three kept: a tenth of MAXTHREADS 30.
    EXPECT_EQ(clamav_pool->Size(), 3u);
}

// The daemon address is a unix path that does not exist, so the scan fails. The log records filter
// and reason either way. Without pass_unscanned the client gets a 503 error page; with it nothing
// is sent.
TEST_F(ClamavSectionTest, UnreachableDaemonRefusesUnlessPassUnscanned) {
    struct Case {
        const char* what;
        bool pass;
        int result;
        int status;
    };
    const Case cases[] = {
        {"refused with the error page", false, 1, 503},
        {"passed when configured", true, 0, 0},
    };
    const std::string missing = "/nonexistent/clamd.sock";
    for (const Case& c : cases) {
        configure(true, {{"all"}}, missing, c.pass);
        Client client;
        Filebuf body;
        body.Add("clean", 5);
        EXPECT_EQ(clamav->check_and_block(&client.conn, &body), c.result) << c.what;
        EXPECT_EQ(client.conn.log.status, c.status) << c.what;
        EXPECT_EQ(client.conn.log.filter, "ClamAV") << c.what;
        EXPECT_EQ(client.conn.log.reason, "virus scan failed") << c.what;
        Response page(client.received());
        if (c.pass) {
            EXPECT_EQ(page.head, "") << c.what;
        } else {
            EXPECT_EQ(page.status(), 503) << c.what;
            EXPECT_EQ(page.field("X-Template"), "error") << c.what;
        }
    }
}

TEST_F(ClamavSectionTest, OversizedFollowsPassOversized) {
    configure(true, {{"all"}}, "127.0.0.1");
    Client passing;
    // configure always sets pass_oversized true, so the oversized body passes and only the reason
    // is logged.
    EXPECT_EQ(clamav->oversized(&passing.conn), 0);
    EXPECT_EQ(passing.conn.log.reason, "too large to scan");

    std::string doc = "<clamav><enabled>true</enabled><address>127.0.0.1</address><port>1</port>"
                      "<template></template><pass_unscanned>true</pass_unscanned>"
                      "<pass_oversized>false</pass_oversized><scanners><enabled>true</enabled>"
                      "<comment>all</comment><groups/><profiles/><template/></scanners></clamav>";
    clamav->load(*fixture::document(doc), 1);
    Client refused;
    // With pass_oversized false, the body is refused, and a 503 is both logged and sent.
    EXPECT_EQ(clamav->oversized(&refused.conn), 1);
    EXPECT_EQ(refused.conn.log.status, 503);
    EXPECT_EQ(Response(refused.received()).status(), 503);
}

// The stale pooled session takes the stream and then drops. check_and_block must then open a new
// connection at the configured path, start it with "nIDSESSION", resend the whole body and act on
// the verdict. A FOUND answer returns 1, logs status 403 and sends a 200 page from the virus
// template naming the signature.
TEST_F(ClamavSectionTest, FailedPooledSessionIsRetriedOnANewOne) {
    char dir[] = "/tmp/clamtestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/clamd.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    // The zeroed sockaddr and the size minus one keep sun_path terminated.
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The listener is bound and listening before the section is configured with its path, so the
    // new connection can succeed.
    ASSERT_EQ(listen(listener, 1), 0);
    configure(true, {{"all"}}, path);

    // The pooled session looks idle, but the daemon drops it once the
    // stream has arrived.
    FakeSession stale;
    clamav_pool->Add(stale.theirs);
    // The pool now holds the socket, and nullptr stops the FakeSession destructor from deleting
    // it.
    stale.theirs = nullptr;
    std::string session_command, stream_command, data;
    std::thread daemon([&] {
        std::vector<uint32_t> chunks;
        std::string ignored;
        stale.read_stream(&ignored, &chunks, &data);
        close(stale.ours);
        stale.ours = -1;
        // The new session: "nIDSESSION", one stream, the verdict.
        FakeSession fresh;
        // Only the helpers of this FakeSession are used: its own pair end is closed and replaced
        // by the accepted connection.
        close(fresh.ours);
        fresh.ours = accept(listener, nullptr, nullptr);
        char ch;
        while (fresh.read_exact(&ch, 1) && ch != '\n')
            session_command.push_back(ch);
        // Clearing drops the bytes of the first stream, so the final check proves the body was
        // sent again in full.
        data.clear();
        fresh.read_stream(&stream_command, &chunks, &data);
        fresh.answer("1: stream: Eicar-Test-Signature.UNOFFICIAL FOUND\n");
    });
    Client client;
    Filebuf body;
    body.Add("payload", 7);
    EXPECT_EQ(clamav->check_and_block(&client.conn, &body), 1);
    daemon.join();
    EXPECT_EQ(session_command, "nIDSESSION");
    EXPECT_EQ(stream_command, "nINSTREAM");
    EXPECT_EQ(data, "payload");
    EXPECT_EQ(client.conn.log.status, 403);
    EXPECT_EQ(client.conn.log.reason, "Eicar-Test-Signature.UNOFFICIAL FOUND");
    Response page(client.received());
    EXPECT_EQ(page.status(), 200);
    EXPECT_EQ(page.field("X-Template"), "virus");
    EXPECT_NE(page.body.find("Eicar-Test-Signature.UNOFFICIAL FOUND"), std::string::npos);
    close(listener);
    unlink(path.c_str());
    rmdir(dir);
}

int cached_flags = 0;
// Stands in for request_policy.cache_flags so each case chooses the flags reported for any cache
// object.
int fake_cache_flags(CACHEMAP*) {
    return cached_flags;
}

TEST_F(ClamavSectionTest, CachedBodyAlreadyCheckedIsNotBufferedAgain) {
    struct Case {
        const char* what;
        bool cached;
        int flags;
        bool revalidating;
        bool scanned;
    };
    const Case cases[] = {
        {"not from the cache", false, 0, false, true},
        {"cache object not yet checked", true, 0, false, true},
        {"cache object already checked", true, CACHE_CLEAN, false, false},
        {"already checked but being revalidated", true, CACHE_CLEAN, true, true},
    };
    configure(true, {{"all"}}, "127.0.0.1");
    auto saved = request_policy.cache_flags;
    request_policy.cache_flags = fake_cache_flags;
    // A zeroed, aligned buffer used only as a non-null CACHEMAP pointer. fake_cache_flags never
    // reads it.
    alignas(8) char object[64] = {};
    for (const Case& c : cases) {
        Client client;
        cached_flags = c.flags;
        client.conn.cache = c.cached ? reinterpret_cast<CACHEMAP*>(object) : nullptr;
        if (c.revalidating) client.conn.flags |= CF_REVALIDATING;
        // true means the body will be buffered and scanned. Only a cached object flagged
        // CACHE_CLEAN that is not being revalidated returns false.
        EXPECT_EQ(clamav->check_match(&client.conn), c.scanned) << c.what;
        client.conn.cache = nullptr;
    }
    // Restores the saved function so later tests see the real cache flags.
    request_policy.cache_flags = saved;
}

} // namespace
