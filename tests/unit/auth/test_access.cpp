/*
 * Exercises the access policy: which allow or deny entry an AccessSection picks for a connection,
 * how credentials are decoded and compared, and what the section writes into the connection when
 * it admits or refuses. Policies are written as XML text by policy_xml and entry_xml, parsed, and
 * loaded into a fresh section built over the shipped sections schema. Client supplies a connection
 * with a parsed request header, and verdict reads the chosen entry under the section's read lock.
 * Later tests drive access_auth, the interface login and the configuration export on the same kind
 * of connection.
 */
#include <gtest/gtest.h>

#include <crypt.h>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/access.h"
#include "ui/interface.h"
#include "config/config.h"
#include "core/connection.h"
#include "base/filebuf.h"
#include "http/header.h"
#include "app/main.h"
#include "base/mem.h"
#include "base/misc.h"
#include "proxy/pipeline.h"

namespace {

// An entry of the allow or deny list; fields not named keep these values.
using Entry = std::map<std::string, std::string>;

// Every entry is written with all these fields in this order; a vector keeps that order fixed
// where a map would sort it. A key given in an Entry but absent from this list is never written.
const std::vector<std::pair<std::string, std::string>> kEntryDefaults = {
    {"enabled", "true"},
    {"comment", ""},
    {"log_profiles", "false"},
    {"groups", ""},
    {"interfaces", ""},
    {"client_ranges", ""},
    {"external_auth", "false"},
    {"username", ""},
    {"password", ""},
    {"allowed_actions", "proxy,transparent,host,connect,urlcommand"},
    {"bypass", ""},
    {"interface_user", ""},
    {"interface_password", ""},
    {"profiles", ""},
};

// Escapes only the three characters that matter inside element text; quotes pass through because
// values are never placed in attributes. Example: "a<b&c" becomes "a&lt;b&amp;c".
std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// For {"comment","A"} the output starts <allow><enabled>true</enabled><comment>A</comment> and
// goes on with the remaining defaults, each value escaped.
std::string entry_xml(const char* kind, const Entry& entry) {
    std::string out = std::string("<") + kind + ">";
    for (const auto& [name, fallback] : kEntryDefaults) {
        auto found = entry.find(name);
        out += "<" + name + ">" + xml_escape(found != entry.end() ? found->second : fallback) +
               "</" + name + ">";
    }
    return out + "</" + kind + ">";
}

// Field order matters: the cases build policies by aggregate initialisation as {allow_first,
// allow, deny, trusted}, leaving ntlm false.
struct Policy {
    bool allow_first = true;
    std::vector<Entry> allow, deny;
    std::string trusted;
    bool ntlm = false;
};

// The trusted-proxy list is inserted without escaping, so it holds plain comma-separated addresses
// as in the cases.
std::string policy_xml(const Policy& p) {
    std::string out = "<trovan><access><allow_first>";
    out += p.allow_first ? "true" : "false";
    out += "</allow_first><ntlm>";
    out += p.ntlm ? "true" : "false";
    out += "</ntlm><trusted_proxies>" + p.trusted + "</trusted_proxies>";
    for (const Entry& e : p.allow)
        out += entry_xml("allow", e);
    for (const Entry& e : p.deny)
        out += entry_xml("deny", e);
    return out + "</access></trovan>";
}

// The path is a string literal joined at compile time with TROVAN_SOURCE_DIR. A failed load is
// recorded with EXPECT and the document is still returned, so the test continues and fails later.
std::unique_ptr<tinyxml2::XMLDocument> load_schema() {
    auto doc = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    EXPECT_EQ(doc->LoadFile(TROVAN_SOURCE_DIR "/etc/trovan.sections.xml"), tinyxml2::XML_SUCCESS);
    return doc;
}

// A client connection with a parsed request header.
struct Client {
    CONNECTION_T c;
    Filebuf body;

