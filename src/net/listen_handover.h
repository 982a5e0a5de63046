// Listeners shared with another instance during a hand-over.
#pragma once
#include <netinet/in.h>

// True when this instance was started to take over from a running one
// (environment TROVAN_HANDOVER=1, set by scripts/trovan-reload): its
// listeners join those of the old instance instead of refusing them.
bool listen_handover();
// True when something already listens on (or holds) the address: a probe
// socket without SO_REUSEPORT cannot bind it.
bool listen_address_taken(const struct sockaddr_in& address);
// Sends every new connection of the listener's SO_REUSEPORT group to the
// newest member (this instance), so that the old instance only finishes
// what it has already accepted. Returns false when the kernel refuses.
bool listen_steer_new_connections(int fd);
// After SIGHUP: the listeners are closed and established connections are
// served to their end. Every response from then on closes its connection,
// so keep-alive clients move to the new instance between two requests.
void listen_drain_start();
bool listen_draining();
