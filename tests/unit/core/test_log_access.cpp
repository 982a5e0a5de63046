#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

#include "base/log.h"
#include "core/log_access.h"
#include "core/logentry.h"
#include "app/main.h"
#include "base/mem.h"

namespace fs = std::filesystem;

namespace {

// A direct cache miss: the record most lines look like.
LogEntry miss_record() {
    LogEntry e;
    e.start = {1234567890, 123456};
    e.client = "10.0.0.1";
    e.set_cachecode(CC_TCP_MISS);
    e.set_peercode(PC_DIRECT);
    e.status = 200;
    e.size = 1234;
    e.method = "GET";
    e.url = "http://example.com/a?b=%41";
    e.username = "alice";
    e.peer = "trovan";
    e.mime = "text/html";
    e.user_agent = "Mozilla/5.0 (X11; Linux)";
    e.referer = "http://example.com/";
    e.profiles = "default,staff";
    e.interface = "192.168.1.1";
    e.interface_port = "8080";
    e.client_id = 42;
    return e;
}

const struct timeval kEnd = {1234567891, 623999}; // 1500 ms after the start

std::vector<std::string> split_blanks(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ' '))
        out.push_back(field);
    return out;
}

// Splits an extended line into its fields: bare words, or double-quoted
// texts with backslash escapes (returned unescaped). Returns an empty vector
// when the line does not parse.
std::vector<std::string> split_extended(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        std::string field;
        if (line[i] == '"') {
            bool closed = false;
            for (i++; i < line.size(); i++) {
                char c = line[i];
                if (c == '"') {
                    closed = true;
                    i++;
                    break;
                }
                if (c != '\\') {
                    field += c;
                    continue;
                }
                if (++i >= line.size()) return {};
                if (line[i] == 'x') {
                    if (i + 2 >= line.size()) return {};
                    field += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    field += line[i];
                }
            }
            if (!closed) return {};
        } else if (line[i] == '[') {
            // the date, with the blank before its zone: [13/Feb/2009:23:31:31 +0000]
            size_t end = line.find(']', i);
            if (end == std::string::npos) return {};
            field = line.substr(i, end + 1 - i);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != ' ')
                field += line[i++];
        }
        out.push_back(field);
        if (i < line.size()) {
            if (line[i] != ' ') return {};
            i++;
        }
    }
    return out;
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_gzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return "";
    std::string out;
    char buf[512];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
}

// "YYYYmmddHHMMSS-<name>", as left by rotation (".N" when a second rotation
// fell into the same second).
bool is_stamped(const std::string& file, const std::string& name) {
    if (file.size() < 15 + name.size() || file[14] != '-') return false;
    for (int i = 0; i < 14; i++)
        if (!isdigit(static_cast<unsigned char>(file[i]))) return false;
    std::string rest = file.substr(15);
    if (rest == name) return true;
    if (rest.rfind(name + ".", 0) != 0 || rest.size() == name.size() + 1) return false;
    for (size_t i = name.size() + 1; i < rest.size(); i++)
        if (!isdigit(static_cast<unsigned char>(rest[i]))) return false;
    return true;
}

} // namespace

