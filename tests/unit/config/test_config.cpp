/*
 * Unit tests for the config layer: loading documents from files and through a replaceable fetch
 * hook, saving them back, exporting the live document over HTTP, formatting HTTP dates, and
 * walking a section's elements with XmlElement. Each ConfigTest test gets a fresh temporary
 * directory in SetUp, writes documents built by document_text, general_globals and general_entry,
 * loads them with config_load, and then reads global state such as general_section, document and
 * documentsynctime. The hooks config_fetch and config_export_login are global, so each test that
 * sets one puts it back before returning.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "ui/interface.h"
#include "core/connection.h"
#include "documents_fixture.h"
#include "app/main.h"
#include "net/socket.h"
#include "config/xml.h"

namespace {

// A section with a field of every type, to check that a saved document
// loads back to the same values.
const char* const kProbeSchema = R"(<?xml version="1.0"?>
<section>
 <probe>
  <comment>Probe</comment><desc>All field types</desc>
  <select><letters><a/><b/><c/></letters></select>
  <global>
   <int n="0"><comment>x</comment><value>0</value><type>INT</type><desc/></int>
   <uint n="1"><comment>x</comment><value>0</value><type>UINT</type><desc/></uint>
   <bool n="2"><comment>x</comment><value>false</value><type>BOOL</type><desc/></bool>
   <double n="3"><comment>x</comment><value>0</value><type>DOUBLE</type><desc/></double>
   <string n="4"><comment>x</comment><value></value><type>STRING</type><desc/></string>
   <multi n="5"><comment>x</comment><value></value><type>MULTILINE_STRING</type><desc/></multi>
   <list n="6"><comment>x</comment><value></value><type>STRING_LIST</type><desc/></list>
   <one n="7"><comment>x</comment><value>letters</value><type>STRING_SELECT_ONE</type><desc/></one>
   <many n="8"><comment>x</comment><value>letters</value><type>STRING_SELECT_MANY</type><desc/></many>
   <srange n="9"><comment>x</comment><value>letters</value><type>STRING_RANGE</type><optional>true</optional><desc/></srange>
   <irange n="10"><comment>x</comment><value>0,23</value><type>INT_RANGE</type><optional>true</optional><desc/></irange>
   <ips n="11"><comment>x</comment><value></value><type>IP_RANGE_LIST</type><desc/></ips>
   <ports n="12"><comment>x</comment><value></value><type>PORT_RANGE_LIST</type><desc/></ports>
   <size n="13"><comment>x</comment><value>0</value><type>FILE_SIZE</type><desc/></size>
   <lsize n="14"><comment>x</comment><value>0</value><type>LONG_FILE_SIZE</type><desc/></lsize>
  </global>
  <template><t><name n="0"><comment>x</comment><value></value><type>STRING</type><desc/></name></t></template>
  <subsection><entry><comment>e</comment><template>t</template><desc>d</desc></entry></subsection>
 </probe>
</section>)";

// Values picked to hit edge cases: a negative int, a uint above the signed 32-bit limit,
// upper-case TRUE, an escaped ampersand, an embedded newline, one active and one inactive range, K
// and G size suffixes, and two entry elements for the subsection.
const char* const kProbeValues =
    "<probe><int>-42</int><uint>4000000000</uint><bool>TRUE</bool><double>2.5</double>"
    "<string>a &amp; b</string><multi>line one\nline two</multi><list>x,y,z</list>"
    "<one>b</one><many>a,c</many><srange active=\"true\">a,c</srange>"
    "<irange active=\"false\">1,2</irange><ips>10.0.0.1-10.0.0.9</ips><ports>80,8000-8080</ports>"
    "<size>10K</size><lsize>5G</lsize><entry><name>first</name></entry>"
    "<entry><name>second</name></entry></probe>";

// The layout of the probe: every field type once.
SECTION_LAYOUT probe_layout() {
    // The order must match the n attributes 0 to 14 in kProbeSchema, because the test reads fields
    // by those positions (int_at(0), mask_at(8) and so on); the second part gives the entry
    // subsection one STRING field, matching template t.
    return {{FieldType::INT, FieldType::UINT, FieldType::BOOL, FieldType::DOUBLE, FieldType::STRING,
             FieldType::MULTILINE_STRING, FieldType::STRING_LIST, FieldType::STRING_SELECT_ONE,
             FieldType::STRING_SELECT_MANY, FieldType::STRING_RANGE, FieldType::INT_RANGE,
             FieldType::IP_RANGE_LIST, FieldType::PORT_RANGE_LIST, FieldType::FILE_SIZE,
             FieldType::LONG_FILE_SIZE},
            {{"entry", {FieldType::STRING}}}};
}

// A Section named "probe" with the probe layout; update() is empty because the probe has no values
// derived from its fields.
class TypedProbe : public Section {
  public:
    explicit TypedProbe(const tinyxml2::XMLDocument* schema)
        : Section("probe", SECTION_RWLOCK, probe_layout(), schema) {}
    void update() override {}
};

// Each test reads and writes global config state, so the directory and the slave global are reset
// per test.
class ConfigTest : public ::testing::Test {
  protected:
    // Owns the section objects behind globals like general_section; a save with no load still
    // writes the sections these hold.
    AllSections sections;
    std::string dir;

    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char templ[] = "/tmp/trovan-config-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        // Reset so a value left by an earlier test does not carry over.
        slave = 0;
    }
    void TearDown() override {
        // The quotes keep the shell from splitting the path; mkdtemp names come from a fixed
        // template with no quote in it.
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Returns the full path so the caller can pass it straight to config_load or config_save.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        file_write(path, text);
        return path;
    }
    // Counts entries in general's "setting" subsection under the section's read lock, the same
    // lock a load takes to replace them.
    static int setting_count() {
        SectionReadLock guard(*general_section);
        return static_cast<int>(general_section->subsection_get("setting")->items.size());
    }
};

// The shipped default document must load and give the expected hostname, compression mode, a
// rejected port 25 and a nonzero sync stamp.
TEST_F(ConfigTest, ShippedFilesLoad) {
    std::string error;
    ASSERT_TRUE(config_load(3, shipped_path("trovan.xml").c_str(), &error)) << error;
    EXPECT_EQ(general_section->hostname_get(), "localhost");
    CONNECTION_T conn;
    EXPECT_EQ(general_section->compressin_get(&conn), COMPRESSIN_AUTO);
    EXPECT_FALSE(general_section->cportrange_check(&conn, 25));
    EXPECT_GT(documentsynctime.load(), 0);
}

// Loads every field type, saves, reloads into a new probe and requires each stored member of every
// field to match.
TEST_F(ConfigTest, EveryFieldTypeSurvivesSaveAndLoad) {
    tinyxml2::XMLDocument schema(true, tinyxml2::COLLAPSE_WHITESPACE);
    ASSERT_EQ(schema.Parse(kProbeSchema), tinyxml2::XML_SUCCESS);
    std::string path = write("c.xml", document_text({{"probe-placeholder", ""}}, kProbeValues));
    std::vector<Field> before;
    {
        TypedProbe probe(&schema);
        ASSERT_TRUE(config_load(1, path.c_str()));
        // Copied before the save so the comparison does not depend on the first probe, which is
        // destroyed when the block ends.
        before = probe.global_fields;
        ASSERT_EQ(probe.subsections[0].items.size(), 2u);
        ASSERT_TRUE(config_save(path.c_str()));
    }
    TypedProbe reloaded(&schema);
    ASSERT_TRUE(config_load(1, path.c_str()));
    const FieldVector& after = reloaded.global_fields;
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) {
        SCOPED_TRACE(after[i].name);
        EXPECT_EQ(after[i].text, before[i].text);
        EXPECT_EQ(after[i].active, before[i].active);
        EXPECT_EQ(after[i].int_value, before[i].int_value);
        EXPECT_EQ(after[i].second_value, before[i].second_value);
        EXPECT_EQ(after[i].uint_value, before[i].uint_value);
        EXPECT_EQ(after[i].long_value, before[i].long_value);
        EXPECT_EQ(after[i].double_value, before[i].double_value);
        EXPECT_EQ(after[i].string_list, before[i].string_list);
    }
    EXPECT_EQ(after.int_at(0), -42);
    EXPECT_EQ(after.uint_at(1), 4000000000u);
    EXPECT_TRUE(after.bool_at(2));
    EXPECT_EQ(after.text_at(4), "a & b");
    // "b" is the second letter in the letters list, so its index is 1.
    EXPECT_EQ(after.select_at(7), 1);
    // "a,c" sets bit 0 for a and bit 2 for c: 1 + 4 = 5.
    EXPECT_EQ(after.mask_at(8), 5u);
    // The range a,c is stored as the letter indices 0 and 2.
    EXPECT_EQ(after.range_at(9), std::make_pair(0, 2));
    EXPECT_FALSE(after.active_at(10));
    EXPECT_TRUE(after.port_ranges_at(12).has(8042));
    // The G suffix multiplies by 2 to the 30th, so 5G is 5 << 30.
    EXPECT_EQ(after.size_at(14), 5ull << 30);
    auto& items = reloaded.subsections[0].items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.front().fields.text_at(0), "first");
    EXPECT_EQ(items.back().fields.text_at(0), "second");
}

// An unknown root element and its attributes must survive a load and save, and sections must be
// written in the order the document gives.
TEST_F(ConfigTest, UnknownRootElementsAndOrderKept) {
    std::string extra = "<notes><note lang=\"en\">keep me</note></notes>";
    std::string path = write("c.xml", document_text({}, extra));
    ASSERT_TRUE(config_load(3, path.c_str()));
    ASSERT_TRUE(config_save(path.c_str()));
    std::string saved = file_read(path);
    EXPECT_NE(saved.find("<note lang=\"en\">keep me</note>"), std::string::npos);
    EXPECT_LT(saved.find("<access"), saved.find("<url-filtering")); // document order,
    EXPECT_LT(saved.find("<general"), saved.find("<dnsbl"));        // not map order
}

TEST_F(ConfigTest, SaveIsAtomicAndPrivate) {
    std::string path = write("c.xml", document_text({{"general", general_globals("one")}}));
    // Starting from 0644 shows the 0600 checked below comes from the save itself.
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(config_load(3, path.c_str()));
    ASSERT_TRUE(config_save(path.c_str()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    int files = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') files++;
    closedir(d);
    EXPECT_EQ(files, 1);
    // A save that cannot write reports failure.
    EXPECT_FALSE(config_save((dir + "/missing/c.xml").c_str()));
    EXPECT_FALSE(config_save(""));
}

TEST_F(ConfigTest, SaveBeforeAnyLoadWritesTheSections) {
    std::string path = dir + "/fresh.xml";
    ASSERT_TRUE(config_save(path.c_str()));
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS);
    ASSERT_STREQ(doc.RootElement()->Name(), "trovan");
    EXPECT_NE(doc.RootElement()->FirstChildElement("general"), nullptr);
    EXPECT_NE(doc.RootElement()->FirstChildElement("urlblacklist"), nullptr);
}

// A document that fails at any point must leave every section and the document pointer exactly as
// the last good load left them.
TEST_F(ConfigTest, FlawedDocumentChangesNothing) {
    std::string good = write(
        "good.xml", document_text({{"general", general_globals("good") + general_entry({})}}));
    ASSERT_TRUE(config_load(3, good.c_str()));
    // Compared by pointer: a failed load must not swap in a new document, even one that parses.
    tinyxml2::XMLDocument* before = document;
    // general comes before profiles in the load order: a half-load would
    // already have replaced it.
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"flawed bool",
         document_text({{"general", general_globals("bad")},
                        {"profiles", "<profile><enabled>True</enabled></profile>"}}),
         "flawed XML file, section profiles, element profile: enabled must be true or false, "
         "but it is given value True"},
        {"flawed int in general", document_text({{"general", general_globals("bad", "x")}}),
         "flawed XML file, section general, element : linelength must be an integer, but it is "
         "given value x"},
        {"other root", "<config><general>" + general_globals("bad") + "</general></config>",
         "root element is not trovan"},
        {"no xml", "not xml at all", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write("bad.xml", c.text);
        std::string error;
        EXPECT_FALSE(config_load(1, path.c_str(), &error));
        // A null reason means only the failure is checked, not the text of the error.
        if (c.reason) {
            EXPECT_EQ(error, c.reason);
        }
        EXPECT_EQ(general_section->hostname_get(), "good");
        EXPECT_EQ(setting_count(), 1);
        EXPECT_EQ(document, before);
    }
    // A missing file fails the same way and also keeps the current document.
    EXPECT_FALSE(config_load(1, (dir + "/none.xml").c_str()));
    EXPECT_EQ(document, before);
}

// Loading with 1 replaces general's entries (2), loading with 0 appends the same two again (4),
// and loading with 1 again brings the count back to 2.
TEST_F(ConfigTest, ClearReplacesAndZeroAppends) {
    std::string path = write(
        "c.xml",
        document_text({{"general", general_globals() + general_entry({}) + general_entry({})}}));
    ASSERT_TRUE(config_load(1, path.c_str()));
    EXPECT_EQ(setting_count(), 2);
    ASSERT_TRUE(config_load(0, path.c_str()));
    EXPECT_EQ(setting_count(), 4);
    ASSERT_TRUE(config_load(1, path.c_str()));
    EXPECT_EQ(setting_count(), 2);
}

// The second document has no general element, so the values from the first load must stay.
TEST_F(ConfigTest, MissingSectionElementKeepsValues) {
    ASSERT_TRUE(
        config_load(3, write("a.xml", document_text({{"general", general_globals("a")}})).c_str()));
    ASSERT_TRUE(config_load(3, write("b.xml", document_text({{"general", "-"}})).c_str()));
    EXPECT_EQ(general_section->hostname_get(), "a");
}

// chdir makes the relative name resolve inside the test directory; the load uses EXPECT, so the
// old directory is restored even when it fails.
TEST_F(ConfigTest, PathsWithOnePieceAroundAColonAreFiles) {
    // ":c.xml" breaks into one piece: a file, not a URL.
    write(":c.xml", document_text({{"general", general_globals("colon")}}));
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_TRUE(config_load(3, ":c.xml"));
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(general_section->hostname_get(), "colon");
}

// ---- URL loads through the fetch hook

CONFIG_FETCH_RESULT fake_result;
bool fake_answers = true;
std::string fake_url;

// Records the URL before deciding whether to answer, so a test can check the request even when the
// fetch fails.
bool fake_fetch(const char* url, CONFIG_FETCH_RESULT* result) {
    fake_url = url;
    if (!fake_answers) return false;
    *result = fake_result;
    return true;
}

// All checks here are EXPECT, so the saved fetch hook is put back at the end even if one fails.
TEST_F(ConfigTest, UrlLoads) {
    CONFIG_FETCH saved = config_fetch;
    config_fetch = fake_fetch;
    fake_answers = true;
    fake_result.status = 200;
    fake_result.body = document_text({{"general", general_globals("remote")}});
    time_t stamp = documentsynctime.load();
    EXPECT_TRUE(config_load(3, "http://master.test:8080/c.xml"));
    EXPECT_EQ(fake_url, "http://master.test:8080/c.xml");
    EXPECT_EQ(general_section->hostname_get(), "remote");
    // The sync stamp must be the same after a URL load as before it.
    EXPECT_EQ(documentsynctime.load(), stamp); // a URL load does not stamp

    // Every case must fail and leave the hostname from the successful remote load: no response, a
    // non-200 status, unparsable XML, a flawed value, and a body one byte over
    // CONFIG_DOCUMENT_MAX.
    struct Case {
        const char* what;
        bool answers;
        int status;
        std::string body;
    } cases[] = {
        {"no response", false, 0, ""},
        {"not found", true, 404, document_text({{"general", general_globals("x")}})},
        {"not xml", true, 200, "<trovan>"},
        {"flawed", true, 200, document_text({{"general", general_globals("x", "many")}})},
        {"too large", true, 200, std::string(CONFIG_DOCUMENT_MAX + 1, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_answers = c.answers;
        fake_result.status = c.status;
        fake_result.body = c.body;
        EXPECT_FALSE(config_url_load("http://master.test/c.xml", 1));
        EXPECT_EQ(general_section->hostname_get(), "remote");
    }
    // With no fetch hook installed, a URL load fails.
    config_fetch = nullptr;
    EXPECT_FALSE(config_url_load("http://master.test/c.xml", 1));
    config_fetch = saved;
}

// ---- export

bool login_passes(CONNECTION_T*) {
    return true;
}
bool login_fails(CONNECTION_T*) {
    return false;
}

// Both a missing hook and a refusing hook must give 403, send no document and turn off keep-alive;
// a passing hook gives 200 with a body that reflects edits made after the load.
TEST_F(ConfigTest, ExportNeedsTheInterfaceLogin) {
    ASSERT_TRUE(config_load(
        3,
        write("c.xml", document_text({{"general", general_globals("exp")}}, "<keep/>")).c_str()));
    CONNECTION_T conn;
    std::string response;
    for (CONFIG_LOGIN_HOOK hook : {static_cast<CONFIG_LOGIN_HOOK>(nullptr), &login_fails}) {
        config_export_login = hook;
        conn.keepalive_client = 1;
        EXPECT_EQ(config_export(&conn, &response), 403);
        EXPECT_EQ(response.find("<trovan"), std::string::npos);
        EXPECT_EQ(conn.keepalive_client, 0);
    }
    config_export_login = login_passes;
    // A fixed stamp so the Last-Modified header can be compared as exact text.
    documentsynctime.store(1765587600); // Sat, 13 Dec 2025 01:00:00 GMT
    // A change made after the load shows in the export.
    {
        // The edit is made under the write lock and followed by update(), as any change to the
        // section's fields would be.
        SectionWriteLock guard(*general_section);
        general_section->global_fields[0].assign("changed");
        general_section->update();
    }
    EXPECT_EQ(config_export(&conn, &response), 200);
    config_export_login = nullptr;
    // rfind with start 0 only matches at position 0, so this checks that the response begins with
    // the status line.
    EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(response.find("\r\nContent-Type: text/xml\r\n"), std::string::npos);
    EXPECT_NE(response.find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(response.find("\r\nLast-Modified: Sat, 13 Dec 2025 01:00:00 GMT\r\n"),
              std::string::npos);
    size_t body = response.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    tinyxml2::XMLDocument doc;
    // The body starts 4 bytes after the blank line, past the CRLF CRLF.
    ASSERT_EQ(doc.Parse(response.c_str() + body + 4), tinyxml2::XML_SUCCESS);
    XmlElement general(doc, "general");
    EXPECT_EQ(general.string_read("hostname"), "changed");
    EXPECT_NE(doc.RootElement()->FirstChildElement("keep"), nullptr);
}

// config_export_send must push the whole response, headers and body, through the client socket.
TEST_F(ConfigTest, ExportSendWritesTheWholeResponseToTheClient) {
    ASSERT_TRUE(config_load(3, write("c.xml", document_text({})).c_str()));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    CONNECTION_T conn;
    conn.client = new Socket(pair[0]);
    config_export_login = login_passes;
    EXPECT_EQ(config_export_send(&conn), 200);
    config_export_login = nullptr;
    // Closing this end lets read on the other end return 0 once all the data has been read, which
    // ends the loop below.
    delete conn.client; // closes its end: the reader sees the end of the response
    conn.client = nullptr;
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = read(pair[1], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    close(pair[1]);
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    size_t length = got.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos);
    // 16 is the length of "Content-Length: ", so stoul reads the number; it must equal the bytes
    // after the blank line.
    EXPECT_EQ(std::stoul(got.substr(length + 16)), got.size() - body - 4);
    EXPECT_NE(got.find("<general>", body), std::string::npos);
}

// TZ is set to a zone away from GMT, so a local-time conversion would show up as a wrong string or
// value; the old TZ is restored afterwards.
TEST(ConfigTime, HttpDatesAreGmtWhateverTheZone) {
    const char* saved = getenv("TZ");
    std::string old = saved ? saved : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    EXPECT_EQ(config_http_time(1765587600), "Sat, 13 Dec 2025 01:00:00 GMT");
    time_t when = 0;
    EXPECT_TRUE(config_http_time_parse("Sat, 13 Dec 2025 01:00:00 GMT", &when));
    EXPECT_EQ(when, 1765587600);
    EXPECT_FALSE(config_http_time_parse("yesterday", &when));
    // Trailing text after a valid date makes the parse fail, as does free text.
    EXPECT_FALSE(config_http_time_parse("Sat, 13 Dec 2025 01:00:00 GMT and more", &when));
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---- the cursor over a section's elements

TEST(XmlElementCursor, WalksEntriesAndReadsFields) {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<trovan><general><hostname>h</hostname>"
                        "<setting><comment>one</comment><x active=\"FALSE\">1</x></setting>"
                        "<other/><setting><comment>two</comment><x>2</x></setting>"
                        "<setting><x active=\"maybe\"/></setting></general></trovan>"),
              tinyxml2::XML_SUCCESS);
    XmlElement section(doc, "general");
    ASSERT_TRUE(section.full());
    EXPECT_EQ(section.section_get(), "general");
    // A cursor made without an element name reports an empty element.
    EXPECT_EQ(section.element_get(), "");
    EXPECT_EQ(section.string_read("hostname"), "h");
    EXPECT_EQ(section.string_read("absent"), "");

    XmlElement entry(doc, "general", "setting");
    ASSERT_TRUE(entry.full());
    EXPECT_EQ(entry.element_get(), "setting");
    EXPECT_EQ(entry.string_read("comment"), "one");
    // active="FALSE" reads as inactive; the next entry, with no active attribute, reads as active.
    EXPECT_FALSE(entry.check_active("x"));
    entry.next();
    ASSERT_TRUE(entry.full());
    EXPECT_EQ(entry.string_read("comment"), "two");
    EXPECT_TRUE(entry.check_active("x"));
    // Checking an element the entry lacks throws ConfigError, as does an active value that is
    // neither true nor false.
    EXPECT_THROW(entry.check_active("comment-missing"), ConfigError);
    entry.next();
    ASSERT_TRUE(entry.full());
    EXPECT_THROW(entry.check_active("x"), ConfigError);
    entry.next();
    EXPECT_FALSE(entry.full());

    // A section absent from the document, or a document whose root is not trovan, gives an empty
    // cursor.
    EXPECT_FALSE(XmlElement(doc, "network").full());
    tinyxml2::XMLDocument other;
    ASSERT_EQ(other.Parse("<config><general/></config>"), tinyxml2::XML_SUCCESS);
    EXPECT_FALSE(XmlElement(other, "general").full());
}

} // namespace
