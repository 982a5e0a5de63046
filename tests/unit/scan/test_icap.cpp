// ICAP client: the Encapsulated parser, the section's rules, and the wire
// form of exchanges against a scripted server on a loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/filebuf.h"
#include "base/mem.h"
#include "core/connection.h"
#include "core/flags.h"
#include "documents_fixture.h"
#include "http/header.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "scan/icap.h"
#include "section_fixture.h"

namespace {

// Each case pairs an Encapsulated value with the offsets the parser must report, where -1 means
// the name never appeared. Names match without regard to case, and spaces around items are
// allowed. An unknown name such as opt-body sets nothing. A negative or non-numeric offset sets
// malformed and leaves that field at -1, while earlier valid items are kept. Empty text gives all
// -1 and is not malformed.
TEST(IcapEncapsulation, ParsesNamedOffsets) {
    struct Case {
        const char* text;
        int64_t req_hdr, res_hdr, req_body, res_body, null_body;
        bool malformed;
    } cases[] = {
        {"req-hdr=0, null-body=75", 0, -1, -1, -1, 75, false},
        {"req-hdr=0, res-hdr=137, res-body=296", 0, 137, -1, 296, -1, false},
        {"RES-HDR=0,RES-BODY=19", -1, 0, -1, 19, -1, false},
        {"  req-hdr=0 ,  req-body=12", 0, -1, 12, -1, -1, false},
        {"opt-body=0", -1, -1, -1, -1, -1, false},
        {"res-hdr=0, res-body=-5", -1, 0, -1, -1, -1, true},
        {"res-hdr=x", -1, -1, -1, -1, -1, true},
        {"", -1, -1, -1, -1, -1, false},
    };
    for (const Case& c : cases) {
        // Streaming c.text into each expectation labels a failure with the input that caused it.
        ICAP_ENCAPSULATION e = ICAPSection::encapsulation_parse(c.text);
        EXPECT_EQ(e.req_hdr, c.req_hdr) << c.text;
        EXPECT_EQ(e.res_hdr, c.res_hdr) << c.text;
        EXPECT_EQ(e.req_body, c.req_body) << c.text;
        EXPECT_EQ(e.res_body, c.res_body) << c.text;
        EXPECT_EQ(e.null_body, c.null_body) << c.text;
        EXPECT_EQ(e.malformed, c.malformed) << c.text;
    }
}

// Builds one <servers> rule for the ICAP section. The port is fixed at 1 because these rules are
// only matched, never connected to. The <bypass> element is written only when bypass is non-null,
// so a test can check its default.
std::string rule_xml(const char* service, const char* mode, const char* profiles = "",
                     const char* bypass = nullptr, const char* host = "127.0.0.1") {
    std::string x = std::string("<servers><enabled>true</enabled><comment/><profiles>") +
                    profiles + "</profiles><host>" + host + "</host><service>" + service +
                    "</service><port>1</port><mode>" + mode + "</mode>";
    if (bypass) x += std::string("<bypass>") + bypass + "</bypass>";
    return x + "</servers>";
}

// The schema comes from the shipped section file. load() builds a fresh section on every call, so
// a test can reload with other settings, as the match test does with a disabled section.
class IcapSectionTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    std::unique_ptr<ICAPSection> section;

    void load(const std::string& inner) {
        section = std::make_unique<ICAPSection>(schema.get());
        auto doc = fixture::document("<icap>" + inner + "</icap>");
        section->load(*doc, 1);
    }
};

// Three rules: both modes with bypass on; respmod with no <bypass> element, which shows the
// default is off; and an empty service, which must come out unusable.
TEST_F(IcapSectionTest, RulesKeepModeAndBypassWhichDefaultsToOff) {
    load("<enabled>true</enabled>" + rule_xml("/echo", "reqmod,respmod", "", "true") +
         rule_xml("/scan", "respmod") + rule_xml("", "reqmod"));
    std::vector<ICAP> rules = section->rules_get();
    ASSERT_EQ(rules.size(), 3u);
    // Mode is a bit set, so "reqmod,respmod" yields both flags ORed together.
    EXPECT_EQ(rules[0].mode, ICAP_REQMOD | ICAP_RESPMOD);
    EXPECT_TRUE(rules[0].bypass);
    EXPECT_EQ(rules[1].mode, ICAP_RESPMOD);
    EXPECT_FALSE(rules[1].bypass);
    EXPECT_FALSE(rules[2].usable());
}