TEST(LogAccessCodes, TextsOfEveryCode) {
    struct Case {
        int code;
        const char* cache;
        const char* peer;
    } cases[] = {
        {-1, "UNSPECIFIED", "NONE"},
        {0, "UNSPECIFIED", "NONE"},
        {1, "TCP_HIT", "DIRECT"},
        {2, "TCP_MISS", "FIREWALL_IP_DIRECT"},
        {3, "TCP_REFRESH_HIT", "FIRST_PARENT_MISS"},
        {4, "TCP_REF_FAIL_HIT", "FIRST_UP_PARENT"},
        {5, "TCP_REFRESH_MISS", "LOCAL_IP_DIRECT"},
        {6, "TCP_CLIENT_REFRESH", "SIBLING_HIT"},
        {7, "TCP_IMS_HIT", "NO_DIRECT_FAIL"},
        {8, "TCP_IMS_MISS", "NO_PARENT_DIRECT"},
        {9, "TCP_DENIED", "PARENT_HIT"},
        {10, "UDP_HIT", "SINGLE_PARENT"},
        {11, "UDP_MISS", "SOURCE_FASTEST"},
        {12, "UDP_HIT_OBJ", "PARENT_UDP_HIT_OBJ"},
        {13, "UDP_DENIED", "SIBLING_UDP_HIT_OBJ"},
        {14, "UDP_INVALID", "PASSTHROUGH_PARENT"},
        {15, "DNS_FAILED", "SSL_PARENT_MISS"},
        {16, "TCP_CONNECTION_FAILED", "DEFAULT_PARENT"},
        {17, "UNSPECIFIED", "ROUNDROBIN_PARENT"},
        {18, "UNSPECIFIED", "CLOSEST_PARENT_MISS"},
        {19, "UNSPECIFIED", "CLOEST_DIRECT"},
        {20, "UNSPECIFIED", "NONE"},
        {1000, "UNSPECIFIED", "NONE"},
    };
    LogEntry e;
    for (const Case& c : cases) {
        e.set_cachecode(c.code);
        e.set_peercode(c.code);
        EXPECT_STREQ(e.cachecode(), c.cache) << c.code;
        EXPECT_STREQ(e.peercode(), c.peer) << c.code;
    }
}

TEST(LogAccessEntry, ResetKeepsConnectionFieldsAndClearsRequestFields) {
    LogEntry e = miss_record();
    e.filter = "url_filter";
    e.reason = "blocked";
    e.start = {1, 0};
    e.Reset();
    EXPECT_GT(e.start.tv_sec, 1);
    EXPECT_EQ(e.cache_code, 0);
    EXPECT_EQ(e.peer_code, 0);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.size, 0);
    for (const std::string* s :
         {&e.method, &e.url, &e.peer, &e.mime, &e.filter, &e.reason, &e.profiles})
        EXPECT_EQ(*s, "-");
    EXPECT_EQ(e.client, "10.0.0.1");
    EXPECT_EQ(e.username, "alice");
    EXPECT_EQ(e.user_agent, "Mozilla/5.0 (X11; Linux)");
    EXPECT_EQ(e.referer, "http://example.com/");

    LogEntry fresh;
    EXPECT_EQ(fresh.client, "-");
    EXPECT_EQ(fresh.username, "-");
    EXPECT_EQ(fresh.interface, "");
    EXPECT_EQ(fresh.interface_port, "");
}

// Every text field of the native record in its token form, whatever it holds
// (escapes triple a field's length: the line must have room for them all).
TEST(LogAccessFormat, NativeLineFieldsAreTokens) {
    const std::string texts[] = {"",           "plain",          "two words",
                                 "quote\"d",   "tab\there",      "\x01\x7f\xff",
                                 "100%",       std::string(600, '"')};
    for (const std::string& t : texts) {
        LogEntry e = miss_record();
        e.start = {1234567890, 1000};
        e.client = e.method = e.username = e.peer = e.mime = t;
        e.url = "http://user:pw@example.com/" + t;
        e.status = -1;
        e.size = -5;
        const std::string tok = log_access_token(t);
        const std::string expected = "1234567890.001 1622 " + tok + " TCP_MISS/-1 -5 " + tok +
                                     " " + log_access_token(log_access_url(e.url)) + " " + tok +
                                     " DIRECT/" + tok + " " + tok + "\n";
        EXPECT_EQ(e.Build(kEnd), expected) << t;
    }
}

TEST(LogAccessFormat, NativeLine) {
    struct Case {
        const char* name;
        struct timeval start;
        struct timeval end;
        int64_t size;
        const char* expected;
    } cases[] = {
        {"direct miss",
         {1234567890, 123456},
         kEnd,
         1234,
         "1234567890.123 1500 10.0.0.1 TCP_MISS/200 1234 GET http://example.com/a?b=%41 alice "
         "DIRECT/trovan text/html\n"},
        {"64-bit size, padded milliseconds",
         {1234567890, 5999},
         {1234567890, 6000},
         5000000000LL,
         "1234567890.005 0 10.0.0.1 TCP_MISS/200 5000000000 GET http://example.com/a?b=%41 "
         "alice DIRECT/trovan text/html\n"},
    };
    for (const Case& c : cases) {
        LogEntry e = miss_record();
        e.start = c.start;
        e.size = c.size;
        EXPECT_EQ(e.Build(c.end), c.expected) << c.name;
        EXPECT_EQ(e.end.tv_sec, c.end.tv_sec);
        EXPECT_EQ(e.end.tv_usec, c.end.tv_usec);
    }
}

