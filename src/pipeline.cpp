// PLACEHOLDER request step, to be replaced by the request pipeline.
//
// Reads one request header block (request line and fields up to the blank
// line, bounded in lines and line length), skips a small request body, and
// answers "HTTP/1.1 200 OK" with a short text body that names the client
// id, the worker's thread slot and thread id, and the request number on
// the connection. "Connection: close" (and HTTP/1.0 without keep-alive)
// ends the connection after the answer.
#include "pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "connection.h"
#include "log.h"
#include "main.h"
#include "socket.h"

namespace {

// Limits: 100 field lines after the request line, 8192 bytes per line read, and a dropped body of
// at most 1048576 bytes.
constexpr int MAX_HEADER_LINES = 100;
constexpr int64_t MAX_LINE = 8192;
constexpr int64_t MAX_BODY = 1 << 20;

// Needs a NUL-terminated input, so "  Host: a\r\n" becomes "Host: a".
std::string trim(const char* s) {
    while (*s == ' ' || *s == '\t') s++;
    std::string v(s);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' ||
                          v.back() == '\t'))
        v.pop_back();
    return v;
}

// Matches the token case-insensitively anywhere in the value, not only as a whole comma-separated
// item; an empty token always matches.
bool has_token(const std::string& value, const char* token) {
    size_t n = strlen(token);
    for (size_t i = 0; i + n <= value.size(); i++) {
        if (strncasecmp(value.c_str() + i, token, n) == 0) return true;
    }
    return false;
}

} // namespace

int handle_request(CONNECTION_T* connection) {
    Socket* client = connection->client;
    if (!client) return 0;
    client->Set_timeout(CLIENT_POOL_TIMEOUT);
    connection->log.Reset();

    std::string line(static_cast<size_t>(MAX_LINE), '\0');
    int64_t got = client->GetLine(line.data(), MAX_LINE, connection->timeout);
    // No request line arrived. When none had come on this connection before, keep-alive is
    // switched off.
    if (got <= 0) {
        if (connection->requests == 0) connection->keepalive_client = 0;
        putlog(LOG_WARNING | LOG_REQUESTS, "timeout waiting for request #%d header from %s",
               connection->requests, connection->ip.c_str());
        return 0;
    }
    std::string request_line = trim(line.c_str());
    // HTTP/1.0 is recognised only as the last eight characters of the trimmed request line.
    bool http10 = request_line.size() >= 8 &&
                  request_line.compare(request_line.size() - 8, 8, "HTTP/1.0") == 0;
    std::string connection_field;
    int64_t content_length = 0;
    bool complete = false;
    // Only a blank line sets complete. Connection and Proxy-Connection values are joined with
    // trailing commas, e.g. "close,keep-alive,"; a repeated Content-Length keeps the last value.
    for (int i = 0; i < MAX_HEADER_LINES; i++) {
        got = client->GetLine(line.data(), MAX_LINE, connection->timeout);
        if (got <= 0) break;
        std::string field = trim(line.c_str());
        if (field.empty()) {
            complete = true;
            break;
        }
        if (strncasecmp(field.c_str(), "Connection:", 11) == 0 ||
            strncasecmp(field.c_str(), "Proxy-Connection:", 17) == 0) {
            connection_field.append(trim(strchr(field.c_str(), ':') + 1));
            connection_field.push_back(',');
        } else if (strncasecmp(field.c_str(), "Content-Length:", 15) == 0) {
            content_length = strtoll(field.c_str() + 15, nullptr, 10);
        }
    }
    // A refused request also ends keep-alive, so unread header or body bytes are never read as a
    // next request.
    if (!complete || content_length < 0 || content_length > MAX_BODY) {
        putlog(LOG_WARNING | LOG_REQUESTS, "invalid header recieved from %s",
               connection->ip.c_str());
        connection->keepalive_client = 0;
        return 0;
    }
    // Drops the body in chunks of at most 8192 bytes, e.g. 20000 bytes as 8192, 8192 and 3616 when
    // each read is full; a failed read ends keep-alive.
    for (int64_t left = content_length; left > 0;) {
        int64_t n = client->Read(line.data(), std::min(left, MAX_LINE), connection->timeout);
        if (n <= 0) {
            connection->keepalive_client = 0;
            return 0;
        }
        left -= n;
    }

    // HTTP/1.0 stays open only with a keep-alive token; other versions stay open unless close
    // appears.
    bool keep = http10 ? has_token(connection_field, "keep-alive")
                       : !has_token(connection_field, "close");
    char body[160];
    int body_len = snprintf(body, sizeof body, "client %u slot %d thread %ld request %d\n",
                            connection->id, connection->thread_slot,
                            static_cast<long>(syscall(SYS_gettid)), connection->requests + 1);
    client->PutSock("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                    "Connection: %s\r\n\r\n",
                    body_len, keep ? "keep-alive" : "close");
    client->Write(body, body_len);
    client->Flush();
    // A failed write marks the client gone; the keep-alive choice is still stored.
    if (client->Failed()) connection->flags |= CF_CLIENT_GONE;
    connection->keepalive_client = keep ? 1 : 0;
    // The method is the text before the first space, or the whole line when there is no space.
    connection->log.method = request_line.substr(0, request_line.find(' '));
    connection->log.status = 200;
    return 1;
}

// Always false, so the key is never filled.
bool pipeline_pool_key(CONNECTION_T*, POOL_KEY*) { return false; }

void pipeline_request_done(CONNECTION_T*) {}
