/*
 * Gives the scanner connectors their common outcomes and plumbing. A scan ends in av_finish, which
 * maps a ScanResult to nothing (clean), to av_block (virus page and a 403 log record) or to
 * av_unscanned, which lets the response pass or sends the 503 error page, as the copied
 * SCAN_POLICY decides. av_cached_clean lets a buffering decision skip cache objects that were
 * already checked. AvTempFile, av_send_all and av_connect_local carry the body to a daemon through
 * a file, a send with bounded waits and a local socket.
 */
#include "scan/avscan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/filebuf.h"
#include "base/log.h"
#include "core/connection.h"
#include "core/flags.h"
#include "core/request_policy.h"
#include "http/header.h"
#include "policy/general.h"

bool av_cached_clean(CONNECTION_T* c, const char* scanner) {
    // A missing piece (no connection, no cache object, no cache_flags callback) or a revalidation
    // counts as not checked, so the body gets scanned.
    if (!c || !c->cache || (c->flags & CF_REVALIDATING) || !request_policy.cache_flags ||
        !(request_policy.cache_flags(c->cache) & CACHE_CLEAN))
        return false;
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "%s: cached file already checked for viruses", scanner);
    return true;
}

int av_block(CONNECTION_T* c, const char* scanner, const std::string& virus,
             const std::string& template_name) {
    c->variables["AVSCANNER"] = scanner;
    c->variables["VIRUSNAME"] = virus;
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->variables["FILTER"] = "Antivirus";
    c->variables["REASON"] = virus;
    c->log.filter = scanner;
    c->log.reason = virus;
    const std::string name = template_name.empty() ? "virus" : template_name;
    // A configured page that cannot be sent falls back to the built-in one,
    // so an infected download is never answered with nothing.
    if (!policy_send_template(name.c_str(), c, 200) && name != "virus")
        policy_send_template("virus", c, 200);
    // The page goes out with status 200, while the access-log record states TCP_DENIED and 403.
    c->log.set_cachecode(CC_TCP_DENIED);
    c->log.set_peercode(PC_DIRECT);
    c->log.peer = "trovan";
    c->log.status = 403;
    return 1;
}

int av_unscanned(CONNECTION_T* c, const char* scanner, const char* reason, bool pass) {
    const HEADER* r = c->request;
    // A missing request, host or file is logged as an empty string instead of being dereferenced.
    const char* host = r && r->host ? r->host : "";
    const char* file = r && r->file ? r->file : "";
    c->log.filter = scanner;
    c->log.reason = reason;
    if (pass) {
        // The flag records on the connection that this response went out without a verdict;
        // returning 0 lets the response continue.
        c->flags |= CF_UNSCANNED_OK;
        putlog(LOG_WARNING | LOG_ANTIVIRUS, "[IP:%s] %s: %s, passed unscanned: %s%s", c->ip.c_str(),
               scanner, reason, host, file);
        return 0;
    }
    putlog(LOG_WARNING | LOG_ANTIVIRUS, "[IP:%s] %s: %s, refused: %s%s", c->ip.c_str(), scanner,
           reason, host, file);
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    c->variables["FILTER"] = scanner;
    c->variables["REASON"] = reason;
    policy_send_template("error", c, 503);
    c->log.set_cachecode(CC_TCP_DENIED);
    c->log.set_peercode(PC_DIRECT);
    c->log.peer = "trovan";
    c->log.status = 503;
    return 1;
}

int av_finish(CONNECTION_T* c, const char* scanner, ScanResult result, const std::string& virus,
              const SCAN_POLICY& policy) {
    switch (result) {
    case ScanResult::CLEAN:
        c->flags |= CF_SCANNED_CLEAN;
        return 0;
    case ScanResult::INFECTED:
        return av_block(c, scanner, virus, policy.template_name);
    case ScanResult::OVERSIZED:
        return av_unscanned(c, scanner, "too large to scan", policy.pass_oversized);
    case ScanResult::FAILED:
        break;
    }
    // FAILED breaks out of the switch to reach this line, and so does any value outside the four
    // cases; pass_unscanned then decides.
    return av_unscanned(c, scanner, "virus scan failed", policy.pass_unscanned);
}

AvTempFile::~AvTempFile() {
    // Create clears path when it fails, so only a file that was fully written gets removed here.
    if (!path.empty()) unlink(path.c_str());
}

bool AvTempFile::Create(const Filebuf* body, const std::string& directory) {
    std::string dir = directory;
    // The directory comes from the argument first, then the general section's temporary directory,
    // then /tmp.
    if (dir.empty() && general_section) dir = general_section->tempdir_get();
    if (dir.empty()) dir = "/tmp";
    std::string name = dir + "/tvXXXXXX";
    // mkstemp rewrites the six X characters in place, so it must be given the string's own
    // writable buffer; it also creates the file exclusively.
    int fd = mkstemp(name.data());
    if (fd < 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "[system: mkstemp:%d:%s], in %s, failed to create %s", e,
               strerror(e), __func__, name.c_str());
        return false;
    }
    path = name;
    fchmod(fd, 0600);
    bool ok = true;
    // Save must report exactly body->size bytes, and a short write fails the whole file. A null or
    // empty body leaves an empty file.
    if (body && body->size > 0) ok = body->Save(fd) == static_cast<int64_t>(body->size);
    // A failing close also fails Create.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "antivirus: cannot write the temporary file %s",
               path.c_str());
        unlink(path.c_str());
        path.clear();
    }
    return ok;
}

std::string AvTempFile::Base() const {
    size_t slash = path.rfind('/');
    // With no slash the whole path is the base. For example, "/tmp/tvAbc123" gives "tvAbc123".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool av_send_all(int fd, const void* bytes, size_t length) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. MSG_DONTWAIT makes
        // a full buffer return EAGAIN, so the wait below stays bounded.
        ssize_t w = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            length -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            // Each wait gets a fresh AV_TIMEOUT, so a slow but steady peer can take longer than
            // AV_TIMEOUT in total.
            int r = poll(&pfd, 1, AV_TIMEOUT * 1000);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
            continue;
        }
        // A send that returns 0, or any other error, ends the transfer as failed.
        return false;
    }
    return true;
}

int av_connect_local(const char* path) {
    struct sockaddr_un sa {};
    // Longer paths are refused instead of being cut short. The zeroed struct and a copy of at most
    // sizeof sun_path - 1 bytes keep the path terminated.
    if (!path || strlen(path) > 107) return -1;
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
    // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