TEST(LogAccessFormat, ExtendedLine) {
    const char* tz = getenv("TZ");
    std::string saved_tz = tz ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();

    LogEntry e = miss_record();
    EXPECT_EQ(e.apache_Build(kEnd),
              "\"1234567890.123-42-192.168.1.1-8080\" 1500 10.0.0.1 \"alice\" \"42\" "
              "[13/Feb/2009:23:31:31 +0000] \"GET http://example.com/a?b=%41\" 200 1234 "
              "\"http://example.com/\" \"Mozilla/5.0 (X11; Linux)\" text/html \"- -\" "
              "\"default,staff\" \"192.168.1.1:8080\"\n");

    // A refusal with the interface not yet known.
    LogEntry r;
    r.start = {1234567890, 0};
    r.client = "10.0.0.2";
    r.client_id = 7;
    r.set_cachecode(CC_TCP_DENIED);
    r.set_peercode(PC_DIRECT);
    r.peer = "trovan";
    r.status = 403;
    r.filter = "security-restrictions";
    r.reason = "CONNECT Method";
    EXPECT_EQ(r.apache_Build({1234567890, 0}),
              "\"1234567890.000-7--\" 0 10.0.0.2 \"-\" \"7\" [13/Feb/2009:23:31:30 +0000] "
              "\"- -\" 403 0 \"-\" \"-\" - \"security-restrictions CONNECT Method\" \"-\" \":\"\n");

    if (tz)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(LogAccessEscape, FieldEscapingTable) {
    struct Case {
        std::string in;
        const char* token;
        const char* quoted;
    } cases[] = {
        {"plain/text", "plain/text", "plain/text"},
        {"", "-", ""},
        {"a b", "a%20b", "a b"},
        {"say \"hi\"", "say%20%22hi%22", "say \\\"hi\\\""},
        {"c:\\dir\\", "c:\\dir\\", "c:\\\\dir\\\\"},
        {"x\r\ny", "x%0D%0Ay", "x\\x0D\\x0Ay"},
        {std::string("nul\0tab\t", 8), "nul%00tab%09", "nul\\x00tab\\x09"},
        {"\x7f\xc3\xbc", "%7F%C3%BC", "\\x7F\\xC3\\xBC"},
        {"q=%20&r=1", "q=%20&r=1", "q=%20&r=1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_access_token(c.in), c.token) << c.in;
        EXPECT_EQ(log_access_quoted(c.in), c.quoted) << c.in;
    }
    EXPECT_EQ(log_access_token("", true), "");
}

// Outside text in any field can neither start a second line nor move the
// other fields: the line splits back into the same fields, and each hostile
// field decodes back to what the client sent.
TEST(LogAccessEscape, HostileFieldsCannotForgeLinesOrShiftFields) {
    const std::string hostile[] = {
        "\n1234567890.000 0 6.6.6.6 TCP_HIT/200 0 GET http://forged/ - DIRECT/x x",
        "\r\n\"1.000-1--\" 0 6.6.6.6 \"root\" \"1\" [x] \"GET /\" 200 0",
        "a \" b \\\" c\\",
        "tab\tvt\x0b"
        "ff\x0c"
        "nel\xc2\x85"
        "ls\xe2\x80\xa8",
        " ",
        "",
    };
    enum Field { URL, USER_AGENT, REFERER, USERNAME, REASON, MIME, METHOD, PROFILES, FILTER };
    for (int f = URL; f <= FILTER; f++) {
        for (const std::string& h : hostile) {
            LogEntry e = miss_record();
            std::string* target[] = {&e.url,  &e.user_agent, &e.referer,  &e.username, &e.reason,
                                     &e.mime, &e.method,     &e.profiles, &e.filter};
            *target[f] = h;
            SCOPED_TRACE("field " + std::to_string(f) + " value " + h);

            std::string native = e.Build(kEnd);
            ASSERT_EQ(native.back(), '\n');
            native.pop_back();
            EXPECT_EQ(native.find_first_of("\r\n"), std::string::npos);
            std::vector<std::string> n = split_blanks(native);
            ASSERT_EQ(n.size(), 10u);
            EXPECT_EQ(n[0], "1234567890.123");
            EXPECT_EQ(n[2], "10.0.0.1");
            EXPECT_EQ(n[3], "TCP_MISS/200");
            EXPECT_EQ(n[4], "1234");
            EXPECT_EQ(n[8], "DIRECT/trovan");
            const std::string token = h.empty() ? "-" : h; // blank fields are never empty
            std::map<int, std::string> native_back = {{URL, percent_decode(n[6])},
                                                      {USERNAME, percent_decode(n[7])},
                                                      {MIME, percent_decode(n[9])},
                                                      {METHOD, percent_decode(n[5])}};
            if (native_back.count(f)) {
                EXPECT_EQ(native_back[f], token);
            }

            std::string extended = e.apache_Build(kEnd);
            ASSERT_EQ(extended.back(), '\n');
            extended.pop_back();
            EXPECT_EQ(extended.find_first_of("\r\n"), std::string::npos);
            std::vector<std::string> x = split_extended(extended);
            ASSERT_EQ(x.size(), 15u) << extended;
            EXPECT_EQ(x[0], "1234567890.123-42-192.168.1.1-8080");
            EXPECT_EQ(x[2], "10.0.0.1");
            EXPECT_EQ(x[4], "42");
            EXPECT_EQ(x[7], "200");
            EXPECT_EQ(x[8], "1234");
            EXPECT_EQ(x[14], "192.168.1.1:8080");
            // Pairs split at their first blank into the same two parts.
            size_t blank = x[6].find(' ');
            ASSERT_NE(blank, std::string::npos);
            EXPECT_EQ(x[6].find(' ', blank + 1), std::string::npos);
            blank = x[12].find(' ');
            ASSERT_NE(blank, std::string::npos);
            std::string method = x[6].substr(0, x[6].find(' '));
            std::string url = x[6].substr(x[6].find(' ') + 1);
            std::string filter = x[12].substr(0, x[12].find(' '));
            std::string reason = x[12].substr(x[12].find(' ') + 1);
            // Quoted fields come back as sent, blank-free fields percent-decoded.
            std::map<int, std::pair<std::string, std::string>> back = {
                {USERNAME, {x[3], h}},
                {REFERER, {x[9], h}},
                {USER_AGENT, {x[10], h}},
                {PROFILES, {x[13], h}},
                {REASON, {reason, h}},
                {MIME, {percent_decode(x[11]), token}},
                {METHOD, {percent_decode(method), token}},
                {URL, {percent_decode(url), token}},
                {FILTER, {percent_decode(filter), token}},
            };
            EXPECT_EQ(back[f].first, back[f].second);
        }
    }
}

TEST(LogAccessEscape, PasswordsInUrlsNeverReachTheLog) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"ftp://user:secret@ftp.example.com/pub/", "ftp://user@ftp.example.com/pub/"},
        {"http://:secret@h/", "http://@h/"},
        {"http://u:p:q@h:8080/x?y=a:b@c", "http://u@h:8080/x?y=a:b@c"},
        {"http://user@h/", "http://user@h/"},
        {"http://h/path?mail=a:b@c", "http://h/path?mail=a:b@c"},
        {"example.com:443", "example.com:443"},
        {"-", "-"},
        {"http://u:p@h", "http://u@h"},
        {"http://a@b:c@h#x:y@z", "http://a@b@h#x:y@z"},
        {"http://u:p@h?q=1", "http://u@h?q=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(log_access_url(c.in), c.out) << c.in;

    LogEntry e = miss_record();
    e.url = "ftp://user:secret@ftp.example.com/";
    e.referer = "http://a:secret@example.com/";
    EXPECT_EQ(e.Build(kEnd).find("secret"), std::string::npos);
    EXPECT_EQ(e.apache_Build(kEnd).find("secret"), std::string::npos);
}

TEST(LogAccessClient, SocketPeerUnlessTrustedProxy) {
    struct Case {
        bool hook;
        const char* peer;
        const char* xff;
        const char* expected;
    } cases[] = {
        {false, "10.0.0.9", "1.2.3.4", "10.0.0.9"}, // no trusted proxies configured
        {true, "10.0.0.8", "1.2.3.4", "10.0.0.8"},  // peer not trusted
        {true, "10.0.0.9", nullptr, "10.0.0.9"},
        {true, "10.0.0.9", "1.2.3.4", "1.2.3.4"},
        {true, "10.0.0.9", " 1.2.3.4 ", "1.2.3.4"},
        {true, "10.0.0.9", "6.6.6.6, 1.2.3.4", "1.2.3.4"}, // only the hop the proxy added
        {true, "10.0.0.9", "6.6.6.6, 1.2.3.4, 10.0.0.10", "1.2.3.4"}, // two trusted hops
        {true, "10.0.0.9", "10.0.0.10", "10.0.0.10"},
        {true, "10.0.0.9", "unknown", "10.0.0.9"},
        {true, "10.0.0.9", "1.2.3.4\r\nx", "10.0.0.9"},
        {true, "10.0.0.9", "1.2.3.4 5.6.7.8", "10.0.0.9"},
        {true, "10.0.0.9", "", "10.0.0.9"},
        {true, "10.0.0.9", "2001:db8::1", "2001:db8::1"},
    };
    auto trusted = [](const char* a) {
        return strcmp(a, "10.0.0.9") == 0 || strcmp(a, "10.0.0.10") == 0;
    };
    for (const Case& c : cases) {
        log_access_trusted_proxy = c.hook ? +trusted : nullptr;
        LogEntry e;
        e.set_client(c.peer, c.xff);
        EXPECT_EQ(e.client, c.expected) << c.peer << " " << (c.xff ? c.xff : "(null)");
    }
    log_access_trusted_proxy = nullptr;
}

class LogAccessFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trovan-accesslog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        native = dir + "/native.log";
        extended = dir + "/extended.log";
        saved_limit = LOG_SIZE_LIMIT;
        saved_process = PROCESS_OLD_LOGS;
        memcpy(saved_slog, slogfile, sizeof slogfile);
        memcpy(saved_elog, elogfile, sizeof elogfile);
        memcpy(saved_log, logfile, sizeof logfile);
        log_access_close();
        logfile[0] = '\0';
        LOG_SIZE_LIMIT = 0;
        PROCESS_OLD_LOGS = 0;
        snprintf(slogfile, sizeof slogfile, "%s", native.c_str());
        snprintf(elogfile, sizeof elogfile, "%s", extended.c_str());
        while (ziplist_count() > 0)
            zip_files(nullptr);
    }
    void TearDown() override {
        log_access_close();
        while (ziplist_count() > 0)
            zip_files(nullptr);
        LOG_SIZE_LIMIT = saved_limit;
        PROCESS_OLD_LOGS = saved_process;
        memcpy(slogfile, saved_slog, sizeof slogfile);
        memcpy(elogfile, saved_elog, sizeof elogfile);
        memcpy(logfile, saved_log, sizeof logfile);
        fs::remove_all(dir);
    }
    // Names in the directory other than the live logs.
    std::vector<std::string> others() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::string name = entry.path().filename();
            if (name != "native.log" && name != "extended.log") names.push_back(name);
        }
        return names;
    }

    std::string dir, native, extended;
    int saved_limit = 0, saved_process = 0;
    char saved_slog[256], saved_elog[256], saved_log[256];
};

