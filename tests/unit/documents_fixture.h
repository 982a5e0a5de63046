// Test support: every section built from the shipped section file, the way
// start-up builds them, and small document helpers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tinyxml2.h>
#include <vector>

#include "auth/access.h"
#include "cache/cache.h"
#include "scan/clamav.h"
#include "config/config.h"
#include "filter/cookies.h"
#include "policy/cprofiles.h"
#include "filter/dnsbl.h"
#include "filter/filter.h"
#include "filter/forward.h"
#include "scan/fprot.h"
#include "policy/general.h"
#include "filter/headerfilter.h"
#include "scan/icap.h"
#include "scan/kaspersky.h"
#include "filter/keyword.h"
#include "auth/ldap_profile.h"
#include "policy/limits_section.h"
#include "filter/mime.h"
#include "policy/network_section.h"
#include "cache/prefetch.h"
#include "policy/profiles.h"
#include "http/proto_ftp.h"
#include "filter/redirect.h"
#include "filter/rewrite.h"
#include "config/section.h"
#include "scan/sophie.h"
#include "ui/template.h"
#include "filter/urlbl.h"

// Builds a path to a file in the source tree's etc directory from the TROVAN_SOURCE_DIR macro,
// which the build must define; shipped_path("trovan.sections.xml") gives that directory followed
// by /etc/trovan.sections.xml.
inline std::string shipped_path(const char* name) {
    return std::string(TROVAN_SOURCE_DIR) + "/etc/" + name;
}

// Returns the whole file byte for byte, with CR LF pairs left as they are; a file that cannot be
// opened gives an empty string, not an error.
inline std::string file_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the file or replaces its contents. Trunc drops any older, longer contents, and binary
// mode writes line endings exactly as given.
inline void file_write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A configuration document with the elements of every section; `sections`
// replaces the elements it names (section name -> inner XML).
inline std::string document_text(const std::vector<std::pair<std::string, std::string>>& sections,
                                 const std::string& extra = "") {
    // Elements are written in this array's order, not in the order of `sections`. A section name
    // missing from this array is never written, even when it is passed in.
    static const char* const names[] = {"access",    "url-filtering",
                                        "prefetch",  "cache",
                                        "general",   "dnsbl",
                                        "network",   "header-filtering",
                                        "templates", "cookies-filtering",
                                        "ldap",      "rewrite",
                                        "icap",      "fprot",
                                        "kaspersky", "sophie",
                                        "cProfiles", "ftp",
                                        "profiles",  "mime-filtering",
                                        "redirect",  "keywords-filtering",
                                        "forward",   "limits",
                                        "clamav",    "urlblacklist"};
    // Sections whose global fields must be present in every document.
    static const std::map<std::string, std::string> defaults = {
        {"url-filtering", "<enabled>true</enabled><deny_first>true</deny_first><template/>"},
        {"templates", "<path/>"},
        {"cache", "<enabled>false</enabled><violations>false</violations><memsize>1M</memsize>"
                  "<memextra>0</memextra><minsize>0</minsize><maxsize>0</maxsize>"
                  "<prefetchwindow>0</prefetchwindow><icpport>0</icpport>"
                  "<icptimeout>0</icptimeout><storepolicy>leastbytes</storepolicy>"
                  "<journal>0</journal><cleaninterval>0</cleaninterval>"},
        {"rewrite", "<enabled>false</enabled>"},
        {"redirect", "<enabled>false</enabled>"},
        {"general", "<bodybudget>256M</bodybudget><tlsverify>true</tlsverify>"},
        {"mime-filtering", "<enabled>false</enabled><allow_first>false</allow_first><template/>"},
        {"keywords-filtering", "<enabled>false</enabled><threshold>10</threshold><template/>"},
        {"header-filtering", "<enabled>false</enabled><allow_first>false</allow_first>"},
        {"cookies-filtering", "<enabled>false</enabled><allow_first>false</allow_first>"},
        {"icap", "<enabled>false</enabled>"},
        {"access", "<allow_first>false</allow_first><ntlm>false</ntlm>"
                   "<trusted_proxies></trusted_proxies>"},
        {"clamav", "<enabled>false</enabled><address>127.0.0.1</address><port>3310</port>"
                   "<template/><pass_unscanned>false</pass_unscanned>"
                   "<pass_oversized>true</pass_oversized>"},
        {"fprot", "<enabled>false</enabled><template/><pass_unscanned>false</pass_unscanned>"
                  "<pass_oversized>true</pass_oversized>"},
        {"kaspersky",
         "<enabled>false</enabled><template/><socket_path/>"
         "<pass_unscanned>false</pass_unscanned><pass_oversized>true</pass_oversized>"},
        {"sophie", "<enabled>false</enabled><socket_path/><address/><port>0</port><template/>"
                   "<pass_unscanned>false</pass_unscanned><pass_oversized>true</pass_oversized>"}};
    std::string text = "<?xml version=\"1.0\"?>\n<trovan>\n";
    // Each section starts from its preset inner XML, or from nothing when it has no preset. An
    // override replaces the preset whole, so an override of cache must restate every cache field
    // it still needs.
    for (const char* name : names) {
        auto preset = defaults.find(name);
        std::string inner = preset == defaults.end() ? "" : preset->second;
        bool present = true;
        // Every matching override is applied, so among duplicates the last body wins. The body "-"
        // drops the element, and a later duplicate cannot bring it back because present is never
        // set true again. For example, {{"icap","-"}} removes <icap> completely.
        for (const auto& [section, body] : sections)
            if (section == name) {
                if (body == "-") present = false;
                inner = body;
            }
        if (!present) continue;
        text += std::string("<") + name + ">" + inner + "</" + name + ">\n";
    }
    // extra goes after all the sections and before the closing root tag, so callers can add
    // elements that are not in the fixed list.
    return text + extra + "</trovan>\n";
}

