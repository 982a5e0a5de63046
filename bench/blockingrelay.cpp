// The least a proxy with one blocking thread per client connection can do:
// each client keeps one thread and one upstream connection for its life; a
// request is read, its absolute URL cut to a path, sent upstream, and the
// response (Content-Length bodies only) is copied back. No parsing beyond
// that, no logging, no pool hand-over. `bench/run relayfloor` compares it
// with the direct run and with Trovan, to show how far the blocking model
// itself can go on the machine at hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr size_t kArea = 256 * 1024;
int origin_port = 0;

int connect_origin() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(origin_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads until a complete header is in area[0, *have); returns its length or 0.
size_t read_header(int fd, char* area, size_t* have) {
    for (;;) {
        std::string_view v(area, *have);
        size_t end = v.find("\r\n\r\n");
        if (end != std::string_view::npos) return end + 4;
        if (*have == kArea) return 0;
        ssize_t r = recv(fd, area + *have, kArea - *have, 0);
        if (r <= 0) return 0;
        *have += static_cast<size_t>(r);
    }
}

int64_t content_length(std::string_view header) {
    for (size_t at = 0; (at = header.find("\r\n", at)) != std::string_view::npos;) {
        at += 2;
        if (header.size() - at > 15 && strncasecmp(header.data() + at, "Content-Length:", 15) == 0)
            return atoll(header.data() + at + 15);
    }
    return 0;
}

void serve(int client) {
    auto in = std::make_unique<char[]>(kArea);
    auto out = std::make_unique<char[]>(kArea);
    size_t in_have = 0;
    int origin = connect_origin();
    while (origin >= 0) {
        size_t len = read_header(client, in.get(), &in_have);
        if (len == 0) break;
        // "GET http://host:port/path HTTP/1.1" becomes "GET /path HTTP/1.1".
        std::string_view req(in.get(), len);
        size_t sp = req.find(' ');
        size_t scheme = req.find("://", sp);
        size_t path = scheme == std::string_view::npos ? sp + 1 : req.find('/', scheme + 3);
        std::string upstream;
        upstream.reserve(len);
        upstream.append(req.substr(0, sp + 1)).append(req.substr(path));
        memmove(in.get(), in.get() + len, in_have - len);
        in_have -= len;
        if (!send_all(origin, upstream.data(), upstream.size())) break;

        size_t out_have = 0;
        size_t hlen = read_header(origin, out.get(), &out_have);
        if (hlen == 0) break;
        int64_t left = content_length(std::string_view(out.get(), hlen)) -
                       static_cast<int64_t>(out_have - hlen);
        if (!send_all(client, out.get(), out_have)) break;
        while (left > 0) {
            ssize_t r = recv(origin, out.get(), kArea, 0);
            if (r <= 0 || !send_all(client, out.get(), static_cast<size_t>(r))) {
                left = -1;
                break;
            }
            left -= r;
        }
        if (left < 0) break;
    }
    if (origin >= 0) close(origin);
    close(client);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s listen-port origin-port\n", argv[0]);
        return 2;
    }
    origin_port = atoi(argv[2]);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 512) != 0) {
        perror("listen");
        return 1;
    }
    for (;;) {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0) continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, c).detach();
    }
}
