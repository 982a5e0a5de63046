#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "core/connection.h"
#include "documents_fixture.h"
#include "app/main.h"
#include "config/sync.h"

namespace {

struct Master {
    bool answers = true;
    CONFIG_FETCH_RESULT result;
    int fetches = 0;
    std::string url;
};
Master master;

bool master_fetch(const char* url, CONFIG_FETCH_RESULT* result) {
    master.fetches++;
    master.url = url;
    if (!master.answers) return false;
    *result = master.result;
    return true;
}

class SyncTest : public ::testing::Test {
  protected:
    AllSections sections;
    std::string dir, local;
    CONFIG_FETCH saved_fetch = nullptr;

    void SetUp() override {
        char templ[] = "/tmp/trovan-sync-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        local = dir + "/local.xml";
        file_write(local, document_text({{"general", general_globals("local")},
                                         {"network", network_entry("1111")}}));
        slave = 0;
        ASSERT_TRUE(config_load(3, local.c_str()));
        slave = 1;
        snprintf(masterhost, sizeof masterhost, "master.test");
        masterport = 8080;
        snprintf(configfile, sizeof configfile, "%s", local.c_str());
        syncsections[0] = nosyncsections[0] = 0;
        documentsynctime.store(0);
        master = Master();
        master.result.status = 200;
        master.result.has_last_modified = true;
        master.result.last_modified = "Sat, 13 Dec 2025 01:00:00 GMT";
        master.result.body = document_text(
            {{"general", general_globals("master")}, {"network", network_entry("2222")}});
        saved_fetch = config_fetch;
        config_fetch = master_fetch;
    }
    void TearDown() override {
        config_fetch = saved_fetch;
        slave = 0;
        configfile[0] = masterhost[0] = syncsections[0] = nosyncsections[0] = 0;
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    static std::string network_entry(const std::string& port) {
        return "<listen><enabled>false</enabled><comment/><port>" + port +
               "</port><address/></listen>";
    }
    static std::string listen_port() {
        SectionReadLock guard(*network_section);
        auto& items = network_section->subsection_get("listen")->items;
        return items.empty() ? "" : items.front().fields.text_at(2);
    }
};

const time_t kMasterTime = 1765587600; // Sat, 13 Dec 2025 01:00:00 GMT

TEST_F(SyncTest, PassLoadsSavesAndRecordsTheMasterTime) {
    config_sync(nullptr);
    EXPECT_EQ(master.url, "http://master.test:8080/trovan.cfg/xml");
    EXPECT_EQ(general_section->hostname_get(), "master");
    EXPECT_EQ(listen_port(), "2222");
    EXPECT_EQ(documentsynctime.load(), kMasterTime);
    std::string saved = file_read(local);
    EXPECT_NE(saved.find("<hostname>master</hostname>"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same Last-Modified: nothing is loaded even when the body differs.
    master.result.body = document_text({{"general", general_globals("other")}});
    config_sync(nullptr);
    EXPECT_EQ(general_section->hostname_get(), "master");
}

TEST_F(SyncTest, SyncSectionsLimitWhatIsCopied) {
    snprintf(syncsections, sizeof syncsections, "GENERAL,profiles");
    config_sync(nullptr);
    EXPECT_EQ(general_section->hostname_get(), "master");
    EXPECT_EQ(listen_port(), "1111");
    // The saved file holds the master's general and the local network.
    std::string saved = file_read(local);
    EXPECT_NE(saved.find("<hostname>master</hostname>"), std::string::npos);
    EXPECT_NE(saved.find("<port>1111</port>"), std::string::npos);
    EXPECT_EQ(documentsynctime.load(), kMasterTime);
}

TEST_F(SyncTest, NoSyncSectionsAreSkipped) {
    snprintf(nosyncsections, sizeof nosyncsections, "network");
    config_sync(nullptr);
    EXPECT_EQ(general_section->hostname_get(), "master");
    EXPECT_EQ(listen_port(), "1111");
}

TEST_F(SyncTest, MissingSectionFailsThePassAndKeepsTheFile) {
    master.result.body =
        document_text({{"general", general_globals("master")}, {"templates", "-"}});
    std::string before = file_read(local);
    config_sync(nullptr);
    EXPECT_EQ(general_section->hostname_get(), "master"); // loaded sections stay loaded
    EXPECT_EQ(file_read(local), before);
    EXPECT_EQ(documentsynctime.load(), 0);
}

TEST_F(SyncTest, RefusedAnswersChangeNothing) {
    struct Case {
        const char* what;
        bool answers;
        int status;
        bool has_last_modified;
        std::string last_modified;
        std::string body;
    } cases[] = {
        {"no response", false, 0, true, "", ""},
        {"status", true, 500, true, "Sat, 13 Dec 2025 01:00:00 GMT", ""},
        {"no Last-Modified", true, 200, false, "", document_text({})},
        {"bad Last-Modified", true, 200, true, "soon", document_text({})},
        {"not xml", true, 200, true, "Sat, 13 Dec 2025 01:00:00 GMT", "<trovan"},
        {"other root", true, 200, true, "Sat, 13 Dec 2025 01:00:00 GMT",
         "<config><general>" + general_globals("evil") + "</general></config>"},
        {"flawed value", true, 200, true, "Sat, 13 Dec 2025 01:00:00 GMT",
         document_text({{"general", general_globals("evil", "long")}})},
        {"flawed later section", true, 200, true, "Sat, 13 Dec 2025 01:00:00 GMT",
         document_text({{"general", general_globals("evil")},
                        {"profiles", "<profile><enabled>yes</enabled></profile>"}})},
        {"too large", true, 200, true, "Sat, 13 Dec 2025 01:00:00 GMT",
         std::string(CONFIG_DOCUMENT_MAX + 1, ' ')},
    };
    std::string before = file_read(local);
    tinyxml2::XMLDocument* current = document;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        master.answers = c.answers;
        master.result.status = c.status;
        master.result.has_last_modified = c.has_last_modified;
        master.result.last_modified = c.last_modified;
        master.result.body = c.body;
        config_sync(nullptr);
        EXPECT_EQ(general_section->hostname_get(), "local");
        EXPECT_EQ(document, current);
        EXPECT_EQ(documentsynctime.load(), 0);
        EXPECT_EQ(file_read(local), before);
    }
}

TEST_F(SyncTest, SlaveWithoutFileStillRecordsTheTime) {
    configfile[0] = 0;
    config_sync(nullptr);
    EXPECT_EQ(general_section->hostname_get(), "master");
    EXPECT_EQ(documentsynctime.load(), kMasterTime);
    master.result.body = document_text({{"general", general_globals("again")}});
    config_sync(nullptr);
    EXPECT_EQ(general_section->hostname_get(), "master");
}

TEST_F(SyncTest, NotASlaveDoesNothing) {
    slave = 0;
    config_sync(nullptr);
    EXPECT_EQ(master.fetches, 0);
    EXPECT_EQ(general_section->hostname_get(), "local");
}

} // namespace
