// Helpers shared by the transfer, protocol and HTTP client tests: loopback
// TCP pairs, a connection record wired to them, and peer threads.
#pragma once
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "core/connection.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "net/socket.h"

namespace upstream_test {

// Two connected loopback TCP descriptors: {ours, peer}.
inline std::pair<int, int> tcp_pair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = accept(l, nullptr, nullptr);
    close(l);
    return {c, s};
}

inline void write_all(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// Reads until the peer closes or `idle_ms` pass without data.
inline std::string read_all(int fd, int idle_ms = 3000) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, idle_ms) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads exactly n bytes (less when the peer closes or 5 seconds pass idle).
inline std::string read_n(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7919) % 251);
    return s;
}

// A connection whose client and server sockets are loopback pairs; the test
// holds the far ends (client_peer plays the browser, server_peer the origin).
struct Wired {
    CONNECTION_T c;
    int client_peer = -1;
    int server_peer = -1;
    Wired() {
        auto [cl, cp] = tcp_pair();
        auto [sv, sp] = tcp_pair();
        c.client = new Socket(cl);
        c.server = new Socket(sv);
        client_peer = cp;
        server_peer = sp;
        c.ip = "127.0.0.1";
        c.connect_timeout = 5;
        c.timeout = 5;
    }
    ~Wired() {
        delete c.client;
        delete c.server;
        c.client = c.server = nullptr;
        http_header_free(c.request);
        http_header_free(c.response);
        c.request = c.response = nullptr;
        delete c.body;
        c.body = nullptr;
        if (client_peer >= 0) close(client_peer);
        if (server_peer >= 0) close(server_peer);
    }
    void close_server_peer() {
        close(server_peer);
        server_peer = -1;
    }
    void close_client_peer() {
        close(client_peer);
        client_peer = -1;
    }
};

// A free loopback port (bound and released).
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Waits until something accepts on the port (at most 10 seconds).
inline bool wait_port(int port) {
    for (int i = 0; i < 200; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        close(fd);
        if (r == 0) return true;
        usleep(50000);
    }
    return false;
}

} // namespace upstream_test