    // The request defaults to an absolute-form GET. An X-Forwarded-For field is added when
    // forwarded is given, and an empty line ends the header. ip is the peer address; interface and
    // port are the listening address and port that interface rules are matched against.
    Client(const char* ip, const char* interface = "127.0.0.1", int port = 3128,
           const char* forwarded = nullptr, const char* request = nullptr) {
        c.ip = ip;
        c.interface = interface;
        c.port = port;
        std::string text = request ? request : "GET http://example.com/ HTTP/1.1\r\n";
        if (forwarded) text += std::string("X-Forwarded-For: ") + forwarded + "\r\n";
        text += "\r\n";
        c.request = http_header_parse_request(text.c_str());
        EXPECT_NE(c.request, nullptr) << text;
    }
    // Frees the request and any response access_auth attached to the connection.
    ~Client() {
        http_header_free(c.request);
        http_header_free(c.response);
    }
};

// Each test gets its own schema document; section is replaced by every configure call.
class AccessTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = load_schema();
    std::unique_ptr<AccessSection> section;

    // Builds a fresh section each time so no entry of an earlier policy survives, then parses the
    // generated text. ASSERT returns from this helper on a parse error, leaving the new section
    // unloaded.
    void configure(const Policy& policy) {
        section = std::make_unique<AccessSection>(schema.get());
        tinyxml2::XMLDocument doc;
        std::string text = policy_xml(policy);
        ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
        section->load(doc, 1);
    }

    // The comment of the applying entry, "default" for the default rule,
    // "refused" when none applies.
    std::string verdict(Client& client, const char* user = nullptr,
                        const char* password = nullptr) {
        // The Access pointer belongs to the section, so the comment is copied into the returned
        // string while the guard still holds the read lock.
        SectionReadLock guard(*section);
        const Access* a = section->check(&client.c, user, password);
        if (!a) return "refused";
        return a->comment.empty() ? "default" : a->comment;
    }
};

// One row of the matching table: the policy, the connection's peer, listening address and port, an
// optional X-Forwarded-For value, optional credentials, and the expected verdict string.
struct MatchCase {
    const char* name;
    Policy policy;
    const char* ip;
    const char* interface;
    int port;
    const char* forwarded;
    const char* user;
    const char* password;
    const char* expected;
};

const Entry kAllowLocal = {{"comment", "A"}, {"client_ranges", "127.0.0.1"}};
const Entry kDenyLocal = {{"comment", "D"}, {"client_ranges", "127.0.0.1"}};
const Entry kDenyOther = {{"comment", "D"}, {"client_ranges", "10.0.0.0-10.255.255.255"}};

