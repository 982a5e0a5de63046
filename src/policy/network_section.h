// The "network" section: the addresses the proxy listens on and the local
// addresses its outgoing connections are bound to.
#pragma once

#include <netinet/in.h>
#include <string>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;

// One listener: enabled, comment, port, address (empty: all addresses).
class Listen {
  public:
    bool enabled = false;
    std::string comment;
    int port = -1;
    std::string address;
    explicit Listen(const Item& item);
};

// One outgoing address: enabled, comment, groups, profiles, local address.
class Interface {
  public:
    bool enabled = false;
    std::string comment;
    StringList groups, profiles;
    std::string address;
    explicit Interface(const Item& item);
};

class NetworkSection : public Section {
  public:
    explicit NetworkSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override;

    // Opens a listener for every enabled entry whose port is not -1; returns
    // how many opened. Called once at start-up, after the command line's
    // listener (skip_address, skip_port), which an equal entry does not open
    // a second time. With `failures`, one message per listener that could
    // not be opened is added there.
    int check(const char* skip_address = nullptr, int skip_port = 0,
              std::vector<std::string>* failures = nullptr);
    // One message per enabled listener whose port lies outside 1-65535 or
    // whose address is not a dotted IPv4 address; `file` names the document.
    std::vector<std::string> verify(const char* file);
    // The local address (network byte order) for the connection's outgoing
    // connections; 0 when no entry applies.
    in_addr_t interface_select(const CONNECTION_T* connection);

    static const SECTION_LAYOUT layout;

  private:
    std::vector<Listen> listens;
    std::vector<Interface> interfaces;
};

extern NetworkSection* network_section;
