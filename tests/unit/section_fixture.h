// Shared helpers of the template and URL filter tests: the shipped section
// file, documents, and a connection whose client socket is one end of a
// socket pair.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connection.h"
#include "http/header.h"
#include "base/mem.h"
#include "config/section.h"
#include "net/socket.h"

namespace fixture {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The shipped section file.
inline std::unique_ptr<tinyxml2::XMLDocument> schema() {
    auto doc = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    std::string path = std::string(TROVAN_SOURCE_DIR) + "/etc/trovan.sections.xml";
    EXPECT_EQ(doc->LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
    return doc;
}

inline std::unique_ptr<tinyxml2::XMLDocument> document(const std::string& body) {
    std::string text = "<?xml version=\"1.0\"?>\n<trovan>" + body + "</trovan>";
    auto doc = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    EXPECT_EQ(doc->Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    return doc;
}

// A connection with a request for protocol://host<file> and a client socket
// whose far end the test reads.
class Client {
  public:
    CONNECTION_T conn;
    int peer = -1;

    explicit Client(const char* host = "www.example.org", const char* file = "/",
                    int type = HT_ABSOLUTE) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair";
        conn.client = new Socket(fds[0]);
        peer = fds[1];
        conn.ip = "127.0.0.1";
        conn.request = header_new();
        conn.request->type = type;
        conn.request->method = xstrdup(type == HT_CONNECT ? "CONNECT" : "GET");
        conn.request->protocol = xstrdup(type == HT_CONNECT ? "connect" : "http");
        conn.request->host = xstrdup(host);
        conn.request->file = xstrdup(file);
        conn.request->port = 80;
    }
    ~Client() {
        http_header_free(conn.request);
        delete conn.client;
        close(peer);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Everything the proxy has written so far.
    std::string received() {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
};

// A received response split into its header block and body.
struct Response {
    std::string head;
    std::string body;
    explicit Response(const std::string& text) {
        size_t end = text.find("\r\n\r\n");
        head = text.substr(0, end == std::string::npos ? text.size() : end + 2);
        body = end == std::string::npos ? "" : text.substr(end + 4);
    }
    int status() const { return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0; }
    std::string field(const std::string& name) const {
        std::string key = "\r\n" + name + ": ";
        size_t at = head.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

} // namespace fixture