// The order rules the table pins down, first for deny first. There, a client that fits no deny
// entry gets the default rule even when an allow entry fits. A client that fits a deny entry is
// let in only by a fitting allow entry. With allow first, the first fitting allow entry wins
// unless a deny entry also fits, and fitting nothing is refused. A disabled entry never fits.
std::vector<MatchCase> match_cases() {
    // Interface rules are address:port pairs in a comma list; either side may be *, and a value
    // without a colon never fits. Local accounts fit without credentials but, once credentials
    // come, need an exact case-sensitive user and password. An anonymous entry does not fit a
    // client that sends credentials. External entries take username as a case-insensitive pattern,
    // so "^ali" fits "Alice". A pattern that does not compile fits nobody, and an entry with
    // groups refuses a user without groups.
    std::vector<MatchCase> cases = {
        {"empty lists, deny first",
         {false, {}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "default"},
        {"empty lists, allow first",
         {true, {}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "refused"},
        {"deny first: deny and allow fit",
         {false, {kAllowLocal}, {kDenyLocal}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "A"},
        {"deny first: only allow fits",
         {false, {kAllowLocal}, {kDenyOther}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "default"},
        {"deny first: only deny fits",
         {false, {}, {kDenyLocal}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "refused"},
        {"allow first: allow fits",
         {true, {kAllowLocal}, {kDenyOther}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "A"},
        {"allow first: both fit",
         {true, {kAllowLocal}, {kDenyLocal}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "refused"},
        {"allow first: other client",
         {true, {kAllowLocal}, {}, ""},
         "127.0.0.2",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "refused"},
        {"disabled entry",
         {true, {{{"comment", "A"}, {"enabled", "false"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "refused"},
        {"first fitting entry wins",
         {true,
          {{{"comment", "X"}, {"client_ranges", "10.0.0.1"}}, kAllowLocal, {{"comment", "B"}}},
          {},
          ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "A"},
        // interfaces
        {"interface address:*",
         {true, {{{"comment", "A"}, {"interfaces", "127.0.0.2:*"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.2",
         4000,
         nullptr,
         nullptr,
         nullptr,
         "A"},
        {"interface *:port",
         {true, {{{"comment", "A"}, {"interfaces", "*:4000"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.2",
         4000,
         nullptr,
         nullptr,
         nullptr,
         "A"},
        {"interface *:other port",
         {true, {{{"comment", "A"}, {"interfaces", "*:4001"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.2",
         4000,
         nullptr,
         nullptr,
         nullptr,
         "refused"},
        {"interface other address",
         {true, {{{"comment", "A"}, {"interfaces", "127.0.0.1:*"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.2",
         4000,
         nullptr,
         nullptr,
         nullptr,
         "refused"},
        {"interface without colon",
         {true, {{{"comment", "A"}, {"interfaces", "127.0.0.2"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.2",
         4000,
         nullptr,
         nullptr,
         nullptr,
         "refused"},
        {"interface *:*",
         {true, {{{"comment", "A"}, {"interfaces", "10.9.9.9:1,*:*"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.2",
         4000,
         nullptr,
         nullptr,
         nullptr,
         "A"},
        {"interface exact",
         {true, {{{"comment", "A"}, {"interfaces", "127.0.0.2:4000"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.2",
         4000,
         nullptr,
         nullptr,
         nullptr,
         "A"},
        // anonymous and local accounts
        {"anonymous entry, user given",
         {true, {{{"comment", "A"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "bob",
         "pw",
         "refused"},
        {"local account, no credentials",
         {true, {{{"comment", "L"}, {"username", "bob"}, {"password", "secret"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "L"},
        {"local account, right password",
         {true, {{{"comment", "L"}, {"username", "bob"}, {"password", "secret"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "bob",
         "secret",
         "L"},
        {"local account, wrong password",
         {true, {{{"comment", "L"}, {"username", "bob"}, {"password", "secret"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "bob",
         "Secret",
         "refused"},
        {"local account, other user",
         {true, {{{"comment", "L"}, {"username", "bob"}, {"password", "secret"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "Bob",
         "secret",
         "refused"},
        // external users
        {"pattern fits",
         {true, {{{"comment", "E"}, {"external_auth", "true"}, {"username", "^ali"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "Alice",
         "x",
         "E"},
        {"pattern does not fit",
         {true, {{{"comment", "E"}, {"external_auth", "true"}, {"username", "^ali"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "bob",
         "x",
         "refused"},
        {"pattern, no user yet",
         {true, {{{"comment", "E"}, {"external_auth", "true"}, {"username", "^ali"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "E"},
        {"pattern that does not compile, user",
         {true, {{{"comment", "E"}, {"external_auth", "true"}, {"username", "(ali"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "alice",
         "x",
         "refused"},
        {"pattern that does not compile, no user",
         {true, {{{"comment", "E"}, {"external_auth", "true"}, {"username", "(ali"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "refused"},
        {"external, any user",
         {true, {{{"comment", "E"}, {"external_auth", "true"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "anyone",
         "x",
         "E"},
        {"groups, user without groups",
         {true, {{{"comment", "E"}, {"external_auth", "true"}, {"groups", "staff"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "alice",
         "x",
         "refused"},
        {"groups, no user yet",
         {true, {{{"comment", "E"}, {"external_auth", "true"}, {"groups", "staff"}}}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         nullptr,
         nullptr,
         "E"},
        // credentials never slip past an anonymous deny entry
        {"deny first: credentials still meet the deny entry",
         {false, {{{"comment", "E"}, {"external_auth", "true"}}}, {{{"comment", "D"}}}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "anyone",
         "x",
         "E"},
        {"deny first: credentials from a denied client without allow entry",
         {false, {}, {{{"comment", "D"}}}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "anyone",
         "x",
         "refused"},
        {"allow first: credentials still meet the deny entry",
         {true, {{{"comment", "E"}, {"external_auth", "true"}}}, {kDenyLocal}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         nullptr,
         "anyone",
         "x",
         "refused"},
        // X-Forwarded-For
        {"spoofed forwarded-for from an untrusted client",
         {true, {kAllowLocal}, {}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         "10.1.1.1",
         nullptr,
         nullptr,
         "A"},
        {"spoofed forwarded-for cannot escape a deny entry",
         {false, {}, {kDenyLocal}, ""},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         "192.168.1.1",
         nullptr,
         nullptr,
         "refused"},
        {"forwarded-for from a trusted proxy",
         {true,
          {{{"comment", "F"}, {"client_ranges", "10.0.0.0-10.255.255.255"}}},
          {},
          "127.0.0.1"},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         "10.1.1.1",
         nullptr,
         nullptr,
         "F"},
        {"two addresses through two trusted hops",
         {true,
          {{{"comment", "F"}, {"client_ranges", "10.0.0.0-10.255.255.255"}}},
          {},
          "127.0.0.1,192.168.0.1"},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         "10.1.1.1, 192.168.0.1",
         nullptr,
         nullptr,
         "F"},
        {"garbage from a trusted proxy leaves the proxy as client",
         {false, {}, {kDenyLocal}, "127.0.0.1"},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         "10.1.1.1, junk",
         nullptr,
         nullptr,
         "refused"},
        {"unusable address from a trusted proxy is refused, deny first",
         {false, {}, {kDenyOther}, "127.0.0.1"},
         "127.0.0.1",
         "127.0.0.1",
         3128,
         "::1",
         nullptr,
         nullptr,
         "refused"},
    };
    return cases;
}

// Each row gets a freshly configured section and connection; SCOPED_TRACE tags any failure with
// the row's name.
TEST_F(AccessTest, MatchingTable) {
    for (const MatchCase& m : match_cases()) {
        SCOPED_TRACE(m.name);
        configure(m.policy);
        Client client(m.ip, m.interface, m.port, m.forwarded);
        EXPECT_EQ(verdict(client, m.user, m.password), m.expected);
    }
}

// Uses a SHA-512 crypt string with a fixed salt and a yescrypt string with a generated setting.
// Each must verify the right password and refuse one differing in case. Each must also refuse the
// hash itself as a password, so a stored hash is never compared as plain text. The crypt_data is
// zero-initialised before crypt_r first uses it.
TEST_F(AccessTest, CryptHashedLocalAccount) {
    struct crypt_data data = {};
    const char* sha = crypt_r("secret", "$6$abcdefgh$", &data);
    ASSERT_NE(sha, nullptr);
    std::string sha512 = sha;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 and no random bytes ask libxcrypt for its default cost and its own random salt.
    ASSERT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting), nullptr);
    const char* yes = crypt_r("secret", setting, &data);
    ASSERT_NE(yes, nullptr);
    std::string yescrypt = yes;
    for (const std::string& hash : {sha512, yescrypt}) {
        SCOPED_TRACE(hash);
        configure({true, {{{"comment", "L"}, {"username", "bob"}, {"password", hash}}}, {}, ""});
        Client client("127.0.0.1");
        EXPECT_EQ(verdict(client, "bob", "secret"), "L");
        EXPECT_EQ(verdict(client, "bob", "Secret"), "refused");
        EXPECT_EQ(verdict(client, "bob", hash.c_str()), "refused");
    }
}

// Plain text compares byte for byte, so a trailing space fails, and an empty configured value
// never matches, not even an empty password. The values "!" and "*" and a hash behind "!" never
// match. A string that looks like a crypt prefix but is malformed is not accepted as plain text
// either. A null password is refused.
TEST(AccessPassword, PlainHashedAndLocked) {
    struct crypt_data data = {};
    std::string hash = crypt_r("pw", "$5$saltsalt$", &data);
    struct {
        std::string configured;
        const char* given;
        bool expected;
    } cases[] = {
        {"pw", "pw", true},
        {"pw", "pw ", false},
        {"pw", "", false},
        {"", "", false},
        {"", "x", false},
        {hash, "pw", true},
        {hash, "pW", false},
        {"!", "!", false},
        {"*", "*", false},
        {"!" + hash, "pw", false},
        {"$6$broken", "$6$broken", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured + " / " + c.given);
        EXPECT_EQ(access_password_matches(c.configured, c.given), c.expected);
    }
    EXPECT_FALSE(access_password_matches("pw", nullptr));
}

// The decoder splits at the first colon, so "alice:se:cret" keeps a colon in the password and
// ":pwd" gives an empty user. It refuses decoded credentials under 4 bytes, without a colon or
// containing a NUL byte. Anything of ACCESS_BASIC_BUFFER bytes or more is refused, while one byte
// less is accepted. Surrounding spaces in the encoded text are skipped, a character outside Base64
// fails, and null input fails.
TEST(AccessBasic, DecodingLimits) {
    struct {
        std::string credentials; // before Base64
        bool ok;
        const char* user;
        const char* password;
    } cases[] = {
        {"alice:secret", true, "alice", "secret"},
        {"alice:se:cret", true, "alice", "se:cret"},
        {"a:bc", true, "a", "bc"},
        {":pwd", true, "", "pwd"},
        {"a:b", false, "", ""},   // 3 bytes
        {"alice", false, "", ""}, // no colon
        {std::string("al\0ce:pw", 8), false, "", ""},
        {"u:" + std::string(ACCESS_BASIC_BUFFER - 3, 'p'), true, "u", nullptr}, // 8191 bytes
        {"u:" + std::string(ACCESS_BASIC_BUFFER - 2, 'p'), false, "", ""},      // 8192 bytes
        {"u:" + std::string(3 * ACCESS_BASIC_BUFFER, 'p'), false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials.substr(0, 20));
        std::string user, password;
        EXPECT_EQ(auth_basic_decode(base64_encode(c.credentials).c_str(), &user, &password), c.ok);
        if (c.ok) {
            EXPECT_EQ(user, c.user);
            // For the long case only the length is checked: user plus colon plus password must add
            // up to the whole input, so nothing was cut off.
            if (c.password)
                EXPECT_EQ(password, c.password);
            else
                EXPECT_EQ(password.size() + user.size() + 1, c.credentials.size());
        }
    }
    std::string user, password;
    EXPECT_TRUE(auth_basic_decode("  YWxpY2U6c2VjcmV0  ", &user, &password));
    EXPECT_FALSE(auth_basic_decode("YWxpY2U6c2Vj*mV0", &user, &password));
    EXPECT_FALSE(auth_basic_decode(nullptr, &user, &password));
}

// A matching entry replaces the stale profile list with its own, dropping the repeated "one" while
// keeping first-seen order. It ORs its bypass bits into the 0x100 already set rather than
// replacing them. An anonymous rule's identity is "anonymous@" plus the peer address, the pending
// flag is cleared and a statistics group is attached.
TEST_F(AccessTest, SetupAppliesTheRule) {
    configure({true,
               {{{"comment", "A"},
                 {"profiles", "one,two,one,three"},
                 {"bypass", "urlfilter,cookie"},
                 {"allowed_actions", "interface,proxy"},
                 {"interface_user", "admin"},
                 {"interface_password", "pw"}}},
               {},
               ""});
    Client client("127.0.0.1");
    client.c.profiles = {"stale"};
    client.c.bypass = 0x100;
    client.c.auth_flags = AF_PENDING;
    ASSERT_TRUE(section->check_and_setup(&client.c));
    EXPECT_EQ(client.c.profiles, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(client.c.bypass, 0x100u | 0x1u | 0x10u);
    EXPECT_EQ(client.c.allowed_actions, 0x3u);
    EXPECT_EQ(client.c.interface_user, "admin");
    EXPECT_EQ(client.c.interface_password, "pw");
    EXPECT_EQ(client.c.identity, "anonymous@127.0.0.1");
    EXPECT_EQ(client.c.auth_flags & AF_PENDING, 0u);
    EXPECT_NE(client.c.stats_group, nullptr);
}

// The default rule grants every action bit in 0x7e but not 0x1, and the interface login is refused
// under it.
TEST_F(AccessTest, DefaultRuleDoesNotGrantTheInterface) {
    configure({false, {}, {}, ""});
    Client client("127.0.0.1");
    ASSERT_TRUE(section->check_and_setup(&client.c));
    EXPECT_EQ(client.c.allowed_actions & 0x1u, 0u);
    EXPECT_EQ(client.c.allowed_actions & 0x7eu, 0x7eu);
    EXPECT_FALSE(access_interface_login(&client.c));
}

// A refused connection gets its log record filled as a 403 denial issued by the proxy itself,
// naming the access section as the filter.
TEST_F(AccessTest, RefusalIsRecorded) {
    configure({true, {kAllowLocal}, {}, ""});
    Client client("127.0.0.2");
    EXPECT_FALSE(section->check_and_setup(&client.c));
    EXPECT_EQ(client.c.log.cache_code, CC_TCP_DENIED);
    EXPECT_EQ(client.c.log.peer_code, PC_DIRECT);
    EXPECT_EQ(client.c.log.peer, "trovan");
    EXPECT_EQ(client.c.log.status, 403);
    EXPECT_EQ(client.c.log.filter, "access-section");
    EXPECT_EQ(client.c.log.reason, "access policy restrictions");
}

// With no credentials the local account already fits, and because it still needs them the pending
// flag is set.
TEST_F(AccessTest, PendingFlagForAuthenticatingRules) {
    configure({true,
               {{{"comment", "L"}, {"username", "bob"}, {"password", "secret"}},
                {{"comment", "E"}, {"external_auth", "true"}}},
               {},
               ""});
    Client client("127.0.0.1");
    ASSERT_TRUE(section->check_and_setup(&client.c));
    EXPECT_NE(client.c.auth_flags & AF_PENDING, 0u);
    // A local account's credentials clear it and name the user.
    ASSERT_TRUE(section->check_and_setup(&client.c, "bob", "secret"));
    EXPECT_EQ(client.c.auth_flags & AF_PENDING, 0u);
    EXPECT_EQ(client.c.identity, "bob@127.0.0.1");
    // Over-long credentials for the external entry keep it set, identity stays.
    std::string longname(ACCESS_CREDENTIAL_MAX + 1, 'u');
    ASSERT_TRUE(section->check_and_setup(&client.c, longname.c_str(), "pw"));
    EXPECT_NE(client.c.auth_flags & AF_PENDING, 0u);
    EXPECT_EQ(client.c.identity, "bob@127.0.0.1");
}

TEST_F(AccessTest, UnverifiedUserNameIsNeverTheIdentity) {
    configure({true, {kAllowLocal}, {}, ""});
    Client client("127.0.0.1");
    // An anonymous policy: the credentials fit no entry, the client is let
    // in anonymously and stays "anonymous" in the logs.
    ASSERT_TRUE(section->check_and_setup(&client.c, "admin", "guess"));
    EXPECT_EQ(client.c.auth_flags & AF_PENDING, 0u);
    EXPECT_EQ(client.c.identity, "anonymous@127.0.0.1");
    // The default rule does not verify anything either.
    configure({false, {}, {kDenyOther}, ""});
    ASSERT_TRUE(section->check_and_setup(&client.c, "admin", "guess"));
    EXPECT_EQ(client.c.auth_flags & AF_PENDING, 0u);
    EXPECT_EQ(client.c.identity, "anonymous@127.0.0.1");
    configure({true, {kAllowLocal}, {}, ""});
    // The same from a client no entry admits: refused.
    Client other("127.0.0.2");
    EXPECT_FALSE(section->check_and_setup(&other.c, "admin", "guess"));
    EXPECT_EQ(other.c.log.status, 403);
}

// Each code sets the page variables FILTER and REASON and the log record. Codes 0 and 9 fall back
// to the generic denial text with "Unspecified" in the log. Among these codes only 2, 3 and 4 give
// 407 or 401. unset_access_error_code removes both variables and restores status 200 and "-" in
// the text fields.
TEST(AccessErrorCode, Table) {
    struct {
        int code;
        const char* reason;
        int status;
        const char* log_reason;
    } cases[] = {
        {0, "Access Policy Denied", 403, "Unspecified"},
        {1, "Access Policy Denied", 403, "Access Policy Denied"},
        {2, "Proxy Authentication Required", 407, "Proxy Authentication Required"},
        {3, "WWW Authentication Required", 401, "WWW Authentication Required"},
        {4, "unacceptable credential length", 401, "unacceptable credential length"},
        {5, "negative in password cache", 403, "negative in password cache"},
        {8, "Invalid SSO Auth", 403, "Invalid SSO Auth"},
        {9, "Access Policy Denied", 403, "Unspecified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CONNECTION_T conn;
        set_access_error_code(&conn, c.code);
        EXPECT_EQ(conn.variables["FILTER"], "access-restrictions");
        EXPECT_EQ(conn.variables["REASON"], c.reason);
        EXPECT_EQ(conn.log.status, c.status);
        EXPECT_EQ(conn.log.reason, c.log_reason);
        EXPECT_EQ(conn.log.filter, "access-restrictions");
        EXPECT_EQ(conn.log.cache_code, CC_TCP_DENIED);
        EXPECT_EQ(conn.log.peer, "trovan");
        unset_access_error_code(&conn);
        EXPECT_EQ(conn.variables.count("FILTER"), 0u);
        EXPECT_EQ(conn.variables.count("REASON"), 0u);
        EXPECT_EQ(conn.log.status, 200);
        EXPECT_EQ(conn.log.filter, "-");
        EXPECT_EQ(conn.log.reason, "-");
        EXPECT_EQ(conn.log.peer, "-");
    }
}

// access_auth end to end on one connection, with a local account (no PAM).
TEST_F(AccessTest, ProcessorChallengesAndConsumesCredentials) {
    configure({true,
               {{{"comment", "L"},
                 {"client_ranges", "127.0.0.1"},
                 {"username", "bob"},
                 {"password", "secret"}}},
               {},
               ""});

    // Without credentials the processor returns 1 with a 407 carrying exactly one
    // Proxy-Authenticate Basic challenge, turns client keep-alive off and writes no body.
    Client none("127.0.0.1");
    EXPECT_EQ(access_auth(&none.c, &none.body), 1);
    ASSERT_NE(none.c.response, nullptr);
    EXPECT_EQ(none.c.response->code, 407);
    ASSERT_EQ(none.c.response->header.size(), 1u);
    EXPECT_EQ(none.c.response->header[0].name, "Proxy-Authenticate");
    EXPECT_EQ(none.c.response->header[0].value.rfind("Basic realm=\"", 0), 0u);
    EXPECT_EQ(none.c.keepalive_client, 0);
    EXPECT_EQ(none.c.log.status, 407);
    EXPECT_EQ(none.body.size, 0u);

    std::string good = "GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: Basic " +
                       base64_encode("bob:secret") + "\r\n";
    Client ok("127.0.0.1", "127.0.0.1", 3128, nullptr, good.c_str());
    // Accepted credentials return 0 with no response and name the user. The Proxy-Authorization
    // field is removed from the request, so header_send_filebuf never passes it on to a parent
    // proxy.
    EXPECT_EQ(access_auth(&ok.c, &ok.body), 0);
    EXPECT_EQ(ok.c.response, nullptr);
    EXPECT_EQ(ok.c.identity, "bob@127.0.0.1");
    EXPECT_EQ(ok.c.request->proxy_authorization, nullptr);
    Filebuf wire;
    header_send_filebuf(&wire, ok.c.request, &ok.c, HK_PARENT);
    EXPECT_EQ(std::string(wire.data, wire.size).find("Proxy-Authorization"), std::string::npos);

    std::string bad = "GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: Basic " +
                      base64_encode("bob:wrong") + "\r\n";
    Client no("127.0.0.1", "127.0.0.1", 3128, nullptr, bad.c_str());
    // A wrong password is challenged again, and the field is removed here too.
    EXPECT_EQ(access_auth(&no.c, &no.body), 1);
    ASSERT_NE(no.c.response, nullptr);
    EXPECT_EQ(no.c.response->code, 407);
    EXPECT_EQ(no.c.request->proxy_authorization, nullptr);

    // A client the policy refuses gets the refusal page, whatever it sends.
    Client other("127.0.0.2", "127.0.0.1", 3128, nullptr, good.c_str());
    EXPECT_EQ(access_auth(&other.c, &other.body), 1);
    ASSERT_NE(other.c.response, nullptr);
    EXPECT_EQ(other.c.response->code, 403);
    EXPECT_GT(other.body.size, 0u);
    EXPECT_EQ(other.c.log.cache_code, CC_TCP_DENIED);
    EXPECT_EQ(other.c.log.status, 403);
}

// Origin-form requests authenticate with Authorization, and only when they
// address the proxy itself; otherwise the field belongs to the origin.
TEST_F(AccessTest, OriginFormUsesAuthorizationForTheProxyOnly) {
    // proxyhost is a process-wide buffer; it is saved here and copied back at the end so later
    // tests see the old value.
    char saved[sizeof proxyhost];
    memcpy(saved, proxyhost, sizeof proxyhost);
    snprintf(proxyhost, sizeof proxyhost, "%s", "proxy.test");
    configure({true,
               {{{"comment", "L"},
                 {"client_ranges", "127.0.0.1"},
                 {"username", "bob"},
                 {"password", "secret"}}},
               {},
               ""});
    const std::string credentials = "Authorization: Basic " + base64_encode("bob:secret") + "\r\n";

    std::string to_proxy = "GET / HTTP/1.1\r\nHost: proxy.test\r\n" + credentials;
    Client ok("127.0.0.1", "127.0.0.1", 3128, nullptr, to_proxy.c_str());
    // Host equals proxyhost, so Authorization is read as the proxy's credentials and removed once
    // accepted.
    EXPECT_EQ(access_auth(&ok.c, &ok.body), 0);
    EXPECT_EQ(ok.c.identity, "bob@127.0.0.1");
    EXPECT_EQ(ok.c.request->authorization, nullptr);

    std::string to_origin = "GET / HTTP/1.1\r\nHost: www.example.com\r\n" + credentials;
    Client other("127.0.0.1", "127.0.0.1", 3128, nullptr, to_origin.c_str());
    // For another host the field is left for the origin, and the proxy answers 401 with a
    // WWW-Authenticate realm taken from proxyhost. Unlike the 407 case, client keep-alive stays
    // on.
    EXPECT_EQ(access_auth(&other.c, &other.body), 1);
    ASSERT_NE(other.c.response, nullptr);
    EXPECT_EQ(other.c.response->code, 401);
    ASSERT_EQ(other.c.response->header.size(), 1u);
    EXPECT_EQ(other.c.response->header[0].name, "WWW-Authenticate");
    EXPECT_EQ(other.c.response->header[0].value, "Basic realm=\"proxy.test\"");
    EXPECT_EQ(other.c.keepalive_client, 1);
    EXPECT_EQ(other.c.log.status, 401);
    EXPECT_NE(other.c.request->authorization, nullptr); // the origin's, left alone
    memcpy(proxyhost, saved, sizeof proxyhost);
}

// The interface account's password is stored as a SHA-512 crypt string. check_and_setup copies the
// entry's interface account onto the connection. access_interface_login then checks the request's
// Authorization field against it: only the right user with the right password passes, and a
// missing field fails.
TEST_F(AccessTest, InterfaceLogin) {
    struct crypt_data data = {};
    std::string hash = crypt_r("adminpw", "$6$abcdefgh$", &data);
    configure({true,
               {{{"comment", "A"},
                 {"allowed_actions", "interface,proxy"},
                 {"interface_user", "admin"},
                 {"interface_password", hash}}},
               {},
               ""});
    struct {
        const char* authorization;
        bool ok;
    } cases[] = {
        {nullptr, false},
        {"admin:adminpw", true},
        {"admin:wrong", false},
        {"root:adminpw", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization ? c.authorization : "none");
        std::string request = "GET http://trovan.cfg/xml HTTP/1.1\r\n";
        if (c.authorization)
            request += "Authorization: Basic " + base64_encode(c.authorization) + "\r\n";
        Client client("127.0.0.1", "127.0.0.1", 3128, nullptr, request.c_str());
        ASSERT_TRUE(section->check_and_setup(&client.c));
        EXPECT_EQ(access_interface_login(&client.c), c.ok);
    }
}

// The configuration export answers 403 without the interface login and 200 with it. Only the
// successful export contains the access section, including the configured interface password.
TEST_F(AccessTest, ConfigurationExportAsksForTheInterfaceLogin) {
    configure({true,
               {{{"comment", "A"},
                 {"allowed_actions", "interface,proxy"},
                 {"interface_user", "admin"},
                 {"interface_password", "adminpw"}}},
               {},
               ""});
    ASSERT_NE(config_export_login, nullptr);
    for (bool login : {false, true}) {
        SCOPED_TRACE(login);
        std::string request = "GET http://trovan.cfg/xml HTTP/1.1\r\n";
        if (login) request += "Authorization: Basic " + base64_encode("admin:adminpw") + "\r\n";
        Client client("127.0.0.1", "127.0.0.1", 3128, nullptr, request.c_str());
        ASSERT_TRUE(section->check_and_setup(&client.c));
        std::string response;
        EXPECT_EQ(config_export(&client.c, &response), login ? 200 : 403);
        EXPECT_EQ(response.find("<access>") != std::string::npos, login);
        EXPECT_EQ(response.find("adminpw") != std::string::npos, login);
    }
}

} // namespace
