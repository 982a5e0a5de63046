/*
 * Loads a network section made of interface and listen entries and checks the two things it
 * decides: which local address interface_select gives a connection for its profiles, and which
 * listening sockets check opens. Each load call parses a fresh document from document_text and
 * reloads network_section, so one test can swap the entries mid-way while the fixture's connection
 * keeps its state.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "core/connection.h"
#include "documents_fixture.h"
#include "net/network.h"
#include "policy/network_section.h"

namespace {

class NetworkSectionTest : public ::testing::Test {
  protected:
    AllSections sections;
    CONNECTION_T conn;

    // An ASSERT inside this helper only returns from the helper, so a parse failure is reported
    // but the calling test carries on.
    void load(const std::string& inner) {
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(document_text({{"network", inner}}).c_str()), tinyxml2::XML_SUCCESS);
        network_section->load(doc, 1);
    }
    static std::string listen(const char* enabled, const char* port, const char* address) {
        return std::string("<listen><enabled>") + enabled + "</enabled><comment/><port>" + port +
               "</port><address>" + address + "</address></listen>";
    }
    static std::string iface(const char* enabled, const char* profiles, const char* address) {
        return std::string("<interface><enabled>") + enabled +
               "</enabled><comment/><groups/><profiles>" + profiles + "</profiles><address>" +
               address + "</address></interface>";
    }
};

TEST_F(NetworkSectionTest, InterfaceChoiceByProfiles) {
    // The disabled first entry is never picked; the rows show the staff entry winning for "staff"
    // and the entry with empty profiles taking every other set, the empty set included.
    load(iface("false", "", "127.0.0.9") + iface("true", "staff", "127.0.0.2") +
         iface("true", "", "127.0.0.3"));
    struct Case {
        std::vector<std::string> profiles;
        const char* address;
    } cases[] = {{{"staff"}, "127.0.0.2"}, {{"guest"}, "127.0.0.3"}, {{}, "127.0.0.3"}};
    for (const Case& c : cases) {
        conn.profiles = c.profiles;
        // inet_addr gives the address in network byte order, the form interface_select's result is
        // compared in.
        in_addr_t expected = inet_addr(c.address);
        EXPECT_EQ(network_section->interface_select(&conn), expected) << c.address;
    }
    load(iface("true", "staff", "127.0.0.2"));
    conn.profiles = {"guest"};
    // With no enabled entry accepting the profiles, the result is 0.
    EXPECT_EQ(network_section->interface_select(&conn), 0u);
}

TEST_F(NetworkSectionTest, CheckOpensEnabledListeners) {
    net_init();
    // Port 0 lets the system choose, -1 is never opened, disabled entries
    // are skipped, and the command line's listener is not opened twice.
    load(listen("true", "0", "127.0.0.1") + listen("true", "-1", "") +
         listen("false", "0", "127.0.0.1") + listen("true", "7", "127.0.0.1"));
    EXPECT_EQ(network_section->check("127.0.0.1", 7), 1);
    int open = 0;
    for (int slot = 0; slot < NET_LISTEN_SLOTS; slot++)
        if (net_listen_fd(slot) >= 0) open++;
    EXPECT_EQ(open, 1);
    // Closes every slot so later tests start with no listener open.
    net_listen_closeall();
}

} // namespace
