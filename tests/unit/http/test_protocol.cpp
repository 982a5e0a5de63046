/*
 * Runs the HTTP protocol layer against real peer processes. nginx is the origin, two dante SOCKS
 * servers listen (one demands a user name and password), and squid is the HTTP parent, each on a
 * free loopback port. Each test points a Wired connection at one peer through route, then drives
 * protocol_start, protocol_http or protocol_connect. The peers start once per suite in
 * SetUpTestSuite and are stopped in TearDownTestSuite. While a protocol call runs on the test
 * thread, a browser thread reads the client end so neither side blocks on a full socket. Both the
 * dante and squid configurations refuse port 1, which gives the failure cases.
 */
#include <atomic>
#include <gtest/gtest.h>

#include <crypt.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "base/mem.h"
#include "net/network.h"
#include "http/proto_http.h"
#include "http/protocol.h"
#include "net/serverpool.h"
#include "http/transfer.h"
#include "upstream_test_util.h"

using namespace upstream_test;

namespace {

// Real peers: an nginx origin, a dante SOCKS server and a squid parent.
class Peers : public ::testing::Test {
  protected:
    // Temporary directory holding every config, log, pid file, temp path and the origin's document
    // root; it is removed whole at teardown.
    static inline std::string dir;
    // Ports come from free_port during SetUpTestSuite and are baked into the config files, so they
    // must be chosen before any config is written.
    static inline int origin = 0, socks = 0, parent = 0, socks_auth = 0;
    // Children in start order: nginx, open dante, squid, dante with users; -1 marks a peer that
    // was never forked and is skipped at teardown.
    static inline pid_t pids[4] = {-1, -1, -1, -1};

    // dante checks user names against the system's password files: it runs
    // in a mount namespace of its own that sees extended copies.
    static pid_t spawn_dante_with_users() {
        // The existing files are copied first so every real account still resolves; only the test
        // user is appended.
        std::ifstream pin("/etc/passwd"), sin("/etc/shadow");
        std::string passwd((std::istreambuf_iterator<char>(pin)), {});
        std::string shadow((std::istreambuf_iterator<char>(sin)), {});
        std::ofstream(dir + "/passwd")
            << passwd << "socksuser:x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
        // The password is hashed with crypt so dante's user name check can verify "s3cret" against
        // this shadow line.
        std::ofstream(dir + "/shadow")
            << shadow << "socksuser:" << crypt("s3cret", "$6$trovantest$")
            << ":19000:0:99999:7:::\n";
        // Unlike the open dante, this one requires the username method, so a SOCKS5 handshake
        // without valid credentials is refused.
        std::ofstream(dir + "/dante-auth.conf")
            << "logoutput: " << dir << "/dante-auth.log\ninternal: 127.0.0.1 port = " << socks_auth
            << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: username\n"
            << "user.privileged: root\nuser.unprivileged: nobody\n"
            << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
            << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
        // The child makes a private mount namespace before bind-mounting the copies, so the host's
        // /etc files are never shadowed; this needs CAP_SYS_ADMIN.
        pid_t pid = fork();
        if (pid == 0) {
            // Exit code 126 marks a namespace or mount failure, and 127 marks a failed exec, so
            // the two can be told apart.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
                mount((dir + "/shadow").c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)
                _exit(126);
            // Peer output goes to /dev/null so it does not mix with the test report.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/sbin/danted", "danted", "-f", (dir + "/dante-auth.conf").c_str(), "-p",
                  (dir + "/dante-auth.pid").c_str(), (char*)nullptr);
            _exit(127);
        }
        return pid;
    }

