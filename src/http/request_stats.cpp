/*
 * Counts requests, cache outcomes, hosts, MIME types, client addresses and identities in the
 * process-wide statistics and, when the connection carries its own statistics set, in that set
 * too. Fixed counters go through one helper that increments them by name in both sets. Named
 * counts go through another that skips empty names and can leave out the connection's set. A group
 * that a set lacks is skipped for that set only.
 */
#include "http/request_stats.h"

#include <string_view>

#include "base/stats.h"
#include "core/connection.h"
#include "http/header.h"

namespace {
// Both sets of one connection: the process-wide one first.
template <typename F> void both(CONNECTION_T* conn, F&& f) {
    if (global_stats) f(*global_stats);
    if (conn && conn->stats_group) f(*conn->stats_group);
}

// With a null connection only the process-wide set counts; without global_stats only the
// connection's set does.
void increment(CONNECTION_T* conn, StatGroupId group, std::string_view counter) {
    both(conn, [&](Stats& s) {
        if (StatGroup* g = s.Group(group)) g->Increment(counter);
    });
}

void count_named(CONNECTION_T* conn, StatGroupId group, const char* name, bool entry_too) {
    // A null or empty name counts nothing in either set.
    if (!name || !*name) return;
    const std::string_view key(name);
    if (global_stats)
        if (StatGroup* g = global_stats->Group(group)) g->Count(key);
    // entry_too is false for addresses and users, so those counts stay out of the connection's own
    // set.
    if (entry_too && conn && conn->stats_group)
        if (StatGroup* g = conn->stats_group->Group(group)) g->Count(key);
}
} // namespace

void statincr_httprequests(CONNECTION_T* conn) {
    increment(conn, StatGroupId::Requests, "HTTP requests");
}
void statincr_ftprequests(CONNECTION_T* conn) {
    increment(conn, StatGroupId::Requests, "FTP requests");
}
void statincr_connectrequests(CONNECTION_T* conn) {
    increment(conn, StatGroupId::Requests, "CONNECT requests");
}
void statincr_cachehit(CONNECTION_T* conn) { increment(conn, StatGroupId::Cache, "hit"); }
// Takes back one "hit" from each set that statincr_cachehit would have counted in.
void statdecr_cachehit(CONNECTION_T* conn) {
    both(conn, [](Stats& s) {
        if (StatGroup* g = s.Group(StatGroupId::Cache)) g->Decrement("hit");
    });
}
void statincr_cachemiss(CONNECTION_T* conn) { increment(conn, StatGroupId::Cache, "miss"); }
void statincr_cacherefreshhit(CONNECTION_T* conn) {
    increment(conn, StatGroupId::CacheRefresh, "hit");
}
void statincr_cacherefreshmiss(CONNECTION_T* conn) {
    increment(conn, StatGroupId::CacheRefresh, "miss");
}

void statincr_hosts(CONNECTION_T* conn) {
    if (conn && conn->request) count_named(conn, StatGroupId::Hosts, conn->request->host, true);
}
void statincr_mimes(CONNECTION_T* conn) {
    if (conn && conn->response)
        count_named(conn, StatGroupId::Mimes, conn->response->mime_type, true);
}
void statincr_ipaddresses(CONNECTION_T* conn) {
    // The per-entry sets have no address group.
    if (conn) count_named(conn, StatGroupId::IpAddresses, conn->ip.c_str(), false);
}
void statincr_users(CONNECTION_T* conn) {
    // An empty identity counts nothing, since count_named returns early on an empty name.
    if (conn) count_named(conn, StatGroupId::Users, conn->identity.c_str(), false);
}
