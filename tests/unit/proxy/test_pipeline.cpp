/*
 * Tests the request pipeline: the processor, hook and protocol registries, bypass option parsing,
 * recognition of requests for the proxy's own interface, and handle_request serving whole
 * requests. The Served fixture wraps one end of a socket pair as the client socket; a test writes
 * raw client bytes to the other end, runs handle_request, and reads back the answer and the log
 * fields. Registries are global, so each fixture clears them before and after; processors added by
 * a test decide where the pipeline stops by returning 0 to go on or 1 to stop.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/connection.h"
#include "core/request_policy.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/mem.h"
#include "proxy/pipeline.h"
#include "policy/profiles.h"
#include "net/socket.h"
#include "ui/template.h"
#include "http/urlcommand.h"

namespace {

// ------------------------------------------------------------ registries

std::string trace;
// Each processor appends its own letter to trace, so the trace shows which ran and in what order.
int p_zero(CONNECTION_T*, Filebuf*) {
    trace += "z";
    return 0;
}
int p_one(CONNECTION_T*, Filebuf*) {
    trace += "o";
    return 1;
}
// Returns the same as p_zero but is a distinct function with its own letter, so the registry
// counts it as another processor.
int p_two(CONNECTION_T*, Filebuf*) {
    trace += "t";
    return 0;
}
int h_one(void*, void*) {
    trace += "H";
    return 1;
}
int h_zero(void*, void*) {
    trace += "h";
    return 0;
}
int proto_a(CONNECTION_T*) {
    return 7;
}
int proto_b(CONNECTION_T*) {
    return 8;
}

// Cleared in SetUp and TearDown so registrations from one test never reach another.
struct Registries : ::testing::Test {
    void SetUp() override {
        processors.Clear();
        hooks.Clear();
        protocols.Clear();
        trace.clear();
    }
    void TearDown() override {
        processors.Clear();
        hooks.Clear();
        protocols.Clear();
    }
};

// RequestCheck stops at the first processor returning 1: the trace "zo" shows p_two never ran.
// Registering p_one again under another stage is refused with 0.
TEST_F(Registries, ProcessorsStopAtOneOnlyForStoppingTypes) {
    EXPECT_EQ(processors.Add(p_zero, Stage::RequestCheck, "p_zero"), 1);
    EXPECT_EQ(processors.Add(p_one, Stage::RequestCheck, "p_one"), 1);
    EXPECT_EQ(processors.Add(p_two, Stage::RequestCheck, "p_two"), 1);
    // The same function is registered once, under whatever key.
    EXPECT_EQ(processors.Add(p_one, Stage::ResponseBody, "p_one"), 0);
    EXPECT_EQ(processors.Execute(Stage::RequestCheck, nullptr, nullptr), 1);
    EXPECT_EQ(trace, "zo");
    // A stage with nothing registered returns 0.
    EXPECT_EQ(processors.Execute(Stage::Access, nullptr, nullptr), 0); // none registered
    EXPECT_FALSE(processors.Has(Stage::Access));

    processors.Clear();
    trace.clear();
    processors.Add(p_one, Stage::ResponseBody, "p_one");
    processors.Add(p_two, Stage::ResponseBody, "p_two");
    // Type 3 runs every processor and returns the last result.
    EXPECT_EQ(processors.Execute(Stage::ResponseBody, nullptr, nullptr), 0);
    EXPECT_EQ(trace, "ot");

    // Stages registered in turns: each runs its own, in registration order.
    processors.Clear();
    trace.clear();
    processors.Add(p_two, Stage::ResponseBody, "p_two");
    processors.Add(p_zero, Stage::RequestHeaderText, "p_zero");
    processors.Add(p_one, Stage::ResponseBody, "p_one");
    // ResponseBody runs both and returns p_one's 1, the last result, with p_zero's
    // RequestHeaderText registration in between not disturbing the order.
    EXPECT_EQ(processors.Execute(Stage::ResponseBody, nullptr, nullptr), 1);
    EXPECT_EQ(trace, "to");
    EXPECT_EQ(processors.Names(Stage::ResponseBody), (std::vector<std::string>{"p_two", "p_one"}));
    EXPECT_EQ(processors.Names(Stage::RequestHeaderText), std::vector<std::string>{"p_zero"});
    EXPECT_TRUE(processors.Has(Stage::RequestHeaderText));
    EXPECT_FALSE(processors.Has(Stage::RequestCheck));
}

// Hooks for one point run in registration order and Execute returns 1 here after both ran; a point
// with no hook returns 0, and adding h_zero a second time under another point returns 0.
TEST_F(Registries, HooksAndProtocols) {
    hooks.Add(h_zero, HOOK_PRE_RESPONSE);
    hooks.Add(h_one, HOOK_PRE_RESPONSE);
    EXPECT_EQ(hooks.Add(h_zero, HOOK_CONFIG), 0);
    EXPECT_EQ(hooks.Execute(HOOK_PRE_RESPONSE, nullptr, nullptr), 1);
    EXPECT_EQ(hooks.Execute(HOOK_POST_RESPONSE, nullptr, nullptr), 0);
    EXPECT_EQ(trace, "hH");

    // Protocol names must match byte for byte at full length; no match and a null name both give
    // -1.
    protocols.Add(proto_a, "gopher");
    protocols.Add(proto_b, "gopher2");
    EXPECT_EQ(protocols.Execute("gopher", nullptr), 7);
    EXPECT_EQ(protocols.Execute("gopher2", nullptr), 8);
    EXPECT_EQ(protocols.Execute("Gopher", nullptr), -1); // exact bytes
    EXPECT_EQ(protocols.Execute("goph", nullptr), -1);   // same length too
    EXPECT_EQ(protocols.Execute(nullptr, nullptr), -1);
}

// Refuses without recording any status of its own.
int refuse_plain(CONNECTION_T*, Filebuf*) {
    return 1;
}
int refuse_503(CONNECTION_T* c, Filebuf*) {
    c->log.status = 503;
    return 1;
}

// A ResponseCheck processor returning 1 makes process_response return 0; a status still at 200
// becomes 403, while a status the check wrote itself is kept.
TEST_F(Registries, RefusedResponseKeepsTheStatusItsCheckRecorded) {
    struct Case {
        const char* what;
        processor_fn check;
        int result;
        int status;
    };
    const Case cases[] = {
        {"no check refuses: the response's status stays", p_zero, 1, 200},
        {"a block without a status of its own is a 403", refuse_plain, 0, 403},
        {"a check that recorded 503 keeps it", refuse_503, 0, 503},
    };
    for (const Case& c : cases) {
        processors.Clear();
        processors.Add(c.check, Stage::ResponseCheck, "check");
        CONNECTION_T conn;
        conn.log.status = 200;
        Filebuf body;
        EXPECT_EQ(process_response(&conn, &body), c.result) << c.what;
        EXPECT_EQ(conn.log.status, c.status) << c.what;
    }
}

// ------------------------------------------------------------ bypass, interface

TEST(PipelineBypass, Options) {
    // From the rows: a bare bypass command sets every bit; inside brackets a letter sets its bit
    // and "-" before a letter clears it, so "-f+h" turns BP_URLFILTER into BP_HEADER and a later
    // "-a" undoes an earlier "a". Unknown letters are ignored, empty brackets change nothing, and
    // without AA_BYPASS the command has no effect.
    struct {
        uint32_t allowed;
        const char* label; // null: no bypass command
        uint32_t before, after;
    } cases[] = {
        {AA_BYPASS, "xx--bypass.", 0, 0xffffffffu},
        {AA_BYPASS, "xx--bypass[-f+h].", BP_URLFILTER, BP_HEADER},
        {AA_BYPASS, "xx--bypass[ak-a].", 0, BP_KEYWORD},
        {AA_BYPASS, "xx--bypass[fzq9].", 0, BP_URLFILTER}, // others ignored
        {AA_BYPASS, "xx--bypass[].", BP_MIME, BP_MIME},    // empty: no change
        {AA_BYPASS, "xx--bypass[cdeimprw].", 0,
         BP_COOKIE | BP_DNSBL | BP_UNUSED | BP_ICAP | BP_MIME | BP_FORWARD | BP_REDIRECT |
             BP_REWRITE},
        {AA_URLCOMMAND, "xx--bypass.", 0, 0}, // not allowed
        {AA_BYPASS, nullptr, BP_MIME, BP_MIME},
    };
    for (auto& c : cases) {
        CONNECTION_T conn;
        conn.allowed_actions = c.allowed;
        conn.bypass = c.before;
        if (c.label) {
            char* text = xstrdup(c.label);
            conn.url_command = url_command_parse(text);
            xfree(text);
        }
        bypass_check(&conn);
        EXPECT_EQ(conn.bypass, c.after) << (c.label ? c.label : "none");
        url_command_free(conn.url_command);
    }
}

// The interface host name is recognised ignoring case as the first path segment, in a Host header,
// as an absolute URL's whole host (not a prefix of a longer one) and as a CONNECT target. An
// origin-form request recognised through its Host header comes back typed HT_ABSOLUTE.
TEST(PipelineInterface, Recognition) {
    struct {
        const char* text;
        bool interface;
        int type_after;
    } cases[] = {
        {"GET /trovan.cfg/access HTTP/1.1\r\n\r\n", true, HT_ORIGIN},
        {"GET /TROVAN.CFG HTTP/1.1\r\n\r\n", true, HT_ORIGIN},
        {"GET /x HTTP/1.1\r\nHost: Trovan.Cfg\r\n\r\n", true, HT_ABSOLUTE},
        {"GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n", false, HT_ORIGIN},
        {"GET http://trovan.cfg/ HTTP/1.1\r\n\r\n", true, HT_ABSOLUTE},
        {"GET http://trovan.cfg.example/ HTTP/1.1\r\n\r\n", false, HT_ABSOLUTE},
        {"CONNECT trovan.cfg:443 HTTP/1.1\r\n\r\n", true, HT_CONNECT},
    };
    for (auto& c : cases) {
        CONNECTION_T conn;
        conn.request = http_header_parse_request(c.text);
        ASSERT_NE(conn.request, nullptr) << c.text;
        EXPECT_EQ(isthis_interface_request(&conn), c.interface) << c.text;
        EXPECT_EQ(conn.request->type, c.type_after) << c.text;
        http_header_free(conn.request);
    }
    // A null connection and a connection without a request are both not interface requests.
    EXPECT_FALSE(isthis_interface_request(nullptr));
    CONNECTION_T empty;
    EXPECT_FALSE(isthis_interface_request(&empty));
}

// ------------------------------------------------------------ whole requests

// A connection served over a socket pair: the test writes the client's
// bytes and reads what the proxy answers.
struct Served : ::testing::Test {
    // The connection under test; its client Socket wraps fds[0].
    CONNECTION_T c;
    // The test's end of the pair, -1 once a test has closed it.
    int peer = -1;

    void SetUp() override {
        processors.Clear();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c.client = new Socket(fds[0]);
        peer = fds[1];
        c.ip = "192.0.2.9";
        c.interface = "127.0.0.1";
        c.port = 8080;
        c.id = 42;
        // A two-second timeout bounds every wait handle_request makes on the client.
        c.timeout = 2;
    }
    void TearDown() override {
        // Runs first so per-request state is released while the body and client socket still
        // exist.
        pipeline_request_done(&c);
        delete c.body;
        delete c.client;
        if (peer >= 0) close(peer);
        processors.Clear();
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Flushes the proxy's buffered output first, then reads until 300 ms pass without data or the
    // peer sees end of stream.
    std::string received() {
        if (c.client) c.client->Flush();
        std::string out;
        char buf[8192];
        struct pollfd p = {peer, POLLIN, 0};
        while (poll(&p, 1, 300) > 0) {
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, n);
        }
        return out;
    }
};

// The template command in the host is answered by the proxy itself with a 200 page named in
// X-Template, the URL shown with its port and escaped; the log gets the method, client id and
// listening port, and the identity falls back to anonymous at the client's address.
TEST_F(Served, TemplateCommandIsAnsweredAndLogged) {
    send("GET http://xx--template[blocked].www.example.com/a?b=<c> HTTP/1.1\r\n\r\n");
    handle_request(&c);
    std::string out = received();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("X-Template: blocked\r\n"), std::string::npos);
    EXPECT_NE(out.find("Cache-Control: no-cache\r\n"), std::string::npos);
    // the URL reaches the page HTML-escaped
    EXPECT_NE(out.find("http://www.example.com:80/a?b=&lt;c&gt; is blocked"), std::string::npos)
        << out;
    EXPECT_EQ(c.log.status, 200);
    EXPECT_EQ(c.log.method, "GET");
    EXPECT_EQ(c.log.client_id, 42u);
    EXPECT_EQ(c.log.interface_port, "8080");
    EXPECT_EQ(c.variables["CLIENTID"], "42");
    EXPECT_EQ(c.identity, "anonymous@192.0.2.9");
}

// The peer closes before sending a byte: nothing is answered, the log shows status 0 with the
// keep-alive timeout reason and a denied cache code, and the connection is not kept alive.
TEST_F(Served, ClosedBeforeAnyRequest) {
    close(peer);
    peer = -1;
    handle_request(&c);
    EXPECT_EQ(c.log.status, 0);
    EXPECT_EQ(c.log.reason, "keepalive timeout");
    EXPECT_EQ(c.log.cache_code, CC_TCP_DENIED);
    EXPECT_EQ(c.keepalive_client, 0);
}

// Both Content-Length and chunked encoding on one request is answered 400 and the connection is
// not kept alive.
TEST_F(Served, HeaderErrorsAreAnsweredWithTheirStatusAndClose) {
    send("GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n");
    handle_request(&c);
    std::string out = received();
    EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
    EXPECT_EQ(c.keepalive_client, 0);
    EXPECT_EQ(c.log.status, 400);
    EXPECT_EQ(c.log.reason, "invalid headers");
}

// A url command whose option holds angle brackets is refused with 400 and no Location header.
TEST_F(Served, MalformedCommandIsRefused) {
    send("GET http://xx--t[a<b>].www.example.com/ HTTP/1.1\r\n\r\n");
    handle_request(&c);
    std::string out = received();
    EXPECT_EQ(out.rfind("HTTP/1.1 400 ", 0), 0u) << out;
    EXPECT_EQ(out.find("Location"), std::string::npos);
    EXPECT_EQ(c.log.reason, "invalid url command");
}

// The header text is read as a NUL-terminated string; the replacement is stored with its
// terminator (size + 1) and 0 is returned so the pipeline goes on with the new text.
int rewrite_host(CONNECTION_T*, Filebuf* header) {
    std::string text(header->data, strnlen(header->data, header->size));
    size_t at = text.find("original.example");
    if (at == std::string::npos) return 0;
    text.replace(at, strlen("original.example"), "xx--template[nofile].other.example");
    header->Resize(0);
    header->Add(text.c_str(), text.size() + 1);
    return 0;
}

// The rewritten text is parsed as the request: the host becomes the rewritten one and the template
// command it now carries is answered.
TEST_F(Served, RequestHeaderProcessorsMayReplaceTheText) {
    processors.Add(rewrite_host, Stage::RequestHeaderText, "rewrite_host");
    send("GET http://original.example/f HTTP/1.1\r\n\r\n");
    handle_request(&c);
    std::string out = received();
    EXPECT_NE(out.find("X-Template: nofile"), std::string::npos) << out;
    EXPECT_STREQ(c.request->host, "other.example");
}

// Builds its own 403 response header and body and returns 1, so the pipeline answers with these
// instead of going on.
int deny_all(CONNECTION_T* c, Filebuf* body) {
    c->response = header_new();
    c->response->type = HT_RESPONSE;
    c->response->code = 403;
    body->Resize(0);
    body->Add("denied", 6);
    c->log.status = 403;
    return 1;
}

// One write carries a POST with a 4-byte body and a second GET behind it. The denied POST is
// answered from the processor's body, its response header is released afterwards, and the 4 body
// bytes are dropped so the next parse starts at the GET.
TEST_F(Served, AccessProcessorAnswersAndTheBodyIsDiscarded) {
    processors.Add(deny_all, Stage::Access, "deny_all");
    send("POST http://www.example.com/ HTTP/1.1\r\nContent-Length: 4\r\n"
         "Proxy-Authorization: Basic eDp5\r\n\r\nabcd"
         "GET http://xx--template[nofile].example.com/ HTTP/1.1\r\n\r\n");
    handle_request(&c);
    std::string out = received();
    EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Content-Length: 6\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 6), "denied");
    EXPECT_EQ(c.response, nullptr);
    // the allowed actions stay what the processor left: nothing
    EXPECT_EQ(c.allowed_actions, 0u);

    // the next request on the connection starts cleanly after the body
    pipeline_request_done(&c);
    // Cleared so the second request is not denied as well.
    processors.Clear();
    handle_request(&c);
    out = received();
    EXPECT_NE(out.find("X-Template: nofile"), std::string::npos) << out;
}

// RequestCheck processors are called with a null body.
int block_request(CONNECTION_T*, Filebuf* body) {
    EXPECT_EQ(body, nullptr);
    return 1;
}

// A refusal at the request check writes nothing to the client and logs a denied cache code.
TEST_F(Served, RequestCheckProcessorDenies) {
    processors.Add(block_request, Stage::RequestCheck, "block_request");
    send("GET http://www.example.com/ HTTP/1.1\r\n\r\n");
    handle_request(&c);
    EXPECT_EQ(c.log.cache_code, CC_TCP_DENIED);
    EXPECT_EQ(received(), "");
}

// A 10-byte body over a 3-byte limit gets the uploadlimit page with status 403; the log records
// the declared size, the limit section as filter and the limit as reason, and the connection is
// not kept alive.
TEST_F(Served, UploadLimit) {
    c.upload_limit = 3;
    send("POST http://www.example.com/ HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
    handle_request(&c);
    std::string out = received();
    EXPECT_NE(out.find("X-Template: uploadlimit"), std::string::npos) << out;
    EXPECT_NE(out.find("upload limit of 3 bytes"), std::string::npos);
    EXPECT_EQ(c.log.status, 403);
    EXPECT_EQ(c.log.size, 10);
    EXPECT_EQ(c.log.filter, "limit_section");
    EXPECT_EQ(c.log.reason, "3");
    EXPECT_EQ(c.keepalive_client, 0);
}

// Stays -1 unless record_body runs.
int seen_body_size = -1;
// By the RequestBody stage a chunked body is already joined: chunked is cleared and content_length
// equals the joined size.
int record_body(CONNECTION_T* c, Filebuf* body) {
    seen_body_size = (int)body->size;
    EXPECT_FALSE(c->request->chunked);
    EXPECT_EQ(c->request->content_length, body->size);
    return 1; // handled: stop here
}

// Chunks of 3 and 4 bytes, one with an extension, join into 7 bytes, and the body is no longer
// marked pending.
TEST_F(Served, ChunkedBodyIsJoinedWithinTheCap) {
    processors.Add(record_body, Stage::RequestBody, "record_body");
    c.response = nullptr;
    send("POST http://www.example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n");
    handle_request(&c);
    EXPECT_EQ(seen_body_size, 7);
    EXPECT_EQ(std::string(c.body->data, c.body->size), "abcdefg");
    EXPECT_FALSE(c.request->flags & HF_BODY_PENDING);
}

// Only the header of a 100000000-byte body is sent; it is streamed rather than held, so the buffer
// stays empty and upload_size takes the declared length. The body left unread ends the connection
// after the page.
TEST_F(Served, LongBodyIsStreamedNotBuffered) {
    send("POST http://xx--template[nofile].www.example.com/ HTTP/1.1\r\n"
         "Content-Length: 100000000\r\n\r\n");
    handle_request(&c);
    EXPECT_TRUE(c.flags & CF_STREAM_BODY);
    EXPECT_EQ(c.body->size, 0u);
    EXPECT_EQ(c.upload_size, 100000000);
    // the page was sent, and the unread body ends the connection
    EXPECT_NE(received().find("X-Template: nofile"), std::string::npos);
    EXPECT_EQ(c.keepalive_client, 0);
}

// With parent proxy credentials set, a body one byte over PIPELINE_BODY_BUFFER_MAX is refused with
// 413 instead of being streamed, and the connection is not kept alive.
TEST_F(Served, LongBodyWithParentCredentialsIsRefused) {
    c.proxy_user = "parent";
    std::string length = std::to_string(PIPELINE_BODY_BUFFER_MAX + 1);
    send("POST http://www.example.com/ HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n");
    handle_request(&c);
    EXPECT_EQ(received().rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u);
    EXPECT_EQ(c.log.status, 413);
    EXPECT_EQ(c.keepalive_client, 0);
}

int seen_access_body = -1;
// Records the page's size before filling it, to show it arrives empty.
int refuse_and_look(CONNECTION_T* c, Filebuf* page) {
    // what access control gets is a page to fill, never the request body
    seen_access_body = (int)page->size;
    return deny_all(c, page);
}

// Only the first 1000 body bytes are sent in both rows. The 1000-byte body is dropped and the
// connection stays usable; one a byte over PIPELINE_PREADMIT_MAX is not read, so the connection is
// not kept alive. No row leaves a body on the connection.
TEST_F(Served, NoBodyIsReadBeforeAccessControlAdmits) {
    processors.Add(refuse_and_look, Stage::Access, "refuse_and_look");
    // A short body is dropped and the connection goes on; a long one is not
    // read at all and the connection ends.
    struct {
        size_t length;
        int keepalive;
    } cases[] = {{1000, 1}, {(size_t)PIPELINE_PREADMIT_MAX + 1, 0}};
    for (const auto& k : cases) {
        std::string body(k.length, 'b');
        send("POST http://www.example.com/ HTTP/1.1\r\nContent-Length: " +
             std::to_string(k.length) + "\r\n\r\n" + body.substr(0, 1000));
        handle_request(&c);
        std::string out = received();
        EXPECT_EQ(out.rfind("HTTP/1.1 403 ", 0), 0u) << out;
        EXPECT_EQ(seen_access_body, 0);
        EXPECT_EQ(c.keepalive_client, k.keepalive) << k.length;
        EXPECT_EQ(c.body, nullptr);
        pipeline_request_done(&c);
    }
}

// 16 bytes, less than the 20-byte bodies below.
uint64_t tiny_budget() { return 16; }

// The chunk size 14 is hexadecimal for 20 bytes, over the 16-byte budget; a chunked body would
// have to be held, so it gets 503 and the connection is not kept alive. pipeline_request_done
// gives back any reservation.
TEST_F(Served, BodiesBeyondTheBudgetStreamOrGet503) {
    request_policy.bodybudget_get = tiny_budget;
    // chunked: it would have to be held, so it is refused
    send("POST http://www.example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "14\r\n01234567890123456789\r\n0\r\n\r\n");
    handle_request(&c);
    EXPECT_EQ(received().rfind("HTTP/1.1 503 ", 0), 0u);
    EXPECT_EQ(c.log.status, 503);
    EXPECT_EQ(c.keepalive_client, 0);
    pipeline_request_done(&c);
    EXPECT_EQ(c.body_reserved, 0u);
    // with a length: streamed instead of held
    delete c.body;
    c.body = nullptr;
    // The same 20 bytes with a Content-Length are streamed instead, and nothing is reserved.
    send("POST http://xx--template[nofile].www.example.com/ HTTP/1.1\r\n"
         "Proxy-Authorization: Basic eDp5\r\nContent-Length: 20\r\n\r\n01234567890123456789");
    handle_request(&c);
    EXPECT_TRUE(c.flags & CF_STREAM_BODY);
    EXPECT_EQ(c.body_reserved, 0u);
    // Reset so later tests do not use the tiny budget.
    request_policy.bodybudget_get = nullptr;
}

// Each row sets allowed_actions through the access processor and shows the refusal: an origin-form
// request with only AA_PROXY, an absolute one with only AA_TRANSPARENT, a transparent request
// without Host or without AA_HOST, a Host naming port 8080 (the connection's own port here)
// answered 405, and a CONNECT without the right to it.
TEST_F(Served, RefusedKindsAndTransparentRequests) {
    struct {
        const char* text;
        uint32_t allowed; // allowed_actions set by an access processor
        int status;       // log status
        const char* reason;
        const char* page;
    } cases[] = {
        {"GET /x HTTP/1.1\r\nHost: a.example\r\n\r\n", AA_PROXY, 403, "Transparent", "noaccess"},
        {"GET http://a.example/ HTTP/1.1\r\n\r\n", AA_TRANSPARENT, 403, "Proxy", "noaccess"},
        {"GET /x HTTP/1.1\r\n\r\n", AA_TRANSPARENT | AA_HOST, 403, "malformatted request",
         "nofile"},
        {"GET /x HTTP/1.1\r\nHost: a.example\r\n\r\n", AA_TRANSPARENT, 403, "malformatted request",
         "nofile"},
        {"GET /x HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", AA_TRANSPARENT | AA_HOST, 405,
         "request to 8080", "nofile"},
        {"CONNECT a.example:443 HTTP/1.1\r\n\r\n", AA_PROXY, 403, "CONNECT Method", nullptr},
    };
    // Static because a lambda without captures is needed to pass as a processor function; it still
    // reads the current row's value.
    static uint32_t allowed;
    auto grant = [](CONNECTION_T* conn, Filebuf*) {
        conn->allowed_actions = allowed;
        return 0;
    };
    processors.Add(grant, Stage::Access, "grant");
    for (auto& k : cases) {
        allowed = k.allowed;
        send(k.text);
        handle_request(&c);
        std::string out = received();
        EXPECT_EQ(c.log.status, k.status) << k.text;
        EXPECT_EQ(c.log.reason, k.reason) << k.text;
        if (k.page) {
            EXPECT_NE(out.find(std::string("X-Template: ") + k.page), std::string::npos) << out;
        } else {
            // a CONNECT gets the error status alone, never a 2xx
            EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << out;
            EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos) << out;
            EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
        }
        pipeline_request_done(&c);
        delete c.body;
        c.body = nullptr;
        // Reset to -1 so each row starts from the same keep-alive state.
        c.keepalive_client = -1;
    }
}

} // namespace

namespace {

// Stops the pipeline at the body stage, so nothing is forwarded once the body is read.
int stop_here(CONNECTION_T*, Filebuf*) {
    return 1;
}

TEST_F(Served, ExpectContinueGetsTheGoAheadBeforeABufferedBody) {
    processors.Add(stop_here, Stage::RequestBody, "stop_here");
    // credentials force buffering; the client waits for the go-ahead
    send("POST http://u:p@www.example.com/ HTTP/1.1\r\nContent-Length: 3\r\n"
         "Expect: 100-continue\r\n\r\n");
    // The client thread waits for the interim 100 Continue and only then writes the 3 body bytes;
    // handle_request blocks on those bytes, and join comes before the body is checked.
    std::thread client([this] {
        char buf[64] = {};
        struct pollfd p = {peer, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 5000), 0);
        ssize_t n = read(peer, buf, sizeof buf - 1);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "HTTP/1.1 100 Continue\r\n\r\n");
        EXPECT_EQ(write(peer, "abc", 3), 3);
    });
    handle_request(&c);
    client.join();
    EXPECT_EQ(std::string(c.body->data, c.body->size), "abc");
}

// A 3-byte body over a 1-byte limit is refused before the client is told to continue, and since
// its body is never read the connection is not kept alive.
TEST_F(Served, RefusalDoesNotInviteAnExpectedBody) {
    c.upload_limit = 1;
    send("POST http://www.example.com/ HTTP/1.1\r\nContent-Length: 3\r\n"
         "Expect: 100-continue\r\n\r\n");
    handle_request(&c);
    std::string out = received();
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("X-Template: uploadlimit"), std::string::npos);
    EXPECT_EQ(c.keepalive_client, 0);
}

// After the request is served, the profile facts hook reads the request from the connection: the
// host without the command labels, the path, port 81 from the URL, the url command names in order,
// and no response.
TEST_F(Served, ProfileFactsSeeTheRequestAndItsCommands) {
    send("GET http://xx--template[nofile].xx--fresh.www.example.com:81/p HTTP/1.1\r\n\r\n");
    handle_request(&c);
    ASSERT_NE(profile_facts_hook, nullptr);
    PROFILE_FACTS facts;
    profile_facts_hook(&c, &facts);
    EXPECT_TRUE(facts.request);
    EXPECT_EQ(facts.host.value_or(""), "www.example.com");
    EXPECT_EQ(facts.file.value_or(""), "/p");
    EXPECT_EQ(facts.port, 81);
    ASSERT_TRUE(facts.url_commands.has_value());
    EXPECT_EQ(*facts.url_commands, (std::vector<std::string>{"template", "fresh"}));
    EXPECT_FALSE(facts.response);
}

} // namespace
