// The "network" section.
#include "policy/network_section.h"

#include <arpa/inet.h>

#include "core/connection.h"
#include "base/log.h"
#include "net/network.h"
#include "policy/profiles.h"

NetworkSection* network_section = nullptr;

// There are no global fields. Listen entries hold enabled, comment, port and address; interface
// entries hold enabled, comment, groups, profiles and address, matching the constructors'
// positions.
const SECTION_LAYOUT NetworkSection::layout = {
    {},
    {{"listen", {FieldType::BOOL, FieldType::STRING, FieldType::INT, FieldType::STRING}},
     {"interface",
      {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING_LIST,
       FieldType::STRING}}}};

Listen::Listen(const Item& item) {
    enabled = item.fields.bool_at(0);
    comment = item.fields.text_at(1);
    port = item.fields.int_at(2);
    address = item.fields.text_at(3);
}

Interface::Interface(const Item& item) {
    enabled = item.fields.bool_at(0);
    comment = item.fields.text_at(1);
    groups = item.fields.list_at(2);
    profiles = item.fields.list_at(3);
    address = item.fields.text_at(4);
}

NetworkSection::NetworkSection(const tinyxml2::XMLDocument* schema)
    : Section("network", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

// Both lists are rebuilt from scratch; a missing subsection leaves its list empty.
void NetworkSection::update() {
    listens.clear();
    interfaces.clear();
    if (Subsection* sub = subsection_get("listen"))
        for (const Item& item : sub->items)
            listens.emplace_back(item);
    if (Subsection* sub = subsection_get("interface"))
        for (const Item& item : sub->items)
            interfaces.emplace_back(item);
}

// A null skip_address counts as empty. With skip_port 8080 and a null address, an enabled
// all-address entry on 8080 is skipped; no entry is skipped when skip_port is 0 or less.
int NetworkSection::check(const char* skip_address, int skip_port,
                          std::vector<std::string>* failures) {
    SectionReadLock guard(*this);
    int opened = 0;
    std::string skip = skip_address ? skip_address : "";
    for (const Listen& listen : listens) {
        if (!listen.enabled || listen.port == -1) continue;
        if (skip_port > 0 && listen.port == skip_port && listen.address == skip) continue;
        // An empty address is passed to net_listen as null, and a failure message shows it as
        // 0.0.0.0.
        if (net_listen(listen.port, listen.address.empty() ? nullptr : listen.address.c_str()) >= 0)
            opened++;
        else if (failures)
            failures->push_back("section network, element listen: cannot listen on " +
                                (listen.address.empty() ? std::string("0.0.0.0") : listen.address) +
                                ":" + std::to_string(listen.port) + ": " + net_listen_error());
    }
    return opened;
}

std::vector<std::string> NetworkSection::verify(const char* file) {
    SectionReadLock guard(*this);
    std::vector<std::string> problems;
    std::string where = std::string("configuration file ") + file +
                        ", section network, element listen: ";
    for (const Listen& listen : listens) {
        // Disabled entries and port -1 are not checked, the same entries that check leaves alone.
        if (!listen.enabled || listen.port == -1) continue;
        if (listen.port < 1 || listen.port > 65535)
            problems.push_back(where + "port must be 1 to 65535, but it is given value " +
                               std::to_string(listen.port));
        struct in_addr parsed;
        // An empty address is accepted. Anything else must parse as dotted IPv4 text, so "::1" or
        // "host.local" is reported.
        if (!listen.address.empty() && inet_pton(AF_INET, listen.address.c_str(), &parsed) != 1)
            problems.push_back(where + "address must be a dotted IPv4 address or empty, but it is "
                               "given value '" + listen.address + "'");
    }
    return problems;
}

// The first enabled entry accepted by both lists and with a parsable address wins. An unparsable
// address is logged and the next entry is tried. The result is s_addr as inet_pton fills it.
in_addr_t NetworkSection::interface_select(const CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    for (const Interface& entry : interfaces) {
        if (!entry.enabled) continue;
        if (!profile_find(connection->groups, entry.groups)) continue;
        if (!profile_find(connection->profiles, entry.profiles)) continue;
        struct in_addr address;
        if (inet_pton(AF_INET, entry.address.c_str(), &address) != 1) {
            putlog(LOG_ERROR | LOG_NETWORK, "outgoing address %s is not a dotted address",
                   entry.address.c_str());
            continue;
        }
        putlog(LOG_NETWORK, "binding outgoing connection to %s", entry.address.c_str());
        return address.s_addr;
    }
    return 0;
}