TEST_F(LogAccessFile, LegendThenRecordsWithoutEmptyLines) {
    LogEntry e = miss_record();
    e.Write();
    e.apache_Write();
    e.status = 304;
    e.Write();
    e.apache_Write();

    std::string n = read_file(native);
    ASSERT_EQ(n.rfind(access_legend, 0), 0u);
    EXPECT_EQ(n.find("\n\n"), std::string::npos);
    EXPECT_EQ(n.back(), '\n'); // every record ends with its newline
    std::vector<std::string> lines;
    std::istringstream in(n);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(" TCP_MISS/200 1234 GET "), std::string::npos);
    EXPECT_NE(lines[2].find(" TCP_MISS/304 1234 GET "), std::string::npos);
    EXPECT_EQ(access_logfile.size, n.size());

    std::string x = read_file(extended);
    ASSERT_EQ(x.rfind(apache_legend, 0), 0u);
    EXPECT_EQ(x.find("\n\n"), std::string::npos);
    EXPECT_EQ(x.back(), '\n');
    EXPECT_EQ(std::count(x.begin(), x.end(), '\n'), 3);
    EXPECT_EQ(extended_logfile.size, x.size());
}

TEST_F(LogAccessFile, StatusZeroIsWrittenOnlyWithAReason) {
    LogEntry e; // reset record: nothing happened
    e.Write();
    e.apache_Write();
    EXPECT_FALSE(fs::exists(native));
    EXPECT_FALSE(fs::exists(extended));

    // A client that connected and sent nothing: the refusal record of the
    // pipeline, with status 0.
    e.client = "10.0.0.3";
    e.set_cachecode(CC_TCP_DENIED);
    e.set_peercode(PC_DIRECT);
    e.peer = "trovan";
    e.filter = "security-restrictions";
    e.reason = "keepalive timeout";
    e.Write();
    e.apache_Write();
    std::string n = read_file(native);
    std::string x = read_file(extended);
    EXPECT_EQ(std::count(n.begin(), n.end(), '\n'), 2); // legend and record
    EXPECT_NE(n.find(" 10.0.0.3 TCP_DENIED/0 0 - - - DIRECT/trovan -\n"), std::string::npos);
    EXPECT_EQ(std::count(x.begin(), x.end(), '\n'), 2);
    EXPECT_NE(x.find(" 0 0 \"-\" \"-\" - \"security-restrictions keepalive timeout\" "),
              std::string::npos);
}

