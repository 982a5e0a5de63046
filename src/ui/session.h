// Login sessions of the web interface and the lock-out of addresses that
// guess passwords. A session is a random token handed out as the "login"
// cookie; it never carries anything derived from the password.
#pragma once
#include <cstddef>
#include <ctime>
#include <string>

// Seconds a session lives after its last use.
constexpr time_t SESSION_LIFETIME = 3600;
// Sessions kept at most; a new one evicts the one closest to expiry.
constexpr size_t SESSION_MAX = 256;
// Failed logins of one address within LOGIN_WINDOW seconds that lock it out
// for LOGIN_WINDOW seconds.
constexpr int LOGIN_FAILURES_MAX = 5;
constexpr time_t LOGIN_WINDOW = 60;

// A new session for the credentials of an access entry; returns its token
// (64 hex digits) and its form token in *csrf.
std::string session_create(const std::string& user, const std::string& password,
                           std::string* csrf, time_t now = 0);
// True when `token` names a live session made for exactly these credentials
// (a changed password ends it); the session is renewed and its form token
// returned in *csrf.
bool session_check(const std::string& token, const std::string& user,
                   const std::string& password, std::string* csrf, time_t now = 0);
// Form token used when the interface needs no login.
const std::string& session_open_csrf();
size_t session_count();
void session_clear();

// True while `address` is locked out.
bool login_locked(const std::string& address, time_t now = 0);
void login_failed(const std::string& address, time_t now = 0);
