/*
 * Keeps the web interface's login sessions and per-address failed-login counts in two process-wide
 * tables that share one mutex. session_create draws two 64-digit random tokens, prunes expired
 * entries, evicts the earliest-expiring one when full, and stores a SHA-256 tag of the credentials
 * with the form token. session_check finds the token and drops the entry when it has expired or
 * its tag no longer matches the given credentials; otherwise it extends the entry's life.
 * login_failed counts failures per address within a window and sets the lock-out time that
 * login_locked reads; a `now` of zero means the current clock.
 */
#include "ui/session.h"

#include <map>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unordered_map>

#include "base/log.h"

namespace {
// Stored in sessions under its cookie token; expires is an absolute time in seconds that each
// successful check moves forward.
struct Session {
    std::string tag;  // digest of the credentials it was made for
    std::string csrf; // form token
    time_t expires;
};

// Guards both sessions and failures; every function below that reads or changes either table takes
// it first.
std::mutex lock;
std::unordered_map<std::string, Session> sessions;
// first starts the current counting window and locked_until is an absolute end of lock-out; a new
// record's zeros read as a window long past and no lock.
struct Failures {
    time_t first = 0;
    int count = 0;
    time_t locked_until = 0;
};
// Keyed by the client address text.
std::map<std::string, Failures> failures;

// Each byte becomes two lowercase digits, high nibble first, so 0xA5 gives "a5" and the output is
// twice the input length.
std::string hex(const unsigned char* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// 32 bytes give the 64 hex digits session_check insists on; the empty string on failure makes
// session_create refuse.
std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // No token without a working generator: a session that nobody can
        // guess or none at all.
        putlog(LOG_ERROR | LOG_SECURITY, "web interface: random generator failed");
        return std::string();
    }
    return hex(bytes, sizeof bytes);
}

// The NUL byte between the fields keeps user "ab" with password "c" apart from user "a" with
// password "bc"; SHA-256 yields 32 bytes, so 64 hex digits.
std::string credential_tag(const std::string& user, const std::string& password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, user.data(), user.size());
    EVP_DigestUpdate(ctx, "\0", 1);
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return hex(digest, length);
}

time_t now_or(time_t now) { return now ? now : time(nullptr); }
} // namespace

std::string session_create(const std::string& user, const std::string& password,
                           std::string* csrf, time_t now) {
    // Both tokens are drawn before the lock is taken; either one failing returns an empty token
    // and stores nothing.
    now = now_or(now);
    std::string token = random_token();
    std::string form = random_token();
    if (token.empty() || form.empty()) return std::string();
    std::lock_guard<std::mutex> guard(lock);
    // Expired entries go first, so the capacity check below counts live sessions only.
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second.expires <= now)
            it = sessions.erase(it);
        else
            ++it;
    }
    // Still full: the entry with the smallest expires goes; on ties the first met in hash order is
    // dropped.
    if (sessions.size() >= SESSION_MAX) {
        auto oldest = sessions.begin();
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
            if (it->second.expires < oldest->second.expires) oldest = it;
        sessions.erase(oldest);
    }
    // With SESSION_LIFETIME 3600, a session made at 1000 expires at 4600 unless checked again.
    sessions[token] = Session{credential_tag(user, password), form, now + SESSION_LIFETIME};
    if (csrf) *csrf = form;
    return token;
}

bool session_check(const std::string& token, const std::string& user,
                   const std::string& password, std::string* csrf, time_t now) {
    now = now_or(now);
    // Any token not 64 characters long is refused before hashing or locking.
    if (token.size() != 64) return false;
    std::string tag = credential_tag(user, password);
    std::lock_guard<std::mutex> guard(lock);
    auto it = sessions.find(token);
    if (it == sessions.end()) return false;
    // CRYPTO_memcmp compares without exiting early; a mismatch erases the session, so a changed
    // password ends it at its next check.
    if (it->second.expires <= now ||
        CRYPTO_memcmp(it->second.tag.data(), tag.data(), tag.size()) != 0 ||
        it->second.tag.size() != tag.size()) {
        // Expired, or made for credentials the entry no longer has.
        sessions.erase(it);
        return false;
    }
    // Sliding expiry: a check at 4000 moves the end to 7600.
    it->second.expires = now + SESSION_LIFETIME;
    if (csrf) *csrf = it->second.csrf;
    return true;
}

const std::string& session_open_csrf() {
    // Made once for the whole process on first call; if the generator failed then, it stays empty.
    static const std::string token = random_token();
    return token;
}

size_t session_count() {
    std::lock_guard<std::mutex> guard(lock);
    return sessions.size();
}

void session_clear() {
    std::lock_guard<std::mutex> guard(lock);
    sessions.clear();
    failures.clear();
}

// An address with no record, or whose lock time has passed, is not locked.
bool login_locked(const std::string& address, time_t now) {
    now = now_or(now);
    std::lock_guard<std::mutex> guard(lock);
    auto it = failures.find(address);
    return it != failures.end() && it->second.locked_until > now;
}

void login_failed(const std::string& address, time_t now) {
    now = now_or(now);
    std::lock_guard<std::mutex> guard(lock);
    // Old records go first, so the table holds only recent addresses.
    for (auto it = failures.begin(); it != failures.end();) {
        // A record goes only when both its window and any lock have ended.
        if (it->second.first + LOGIN_WINDOW <= now && it->second.locked_until <= now)
            it = failures.erase(it);
        else
            ++it;
    }
    Failures& f = failures[address];
    // With LOGIN_WINDOW 60 and first at 100, a failure at 160 or later restarts the count at zero.
    if (f.first + LOGIN_WINDOW <= now) {
        f.first = now;
        f.count = 0;
    }
    // The fifth failure inside one window locks until now + 60; each further failure in that
    // window pushes the end forward again.
    if (++f.count >= LOGIN_FAILURES_MAX) {
        f.locked_until = now + LOGIN_WINDOW;
        putlog(LOG_WARNING | LOG_SECURITY,
               "[IP:%s] web interface: too many failed logins, locked out for %d seconds",
               address.c_str(), static_cast<int>(LOGIN_WINDOW));
    }
}