// check_match returns 1 on a match, else 0. The respmod rule needs profile "staff", so it fails
// until the connection carries that profile. Reqmod only meets the rule with an empty service,
// which gives 0. The BP_ICAP bypass bit suppresses a match that would otherwise succeed. A
// disabled section gives 0 even for a rule with no profile limit.
TEST_F(IcapSectionTest, CheckMatchByModeProfileAndBypassBit) {
    load("<enabled>true</enabled>" + rule_xml("/scan", "respmod", "staff") +
         rule_xml("", "reqmod"));
    fixture::Client client;
    EXPECT_EQ(section->check_match(&client.conn, ICAP_RESPMOD), 0); // no profile
    client.conn.profiles = {"staff"};
    EXPECT_EQ(section->check_match(&client.conn, ICAP_RESPMOD), 1);
    EXPECT_EQ(section->check_match(&client.conn, ICAP_REQMOD), 0); // no service
    client.conn.bypass = BP_ICAP;
    EXPECT_EQ(section->check_match(&client.conn, ICAP_RESPMOD), 0);
    client.conn.bypass = 0;
    load("<enabled>false</enabled>" + rule_xml("/scan", "respmod"));
    EXPECT_EQ(section->check_match(&client.conn, ICAP_RESPMOD), 0);
}

// A one-connection ICAP server: reads what the client sends until `until`
// occurs `times` times, sending `interim` after the first, then answers.
class Scripted {
  public:
    // Every byte read from the client, appended by the worker thread before it answers.
    std::string received;
    // Sent once, right after the first `until` match, and only when times > 1: the server's
    // request for the rest of a previewed body.
    std::string interim;
    // The default 204 returns no adapted message. An empty answer makes the worker close without
    // replying.
    std::string answer = "ICAP/1.0 204 No Content\r\n\r\n";
    // The marker counted to decide when the client has finished sending. The default ends at the
    // first blank line.
    std::string until = "\r\n\r\n";
    int times = 1;
    // Set by the constructor to the port the kernel chose, because the zeroed sockaddr binds port
    // 0.
    int port = 0;

    // Listening starts here rather than in start(), so the port is known and accepting connections
    // before any exchange runs.
    Scripted() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // One worker thread serves exactly one accepted connection, then exits.
    void start() {
        worker = std::thread([this] {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            int seen = 0;
            // Searching resumes after the last match, so a marker is never counted twice. Because
            // the whole accumulated text is searched, a marker split across two recv calls is
            // still found.
            size_t from = 0;
            while (seen < times) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                received.append(buf, static_cast<size_t>(n));
                size_t at;
                while (seen < times && (at = received.find(until, from)) != std::string::npos) {
                    from = at + until.size();
                    if (++seen == 1 && times > 1 && !interim.empty())
                        send(c, interim.data(), interim.size(), MSG_NOSIGNAL);
                }
            }
            // With no answer the client sees the connection end with no reply.
            if (answer.empty()) {
                close(c);
                return;
            }
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            // After answering, the worker waits up to two seconds for the client to send or close
            // before closing. The client can then read the whole answer first.
            char drain[16];
            struct timeval tv = {2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            recv(c, drain, sizeof drain, 0);
            close(c);
        });
    }
    ~Scripted() {
        // Shutting the listener down makes an accept that is still blocked return an error. The
        // join below then does not hang when the client never connected.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (worker.joinable()) worker.join();
    }

  private:
    int fd = -1;
    std::thread worker;
};

class IcapExchangeTest : public IcapSectionTest {
  protected:
    fixture::Client client{"www.example.org", "/page"};
    Filebuf body;