TEST_F(LogAccessFile, OpenFailureDropsRecordAndRetries) {
    LOGBUFFER* saved = global_logbuffer;
    global_logbuffer = logbuffer_create(10);
    snprintf(slogfile, sizeof slogfile, "%s/missing/native.log", dir.c_str());
    snprintf(elogfile, sizeof elogfile, "%s/missing/extended.log", dir.c_str());
    LogEntry e = miss_record();
    e.Write();
    ASSERT_NE(global_logbuffer->newest, nullptr);
    EXPECT_NE(strstr(global_logbuffer->newest->text,
                     "[system: open64:2:No such file or directory], in Write, unable to open "
                     "logfile "),
              nullptr);
    e.apache_Write();
    EXPECT_NE(strstr(global_logbuffer->newest->text,
                     "[system: s_open64:2:No such file or directory], in apache_Write, unable to "
                     "open file "),
              nullptr);

    fs::create_directory(dir + "/missing");
    e.Write();
    std::string n = read_file(slogfile);
    EXPECT_EQ(n.rfind(access_legend, 0), 0u);
    EXPECT_EQ(std::count(n.begin(), n.end(), '\n'), 2);
    LOGBUFFER* buffer = global_logbuffer;
    global_logbuffer = saved;
    logbuffer_free(buffer);
}

