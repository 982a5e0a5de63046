// The connection record's life: creation for an accepted client, release of
// what it owns, and the close that ends it.
#include "core/connection.h"

#include <mutex>

#include "base/log.h"
#include "base/stats.h"
#include "net/network.h"
#include "net/socket.h"

int (*connection_hook_close_tunnel)(int64_t owner) = nullptr;
void (*connection_hook_release)(CONNECTION_T* conn) = nullptr;

CONNECTION_T* connection_new() {
    return new CONNECTION_T();
}

void connection_free(CONNECTION_T* conn) {
    if (!conn) return;
    if (connection_hook_close_tunnel) connection_hook_close_tunnel(conn->id);
    if (connection_hook_release) connection_hook_release(conn);
    {
        std::lock_guard<std::mutex> guard(atomlock);
        conn->stats_group.reset();
    }
    // Its variables' entries serve the thread's next connection.
    conn->variables.release();
    delete conn;
}

void net_close(CONNECTION_T* conn) {
    if (!conn) return;
    perflog().set_connections_closed(1);
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", conn->ip.c_str(),
           conn->requests);
    delete conn->client;
    conn->client = nullptr;
    // An upstream socket still attached would otherwise leak its descriptor.
    delete conn->server;
    conn->server = nullptr;
    connection_free(conn);
}

CONNECTION_T* connection_accept(int timeout) {
    ACCEPTED_T accepted;
    if (!net_accept(timeout, &accepted)) return nullptr;
    CONNECTION_T* conn = connection_new();
    conn->client = new Socket(accepted.fd);
    conn->client->Set_write_timeout(conn->timeout);
    conn->port = accepted.port;
    conn->ip = accepted.ip;
    conn->log.client = accepted.ip;
    conn->interface = accepted.interface;
    return conn;
}