    // Taking args by value keeps the strings alive and writable in the child until execv. execv
    // does no PATH search, so args[0] must be a full path.
    static pid_t spawn(std::vector<std::string> args) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/trovan-peers-XXXXXX";
        dir = mkdtemp(tmpl);
        // mkdtemp creates the directory 0700; widening it lets peers running under other accounts,
        // such as dante's unprivileged nobody, use it.
        chmod(dir.c_str(), 0777);
        mkdir((dir + "/www").c_str(), 0755);
        mkdir((dir + "/temp").c_str(), 0755);
        std::ofstream(dir + "/www/small.txt") << "hello from the origin\n";
        origin = free_port();
        socks = free_port();
        parent = free_port();
        socks_auth = free_port();
        // Every nginx temp path is pointed inside dir, so the origin needs no default directories;
        // it serves dir/www on the origin port.
        std::ofstream(dir + "/nginx.conf")
            << "user root;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
            << "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << dir << "/temp/body;\n proxy_temp_path " << dir
            << "/temp/p;\n fastcgi_temp_path " << dir << "/temp/f;\n uwsgi_temp_path " << dir
            << "/temp/u;\n scgi_temp_path " << dir << "/temp/s;\n"
            << " server { listen 127.0.0.1:" << origin << "; root " << dir << "/www; }\n}\n";
        // The block rule for port 1 comes before the pass rule, so a SOCKS request to port 1 is
        // refused while every other loopback target passes.
        std::ofstream(dir + "/dante.conf")
            << "logoutput: " << dir << "/dante.log\ninternal: 127.0.0.1 port = " << socks
            << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
            << "user.privileged: root\nuser.unprivileged: nobody\n"
            << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
            << "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 port = 1\n}\n"
            << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
        // squid denies CONNECT to port 1 before allowing localnet, caches nothing so each request
        // reaches nginx, and has a shutdown lifetime of 0 so SIGTERM stops it quickly.
        std::ofstream(dir + "/squid.conf")
            << "http_port 127.0.0.1:" << parent << "\npid_filename " << dir
            << "/squid.pid\ncache_log " << dir << "/cache.log\naccess_log none\ncache deny all\n"
            << "cache_mem 8 MB\ncoredump_dir " << dir << "\nacl localnet src 127.0.0.0/8\n"
            << "acl refused port 1\nhttp_access deny CONNECT refused\n"
            << "http_access allow localnet\nhttp_access deny all\nshutdown_lifetime 0 seconds\n";
        pids[0] = spawn({"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c",
                         dir + "/nginx.conf", "-g", "daemon off;"});
        pids[1] = spawn({"/usr/sbin/danted", "-f", dir + "/dante.conf", "-p", dir + "/dante.pid"});
        pids[2] = spawn({"/usr/sbin/squid", "-N", "-f", dir + "/squid.conf"});
        pids[3] = spawn_dante_with_users();
        // Each peer must accept connections before any test runs; otherwise the first route could
        // meet a closed port.
        wait_port(origin);
        wait_port(socks_auth);
        wait_port(socks);
        wait_port(parent);
        // The global pool is created only if absent, so a pool made by another suite is reused.
        if (!server_pool) server_pool = new ServerPool();
        net_dns_init();
    }
    // SIGTERM is followed by waitpid so no peer outlives the suite as a zombie.
    static void TearDownTestSuite() {
        for (pid_t pid : pids) {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) {
        }
    }
    void SetUp() override { server_pool->Clean(1); }

    // Sets where the connection forwards (for FWD_DIRECT this is the origin itself) and replaces
    // any earlier request header with a freshly parsed one and an empty body buffer.
    static void route(Wired& w, int type, int port, const std::string& request) {
        w.c.forward_type = type;
        w.c.proxy_host = "127.0.0.1";
        w.c.proxy_port = port;
        http_header_free(w.c.request);
        w.c.request = http_header_parse_request(request.c_str());
        ASSERT_TRUE(w.c.request != nullptr);
        w.c.body = new Filebuf;
    }
    // Absolute-form request line, as a browser sends it to a proxy; the target is nginx's
    // small.txt.
    static std::string get_small() {
        return "GET http://127.0.0.1:" + std::to_string(origin) +
               "/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    // protocol_http on an opened route; what the client received.
    static std::string run_http(Wired& w) {
        // The reader runs concurrently with protocol_http, so large answers cannot stall on a full
        // socket buffer; the 1000 passed to read_all bounds how long it keeps reading.
        std::string got;
        std::thread browser([&] { got = read_all(w.client_peer, 1000); });
        protocol_http(&w.c);
        browser.join();
        return got;
    }
};

// GET through each route reaches the origin and comes back intact.
TEST_F(Peers, GetThroughEveryRoute) {
    // Direct goes to nginx itself, both SOCKS versions go to the open dante, and both parent kinds
    // go to squid.
    const std::pair<int, int*> routes[] = {{FWD_DIRECT, &origin},
                                           {FWD_SOCKS4, &socks},
                                           {FWD_SOCKS5, &socks},
                                           {FWD_HTTP_PARENT, &parent},
                                           {FWD_CONNECT, &parent}};
    for (auto [type, port] : routes) {
        Wired w;
        route(w, type, *port, get_small());
        ASSERT_GE(protocol_start(&w.c), 0) << type;
        std::string got = run_http(w);
        EXPECT_NE(got.find("200 OK"), std::string::npos) << type;
        // Matching after the blank line checks that the body follows the headers unchanged.
        EXPECT_NE(got.find("\r\n\r\nhello from the origin\n"), std::string::npos) << type;
    }
}

TEST_F(Peers, Socks5WithUserAndPassword) {
    struct Case {
        const char* user;
        const char* password;
        bool works;
    };
    // Correct credentials, a wrong password, and empty credentials; only the first may get past
    // the authenticated dante.
    for (Case k : {Case{"socksuser", "s3cret", true}, Case{"socksuser", "wrong", false},
                   Case{"", "", false}}) {
        Wired w;
        route(w, FWD_SOCKS5, socks_auth, get_small());
        w.c.proxy_user = k.user;
        w.c.proxy_password = k.password;
        if (!k.works) {
            // A refused handshake ends protocol_start with -2 before any HTTP is sent.
            EXPECT_EQ(protocol_start(&w.c), -2) << k.password;
            continue;
        }
        ASSERT_GE(protocol_start(&w.c), 0);
        std::string got = run_http(w);
        EXPECT_NE(got.find("\r\n\r\nhello from the origin\n"), std::string::npos);
    }
}