TEST_F(LogAccessFile, SizeRotationByEveryOldLogMode) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE("PROCESS_OLD_LOGS " + std::to_string(mode));
        PROCESS_OLD_LOGS = mode;
        LOG_SIZE_LIMIT = 400;
        LogEntry e = miss_record();
        int records = 0;
        while (fs::exists(native) || records == 0) {
            ASSERT_LT(records, 20);
            e.size = records++;
            e.Write();
        }
        // The record that reached the limit was written whole before the
        // file went away.
        ASSERT_GE(records, 2);
        std::vector<std::string> old = others();
        if (mode == 0) {
            EXPECT_TRUE(old.empty());
        } else {
            ASSERT_EQ(old.size(), 1u);
            EXPECT_TRUE(is_stamped(old[0], "native.log")) << old[0];
            EXPECT_EQ(ziplist_count(), mode == 1 ? 1 : 0);
            while (ziplist_count() > 0)
                zip_files(nullptr);
            std::string content;
            if (mode == 1) {
                ASSERT_EQ(others().size(), 1u);
                EXPECT_EQ(others()[0], old[0] + ".gz");
                content = read_gzip(dir + "/" + old[0] + ".gz");
            } else {
                content = read_file(dir + "/" + old[0]);
            }
            ASSERT_EQ(content.rfind(access_legend, 0), 0u);
            EXPECT_GE(content.size(), 400u);
            EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), records + 1);
            std::string last = " TCP_MISS/200 " + std::to_string(records - 1) + " GET ";
            EXPECT_NE(content.find(last), std::string::npos);
            EXPECT_EQ(content.back(), '\n');
        }
        // The next record starts a new file with its legend.
        e.Write();
        std::string fresh = read_file(native);
        EXPECT_EQ(fresh.rfind(access_legend, 0), 0u);
        EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 2);
        log_access_close();
        for (const std::string& name : others())
            fs::remove(dir + "/" + name);
        fs::remove(native);
    }
}