// One general entry; fields given by name replace the defaults.
inline std::string general_entry(const std::vector<std::pair<std::string, std::string>>& set) {
    // Fields are written in this fixed order. An override replaces the field with the same name,
    // the last duplicate wins, and unknown names are ignored. Values go in unescaped. For example,
    // general_entry({{"timeout","5"}}) gives <timeout>5</timeout> with every other field at its
    // default.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"enabled", "true"},      {"comment", ""},        {"groups", ""},
        {"profiles", ""},         {"ctimeout", "60"},     {"timeout", "60"},
        {"keeptimeout", "60"},    {"maxdbuffer", "0"},    {"maxubuffer", "0"},
        {"bufferwait", "0"},      {"cportrange", ""},     {"encodemime", ""},
        {"compressout", "false"}, {"compressin", "auto"}, {"xforwardedfor", "false"},
        {"via", "false"}};
    std::string text = "<setting>";
    for (auto& [name, value] : fields) {
        for (const auto& [n, v] : set)
            if (n == name) value = v;
        text += "<" + name + ">" + value + "</" + name + ">";
    }
    return text + "</setting>";
}

// Returns the general section's global fields as inner XML, with hostname and linelength inserted
// unescaped. It repeats the bodybudget and tlsverify values of the general preset, so using it as
// the general body in document_text keeps both.
inline std::string general_globals(const std::string& hostname = "proxy.test",
                                   const std::string& linelength = "80") {
    return "<hostname>" + hostname + "</hostname><tempdir>/tmp</tempdir><linelength>" + linelength +
           "</linelength><poolsize>10</poolsize><pooltimeout>20</pooltimeout>"
           "<bodybudget>256M</bodybudget><tlsverify>true</tlsverify><cafile></cafile>";
}

// Every section of the shipped section file, built in start-up order.
class AllSections {
  public:
    // Loads the schema with entity processing on and whitespace collapsed. Every section gets its
    // address, so schema must outlive them; the destructor frees the sections before members are
    // destroyed. A failed load is reported with EXPECT, and construction goes on.
    AllSections() : schema(true, tinyxml2::COLLAPSE_WHITESPACE) {
        EXPECT_EQ(schema.LoadFile(shipped_path("trovan.sections.xml").c_str()),
                  tinyxml2::XML_SUCCESS);
        build<AccessSection>(access_section);
        build<FilterSection>(filter_section);
        build<PrefetchSection>(prefetch_section);
        build<CacheSection>(cache_section);
        build<GeneralSection>(general_section);
        build<DnsblSection>(dnsbl_section);
        build<NetworkSection>(network_section);
        build<HeaderSection>(header_section);
        build<TemplateSection>(template_section);
        build<CookieSection>(cookie_section);
        build<LdapSection>(ldap_section);
        build<RewriteSection>(rewrite_section);
        build<ICAPSection>(icap_section);
        build<FProtSection>(fprot_section);
        build<KasperskySection>(kaspersky_section);
        build<SophieSection>(sophie_section);
        build<CPROFILES_Section>(cprofiles_section);
        build<FtpSection>(ftp_section);
        build<ProfileSection>(profile_section);
        build<MimeSection>(mime_section);
        build<RedirectSection>(redirect_section);
        build<KeywordSection>(keyword_section);
        build<ForwardSection>(forward_section);
        build<LimitSection>(limit_section);
        build<ClamAVSection>(clamav_section);
        build<URLBLSection>(urlbl_section);
        // The `document` pointer and documentsynctime are cleared after building, so a test starts
        // with no document and a zero sync time.
        delete document;
        document = nullptr;
        documentsynctime.store(0);
    }
    // Sections are destroyed in reverse build order and their published pointers are then nulled.
    // The document is freed last.
    ~AllSections() {
        for (auto it = owned.rbegin(); it != owned.rend(); ++it)
            it->reset();
        for (auto& reset : resets)
            reset();
        delete document;
        document = nullptr;
    }
    // Copying is disabled because the sections hold this schema's address and the published
    // pointers refer to this instance's sections.
    AllSections(const AllSections&) = delete;
    AllSections& operator=(const AllSections&) = delete;

    tinyxml2::XMLDocument schema;

  private:
    // owned keeps each built section alive, and resets holds one callback per section that nulls
    // its published pointer.
    std::vector<std::unique_ptr<Section>> owned;
    std::vector<std::function<void()>> resets;
    // pointer refers to a namespace-scope variable and gets the raw address, while owned keeps
    // ownership. The lambda captures the variable itself, not its value, so the destructor can
    // null it later.
    template <typename T> void build(T*& pointer) {
        auto section = std::make_unique<T>(&schema);
        pointer = section.get();
        resets.push_back([&pointer] { pointer = nullptr; });
        owned.push_back(std::move(section));
    }
};