    // The section has no rules because protocol_icap is called directly with host, service and
    // port.
    void SetUp() override {
        load("<enabled>true</enabled>");
        client.conn.request->version = HV_11;
        header_complete(client.conn.request);
    }
    // Starts the scripted server, then runs one exchange against it on loopback. why, when given,
    // receives the failure text.
    int exchange(Scripted& server, uint32_t mode, uint32_t preview, std::string* why = nullptr) {
        server.start();
        return section->protocol_icap(&client.conn, &body, mode, "127.0.0.1", "/svc", server.port,
                                      preview, why);
    }
    // Resize(0) first, so cases in one loop do not add to the previous body.
    void fill(size_t n) {
        std::string data(n, 'b');
        body.Resize(0);
        body.Add(data.data(), data.size());
    }
};

// With an empty body no Preview header is sent. null-body points just past the encapsulated HTTP
// header, which is everything after the ICAP head. So if 60 bytes follow the ICAP head's blank
// line, the test expects "null-body=60".
TEST_F(IcapExchangeTest, EmptyRequestGoesWithNullBodyAndNoPreview) {
    Scripted server;
    EXPECT_EQ(exchange(server, ICAP_REQMOD, 4096), ICAP_UNCHANGED);
    const std::string& r = server.received;
    EXPECT_EQ(r.find("REQMOD icap://127.0.0.1:" + std::to_string(server.port) + "/svc ICAP/1.0\r\n"), 0u);
    EXPECT_NE(r.find("X-Client-IP: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_EQ(r.find("Preview:"), std::string::npos);
    size_t head_end = r.find("\r\n\r\n") + 4;
    size_t l1 = r.size() - head_end;
    EXPECT_NE(r.find("Encapsulated: req-hdr=0, null-body=" + std::to_string(l1) + "\r\n"),
              std::string::npos);
    EXPECT_NE(r.find("GET http://www.example.org"), std::string::npos);
}

// Traces: 100 bytes with preview 4096 send "64\r\n", the bytes, then "0; ieof" and nothing more.
// 1024 with preview 1024 also ends in ieof, because the body fits exactly. 5000 with 1024 send
// "400\r\n" plus 1024 bytes and "0\r\n\r\n", then after the 100 send "f88\r\n" plus 3976 bytes. 1
// byte with preview 0 sends only the empty chunk, then "1\r\nb\r\n0\r\n\r\n".
TEST_F(IcapExchangeTest, PreviewFraming) {
    struct Case {
        size_t size;
        uint32_t preview;
        const char* first_end; // how the first part ends
        bool rest;             // a 100 asks for a remainder
    } cases[] = {
        {100, 4096, "0; ieof\r\n\r\n", false},
        {1024, 1024, "0; ieof\r\n\r\n", false},
        {5000, 1024, "0\r\n\r\n", true},
        {1, 0, "0\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        Scripted server;
        fill(c.size);
        server.until = c.first_end;
        if (c.rest) {
            server.times = 2;
            server.interim = "ICAP/1.0 100 Continue\r\n\r\n";
            // This marker ends both the preview and the remainder, so the second match comes at
            // the end of the whole body.
            server.until = "\r\n0\r\n\r\n";
        }
        std::string why;
        EXPECT_EQ(exchange(server, ICAP_REQMOD, c.preview, &why), ICAP_UNCHANGED) << why;
        const std::string& r = server.received;
        // The Preview header is present even for a zero preview.
        EXPECT_NE(r.find("Preview: " + std::to_string(c.preview) + "\r\n"), std::string::npos);
        size_t first = std::min<size_t>(c.size, c.preview);
        char line[32];
        snprintf(line, sizeof line, "%zx\r\n", first);
        // A zero preview has no data chunk, only the terminating one.
        std::string expect_first = first ? line + std::string(first, 'b') + "\r\n" : "";
        expect_first += c.first_end;
        size_t at = r.find(expect_first);
        ASSERT_NE(at, std::string::npos) << c.size;
        if (c.rest) {
            std::string rest = r.substr(at + expect_first.size());
            snprintf(line, sizeof line, "%zx\r\n", c.size - first);
            EXPECT_TRUE(rest == line + std::string(c.size - first, 'b') + "\r\n0\r\n\r\n") << c.size;
        } else {
            // Without a 100 Continue nothing may follow the first part.
            EXPECT_EQ(at + expect_first.size(), r.size()) << c.size;
        }
    }
}

// A REQMOD answered with res-hdr/res-body replaces the request with a response, and its chunked
// body "5\r\nhello" is decoded into body. REASON comes from X-Virus-ID and FILTER is
// "ICAP/<ISTag>/<mode>". In both, spaces become '_' and double quotes become single quotes.
TEST_F(IcapExchangeTest, ReqmodAnsweredWithAResponseInstallsIt) {
    Scripted server;
    std::string http = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n";
    server.answer = "ICAP/1.0 200 OK\r\nISTag: \"t 1\"\r\nX-Virus-ID: Double Test \"Virus\"\r\n"
                    "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) +
                    "\r\n\r\n" + http + "5\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(exchange(server, ICAP_REQMOD, 4096), ICAP_ADAPTED);
    ASSERT_NE(client.conn.response, nullptr);
    EXPECT_EQ(client.conn.response->code, 403);
    EXPECT_EQ(std::string(body.data, body.size), "hello");
    EXPECT_EQ(client.conn.variables["REASON"], "Double_Test_'Virus'");
    EXPECT_EQ(client.conn.variables["FILTER"], "ICAP/'t_1'/REQMOD");
    EXPECT_EQ(client.conn.log.reason, "Double_Test_'Virus'");
    // The fixture's Client frees only the request, so the test frees the installed response
    // itself.
    http_header_free(client.conn.response);
    client.conn.response = nullptr;
}

// Callers up the stack hold the request and response records: an adapted
// message replaces their content, never the records themselves.
TEST_F(IcapExchangeTest, AdaptedMessagesKeepTheirRecords) {
    {
        Scripted server;
        std::string http = "GET http://other.example/new HTTP/1.1\r\nHost: other.example\r\n\r\n";
        // An adapted request given by absolute URL; its host and path must be copied into the
        // existing record.
        server.answer = "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, null-body=" +
                        std::to_string(http.size()) + "\r\n\r\n" + http;
        HEADER* before = client.conn.request;
        EXPECT_EQ(exchange(server, ICAP_REQMOD, 4096), ICAP_ADAPTED);
        EXPECT_EQ(client.conn.request, before);
        EXPECT_STREQ(client.conn.request->host, "other.example");
        EXPECT_STREQ(client.conn.request->file, "/new");
        EXPECT_EQ(client.conn.response, nullptr);
        // With no X-Virus-ID or ISTag in the answer, these fixed texts stand in.
        EXPECT_EQ(client.conn.variables["REASON"], "Missing_X-Virus-ID_header");
        EXPECT_EQ(client.conn.variables["FILTER"], "Missing_ISTag_header");
    }
    {
        Scripted server;
        // A response and a 3-byte body matching its Content-Length give RESPMOD a message to send.
        client.conn.response = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
        fill(3);
        std::string http = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n";
        server.answer = "ICAP/1.0 200 OK\r\nISTag: \"CI0001-x\"\r\n"
                        "X-Infection-Found: Type=0; Resolution=2; Threat=Eicar-Test-Signature;\r\n"
                        "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) +
                        "\r\n\r\n" + http + "7\r\nblocked\r\n0\r\n\r\n";
        HEADER* before = client.conn.response;
        EXPECT_EQ(exchange(server, ICAP_RESPMOD, 4096), ICAP_ADAPTED);
        EXPECT_EQ(client.conn.response, before);
        EXPECT_EQ(client.conn.response->code, 403);
        EXPECT_EQ(std::string(body.data, body.size), "blocked");
        // The Threat= item of X-Infection-Found supplies the reason when X-Virus-ID is absent.
        EXPECT_EQ(client.conn.log.reason, "Eicar-Test-Signature");
        EXPECT_EQ(client.conn.log.filter, "ICAP/'CI0001-x'/RESPMOD");
        http_header_free(client.conn.response);
        client.conn.response = nullptr;
    }
}

// Every answer must fail with a reason and leave no response installed. The cases are: error and
// forbidden statuses, a 200 without Encapsulated, two body names, a negative offset, offsets out
// of order, and a body offset past the 19-byte HTTP head. They continue with a 17-hex-digit chunk
// size, a chunk cut short, five 100 Continue answers, an HTTP status line, and a close with no
// reply.
TEST_F(IcapExchangeTest, MalformedAnswersFail) {
    const std::string http = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string cases[] = {
        "ICAP/1.0 500 Server Error\r\n\r\n",
        "ICAP/1.0 403 Forbidden\r\n\r\n",
        "ICAP/1.0 200 OK\r\n\r\n",
        "ICAP/1.0 200 OK\r\nEncapsulated: req-body=0, res-body=0\r\n\r\n",
        "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=-1\r\n\r\n",
        "ICAP/1.0 200 OK\r\nEncapsulated: res-body=10, res-hdr=0\r\n\r\n" + http,
        "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=99\r\n\r\n" + http + "0\r\n\r\n",
        "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n" + http +
            "11111111111111111\r\n",
        "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n" + http + "5\r\nab",
        "ICAP/1.0 100 Continue\r\n\r\nICAP/1.0 100 Continue\r\n\r\nICAP/1.0 100 Continue\r\n\r\n"
        "ICAP/1.0 100 Continue\r\n\r\nICAP/1.0 100 Continue\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\n",
        "",
    };
    for (const std::string& answer : cases) {
        Scripted server;
        server.answer = answer;
        std::string why;
        EXPECT_EQ(exchange(server, ICAP_REQMOD, 4096, &why), ICAP_FAILED) << answer;
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(client.conn.response, nullptr);
    }
}

TEST_F(IcapExchangeTest, UnreachableServerFails) {
    // Binding port 0 and closing without listening yields a port on loopback where a connect is
    // refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    EXPECT_EQ(section->protocol_icap(&client.conn, &body, ICAP_REQMOD, "127.0.0.1", "/svc", port,
                                     4096),
              ICAP_FAILED);
    // A server that cannot be reached is reported as having no preview size.
    EXPECT_EQ(get_max_preview(ICAP_REQMOD, "127.0.0.1", "/svc", port), ICAP_PREVIEW_NONE);
}

// An idle pooled ICAP connection that the server spoke on or closed is
// never handed out; a silent one is.
TEST(IcapSocket, PooledConnectionMustBeSilentAndOpen) {
    // The pool is global and is created here only if no earlier test made it.
    if (!server_pool) server_pool = new ServerPool();
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 8);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    // Each round opens a fresh connection, puts it in the pool, then has the far end stay quiet,
    // write one byte, or close. Only the quiet one may come back from the pool.
    for (const char* what : {"silent", "spoke", "closed"}) {
        bool pooled = false;
        Socket* s = get_icap_socket("127.0.0.1", port, &pooled);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(pooled);
        int far = accept(listener, nullptr, nullptr);
        const int fd = s->Fd();
        server_pool->Add(s, "icap", "127.0.0.1", port, nullptr, nullptr, -1);
        if (std::string(what) == "spoke") send(far, "x", 1, MSG_NOSIGNAL);
        if (std::string(what) == "closed") close(far);
        // Gives the byte or the close time to arrive before the pool is checked.
        usleep(50000);
        Socket* again = get_icap_socket("127.0.0.1", port, &pooled);
        ASSERT_NE(again, nullptr) << what;
        EXPECT_EQ(pooled, std::string(what) == "silent") << what;
        if (pooled) {
            // A reused connection must be the very socket that was pooled.
            EXPECT_EQ(again->Fd(), fd);
        }
        delete again;
        if (std::string(what) != "closed") close(far);
        // the new connection made in place of a refused one
        struct pollfd p = {listener, POLLIN, 0};
        // A timeout of 0 makes poll only check, never wait. In the silent round nothing is
        // pending.
        if (poll(&p, 1, 0) == 1) close(accept(listener, nullptr, nullptr));
    }
    close(listener);
    server_pool->Clean(1);
}

} // namespace
