// Forwarding: the route of a request (direct, parent proxy, SOCKS).
#pragma once

struct CONNECTION_T;

class ForwardSection {
  public:
    // Writes the chosen route into the connection; leaves it untouched for
    // a direct fetch. No rules yet: direct.
    void forward_do(CONNECTION_T* connection);
};

extern ForwardSection* forward_section; // null until configured