TEST_F(LogAccessFile, LogrotateRotatesBothAccessLogs) {
    PROCESS_OLD_LOGS = 2;
    LogEntry e = miss_record();
    e.Write();
    e.apache_Write();
    ASSERT_GE(access_logfile.fd, 0);
    ASSERT_GE(extended_logfile.fd, 0);
    logrotate();
    EXPECT_EQ(access_logfile.fd, -1);
    EXPECT_EQ(extended_logfile.fd, -1);
    EXPECT_FALSE(fs::exists(native));
    EXPECT_FALSE(fs::exists(extended));
    std::vector<std::string> old = others();
    ASSERT_EQ(old.size(), 2u);
    for (const std::string& name : old) {
        EXPECT_TRUE(is_stamped(name, "native.log") || is_stamped(name, "extended.log")) << name;
        std::string content = read_file(dir + "/" + name);
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2) << name;
    }

    e.Write();
    e.apache_Write();
    EXPECT_EQ(read_file(native).rfind(access_legend, 0), 0u);
    EXPECT_EQ(read_file(extended).rfind(apache_legend, 0), 0u);
}

TEST_F(LogAccessFile, ConcurrentWritersKeepLinesWhole) {
    constexpr int kThreads = 4, kRecords = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([t] {
            LogEntry e = miss_record();
            e.url = "http://example.com/thread" + std::to_string(t) + std::string(100, 'x');
            for (int i = 0; i < kRecords; i++) {
                e.size = i;
                e.Write();
                e.apache_Write();
            }
        });
    }
    for (auto& w : workers)
        w.join();
    std::istringstream in(read_file(native));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line + "\n", access_legend);
    int count = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split_blanks(line);
        ASSERT_EQ(f.size(), 10u) << line;
        EXPECT_EQ(f[3], "TCP_MISS/200");
        EXPECT_EQ(f[6].size(), std::string("http://example.com/thread0").size() + 100) << line;
        EXPECT_EQ(f[9], "text/html");
        count++;
    }
    EXPECT_EQ(count, kThreads * kRecords);
    std::string x = read_file(extended);
    EXPECT_EQ(std::count(x.begin(), x.end(), '\n'), kThreads * kRecords + 1);
}

TEST_F(LogAccessFile, RecordsOfAnOlderVersionGetTheirMissingNewline) {
    // Files written before records ended with a newline: the first new
    // record must not be glued to the last old one.
    {
        std::ofstream old(native);
        old << access_legend << "1234567890.000 1 10.0.0.9 TCP_MISS/200 1 GET http://a/ - DIRECT/a -";
    }
    LogEntry e = miss_record();
    e.Write();
    std::string n = read_file(native);
    std::vector<std::string> lines;
    std::istringstream in(n);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(split_blanks(lines[1]).size(), 10u);
    EXPECT_EQ(split_blanks(lines[2]).size(), 10u);
    EXPECT_EQ(n.back(), '\n');
}
