#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filebuf.h"
#include "base/hash.h"
#include "core/connection.h"
#include "base/mem.h"
#include "base/stats.h"
#include "http/request_stats.h"
#include "base/misc.h"
#include "cache/cache.h"
#include "documents_fixture.h"
#include "http/header.h"

namespace {

time_t fake_now = 0;
time_t fake_clock() {
    return fake_now;
}

std::string globals(const std::string& enabled = "true", const std::string& minsize = "0",
                    const std::string& maxsize = "0") {
    return "<enabled>" + enabled + "</enabled><violations>false</violations><memsize>8M</memsize>"
           "<memextra>0</memextra><minsize>" + minsize + "</minsize><maxsize>" + maxsize +
           "</maxsize><prefetchwindow>0</prefetchwindow><icpport>0</icpport>"
           "<icptimeout>0</icptimeout><storepolicy>leastbytes</storepolicy>"
           "<journal>0</journal><cleaninterval>0</cleaninterval>";
}

std::string store(const std::string& dir, bool md5 = false, const std::string& size = "100M") {
    return "<store><enabled>true</enabled><comment/><profiles/><directory>" + dir +
           "</directory><size>" + size + "</size><freesize>1M</freesize><md5>" +
           (md5 ? "true" : "false") + "</md5></store>";
}

std::string refresh(int minmod, int maxage, int defaultage, int lmfactor) {
    return "<refresh><enabled>true</enabled><comment/><profiles/><cache>true</cache><minmodage>" +
           std::to_string(minmod) + "</minmodage><maxage>" + std::to_string(maxage) +
           "</maxage><defaultage>" + std::to_string(defaultage) + "</defaultage><lmfactor>" +
           std::to_string(lmfactor) + "</lmfactor></refresh>";
}

// An HTTP date of a time on the utc_time scale.
std::string http_date(time_t t) {
    t -= gmtoffset;
    char text[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

class CacheTest : public ::testing::Test {
  protected:
    AllSections sections;
    std::string dir;

    void SetUp() override {
        char templ[] = "/tmp/trovan-cache-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        fake_now = 1000000000;
        cache_clock = fake_clock;
    }
    void TearDown() override {
        cache_clock = nullptr;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void load(const std::string& body) {
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(document_text({{"cache", body}}).c_str()), tinyxml2::XML_SUCCESS);
        cache_section->load(doc, 1);
    }

    // Stores url with the response fields and body; true when it was kept.
    bool put(const std::string& url, const std::string& fields, const std::string& body,
             int64_t announced = -1, int open_flags = 1) {
        std::string text = "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " +
                           std::to_string(announced < 0 ? body.size() : announced) + "\r\n\r\n";
        HEADER* response = http_header_parse_response(text.c_str());
        EXPECT_NE(response, nullptr);
        CACHEMAP* object = cache_open(nullptr, url.c_str(), response, open_flags);
        http_header_free(response);
        if (!object) return false;
        bool ok = body.empty() || add(object, body.data(), static_cast<int64_t>(body.size())) == 0;
        cache_close(object, 1);
        return ok && exists(url.c_str());
    }

    // Opens url for writing, its body announced at `length` bytes, and adds
    // the first of them; null when either fails.
    CACHEMAP* begin(const std::string& url, uint64_t length, const std::string& first) {
        HEADER* response = http_header_parse_response(
            ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n").c_str());
        CACHEMAP* object = response ? cache_open(nullptr, url.c_str(), response, 1) : nullptr;
        http_header_free(response);
        if (object && add(object, first.data(), static_cast<int64_t>(first.size())) != 0) {
            cache_close(object, 0);
            return nullptr;
        }
        return object;
    }

    // The file an object of url is kept in.
    std::string path_of(const std::string& url) const {
        char sub[8], digest[33];
        snprintf(sub, sizeof sub, "%.2x", hash_key(256, url.c_str()));
        md5_string(url.c_str(), digest);
        return dir + "/" + sub + "/" + digest;
    }

    // Looks url up: the object's flags, or -1 when it is not served.
    int lookup(const std::string& url) {
        CACHEMAP* object = cache_open(nullptr, url.c_str(), nullptr, 0);
        if (!object) return -1;
        int flags = flag_get(object);
        cache_close(object, 0);
        return flags;
    }
};

TEST_F(CacheTest, CacheabilityOfRequestsAndResponses) {
    struct Case {
        const char* text;
        bool request;
        bool cacheable;
    };
    const Case cases[] = {
        {"GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, true},
        {"get http://a.test/x HTTP/1.1\r\n\r\n", true, true},
        {"POST http://a.test/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, false},
        {"GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, false},
        {"GET http://a.test/x HTTP/1.1\r\nAuthorization: Basic YTpi\r\n\r\n", true, false},
        {"GET http://a.test/x HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", true, false},
        {"GET http://u:p@a.test/x HTTP/1.1\r\n\r\n", true, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\n\r\n", false, false},
        {"HTTP/1.1 206 Partial\r\nContent-Length: 5\r\n\r\n", false, false},
        {"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\n", false, true},
        {"HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 5\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nCache-Control: private\r\nContent-Length: 5\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nCache-Control: public, no-store\r\nContent-Length: 5\r\n\r\n", false,
         false},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600,No-Store\r\nContent-Length: 5\r\n\r\n",
         false, false},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\nContent-Length: 5\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nVary: Accept, *\r\nContent-Length: 5\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nVary: X-User\r\nContent-Length: 5\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: private\r\nCache-Control: max-age=600\r\n"
         "Content-Length: 5\r\n\r\n",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HEADER* h = c.request ? http_header_parse_request(c.text) : http_header_parse_response(c.text);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(cacheable(h), c.cacheable);
        http_header_free(h);
    }
    // Credentials a header filter rule adds for the server.
    HEADER* r = http_header_parse_request("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n");
    ASSERT_NE(r, nullptr);
    r->flags |= HF_FILTERED;
    r->filtered_header = r->header;
    r->filtered_header.push_back({1, "Authorization", "Basic dTpw"});
    EXPECT_FALSE(cacheable(r));
    http_header_free(r);

    // Nothing comes from a server connection private to one client (it asked
    // for credentials before): a public answer there is that user's too.
    load(globals() + refresh(0, 3600, 0, 0));
    CONNECTION_T c;
    c.owner = static_cast<int64_t>(c.id);
    HEADER* response = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(cache_open(&c, "http://a.test/owned", response, 1), nullptr);
    c.owner = -1;
    CACHEMAP* shared = cache_open(&c, "http://a.test/owned", response, 1);
    EXPECT_NE(shared, nullptr);
    cache_close(shared, 0);
    http_header_free(response);
}

TEST_F(CacheTest, FreshnessByHeadersRulesAndClock) {
    const time_t t0 = fake_now;
    struct Case {
        std::string fields;
        int minmod, maxage, defaultage, lmfactor;
        int later; // seconds after storing
        bool expired;
    };
    const Case cases[] = {
        // No expiry information at all: every hit is revalidated.
        {"", 0, 3600, 0, 0, 0, true},
        {"", 0, 3600, 600, 0, 0, true},
        {"Cache-Control: max-age=100\r\n", 0, 3600, 0, 0, 50, false},
        {"Cache-Control: max-age=100\r\n", 0, 3600, 0, 0, 101, true},
        {"Cache-Control: max-age=100\r\n", 0, 60, 0, 0, 61, true}, // the rule's maximum age
        {"Cache-Control:  Max-Age=100 , public\r\n", 0, 3600, 0, 0, 50, false},
        {"Cache-Control: max-age=100, must-revalidate\r\n", 0, 3600, 0, 0, 0, true},
        {"Cache-Control: no-cache\r\n", 0, 3600, 3600, 0, 0, true},
        {"Expires: " + http_date(t0 + 200) + "\r\n", 0, 3600, 0, 0, 199, false},
        {"Expires: " + http_date(t0 + 200) + "\r\n", 0, 3600, 0, 0, 201, true},
        {"Expires: 0\r\n", 0, 3600, 3600, 0, 0, true},
        // Modified ten days ago, factor 10: fresh for a day.
        {"Last-Modified: " + http_date(t0 - 864000) + "\r\n", 0, 2 * 86400, 2 * 86400, 10, 86000,
         false},
        {"Last-Modified: " + http_date(t0 - 864000) + "\r\n", 0, 2 * 86400, 2 * 86400, 10, 86500,
         true},
        {"Last-Modified: " + http_date(t0 - 864000) + "\r\n", 0, 3600, 2 * 86400, 10, 3601, true},
        // Modified a minute ago: too young to be served unasked.
        {"Last-Modified: " + http_date(t0 - 60) + "\r\nCache-Control: max-age=600\r\n", 300, 3600,
         0, 0, 10, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields + " later " + std::to_string(c.later));
        fake_now = t0;
        load(globals() + refresh(c.minmod, c.maxage, c.defaultage, c.lmfactor));
        std::string url = "http://fresh.test/" + std::to_string(n++);
        ASSERT_TRUE(put(url, c.fields, "hello"));
        fake_now = t0 + c.later;
        int flags = lookup(url);
        if (flags < 0) {
            // Objects the server marked no-cache are not served unasked.
            EXPECT_TRUE(c.fields.find("no-cache") != std::string::npos);
            continue;
        }
        EXPECT_EQ((flags & CACHE_EXPIRED) != 0, c.expired);
    }
}

// The stored header is read once; its freshness is judged again on every
// hit, from the time of the last confirmation by the server.
TEST_F(CacheTest, EachHitJudgesFreshnessAgain) {
    const time_t t0 = fake_now;
    load(globals() + refresh(0, 3600, 0, 0));
    const std::string url = "http://fresh.test/again";
    ASSERT_TRUE(put(url, "Cache-Control: max-age=100\r\nExpires: " + http_date(t0 + 5000) + "\r\n",
                    "hello"));
    const struct {
        int later;
        bool validate; // the server confirms the object at this time
        bool expired;
    } steps[] = {{50, false, false}, {101, false, true}, {101, true, false},
                 {150, false, false}, {202, false, true}};
    for (const auto& s : steps) {
        SCOPED_TRACE("later " + std::to_string(s.later));
        fake_now = t0 + s.later;
        CACHEMAP* object = cache_open(nullptr, url.c_str(), nullptr, 0);
        ASSERT_NE(object, nullptr);
        if (s.validate) validated(object);
        cache_close(object, 0);
        int flags = lookup(url);
        ASSERT_GE(flags, 0);
        EXPECT_EQ((flags & CACHE_EXPIRED) != 0, s.expired);
    }
}

TEST_F(CacheTest, RequestDirectivesAskForValidation) {
    load(globals() + refresh(0, 3600, 0, 0));
    ASSERT_TRUE(put("http://r.test/a", "Cache-Control: max-age=600\r\n", "hello"));
    fake_now += 100;
    struct Case {
        const char* cache_control;
        bool validate;
    };
    const Case cases[] = {{nullptr, false},        {"no-cache", true},     {"max-age=0", true},
                          {"max-age=50", true},     {"max-age=200", false}, {"min-fresh=600", true},
                          {"min-fresh=100", false}, {"No-Store", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache_control ? c.cache_control : "none");
        CACHEMAP* object = cache_open(nullptr, "http://r.test/a", nullptr, 0);
        ASSERT_NE(object, nullptr);
        HEADER* request = header_new();
        if (c.cache_control) request->cache_control = xstrdup(c.cache_control);
        check(object, request);
        EXPECT_EQ((flag_get(object) & CACHE_VALIDATE) != 0, c.validate);
        http_header_free(request);
        flag_unset(object, CACHE_VALIDATE);
        cache_close(object, 0);
    }
}

// A check with the server asks with the stored copy's validators, not the
// client's, also in the fields the header filter made.
TEST_F(CacheTest, ACheckAsksWithTheStoredValidators) {
    load(globals() + store(dir) + refresh(0, 0, 0, 0));
    const std::string modified = http_date(fake_now - 1000);
    ASSERT_TRUE(put("http://c.test/x", "ETag: \"v1\"\r\nLast-Modified: " + modified + "\r\n", "hello"));
    for (bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "filtered" : "as received");
        HEADER* r = http_header_parse_request(
            "GET http://c.test/x HTTP/1.1\r\nHost: c.test\r\nIf-None-Match: \"v2\"\r\n"
            "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n\r\n");
        ASSERT_NE(r, nullptr);
        if (filtered) {
            r->flags |= HF_FILTERED;
            r->filtered_header = r->header;
        }
        CACHEMAP* o = cache_open(nullptr, "http://c.test/x", nullptr, 0);
        ASSERT_NE(o, nullptr);
        conditional_set(o, r);
        Filebuf out;
        header_send_filebuf(&out, r, nullptr, HK_ORIGIN);
        const std::string text(out.data, static_cast<size_t>(out.size));
        EXPECT_NE(text.find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\nIf-Modified-Since: " + modified + "\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("v2"), std::string::npos) << text;
        EXPECT_EQ(text.find("2000"), std::string::npos) << text;
        cache_close(o, 0);
        http_header_free(r);
    }
}

// A user holding an object that is dropped meanwhile (a newer version came)
// still gets its whole copy; a copy cut short is never handed out.
TEST_F(CacheTest, AUserHoldingADroppedObjectGetsItOnlyWhole) {
    load(globals() + store(dir) + refresh(0, 3600, 3600, 0));
    ASSERT_TRUE(put("http://d.test/whole", "", "the whole body"));
    CACHEMAP* held = cache_open(nullptr, "http://d.test/whole", nullptr, 0);
    ASSERT_NE(held, nullptr);
    invalidate(held);
    Filebuf* got = read_filebuf(held);
    EXPECT_EQ(std::string(got->data, static_cast<size_t>(got->size)), "the whole body");
    delete got;
    cache_close(held, 0);

    CACHEMAP* cut = begin("http://d.test/cut", 10, "12345");
    ASSERT_NE(cut, nullptr);
    invalidate(cut);
    got = read_filebuf(cut);
    EXPECT_EQ(got->size, 0u);
    delete got;
    cache_close(cut, 0);
}

// The maximum object size is the body's, when the object is opened and as
// its bytes arrive.
TEST_F(CacheTest, TheMaximumSizeIsTheBodys) {
    load(globals("true", "0", "100") + refresh(0, 3600, 3600, 0));
    EXPECT_TRUE(put("http://m.test/at-most", "", std::string(100, 'x')));
    EXPECT_FALSE(put("http://m.test/over", "", std::string(101, 'x')));
}

TEST_F(CacheTest, OnlyCompleteBodiesAreKept) {
    load(globals("true", "3", "100") + store(dir) + refresh(0, 3600, 3600, 0));
    EXPECT_TRUE(put("http://c.test/whole", "", "hello"));
    EXPECT_FALSE(put("http://c.test/short", "", "hel", 5));
    EXPECT_FALSE(put("http://c.test/long", "", "hello world", 5));
    EXPECT_FALSE(put("http://c.test/small", "", "hi"));
    EXPECT_FALSE(put("http://c.test/big", "", std::string(200, 'x')));
    EXPECT_FALSE(put("http://c.test/tab\there", "", "hello"));
    // Nothing of the dropped ones is left in the store once the queued
    // deletions are done.
    graceful_exit();
    FILE* p = popen(("find '" + dir + "' -type f | wc -l").c_str(), "r");
    char line[32] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    EXPECT_EQ(atoi(line), 2); // the object file and the journal

    CACHEMAP* object = cache_open(nullptr, "http://c.test/whole", nullptr, 0);
    ASSERT_NE(object, nullptr);
    Filebuf* body = read_filebuf(object);
    EXPECT_EQ(std::string(body->data, body->size), "hello");
    delete body;
    char* header = cachemap_headers(object);
    EXPECT_EQ(std::string(header), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    xfree(header);
    cache_close(object, 0);
}

TEST_F(CacheTest, ABufferedDownloadIsKeptForAMinuteWhatTheRulesSay) {
    // The rule keeps nothing, and the object is larger than the maximum: a
    // plain write is refused, a buffered one (create, temporary, forced) is
    // kept and served for 60 seconds after it is complete.
    std::string rule = refresh(0, 3600, 3600, 0);
    rule.replace(rule.find("<cache>true"), 11, "<cache>false");
    const std::string cfg = globals("true", "0", "100") + store(dir) + rule;
    load(cfg);
    const std::string big(300, 'b');
    const int buffered = 0x1 | CACHE_DISCARD | CACHE_FORCE;
    EXPECT_FALSE(put("http://t.test/plain", "", "small"));
    EXPECT_FALSE(put("http://t.test/big", "", big));
    ASSERT_TRUE(put("http://t.test/plain", "", "small", -1, buffered));
    ASSERT_TRUE(put("http://t.test/big", "", big, -1, buffered));
    EXPECT_EQ(lookup("http://t.test/big") & (CACHE_DISCARD | CACHE_FORCE | CACHE_WRITING),
              CACHE_DISCARD | CACHE_FORCE);
    fake_now += 60;
    EXPECT_GE(lookup("http://t.test/plain"), 0);
    fake_now += 1;
    EXPECT_EQ(lookup("http://t.test/plain"), -1);
    EXPECT_FALSE(exists("http://t.test/plain"));

    // Nor does a restart bring one back.
    fake_now -= 61;
    ASSERT_TRUE(put("http://t.test/again", "", "small", -1, buffered));
    graceful_exit();
    load(cfg);
    EXPECT_FALSE(exists("http://t.test/again"));
    EXPECT_FALSE(exists("http://t.test/big"));
}

TEST_F(CacheTest, TheJournalBringsBackWhatWasWholeAndNothingElse) {
    const std::string cfg = globals() + store(dir, true) + refresh(0, 3600, 3600, 0);
    load(cfg);
    ASSERT_TRUE(put("http://j.test/kept", "", "kept body"));
    ASSERT_TRUE(put("http://j.test/cut", "", "body to be cut"));
    ASSERT_TRUE(put("http://j.test/changed", "", "original"));
    ASSERT_TRUE(put("http://j.test/gone", "", "removed"));
    graceful_exit();

    // Damage behind the cache's back, and lines no writer would produce.
    ASSERT_EQ(truncate(path_of("http://j.test/cut").c_str(), 40), 0);
    {
        std::fstream f(path_of("http://j.test/changed"), std::ios::in | std::ios::out);
        f.seekp(-3, std::ios::end);
        f << "XYZ";
    }
    ASSERT_EQ(unlink(path_of("http://j.test/gone").c_str()), 0);
    {
        // A line far longer than any record, ahead of all of them.
        std::ifstream in(dir + "/journal");
        std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(dir + "/journal") << std::string(100000, 'x') << "\n" << records;
    }
    {
        std::ofstream j(dir + "/journal", std::ios::app);
        j << "\n";
        j << "garbage\n";
        j << "x\thttp://j.test/bad\t10\t1\t1\n";
        j << "128\thttp://j.test/huge\t99999999999999999999999\t1\t1\n";
        j << "128\t\t10\t1\t1\n";
        j << std::string(10000, 'a') << "\n";
    }
    load(cfg); // reads the journal again

    EXPECT_GE(lookup("http://j.test/kept"), 0);
    EXPECT_EQ(lookup("http://j.test/cut"), -1);
    EXPECT_EQ(lookup("http://j.test/changed"), -1); // MD5 mismatch
    EXPECT_EQ(lookup("http://j.test/gone"), -1);
    EXPECT_FALSE(exists("http://j.test/bad"));
    EXPECT_FALSE(exists("http://j.test/huge"));
    // The damaged ones can be stored again.
    EXPECT_TRUE(put("http://j.test/cut", "", "body to be cut"));
    EXPECT_GE(lookup("http://j.test/cut"), 0);
}

// A hit while the process is out of descriptors is a miss; the object and
// its file stay for the next request.
TEST_F(CacheTest, AnObjectOutlivesAHitThatFindsNoDescriptor) {
    const std::string cfg = globals() + store(dir) + refresh(0, 3600, 3600, 0);
    load(cfg);
    const std::string url = "http://e.test/kept";
    ASSERT_TRUE(put(url, "", "a body kept on disk"));
    graceful_exit();
    load(cfg); // back from the journal, not mapped

    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit none = was;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const int starved = lookup(url);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);

    EXPECT_EQ(starved, -1);
    EXPECT_GE(lookup(url), 0);
    EXPECT_EQ(access(path_of(url).c_str(), F_OK), 0);
}

// Objects in use across a configuration change that keeps their store: a
// committed one and one still written are counted as they stand, and the
// store's figures stay those a restart counts.
TEST_F(CacheTest, ObjectsInUseAcrossAChangeStayCounted) {
    const std::string cfg = globals() + store(dir) + refresh(0, 3600, 3600, 0);
    load(cfg);
    ASSERT_TRUE(put("http://u.test/read", "", "read during the change"));
    CACHEMAP* read = cache_open(nullptr, "http://u.test/read", nullptr, 0);
    ASSERT_NE(read, nullptr);
    CACHEMAP* written = begin("http://u.test/written", 10, "12345");
    ASSERT_NE(written, nullptr);

    load(cfg);
    ASSERT_EQ(add(written, "67890", 5), 0);
    cache_close(written, 1);

    cache_close(read, 0);
    const std::vector<CACHE_USAGE> live = cache_usage();
    graceful_exit();
    load(cfg); // counted anew from the journal and the files
    const std::vector<CACHE_USAGE> counted = cache_usage();
    ASSERT_EQ(live.size(), 2u);
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_EQ(live[1].entries, 2);
    EXPECT_EQ(counted[1].entries, 2);
    EXPECT_EQ(live[1].bytes, counted[1].bytes);
}

TEST_F(CacheTest, ARecordNotYetFlushedIsTrustedOnlyByTheBootThatWroteIt) {
    const std::string cfg = globals() + store(dir) + refresh(0, 3600, 3600, 0);
    load(cfg);
    const std::string gone_boot = "http://b.test/written-before-a-reboot";
    const std::string this_boot = "http://b.test/written-by-this-boot";
    ASSERT_TRUE(put(gone_boot, "", "first body"));
    ASSERT_TRUE(put(this_boot, "", "second body"));
    graceful_exit();

    // Their records again as a commit writes them before its flush: one by a
    // boot that has gone (its files may hold anything), one by this boot.
    std::string journal;
    {
        std::ifstream in(dir + "/journal");
        journal.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto unsynced = [&](const std::string& url) {
        size_t at = journal.find("\t" + url + "\t");
        EXPECT_NE(at, std::string::npos);
        size_t start = journal.rfind('\n', at) + 1;
        std::string line = journal.substr(start, journal.find('\n', at) - start);
        int flags = atoi(line.c_str());
        EXPECT_EQ(flags & CACHE_UNSYNCED, 0);
        return std::to_string(flags | CACHE_UNSYNCED) + line.substr(line.find('\t'));
    };
    std::string id;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
    ASSERT_FALSE(id.empty());
    {
        std::ofstream j(dir + "/journal", std::ios::app);
        j << "\nboot\t00000000-0000-0000-0000-000000000000\n" << unsynced(gone_boot);
        j << "\nboot\t" << id << "\n" << unsynced(this_boot);
    }
    load(cfg);

    EXPECT_EQ(lookup(gone_boot), -1);
    int flags = lookup(this_boot);
    EXPECT_GE(flags, 0);
    EXPECT_EQ(flags & CACHE_UNSYNCED, 0);
    graceful_exit();
    EXPECT_NE(access(path_of(gone_boot).c_str(), F_OK), 0);
    EXPECT_EQ(access(path_of(this_boot).c_str(), F_OK), 0);
    // Both are written again as plain records: the kept one flushed, the
    // other gone.
    std::ifstream in(dir + "/journal");
    for (std::string line; std::getline(in, line);) {
        EXPECT_EQ(line.find(gone_boot), std::string::npos) << line;
        if (line.find(this_boot) != std::string::npos) {
            EXPECT_EQ(atoi(line.c_str()) & CACHE_UNSYNCED, 0);
        }
    }
}

// A large object written across a configuration change keeps its
// temporary file (only those of processes gone are swept) and is stored.
TEST_F(CacheTest, ALargeObjectWrittenAcrossAChangeIsStored) {
    const std::string cfg = globals() + store(dir) + refresh(0, 3600, 3600, 0);
    load(cfg);
    const std::string body(200 * 1024, 'b');
    const std::string url = "http://l.test/large";
    CACHEMAP* written = begin(url, body.size(), body.substr(0, 1000));
    ASSERT_NE(written, nullptr);
    load(cfg);
    ASSERT_EQ(add(written, body.data() + 1000, static_cast<int64_t>(body.size()) - 1000), 0);
    cache_close(written, 1);
    EXPECT_GE(lookup(url), 0);
}

// A reader waiting for the rest of an object whose store a configuration
// change takes away is let go (with nothing: the object is not whole), and
// the object goes with the last user.
TEST_F(CacheTest, AReaderWaitingForAnObjectWhoseStoreGoesIsLetGo) {
    load(globals() + store(dir) + refresh(0, 3600, 3600, 0));
    CACHEMAP* written = begin("http://w.test/x", 10, "abcde");
    ASSERT_NE(written, nullptr);
    CACHEMAP* read = cache_open(nullptr, "http://w.test/x", nullptr, 0);
    ASSERT_NE(read, nullptr);
    struct Outcome {
        std::atomic<bool> done{false};
        uint64_t got = 1;
    };
    auto outcome = std::make_shared<Outcome>(); // outlives a reader that never returns
    std::thread reader([outcome, read] {
        Filebuf* body = read_filebuf(read);
        outcome->got = body->size;
        delete body;
        outcome->done = true;
    });
    usleep(100000); // (the reader waits by now, mostly)
    load(globals() + store(dir + "/elsewhere") + refresh(0, 3600, 3600, 0));
    for (int i = 0; i < 100 && !outcome->done; i++) usleep(50000);
    if (!outcome->done) {
        reader.detach();
        FAIL() << "the reader still waits";
    }
    reader.join();
    EXPECT_EQ(outcome->got, 0u);
    EXPECT_EQ(add(written, "fghij", 5), -1);
    cache_close(written, 1);
    cache_close(read, 0);
    EXPECT_FALSE(exists("http://w.test/x"));
}

// An object read across a configuration change, committed but not yet
// flushed: the change empties the flusher's list, so the journal read that
// follows flushes it (else every record of it would stay one that a reboot
// throws away). In a process of its own, for the flusher.
TEST_F(CacheTest, AnObjectReadAcrossAChangeIsFlushedWithTheStore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string cfg = globals() + store(dir) + refresh(0, 3600, 3600, 0);
            load(cfg);
            cache_start();
            if (!put("http://r.test/read", "", "read during the change")) _exit(2);
            CACHEMAP* read = cache_open(nullptr, "http://r.test/read", nullptr, 0);
            if (!read) _exit(3);
            load(cfg);
            // (Cleared by the flusher already when it came first.)
            if (flag_get(read) & CACHE_UNSYNCED) _exit(4);
            cache_close(read, 0);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The flusher journals the objects it flushed and, in the same round, writes
// a journal that has had its records anew: it must not wait for itself. Run
// in a process of its own, since the flusher outlives the test's sections.
TEST_F(CacheTest, TheFlusherWritesAJournalAnewRightAfterItsOwnRecords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string g = globals();
            g.replace(g.find("<journal>0</journal>"), 20, "<journal>5</journal>");
            load(g + store(dir) + refresh(0, 3600, 3600, 0));
            cache_start();
            fake_now += 100; // the journal's last rewrite is long past
            for (int i = 0; i < 10; i++)
                if (!put("http://f.test/" + std::to_string(i), "", "body")) _exit(2);
            // Once they are flushed the journal is written anew.
            for (int i = 0; i < 200 && lookup("http://f.test/9") & CACHE_UNSYNCED; i++)
                usleep(50000);
            std::atomic<bool> stored{false};
            std::thread t([&] { stored = put("http://f.test/after", "", "body"); });
            for (int i = 0; i < 200 && !stored; i++) usleep(50000);
            if (!stored) _exit(3); // waits behind a flusher that waits for itself
            t.join();
            graceful_exit();
            std::ifstream in(dir + "/journal");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (int i = 0; i < 10; i++)
                if (text.find("\thttp://f.test/" + std::to_string(i) + "\t") == std::string::npos)
                    _exit(4);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CacheTest, CleaningAFullStoreRemovesWhatNobodyUsesAndKeepsTheRest) {
    load(globals() + store(dir, false, "40K") + refresh(0, 3600, 3600, 0));
    ASSERT_TRUE(put("http://clean.test/held", "", "held body"));
    CACHEMAP* held = cache_open(nullptr, "http://clean.test/held", nullptr, 0);
    ASSERT_NE(held, nullptr);
    // Far more objects than one slice of a pass; the store overflows once
    // (the clock stands still, so one pass runs) and everything idle goes.
    const std::string body(100, 'x');
    int stored = 0;
    for (int i = 0; i < 600; i++)
        stored += put("http://clean.test/" + std::to_string(i), "", body);
    EXPECT_EQ(stored, 600);
    EXPECT_TRUE(exists("http://clean.test/held"));
    EXPECT_EQ(refcount(held), 1);
    EXPECT_FALSE(exists("http://clean.test/0"));
    int kept = 0;
    for (int i = 0; i < 600; i++) {
        CACHEMAP* o = cache_open(nullptr, ("http://clean.test/" + std::to_string(i)).c_str(),
                                 nullptr, 0);
        if (!o) continue;
        kept++;
        EXPECT_EQ(refcount(o), 1) << i; // nobody else holds it after the pass
        cache_close(o, 0);
    }
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 600);
    cache_close(held, 0);
    // What is left on the disk is what is kept: the removed files go.
    graceful_exit();
    FILE* p = popen(("find '" + dir + "' -type f | wc -l").c_str(), "r");
    char line[32] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    EXPECT_EQ(atoi(line), kept + 2); // and the held one, and the journal
}

TEST_F(CacheTest, RecordsOfManyThreadsReachTheJournalInTheOrderOfTheirChanges) {
    load(globals() + store(dir) + refresh(0, 3600, 3600, 0));
    // Four threads store, replace and drop objects of the same URLs at once.
    auto url_of = [](int k) { return "http://m.test/" + std::to_string(k); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; i++) {
                const std::string url = url_of((i * 7 + t) % 8);
                if (i % 3 == 2) {
                    if (CACHEMAP* o = cache_open(nullptr, url.c_str(), nullptr, 0)) {
                        invalidate(o);
                        cache_close(o, 0);
                    }
                } else {
                    put(url, "", "body of thread " + std::to_string(t));
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    // The journal as appended: a URL's records say kept and dropped by turns
    // (a replaced object is dropped before its successor is kept), and the
    // last one says what is kept now.
    std::map<std::string, bool> kept;
    std::ifstream in(dir + "/journal");
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || line.compare(0, 4, "boot") == 0) continue;
        const std::string url = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
        const bool valid = !(atoi(line.c_str()) & CACHE_INVALID);
        if (kept.count(url)) {
            EXPECT_NE(kept[url], valid) << line;
        }
        kept[url] = valid;
    }
    int live = 0;
    for (int k = 0; k < 8; k++) {
        live += exists(url_of(k).c_str());
        EXPECT_EQ(kept[url_of(k)], exists(url_of(k).c_str())) << url_of(k);
    }
    EXPECT_GT(live, 0);
}

TEST_F(CacheTest, AVaryAnswerIsServedOnlyForTheSameFields) {
    load(globals() + refresh(0, 3600, 3600, 0));
    CONNECTION_T alice, bob;
    alice.request = http_header_parse_request("GET http://v.test/ HTTP/1.1\r\nX-User: alice\r\n\r\n");
    bob.request = http_header_parse_request("GET http://v.test/ HTTP/1.1\r\nX-User: bob\r\n\r\n");
    HEADER* response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nVary: x-user\r\nCache-Control: max-age=60\r\nContent-Length: 2\r\n\r\n");
    CACHEMAP* object = cache_open(&alice, "http://v.test/", response, 1);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(add(object, "ok", 2), 0);
    cache_close(object, 1);
    http_header_free(response);

    CACHEMAP* hit = cache_open(&alice, "http://v.test/", nullptr, 0);
    EXPECT_NE(hit, nullptr);
    cache_close(hit, 0);
    EXPECT_EQ(cache_open(&bob, "http://v.test/", nullptr, 0), nullptr);
    http_header_free(alice.request);
    http_header_free(bob.request);
    alice.request = bob.request = nullptr;
}

} // namespace

namespace {

// A counter's count in a statistics set, 0 when the set has none.
uint64_t counted(const Stats* set, const char* group, const char* counter) {
    const StatGroup* g = set ? set->Group(group) : nullptr;
    if (!g) return 0;
    for (const StatValue& v : g->Snapshot())
        if (v.name == counter) return v.count;
    return 0;
}

TEST(CacheStats, HitsAndMissesCountProcessWideAndInTheConnectionsGroup) {
    if (!global_stats) globalstats_init();
    CONNECTION_T conn;
    conn.stats_group = userstats_init();
    auto all = [](const char* group, const char* counter) {
        return counted(global_stats, group, counter);
    };
    const uint64_t hit = all("cache", "hit"), miss = all("cache", "miss"),
                   refresh_hit = all("cache refresh", "hit"),
                   refresh_miss = all("cache refresh", "miss");
    statincr_cachehit(&conn);
    statincr_cachehit(&conn);
    statdecr_cachehit(&conn); // a hit that turned out stale and changed
    statincr_cachemiss(&conn);
    statincr_cacherefreshmiss(&conn);
    statincr_cacherefreshhit(nullptr);
    EXPECT_EQ(all("cache", "hit") - hit, 1u);
    EXPECT_EQ(all("cache", "miss") - miss, 1u);
    EXPECT_EQ(all("cache refresh", "hit") - refresh_hit, 1u);
    EXPECT_EQ(all("cache refresh", "miss") - refresh_miss, 1u);
    const Stats* mine = conn.stats_group.get();
    EXPECT_EQ(counted(mine, "cache", "hit"), 1u);
    EXPECT_EQ(counted(mine, "cache", "miss"), 1u);
    EXPECT_EQ(counted(mine, "cache refresh", "hit"), 0u);
    EXPECT_EQ(counted(mine, "cache refresh", "miss"), 1u);
}

} // namespace
