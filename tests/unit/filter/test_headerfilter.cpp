/*
 * Checks how the header filter section removes and inserts header fields in requests and
 * responses. Each test writes a header-filtering XML body with allow, deny and insert lists, loads
 * it into a HeaderSection and parses a header into the shared connection. It then runs
 * section->filter, passing 1 for a request and 2 for a response, and serialises the result with
 * header_send_filebuf to check which lines survive. filtered_request frees the previous request
 * before parsing the next one, and TearDown frees the last. FlawedInsertEntriesAreRefused also
 * drives validate and load directly to check what a refused document leaves in force.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connection.h"
#include "base/filebuf.h"
#include "core/flags.h"
#include "http/header.h"
#include "filter/headerfilter.h"
#include "section_fixture.h"

namespace {

// Table cases fill these fields by position: name, value, direction, profiles, enabled. For allow
// and deny rules, name and value act as patterns; for insert rules they are the literal field and
// value to add.
struct RULE {
    const char* name = "";
    const char* value = "";
    const char* direction = "request,response";
    const char* profiles = "";
    bool enabled = true;
};

std::string rule_xml(const char* list, const RULE& r) {
    return std::string("<") + list + "><enabled>" + (r.enabled ? "true" : "false") +
           "</enabled><comment>c</comment><groups/><profiles>" + r.profiles +
           "</profiles><field_name>" + r.name + "</field_name><field_value>" + r.value +
           "</field_value><direction>" + r.direction + "</direction></" + list + ">";
}

// Lists are written allow, deny, insert, each in vector order; InsertRulesAddInOrder relies on the
// last of these.
std::string document_body(bool enabled, bool allow_first, const std::vector<RULE>& allow,
                          const std::vector<RULE>& deny, const std::vector<RULE>& insert) {
    std::string body = std::string("<header-filtering><enabled>") + (enabled ? "true" : "false") +
                       "</enabled><allow_first>" + (allow_first ? "true" : "false") +
                       "</allow_first>";
    for (const RULE& r : allow)
        body += rule_xml("allow", r);
    for (const RULE& r : deny)
        body += rule_xml("deny", r);
    for (const RULE& r : insert)
        body += rule_xml("insert", r);
    return body + "</header-filtering>";
}

// X-Secret and X-Keep are the fields the tables track, and Host shows the framing survives.
const char kRequest[] = "GET http://www.example.org/ HTTP/1.1\r\n"
                        "Host: www.example.org\r\n"
                        "User-Agent: curl/8\r\n"
                        "X-Secret: s3\r\n"
                        "X-Keep: k\r\n"
                        "Cookie: sid=1\r\n"
                        "\r\n";

class HeaderFilterTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = fixture::schema();
    std::unique_ptr<HeaderSection> section;
    // One connection is reused by every filtered_request call in a test; its request is replaced
    // on each call.
    CONNECTION_T conn;

    void SetUp() override { section = std::make_unique<HeaderSection>(schema.get()); }
    void TearDown() override {
        http_header_free(conn.request);
        conn.request = nullptr;
    }

    void configure(bool allow_first, const std::vector<RULE>& allow, const std::vector<RULE>& deny,
                   const std::vector<RULE>& insert = {}, bool enabled = true) {
        section->load(*fixture::document(document_body(enabled, allow_first, allow, deny, insert)),
                      1);
    }

    // The request after filtering, as it would go to the origin server.
    std::string filtered_request(const char* text = kRequest) {
        http_header_free(conn.request);
        conn.request = http_header_parse_request(text);
        EXPECT_NE(conn.request, nullptr);
        section->filter(&conn, 1);
        Filebuf out;
        // HK_ORIGIN writes the header as it would go to the origin server. Fields the filter
        // removed must not appear here.
        header_send_filebuf(&out, conn.request, &conn, HK_ORIGIN);
        return std::string(out.data, out.size);
    }
};

bool has_line(const std::string& head, const std::string& line) {
    // Requiring CRLF on both sides matches whole field lines only and can never match the request
    // line, which has no CRLF before it.
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST_F(HeaderFilterTest, TwoListsDecideWhichFieldsStay) {
    const RULE secret{"^X-Secret$"};
    const RULE x_any{"^x-"};
    const RULE keep_value{"", "^k$"};
    struct Case {
        const char* what;
        bool allow_first;
        std::vector<RULE> allow;
        std::vector<RULE> deny;
        bool secret_kept;
        bool keep_kept;
    };
    // Name patterns ignore case, so "^x-" matches X-Secret and X-Keep. With allow_first, a field
    // matching no allow rule is removed, and a later deny match still removes an allowed field.
    // With deny first, an allow match by value ("^k$") brings X-Keep back from a deny of every X-
    // field. A broken deny pattern removes nothing, and a broken allow pattern keeps nothing.
    const Case cases[] = {
        {"deny first, empty lists keep everything", false, {}, {}, true, true},
        {"allow first, empty lists remove everything", true, {}, {}, false, false},
        {"deny by name, ignoring case", false, {}, {secret}, false, true},
        {"deny all X-, allowed back by value", false, {keep_value}, {x_any}, false, true},
        {"allow first: only allowed fields stay", true, {x_any}, {}, true, true},
        {"allow first: a deny match removes an allowed field",
         true,
         {x_any},
         {secret},
         false,
         true},
        {"a disabled rule never matches",
         false,
         {},
         {{"^X-Secret$", "", "request", "", false}},
         true,
         true},
        {"a response rule leaves requests alone", false, {}, {{"^X-", "", "response"}}, true, true},
        {"a rule for another profile", false, {}, {{"^X-", "", "request", "p"}}, true, true},
        {"a broken deny pattern removes nothing", false, {}, {{"X-(", ""}}, true, true},
        {"a broken allow pattern keeps nothing", true, {{"(", ""}}, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.allow_first, c.allow, c.deny);
        std::string head = filtered_request();
        EXPECT_EQ(has_line(head, "X-Secret: s3"), c.secret_kept) << head;
        EXPECT_EQ(has_line(head, "X-Keep: k"), c.keep_kept) << head;
        // The message framing survives every list.
        EXPECT_TRUE(has_line(head, "Host: www.example.org")) << head;
    }
}

TEST_F(HeaderFilterTest, RemovedParsedFieldIsNotWrittenFromItsMember) {
    // Deny rules for Host and Content-Length are ignored because those fields frame the message.
    configure(false, {}, {{"^User-Agent$", "", "request"}, {"^Host$"}, {"^Content-Length$"}});
    std::string head = filtered_request("POST http://www.example.org/ HTTP/1.1\r\n"
                                        "Host: www.example.org\r\nUser-Agent: curl/8\r\n"
                                        "Referer: http://r/\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
    EXPECT_TRUE(has_line(head, "Referer: http://r/")) << head;
    // Framing fields are never removed.
    EXPECT_TRUE(has_line(head, "Host: www.example.org")) << head;
    EXPECT_TRUE(has_line(head, "Content-Length: 3")) << head;
    // The received list stays as it came.
    EXPECT_EQ(conn.request->header.size(), 4u);
}

TEST_F(HeaderFilterTest, InsertRulesAddInOrder) {
    // X-Response-Only is inserted only into responses, and X-Empty is skipped because its value is
    // empty. The User-Agent insert follows a deny of User-Agent, so the field is replaced rather
    // than doubled.
    configure(false, {}, {{"^User-Agent$"}},
              {{"X-Trovan-Inserted", "yes"},
               {"X-Second", "2", "request"},
               {"X-Response-Only", "r", "response"},
               {"X-Empty", ""},
               {"User-Agent", "replaced/1"}});
    std::string head = filtered_request();
    size_t first = head.find("X-Trovan-Inserted: yes\r\n");
    size_t second = head.find("X-Second: 2\r\n");
    ASSERT_NE(first, std::string::npos) << head;
    ASSERT_NE(second, std::string::npos) << head;
    EXPECT_LT(first, second);
    EXPECT_EQ(head.find("X-Response-Only"), std::string::npos);
    EXPECT_EQ(head.find("X-Empty"), std::string::npos);
    EXPECT_TRUE(has_line(head, "User-Agent: replaced/1")) << head;
    EXPECT_EQ(head.find("curl/8"), std::string::npos) << head;
}

TEST_F(HeaderFilterTest, InsertsAlsoWhenEveryFieldIsRemoved) {
    // Allow-first with an empty allow list removes every field, yet the insert rule still adds its
    // own.
    configure(true, {}, {}, {{"X-Only", "1"}});
    std::string head = filtered_request();
    EXPECT_TRUE(has_line(head, "X-Only: 1")) << head;
    EXPECT_EQ(head.find("X-Keep"), std::string::npos);
}

TEST_F(HeaderFilterTest, OffOrBypassedLeavesTheHeaderAlone) {
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // Round 0 disables the section; round 1 enables it but sets the header bypass bit. In both
        // rounds the HF_FILTERED flag stays unset and neither the deny rule nor the insert takes
        // effect.
        configure(false, {}, {{"^X-"}}, {{"X-Added", "1"}}, round == 0 ? false : true);
        conn.bypass = round == 0 ? 0u : uint32_t{BP_HEADER};
        std::string head = filtered_request();
        EXPECT_FALSE(conn.request->flags & HF_FILTERED);
        EXPECT_TRUE(has_line(head, "X-Secret: s3")) << head;
        EXPECT_EQ(head.find("X-Added"), std::string::npos) << head;
    }
}

TEST_F(HeaderFilterTest, FlawedInsertEntriesAreRefused) {
    struct Case {
        const char* name;
        const char* value;
        bool accepted;
    };
    // Tab in a value and an entirely empty entry are accepted. Names with a space or colon are
    // refused, as are framing and hop-by-hop fields and Proxy-Authorization. Values with CR or LF
    // are refused too; these are written as character references so the XML parser turns them into
    // real control characters.
    const Case cases[] = {
        {"X-Fine", "value with\ttab", true},
        {"", "", true},
        {"X-Bad Name", "v", false},
        {"X-Colon:", "v", false},
        {"Content-Length", "0", false},
        {"transfer-encoding", "chunked", false},
        {"Host", "evil.test", false},
        {"Connection", "close", false},
        {"Upgrade", "h2c", false},
        {"TE", "trailers", false},
        {"Trailer", "X", false},
        {"Expect", "100-continue", false},
        {"Proxy-Authorization", "Basic eA==", false},
        {"X-Split", "a&#13;&#10;Injected: 1", false},
        {"X-Lf", "a&#10;b", false},
    };
    // This puts in force a rule removing X-Secret, so the refused cases can show it survives a
    // failed load.
    configure(false, {}, {{"^X-Secret$"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.value);
        auto doc = fixture::document(document_body(true, false, {}, {}, {{c.name, c.value}}));
        if (c.accepted) {
            EXPECT_TRUE(section->validate(*doc));
            EXPECT_NO_THROW(section->load(*doc, 1));
            continue;
        }
        try {
            section->validate(*doc);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigFault& fault) {
            std::string message = fault.what();
            EXPECT_NE(message.find("flawed XML file, section header-filtering, element insert"),
                      std::string::npos)
                << message;
            // The fault message must fit on one line, whatever control characters the refused
            // value held.
            EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
        }
        // A refused document leaves the rules in force as they were.
        configure(false, {}, {{"^X-Secret$"}});
        EXPECT_THROW(section->load(*doc, 1), ConfigFault);
        EXPECT_EQ(filtered_request().find("X-Secret"), std::string::npos);
    }
}

TEST_F(HeaderFilterTest, ResponseFilterRebuildsChallengesFromTheKeptOnes) {
    // The value pattern "^NTLM" narrows the deny to one of the three WWW-Authenticate fields, and
    // the response direction applies it only here.
    configure(false, {}, {{"^WWW-Authenticate$", "^NTLM", "response"}});
    conn.response = http_header_parse_response("HTTP/1.1 401 Unauthorized\r\n"
                                               "WWW-Authenticate: Negotiate\r\n"
                                               "WWW-Authenticate: NTLM\r\n"
                                               "WWW-Authenticate: Basic realm=\"x\"\r\n"
                                               "Content-Length: 0\r\n\r\n");
    ASSERT_NE(conn.response, nullptr);
    // 2 selects the response pass, matching the rule's "response" direction.
    section->filter(&conn, 2);
    Filebuf out;
    // HK_CLIENT writes the response as the client would receive it. The two kept challenges must
    // appear there in full.
    header_send_filebuf(&out, conn.response, &conn, HK_CLIENT);
    std::string head(out.data, out.size);
    EXPECT_TRUE(has_line(head, "WWW-Authenticate: Negotiate")) << head;
    EXPECT_TRUE(has_line(head, "WWW-Authenticate: Basic realm=\"x\"")) << head;
    EXPECT_EQ(head.find("NTLM"), std::string::npos) << head;
    http_header_free(conn.response);
    conn.response = nullptr;
}

} // namespace
