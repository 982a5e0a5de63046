// Access logs: the native log (-a, slogfile) and the extended log (-e,
// elogfile). Records are LogEntry objects (logentry.h); the files share the
// size limit, rotation and compression queue of the diagnostic log (log.h:
// access_logfile and extended_logfile are their descriptors, sizes and locks).
#pragma once
#include <string>
#include <string_view>

#include "core/logentry.h"

// First line of every new native / extended log file.
extern const char access_legend[];
extern const char apache_legend[];

// Says whether `address` (a socket peer, or an address named in
// X-Forwarded-For) is a proxy trusted to report the client's address.
// Installed by access control; while null, no proxy is trusted and the client
// is always the socket peer.
extern bool (*log_access_trusted_proxy)(const char* address);

// The client address of a request from `peer_address` carrying
// `forwarded_for` (may be null): walking X-Forwarded-For from its right end,
// the first address not reported by a trusted proxy. An entry that is not an
// IP address ends the walk.
std::string log_access_client(const char* peer_address, const char* forwarded_for);

// Field escaping, so that a line always splits back into its fields.
// A blank-separated field: blanks, control characters, '"' and bytes above
// 0x7e become %XX; an empty text becomes "-" unless keep_empty.
std::string log_access_token(std::string_view text, bool keep_empty = false);
// Text inside double quotes: '"' and '\' get a backslash, control characters
// and bytes above 0x7e become \xXX.
std::string log_access_quoted(std::string_view text);

// A URL as it may appear in a log line: a password in its user part is left
// out ("ftp://user:secret@host/" becomes "ftp://user@host/").
std::string log_access_url(std::string_view url);

// Closes both access logs without rotating them (shutdown); the next record
// reopens them.
void log_access_close();