TEST_F(Peers, RefusedRoutesFailTheStart) {
    const std::string to_port_1 = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Both SOCKS versions hit dante's block rule for port 1. The start fails with -2 and leaves no
    // server socket behind.
    for (int type : {FWD_SOCKS4, FWD_SOCKS5}) {
        Wired w;
        route(w, type, socks, to_port_1);
        EXPECT_EQ(protocol_start(&w.c), -2) << type;
        EXPECT_EQ(w.c.server, nullptr);
    }
    // The parent refuses the tunnel with 403: no tunnel.
    Wired w;
    // squid's rule "deny CONNECT refused" answers 403 to the tunnel request.
    route(w, FWD_CONNECT, parent, to_port_1);
    EXPECT_EQ(protocol_start(&w.c), -2);
}

TEST_F(Peers, ConnectDirectAndThroughParent) {
    for (int type : {FWD_DIRECT, FWD_HTTP_PARENT}) {
        Wired w;
        // A client CONNECT, direct to nginx or through squid; after the 200, plain HTTP travels
        // inside the tunnel.
        std::string req = "CONNECT 127.0.0.1:" + std::to_string(origin) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin) + "\r\n\r\n";
        route(w, type, type == FWD_DIRECT ? origin : parent, req);
        ASSERT_GE(protocol_start(&w.c), 0);
        std::string got;
        // The browser reads the start of the reply, sends a GET through the tunnel, and reads the
        // answer. It then closes its end, which is what ends protocol_connect's relay.
        std::thread browser([&] {
            got = read_n(w.client_peer, 90);
            write_all(w.client_peer, "GET /small.txt HTTP/1.0\r\n\r\n");
            got += read_all(w.client_peer, 2000);
            w.close_client_peer();
        });
        EXPECT_EQ(protocol_connect(&w.c), 0);
        browser.join();
        EXPECT_EQ(got.rfind("HTTP/1.1 200 Connection Established\r\n", 0), 0u) << got;
        EXPECT_NE(got.find("hello from the origin"), std::string::npos) << type;
        // A tunnel uses up the client connection, so keep-alive must be off afterwards.
        EXPECT_EQ(w.c.keepalive_client, 0);
    }
}

// A parent that refuses CONNECT: the client sees a failure, never a 200.
TEST_F(Peers, ParentRefusalOfConnectReachesTheClient) {
    // Sent as a normal request to the parent, so squid itself gets the CONNECT and refuses port 1.
    // The client must receive 503 and the log must record CC_TCP_CONNECTION_FAILED.
    Wired w;
    route(w, FWD_HTTP_PARENT, parent, "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    ASSERT_GE(protocol_start(&w.c), 0);
    std::string got;
    std::thread browser([&] { got = read_all(w.client_peer, 2000); });
    protocol_connect(&w.c);
    browser.join();
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    EXPECT_EQ(w.c.log.cache_code, CC_TCP_CONNECTION_FAILED);
}

// A request whose server closes without answering is sent once more on a new
// connection only when its method is idempotent; a POST is never sent twice.
TEST_F(Peers, OnlyIdempotentRequestsAreRetried) {
    // Expected number of connections the fake server accepts per method: 1 means no retry, 2 means
    // one retry.
    const std::pair<const char*, int> cases[] = {{"POST", 1}, {"PATCH", 1}, {"GET", 2}, {"PUT", 2}};
    for (auto [method, attempts] : cases) {
        Wired w;
        // Binding with a zeroed port picks a free ephemeral port; getsockname then reads which
        // one.
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l, 4);
        socklen_t len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        int port = ntohs(a.sin_port);
        std::atomic<int> accepted{0};
        std::atomic<bool> done{false};
        std::thread server([&] {
            // Takes each request and closes without answering, until the
            // proxy side has given up (every attempt is made by then).
            for (;;) {
                // The 100 ms poll lets the loop see done without blocking in accept forever; the
                // loop stops only once a poll times out after done is set.
                pollfd p{l, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) {
                    if (done) break;
                    continue;
                }
                int fd = accept(l, nullptr, nullptr);
                accepted++;
                read_all(fd, 200);
                close(fd);
            }
        });
        // Content-Length 3 matches the body "a=1" added below.
        std::string req = std::string(method) + " http://127.0.0.1:" + std::to_string(port) +
                          "/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
        route(w, FWD_DIRECT, 0, req);
        w.c.body->Add("a=1", 3);
        w.c.request->flags &= ~HF_BODY_PENDING; // read by the pipeline already
        ASSERT_GE(protocol_start(&w.c), 0);
        std::string got = run_http(w);
        // done is set only after run_http returns, so every attempt has already connected by then.
        done = true;
        server.join();
        close(l);
        EXPECT_EQ(accepted.load(), attempts) << method;
        // Once every permitted attempt has failed, the client gets a 503 and no partial answer.
        EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    }
}

} // namespace
