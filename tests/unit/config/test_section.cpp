/*
 * Tests the configuration section layer through a test-only section built from one XML schema,
 * which holds a field of every type plus a rule subsection. ProbeSection derives from Section, and
 * its update override turns the loaded rule entries into Rule objects; first_match reads those
 * objects under the section's read lock. Tests therefore see each load both in field values and in
 * the rebuilt objects. Tables of inputs and expected results cover field conversions, range
 * parsing, schema and layout checks, load, save and reload, rejection of flawed documents, item
 * ids and locking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/regexp.h"
#include "config/section.h"

namespace {

// One schema holding a field of every type (named after its type), a select
// list and a rule subsection shaped like the policy sections' entries.
const char* const kSchema = R"(<?xml version="1.0"?>
<section>
 <probe>
  <comment>Probe</comment>
  <desc>Section for tests</desc>
  <select>
   <letters>
    <a><comment>Letter A</comment></a>
    <b><value>true</value></b>
    <c><value>true</value><desc></desc></c>
   </letters>
  </select>
  <global>
   <int n="0"><comment>i</comment><value>7</value><type>INT</type><desc/></int>
   <uint n="1"><comment>u</comment><value>8</value><type>UINT</type><desc/></uint>
   <bool n="2"><comment>b</comment><value>TRUE</value><type>BOOL</type><desc/></bool>
   <double n="3"><comment>d</comment><value>0.5</value><type>DOUBLE</type><desc/></double>
   <string n="4"><comment>s</comment><value>hello world</value><type>STRING</type><desc/></string>
   <multiline n="5"><comment>m</comment><value>x</value><type>MULTILINE_STRING</type><desc/></multiline>
   <list n="6"><comment>l</comment><value>p,q</value><type>STRING_LIST</type><desc/></list>
   <one n="7"><comment>o</comment><value>letters</value><type>STRING_SELECT_ONE</type><desc/></one>
   <many n="8"><comment>y</comment><value>letters</value><type>STRING_SELECT_MANY</type><desc/></many>
   <srange n="9"><comment>r</comment><value>letters</value><type>STRING_RANGE</type><desc/></srange>
   <irange n="10"><comment>h</comment><value>0,23</value><type>INT_RANGE</type><desc/></irange>
   <ips n="11"><comment>ip</comment><value>10.0.0.0-10.0.0.255</value><type>IP_RANGE_LIST</type><desc/></ips>
   <ports n="12"><comment>pt</comment><value>80</value><type>PORT_RANGE_LIST</type><desc/></ports>
   <size n="13"><comment>fs</comment><value>1K</value><type>FILE_SIZE</type><desc/></size>
   <lsize n="14"><comment>lfs</comment><value>2M</value><type>LONG_FILE_SIZE</type><desc/></lsize>
   <extra n="15"><comment>opt</comment><value>3</value><type>INT</type><optional>true</optional><desc/></extra>
   <off n="16"><comment>off</comment><value>5</value><type>INT</type><desc/><enabled>false</enabled></off>
  </global>
  <template>
   <r>
    <enabled n="0"><comment>e</comment><value>true</value><type>BOOL</type><desc/></enabled>
    <comment n="1"><comment>c</comment><value></value><type>STRING</type><desc/></comment>
    <groups n="2"><comment>g</comment><value></value><type>STRING_LIST</type><desc/></groups>
    <profiles n="3"><comment>p</comment><value></value><type>STRING_LIST</type><desc/></profiles>
    <clients n="4"><comment>ip</comment><value></value><type>IP_RANGE_LIST</type><desc/></clients>
    <pattern n="5"><comment>re</comment><value></value><type>STRING</type><desc/></pattern>
   </r>
  </template>
  <subsection>
   <rule><comment>Rules</comment><template>r</template><desc>d</desc></rule>
  </subsection>
 </probe>
</section>)";

// Types of the schema's global fields in n order, 0 through 16. Position matters: the layout check
// compares this list entry by entry with the schema and names the first mismatch, so adding a
// field to kSchema means appending its type here.
const std::vector<FieldType> kGlobalTypes = {FieldType::INT,
                                             FieldType::UINT,
                                             FieldType::BOOL,
                                             FieldType::DOUBLE,
                                             FieldType::STRING,
                                             FieldType::MULTILINE_STRING,
                                             FieldType::STRING_LIST,
                                             FieldType::STRING_SELECT_ONE,
                                             FieldType::STRING_SELECT_MANY,
                                             FieldType::STRING_RANGE,
                                             FieldType::INT_RANGE,
                                             FieldType::IP_RANGE_LIST,
                                             FieldType::PORT_RANGE_LIST,
                                             FieldType::FILE_SIZE,
                                             FieldType::LONG_FILE_SIZE,
                                             FieldType::INT,
                                             FieldType::INT};
// Types of the rule template's fields in n order, 0 through 5. Rule's constructor reads the fields
// by these same positions.
const std::vector<FieldType> kRuleTypes = {FieldType::BOOL,          FieldType::STRING,
                                           FieldType::STRING_LIST,   FieldType::STRING_LIST,
                                           FieldType::IP_RANGE_LIST, FieldType::STRING};

// Copies a StringList into a vector so that EXPECT_EQ can compare it with a braced list of
// expected strings.
std::vector<std::string> strings(const StringList& list) {
    return {list.begin(), list.end()};
}

// The parse failure is recorded with the offending text, but the document is still returned so the
// calling test keeps running. Whitespace collapsing makes the indented schema and documents read
// the same as their compact form.
std::unique_ptr<tinyxml2::XMLDocument> parse_xml(const std::string& text) {
    auto doc = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    EXPECT_EQ(doc->Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    return doc;
}

// A rule object as a policy section builds it: values copied by position,
// the pattern compiled (a pattern that does not compile drops the condition).
struct Rule {
    bool enabled;
    std::string comment;
    StringList groups;
    StringList profiles;
    IpRangeList clients;
    // Stays absent when the rule's pattern text is empty or does not compile, and applies() then
    // skips the URL test.
    RulePattern pattern;

    // Field positions follow kRuleTypes: 0 enabled, 1 comment, 2 groups, 3 profiles, 4 clients, 5
    // pattern.
    explicit Rule(const Item& item)
        : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
          groups(item.fields.list_at(2)), profiles(item.fields.list_at(3)),
          clients(item.fields.ip_ranges_at(4)), pattern(item.fields.pattern_at(5)) {}
    // A rule applies only when all three tests pass. An empty client list contains every address,
    // so a rule with no clients element fails only on enabled or pattern.
    bool applies(const std::string& ip, const std::string& url) const {
        return enabled && clients.has(ip) && (!pattern.present() || pattern.matches(url.c_str()));
    }
};

// Passes its layout to Section, which checks it against the schema's section named probe. The
// default argument lets the layout-mismatch test substitute altered layouts.
class ProbeSection : public Section {
  public:
    static SECTION_LAYOUT layout() { return {kGlobalTypes, {{"rule", kRuleTypes}}}; }

    // Construction leaves updates at 1, as the defaults test checks, so each later successful load
    // adds one.
    explicit ProbeSection(const tinyxml2::XMLDocument& schema, const SECTION_LAYOUT& l = layout())
        : Section("probe", SECTION_RWLOCK, l, &schema) {
        build_rules();
    }

    // Rebuilds everything derived from the fields. Clearing the rules first keeps a reload from
    // stacking new objects on top of the old ones.
    void update() override {
        updates++;
        // Field 0 is the INT field, so limit follows whatever the last load put there, for example
        // -12 from kDocument.
        limit = global_fields.int_at(0);
        // Rules keep the subsection's item order, which is why first_match picks the earliest
        // matching entry.
        rules.clear();
        if (Subsection* sub = subsection_get("rule"))
            for (const Item& item : sub->items)
                rules.push_back(std::make_unique<Rule>(item));
    }

    // A check reads rule objects only.
    std::string first_match(const std::string& ip, const std::string& url) {
        // The read lock is held for the whole scan, so the rule list cannot be rebuilt by update()
        // while it is being walked.
        SectionReadLock guard(*this);
        for (const auto& rule : rules)
            if (rule->applies(ip, url)) return rule->comment;
        return "";
    }

    int updates = 0;
    int32_t limit = 0;
    std::vector<std::unique_ptr<Rule>> rules;
};

// Each test gets a freshly parsed schema. Sections keep a pointer to it, so it must outlive every
// section built in the test.
class SectionTest : public ::testing::Test {
  protected:
    std::unique_ptr<tinyxml2::XMLDocument> schema = parse_xml(kSchema);
};

// Finds a global field by name with a linear scan.
Field& global(Section& s, const char* name) {
    for (Field& f : s.global_fields)
        if (f.name == name) return f;
    // On a missing name the failure is recorded and field 0 is returned, so the calling test goes
    // on instead of dereferencing nothing.
    ADD_FAILURE() << "no field " << name;
    return s.global_fields[0];
}

// Renders what a field holds after a conversion, for comparison in tables.
std::string held(const Field& f) {
    // Joins elements with "|" and puts no separator before the first one. For example, "a,,b,"
    // stored as a, empty, b gives "a||b".
    auto join = [](const auto& list) {
        std::string out;
        for (const auto& e : list)
            out += (out.empty() ? "" : "|") + e;
        return out;
    };
    // Picks the member that each type fills. BOOL and both select types share int_value: for
    // select-many it is a bit mask, for select-one an option index.
    switch (f.type) {
    case FieldType::INT:
    case FieldType::BOOL:
    case FieldType::STRING_SELECT_ONE:
    case FieldType::STRING_SELECT_MANY:
        return std::to_string(f.int_value);
    case FieldType::UINT:
        return std::to_string(f.uint_value);
    case FieldType::DOUBLE:
        return std::to_string(f.double_value);
    case FieldType::STRING:
    case FieldType::MULTILINE_STRING:
        return f.text;
    case FieldType::STRING_LIST:
        return join(f.string_list);
    case FieldType::STRING_RANGE:
    case FieldType::INT_RANGE:
        // Both range kinds keep their first bound in int_value and their second in second_value.
        // For STRING_RANGE these are option indexes, so "A,c" renders as "0,2".
        return std::to_string(f.int_value) + "," + std::to_string(f.second_value);
    case FieldType::IP_RANGE_LIST: {
        std::string out;
        for (const IpRange& r : f.ip_ranges.ranges)
            out += std::to_string(r.from) + "-" + std::to_string(r.to) + ";";
        return out;
    }
    case FieldType::PORT_RANGE_LIST: {
        std::string out;
        for (const PortRange& r : f.port_ranges.ranges)
            out += std::to_string(r.from) + "-" + std::to_string(r.to) + ";";
        return out;
    }
    case FieldType::FILE_SIZE:
    case FieldType::LONG_FILE_SIZE:
        return std::to_string(f.long_value);
    }
    return "";
}

} // namespace

// Each case assigns text to a copy of a global field, so later cases start from the schema default
// rather than from an earlier case's value.
TEST_F(SectionTest, FieldTextConversionTable) {
    ProbeSection probe(*schema);
    struct Case {
        const char* field;
        const char* text;
        const char* expect; // null: a flawed value
    };
    // Limits read from the cases: INT rejects trailing text and 2147483648, UINT wraps "-1" to
    // 4294967295, BOOL takes only all-lower or all-upper spellings, and many "a,c" sets bits 0 and
    // 2, giving 5. Sizes overflow at 64 bits: 17179869184G is 2^34 * 2^30 = 2^64.
    const Case cases[] = {
        {"int", "42", "42"},
        {"int", " -7", "-7"},
        {"int", "", "0"},
        {"int", "12x", nullptr},
        {"int", "12 ", nullptr},
        {"int", "2147483648", nullptr},
        {"uint", "-1", "4294967295"},
        {"uint", "4294967295", "4294967295"},
        {"uint", "4294967296", nullptr},
        {"uint", "", "0"},
        {"uint", "1.5", nullptr},
        {"bool", "true", "1"},
        {"bool", "TRUE", "1"},
        {"bool", "FALSE", "0"},
        {"bool", "True", nullptr},
        {"bool", "", nullptr},
        {"double", "2.5", "2.500000"},
        {"double", "", "0.000000"},
        {"double", "1e999", nullptr},
        {"double", "2.5.1", nullptr},
        {"string", "a, b <c>", "a, b <c>"},
        {"list", "a,,b,", "a||b"},
        {"list", "", ""},
        {"one", "b", "1"},
        {"many", "a,c", "5"},
        {"many", "", "0"},
        {"srange", "A,c", "0,2"},
        {"srange", "a,x", nullptr},
        {"srange", "a", nullptr},
        {"irange", "22,3", "22,3"},
        {"irange", "0,24", nullptr},
        {"irange", "-1,3", nullptr},
        {"irange", "5", nullptr},
        {"irange", "", nullptr},
        {"ips", "", ""},
        {"ips", "1.2.3.4,10.0.0.0-", "16909060-16909060;167772160-4294967295;"},
        {"ips", "1..2.3", "16777731-16777731;"},
        {"ips", "1.2.3", nullptr},
        {"ips", "1.2.3.256", nullptr},
        {"ips", "1.2.3.4.5", nullptr},
        {"ports", "80,8000-8080", "80-80;8000-8080;"},
        {"ports", "", ""},
        {"ports", "0", nullptr},
        {"ports", "65536", nullptr},
        {"ports", "-80", nullptr},
        {"ports", "80-", nullptr},
        {"size", "10k", "10240"},
        {"size", "10 K", "10240"},
        {"size", "10kbit", "10240"},
        {"size", "10KB", "10240"},
        {"size", "3 mb trailing words", "3145728"},
        {"size", "5G", "5368709120"}, // 64-bit: no wrap to 1073741824
        {"size", "18446744073709551615", "18446744073709551615"},
        {"size", "18446744073709551616", nullptr},
        {"size", "17179869184G", nullptr},
        {"size", "10x", nullptr},
        {"size", "", nullptr},
        {"size", "-1", nullptr},
        {"size", "k", nullptr},
        {"lsize", "5G", "5368709120"},
        {"lsize", "7gbit", "7516192768"},
    };
    for (const Case& c : cases) {
        // Copying the field keeps the probe's own field unchanged across cases.
        Field f = global(probe, c.field);
        SCOPED_TRACE(std::string(c.field) + " <- '" + c.text + "'");
        // A null expectation marks text that assign must refuse with ConfigError.
        if (!c.expect) {
            EXPECT_THROW(f.assign(c.text), ConfigError);
            continue;
        }
        ASSERT_NO_THROW(f.assign(c.text));
        EXPECT_EQ(held(f), c.expect);
        // After a successful assign the field keeps the raw input text, including leading spaces
        // such as " -7", next to the converted value.
        EXPECT_EQ(f.text, c.text);
    }
}

// Checks the phrases used in error messages, which name the actual bounds and option names, and
// the width values the schema's fields get for these types.
TEST_F(SectionTest, NatureTexts) {
    ProbeSection probe(*schema);
    EXPECT_EQ(global(probe, "irange").nature(), "a couple of integers between 0 and 23 inclusive");
    EXPECT_EQ(global(probe, "many").nature(), "a list of strings among these values : a,b,c");
    EXPECT_EQ(global(probe, "size").nature(), "a file size (for example 120, 10K, 1M)");
    EXPECT_EQ(global(probe, "uint").width, 20);
    EXPECT_EQ(global(probe, "ports").width, 80);
    EXPECT_EQ(global(probe, "one").width, 0);
}

// Tests range and address parsing on its own, without any section.
TEST(SectionRanges, IpAndPortRanges) {
    struct IpCase {
        const char* range;
        const char* address;
        bool inside;
    };
    const IpCase ip_cases[] = {
        {"", "0.0.0.0", true},
        {"", "255.255.255.255", true},
        {"10.0.0.0-", "255.255.255.255", true},
        {"10.0.0.0-", "9.255.255.255", false},
        {"-10.0.0.5", "10.0.0.5", true},
        {"-10.0.0.5", "10.0.0.6", false},
        {"192.168.1.1", "192.168.1.1", true},
        {"192.168.1.1", "192.168.1.2", false},
        {"10.0.0.0-10.255.255.255", "  10.200.1.1", true},
        {"128.0.0.0-255.255.255.255", "200.0.0.1", true}, // unsigned comparison
    };
    // The address is passed as std::string, which reads through the string overload of has().
    for (const IpCase& c : ip_cases)
        EXPECT_EQ(IpRange(c.range).has(std::string(c.address)), c.inside)
            << c.range << " " << c.address;
    // An address that does not parse raises ConfigError from has() rather than answering false.
    EXPECT_THROW(IpRange("1.2.3.4").has(std::string("1.2.3")), ConfigError);
    // An empty part between dots reads as 0, so "1..2.3" gives 1, 0, 2, 3, which is 0x01000203.
    EXPECT_EQ(address_to_int("1..2.3"), 0x01000203u);
    // Plain dotted digits and the other spellings the reading accepts.
    const struct {
        const char* text;
        uint32_t value;
    } addresses[] = {
        {"127.0.0.1", 0x7f000001u},     {"255.255.255.255", 0xffffffffu},
        {"0.0.0.0", 0u},                {"010.001.0.0009", 0x0a010009u},
        {"...", 0u},                    {"1.2.3.", 0x01020300u},
        {" 10.0.0.1", 0x0a000001u},     {"+1.2.3.4", 0x01020304u},
        {"1. 2.3.4", 0x01020304u},
    };
    for (const auto& a : addresses)
        EXPECT_EQ(address_to_int(a.text), a.value) << a.text;
    // Rejected forms include three or five parts, a trailing dot after four parts, any part above
    // 255, a leading minus and a trailing space. A leading space, a plus sign and zero-padded
    // parts are accepted.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.256", "1.2.3.99999999999999999999",
                            "256.1.1.1", "1.2.3.4x", "::1", "-1.2.3.4", "1.2.3.4 "})
        EXPECT_THROW(address_to_int(bad), ConfigError) << bad;

    IpRangeList ips("10.0.0.1,192.168.0.0-192.168.0.255");
    EXPECT_TRUE(ips.has(std::string("192.168.0.77")));
    EXPECT_FALSE(ips.has(std::string("10.0.0.2")));
    // An empty list contains every address, just as an empty single range does.
    EXPECT_TRUE(IpRangeList("").has(std::string("8.8.8.8")));

    PortRangeList ports("21,8000-8080");
    EXPECT_TRUE(ports.has(21));
    EXPECT_TRUE(ports.has(8080));
    EXPECT_FALSE(ports.has(8081));
    // Port lists behave the same way: an empty list contains every port.
    EXPECT_TRUE(PortRangeList("").has(1));
    // Valid ports run from 1 to 65535. An empty text or a range with three parts is also refused.
    for (const char* bad : {"0", "65536", "-80", "8-x", "", "1-2-3"})
        EXPECT_THROW(PortRange{bad}, ConfigError) << bad;
}

// Option comments come from the select list, falling back to the option's name, as for "b".
// Defaults come from the options marked true.
TEST_F(SectionTest, SelectListsAndDefaults) {
    ProbeSection probe(*schema);
    Field& one = global(probe, "one");
    ASSERT_EQ(one.options.size(), 3u);
    EXPECT_EQ(one.options[0].comment, "Letter A");
    EXPECT_EQ(one.options[1].comment, "b");
    // Lookup ignores case, so "C" finds the third option. An unknown name throws.
    EXPECT_EQ(one.options.case_indexof("C"), 2);
    EXPECT_THROW(one.options.case_indexof("d"), ConfigError);
    // defaults follow the section file's chosen flags and save loadable text
    EXPECT_EQ(one.int_value, 1);
    EXPECT_EQ(one.text, "b");
    EXPECT_EQ(global(probe, "many").text, "b,c");
    // The default many field has b and c chosen, which is bits 1 and 2, giving 6. Its text is
    // rebuilt as "b,c" so that a save stays loadable.
    EXPECT_EQ(global(probe, "many").int_value, 6);
    EXPECT_EQ(global(probe, "srange").text, "b,c");

    // select-one without a match: nothing chosen, index kept
    one.assign("zz");
    // An unmatched select-one value clears every option's selected flag but leaves int_value at
    // the previous index 1.
    EXPECT_EQ(one.int_value, 1);
    for (const StringSelect& o : one.options)
        EXPECT_FALSE(o.selected);

    // select-many loaded twice: only the last choice remains
    Field& many = global(probe, "many");
    // Each assign starts from a cleared option set, so "a" after "a,b" leaves only bit 0, which is
    // 1.
    many.assign("a,b");
    many.assign("a");
    EXPECT_EQ(many.int_value, 1);
    EXPECT_TRUE(many.options[0].selected);
    EXPECT_FALSE(many.options[1].selected);
    EXPECT_FALSE(many.options[2].selected);
    // reset() clears the selected flags directly, without going through assign.
    many.options.reset();
    EXPECT_FALSE(many.options[0].selected);
}

// Global defaults are converted from schema text when the section is built, so typed accessors
// work before any load.
TEST_F(SectionTest, DefaultsAreConvertedAtConstruction) {
    ProbeSection probe(*schema);
    const FieldVector& g = probe.global_fields;
    EXPECT_EQ(g.int_at(0), 7);
    EXPECT_EQ(g.uint_at(1), 8u);
    EXPECT_TRUE(g.bool_at(2));
    // The schema default "TRUE" is stored as "true", the form a save writes back.
    EXPECT_EQ(g[2].text, "true"); // loadable form of the default
    EXPECT_DOUBLE_EQ(g.double_at(3), 0.5);
    EXPECT_EQ(strings(g.list_at(6)), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(g.range_at(10), std::make_pair(0, 23));
    EXPECT_FALSE(g.ip_ranges_at(11).has(std::string("10.0.1.0")));
    EXPECT_EQ(g.size_at(13), 1024u);
    EXPECT_EQ(g.size_at(14), 2097152u);
    // Field 15 is optional, and an optional field starts inactive until a load marks it active.
    EXPECT_FALSE(g.active_at(15)); // optional, not set
    EXPECT_EQ(probe.updates, 1);
    // A successfully built section is registered under its name in Section::map.
    EXPECT_EQ(Section::map["probe"], &probe);
}

// Each case wraps a section body into a one-section schema. The expected text names the path down
// to the failing element.
TEST(SectionFile, FatalChecksCarryTheirMessage) {
    // Builds one field element. A null n leaves out the attribute entirely, which is a different
    // fault from a wrong value.
    auto field = [](const char* n, const char* type, const char* value = "1") {
        return std::string("<a") + (n ? std::string(" n=\"") + n + "\"" : "") +
               "><comment>c</comment><value>" + value + "</value><type>" + type +
               "</type><desc/></a>";
    };
    struct Case {
        std::string body; // inside <t>, after comment and desc
        std::string expect;
    };
    const std::string head = "<comment>T</comment><desc>D</desc>";
    const Case cases[] = {
        {"<global/>", ""},
        {"<global>" + field(nullptr, "INT") + "</global>",
         "section file, section t, global, field a: attribute n is missing"},
        {"<global>" + field("1", "INT") + "</global>",
         "section file, section t, global, field a: attribute n is 1, expected 0"},
        {"<global>" + field("x", "INT") + "</global>",
         "section file, section t, global, field a: attribute n is x, expected 0"},
        {"<global>" + field("0", "NUMBER") + "</global>",
         "section file, section t, global, field a: unknown type NUMBER"},
        {"<global>" + field("0", "INT", "x") + "</global>",
         "section file, section t, global, field a: default x is not an integer"},
        {"<global>" + field("0", "FILE_SIZE", "") + "</global>",
         "section file, section t, global, field a: default  is not a file size (for example "
         "120, 10K, 1M)"},
        {"<global><a n=\"0\"><comment/><value/><type>INT</type><desc/></a></global>",
         "section file, section t, global, field a: element comment has no text"},
        {"<global><a n=\"0\"><comment>c</comment><type>INT</type><desc/></a></global>",
         "section file, section t, global, field a: element value is missing"},
        {"<global><a n=\"0\"><comment>c</comment><value/><type>INT</type></a></global>",
         "section file, section t, global, field a: element desc is missing"},
        {"", "section file, section t: element global is missing"},
        {"<global/><template><r>" + field("0", "INT") + field("2", "INT") + "</r></template>",
         "section file, section t, template r, field a: attribute n is 2, expected 1"},
        {"<global/><subsection><rule><comment>c</comment><desc>d</desc></rule></subsection>",
         "section file, section t, subsection rule: element template is missing"},
        {"<global/><enabled/>", "section file, section t: element enabled has no text"},
    };
    for (const Case& c : cases) {
        auto doc = parse_xml("<section><t>" + head + c.body + "</t></section>");
        // A minimal section with an empty layout, so only the schema checks can fail.
        struct T : Section {
            explicit T(const tinyxml2::XMLDocument& d) : Section("t", SECTION_RWLOCK, {}, &d) {}
            void update() override {}
        };
        // An empty expectation marks a schema that must build without throwing.
        if (c.expect.empty()) {
            EXPECT_NO_THROW(T{*doc});
            continue;
        }
        try {
            T t(*doc);
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const ConfigFault& e) {
            EXPECT_EQ(e.what(), c.expect);
        }
        // After each failed build no section named t remains in the registry.
        EXPECT_EQ(Section::map.count("t"), 0u); // a failed section is not registered
    }
    struct Missing : Section {
        explicit Missing(const tinyxml2::XMLDocument& d) : Section("t", SECTION_RWLOCK, {}, &d) {}
        void update() override {}
    };
    // Faults above the section body: a wrong root, no element for this section, or a section
    // without its comment.
    const std::pair<std::string, std::string> outer[] = {
        {"<other/>", "section file: root element section is missing"},
        {"<section><u/></section>", "section file: section t is missing"},
        {"<section><t><desc>D</desc><global/></t></section>",
         "section file, section t: element comment is missing"},
    };
    for (const auto& [xml, message] : outer) {
        auto doc = parse_xml(xml);
        try {
            Missing m(*doc);
            ADD_FAILURE() << "accepted: " << xml;
        } catch (const ConfigFault& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// Each case alters the layout against the fixed schema. The message gives the field index and name
// and the expected and found types.
TEST_F(SectionTest, LayoutMismatchNamesSectionFieldExpectedAndFound) {
    struct Case {
        SECTION_LAYOUT layout;
        const char* expect;
    };
    // globals changes field 1 to INT and rules changes field 4 to PORT_RANGE_LIST. fewer drops
    // field 16 and more adds a seventh rule field, so the check catches a count mismatch from
    // either side.
    auto globals = kGlobalTypes;
    globals[1] = FieldType::INT;
    auto rules = kRuleTypes;
    rules[4] = FieldType::PORT_RANGE_LIST;
    auto fewer = kGlobalTypes;
    fewer.pop_back();
    auto more = kRuleTypes;
    more.push_back(FieldType::BOOL);
    const Case cases[] = {
        {{globals, {{"rule", kRuleTypes}}},
         "section file, section probe, global field 1 (uint): expected INT, found UINT"},
        {{kGlobalTypes, {{"rule", rules}}},
         "section file, section probe, subsection rule field 4 (clients): expected "
         "PORT_RANGE_LIST, found IP_RANGE_LIST"},
        {{fewer, {}},
         "section file, section probe, global field 16 (off): expected no field, found INT"},
        {{kGlobalTypes, {{"rule", more}}},
         "section file, section probe, subsection rule field 6: expected BOOL, found no field"},
        {{kGlobalTypes, {{"deny", kRuleTypes}}},
         "section file, section probe: expected subsection deny, found none"},
    };
    for (const Case& c : cases) {
        try {
            ProbeSection probe(*schema, c.layout);
            ADD_FAILURE() << "accepted " << c.expect;
        } catch (const ConfigFault& e) {
            EXPECT_EQ(e.what(), std::string(c.expect));
        }
    }
}

namespace {
// A saved document that holds another section (other) next to probe. The third rule's pattern "("
// does not compile.
const char* const kDocument = R"(<?xml version="1.0"?>
<trovan>
 <other><keep>me</keep></other>
 <probe>
  <int>-12</int><uint>4000000000</uint><bool>false</bool><double>1.25</double>
  <string>two words</string><multiline>line</multiline><list>x,y,z</list>
  <one>c</one><many>a,c</many><srange>c,a</srange><irange>3,22</irange>
  <ips>192.168.0.0-192.168.255.255,10.0.0.1</ips><ports>21,8000-8080</ports>
  <size>6G</size><lsize>7 mbit</lsize><extra active="false">99</extra><off>77</off>
  <rule><enabled>true</enabled><comment>first</comment><groups>g1</groups>
        <profiles>p1,p2</profiles><clients>10.0.0.0-10.0.0.255</clients>
        <pattern>^http://a\.</pattern></rule>
  <rule><enabled>false</enabled><comment>disabled</comment></rule>
  <rule><enabled>true</enabled><comment>broken</comment><pattern>(</pattern></rule>
 </probe>
</trovan>)";
} // namespace

// One load fills globals and rule entries, then calls update once, so updates goes from 1 to 2.
TEST_F(SectionTest, LoadBuildsRuleObjectsInOrder) {
    ProbeSection probe(*schema);
    auto doc = parse_xml(kDocument);
    // The second argument 1 replaces the existing rule entries rather than appending to them.
    probe.load(*doc, 1);
    EXPECT_EQ(probe.updates, 2);
    EXPECT_EQ(probe.limit, -12);
    ASSERT_EQ(probe.rules.size(), 3u);
    EXPECT_EQ(strings(probe.rules[0]->profiles), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_TRUE(probe.rules[0]->pattern.present());
    EXPECT_TRUE(probe.rules[0]->pattern.matches("HTTP://A.b/")); // ignoring case
    EXPECT_FALSE(probe.rules[1]->pattern.present());             // empty: no condition
    EXPECT_FALSE(probe.rules[2]->pattern.present()); // did not compile: condition dropped
    EXPECT_EQ(probe.first_match("10.0.0.9", "http://a.example/"), "first");
    // Rule 0's pattern fails on b, rule 1 is disabled, and rule 2 has no clients and a dropped
    // pattern, so it applies to every request.
    EXPECT_EQ(probe.first_match("10.0.0.9", "http://b.example/"), "broken");
    EXPECT_EQ(probe.first_match("10.0.1.9", "http://a.example/"), "broken");

    const FieldVector& g = probe.global_fields;
    EXPECT_EQ(g.uint_at(1), 4000000000u);
    EXPECT_EQ(g.size_at(13), 6442450944u);
    EXPECT_EQ(g.size_at(14), 7340032u);
    // srange "c,a" stores its bounds as option indexes in the order given, 2 then 0, without
    // sorting them.
    EXPECT_EQ(g.range_at(9), std::make_pair(2, 0));
    // With active="false" the optional field keeps the document text "99" but holds its default
    // value 3.
    EXPECT_FALSE(g.active_at(15)); // inactive optional keeps only its text
    EXPECT_EQ(g[15].text, "99");
    EXPECT_EQ(g[15].int_value, 3);
    // A field whose schema sets enabled to false ignores the document's 77 and keeps its default
    // text.
    EXPECT_EQ(g[16].text, "5"); // disabled field is never loaded
    // entries without an element for a field keep template defaults
    EXPECT_TRUE(probe.rules[1]->clients.empty());

    // clear = 0 appends, non-zero replaces
    probe.load(*doc, 0);
    // Loading with clear 0 appends the document's 3 entries to the existing 3, giving 6.
    EXPECT_EQ(probe.subsection_get("rule")->items.size(), 6u);
    probe.load(*doc, 1);
    EXPECT_EQ(probe.subsection_get("rule")->items.size(), 3u);

    // a document without the section: ConfigError, nothing touched
    auto empty = parse_xml("<trovan><other/></trovan>");
    // A document with no probe element makes load throw ConfigError and validate return false, and
    // update() is not called.
    int before = probe.updates;
    EXPECT_THROW(probe.load(*empty, 1), ConfigError);
    EXPECT_FALSE(probe.validate(*empty));
    EXPECT_EQ(probe.updates, before);
    EXPECT_EQ(probe.rules.size(), 3u);
}

// Calls Field::load directly on a wrapper element and checks how the active attribute decides
// loaded, active, value and text.
TEST_F(SectionTest, OptionalFieldActiveAttribute) {
    ProbeSection probe(*schema);
    struct Case {
        const char* element;
        bool loaded;
        bool active;
        int32_t value;
        const char* text;
    };
    // "TRUE" and "true" both activate. "false" keeps the text but not the value. An unreadable
    // value such as "maybe", or no element at all, leaves the field not loaded and at its
    // defaults.
    const Case cases[] = {
        {"<extra>4</extra>", true, true, 4, "4"},
        {"<extra active=\"TRUE\">5</extra>", true, true, 5, "5"},
        {"<extra active=\"false\">6</extra>", true, false, 3, "6"},
        {"<extra active=\"maybe\">7</extra>", false, false, 3, "3"},
        {"", false, false, 3, "3"},
    };
    for (const Case& c : cases) {
        Field f = global(probe, "extra");
        auto doc = parse_xml(std::string("<p>") + c.element + "</p>");
        // The return value reports whether the element was taken in at all.
        EXPECT_EQ(f.load(doc->RootElement(), "probe", ""), c.loaded) << c.element;
        EXPECT_EQ(f.active, c.active) << c.element;
        EXPECT_EQ(f.int_value, c.value) << c.element;
        EXPECT_EQ(f.text, c.text) << c.element;
    }
}

// Collects every field text and converted value, saves into the same document, prints it, reparses
// it and loads it into a new section, then compares both lists in order.
TEST_F(SectionTest, SaveAndReloadKeepEveryValueAndOrder) {
    auto doc = parse_xml(kDocument);
    std::vector<std::string> texts;
    std::vector<std::string> held_values;
    tinyxml2::XMLPrinter printer;
    {
        // The block ends this section's life before a second section named probe is built from the
        // saved text.
        ProbeSection probe(*schema);
        probe.load(*doc, 1);
        for (const Field& f : probe.global_fields) {
            texts.push_back(f.text);
            held_values.push_back(held(f));
        }
        for (const Item& item : probe.subsection_get("rule")->items)
            for (const Field& f : item.fields)
                texts.push_back(f.text);
        // Saving writes into the existing document, so the other element from kDocument is still
        // there afterwards.
        probe.save(*doc);
        doc->Print(&printer);
    }
    // Reparsing the printed text checks the serialized form, not just the document tree in memory.
    auto saved = parse_xml(printer.CStr());
    const tinyxml2::XMLElement* root = saved->RootElement();
    // The inactive optional field is written back with active="false", so a reload keeps it
    // inactive.
    ASSERT_NE(root->FirstChildElement("other"), nullptr); // foreign elements stay
    EXPECT_STREQ(root->FirstChildElement("probe")->FirstChildElement("extra")->Attribute("active"),
                 "false");

    ProbeSection again(*schema);
    // Item::count supplies item ids. Every id given during the reload must be at least the value
    // read here.
    int first_id = Item::count.load();
    again.load(*saved, 1);
    std::vector<std::string> texts2;
    std::vector<std::string> held2;
    for (const Field& f : again.global_fields) {
        texts2.push_back(f.text);
        held2.push_back(held(f));
    }
    for (const Item& item : again.subsection_get("rule")->items) {
        EXPECT_GE(item.id, first_id); // new ids
        for (const Field& f : item.fields)
            texts2.push_back(f.text);
    }
    EXPECT_EQ(texts2, texts);
    EXPECT_EQ(held2, held_values);

    // a fresh section saved into an empty document loads back its defaults
    tinyxml2::XMLDocument blank(true, tinyxml2::COLLAPSE_WHITESPACE);
    // Saving into an empty document creates the section's elements, so the load right after it
    // must succeed.
    ProbeSection fresh(*schema);
    fresh.save(blank);
    std::vector<std::string> defaults;
    for (const Field& f : fresh.global_fields)
        defaults.push_back(held(f));
    // Reloading what a fresh section saved must give the same converted defaults.
    EXPECT_NO_THROW(fresh.load(blank, 1));
    std::vector<std::string> reloaded;
    for (const Field& f : fresh.global_fields)
        reloaded.push_back(held(f));
    EXPECT_EQ(reloaded, defaults);
}

// Checks that validate and load refuse a flawed document with the same message, and that the
// loaded section keeps its values, entry ids and rule objects.
TEST_F(SectionTest, FlawedDocumentIsRejectedWholeAndLiveSectionKeepsItsValues) {
    ProbeSection probe(*schema);
    auto good = parse_xml(kDocument);
    probe.load(*good, 1);
    int updates = probe.updates;
    std::vector<int> ids;
    for (const Item& item : probe.subsection_get("rule")->items)
        ids.push_back(item.id);

    struct Case {
        std::string from, to, message;
    };
    const Case cases[] = {
        {"<bool>false</bool>", "<bool>True</bool>",
         "flawed XML file, section probe, element : bool must be true or false, but it is "
         "given value True"},
        {"<comment>broken</comment>", "<comment>broken</comment><clients>1.2.3</clients>",
         "flawed XML file, section probe, element rule: clients must be an IP range list (see "
         "manual), but it is given value 1.2.3"},
        {"<irange>3,22</irange>", "<irange>0,24</irange>",
         "flawed XML file, section probe, element : irange must be a couple of integers between "
         "0 and 23 inclusive, but it is given value 0,24"},
        {"<size>6G</size>", "<size>99999999999G</size>",
         "flawed XML file, section probe, element : size must be a file size (for example 120, "
         "10K, 1M), but it is given value 99999999999G"},
    };
    for (const Case& c : cases) {
        // Each case swaps one valid element for a flawed one in the good document. Global fields
        // show an empty element name in the message, and rule fields show "rule".
        std::string text = kDocument;
        text.replace(text.find(c.from), c.from.size(), c.to);
        // an earlier value changes too: a half-done load would show it
        text.replace(text.find("<int>-12</int>"), 14, "<int>55</int>");
        // The int field, which comes earlier in the document, is also changed to 55. It must still
        // read -12 afterwards, so a load that applied values before reaching the fault would show
        // up.
        auto flawed = parse_xml(text);
        try {
            probe.validate(*flawed);
            ADD_FAILURE() << "validated: " << c.to;
        } catch (const ConfigFault& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        try {
            probe.load(*flawed, 1);
            ADD_FAILURE() << "loaded: " << c.to;
        } catch (const ConfigFault& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // nothing changed: values, entries (same ids), rule objects
        EXPECT_EQ(probe.updates, updates);
        // The values checked are the ones the good load set, not schema defaults.
        EXPECT_EQ(probe.global_fields.int_at(0), -12);
        EXPECT_FALSE(probe.global_fields.bool_at(2));
        EXPECT_EQ(probe.global_fields.size_at(13), 6442450944u);
        std::vector<int> now;
        for (const Item& item : probe.subsection_get("rule")->items)
            now.push_back(item.id);
        EXPECT_EQ(now, ids);
        EXPECT_EQ(probe.first_match("10.0.0.9", "http://a.example/"), "first");
    }
    EXPECT_TRUE(probe.validate(*good));
}

// Looks up items by subsection name and by id, builds items by copy and from a template, and
// matches field names and values by regular expression.
TEST_F(SectionTest, ItemsIdsLookupAndMatch) {
    ProbeSection probe(*schema);
    auto doc = parse_xml(kDocument);
    probe.load(*doc, 1);
    Subsection* rules = probe.subsection_get("rule");
    ASSERT_NE(rules, nullptr);
    // Subsection names are matched with exact case.
    EXPECT_EQ(probe.subsection_get("Rule"), nullptr);
    const Item& second = *std::next(rules->items.begin());
    EXPECT_EQ(probe.item_get(second.id).fields.text_at(1), "disabled");
    EXPECT_THROW(probe.item_get(-5), ConfigError);
    // A copied item gets a new id, greater than the source's, not the source's own id.
    Item copy(second);
    EXPECT_GT(copy.id, second.id);
    // Building an item from a subsection fills its fields from the template's defaults, such as an
    // empty comment and enabled true.
    Item fresh(*rules);
    EXPECT_EQ(fresh.fields.text_at(1), ""); // template defaults
    EXPECT_TRUE(fresh.fields.bool_at(0));

    REGEX_T* name = reg_compile("^comm", REG_ICASE_FLAG);
    REGEX_T* value = reg_compile("disab", REG_ICASE_FLAG);
    REGEX_T* other = reg_compile("^groups$", REG_ICASE_FLAG);
    // The name pattern selects the comment field and the value pattern matches its text
    // "disabled". A null name pattern lets the value test run on any field.
    EXPECT_TRUE(second.match(name, value));
    EXPECT_TRUE(second.match(nullptr, value));
    // Both patterns must hit the same field. groups exists, but its value does not contain
    // "disab".
    EXPECT_FALSE(second.match(other, value)); // both tests on the same field
    EXPECT_FALSE(rules->items.front().match(name, value));
    reg_free(name);
    reg_free(value);
    reg_free(other);
}

// In SECTION_MUTEX mode the section locks a plain mutex. A section with no enabled element reports
// enabled.
TEST(SectionLocks, MutexModeAndRegistry) {
    auto schema =
        parse_xml("<section><m><comment>M</comment><desc>D</desc><global/></m></section>");
    struct M : Section {
        explicit M(const tinyxml2::XMLDocument& d) : Section("m", SECTION_MUTEX, {}, &d) {}
        void update() override {}
    };
    M m(*schema);
    EXPECT_EQ(Section::map.at("m"), &m);
    EXPECT_TRUE(m.is_enabled());
    EXPECT_EQ(m.comment_get(), "M");
    m.mutex_lock();
    // A deadline of zero has already passed, so the timed wait returns ETIMEDOUT at once. The wait
    // needs the section's mutex locked first, which mutex_lock does just before.
    timespec past{0, 0};
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    EXPECT_EQ(m.cond_timedwait(&cond, &past), ETIMEDOUT);
    m.unlock();
    pthread_cond_destroy(&cond);
}

// Two threads each build 2000 items from the same subsection. Every resulting id must be distinct.
TEST_F(SectionTest, EntryIdsAreUniqueAcrossThreads) {
    ProbeSection probe(*schema);
    const Subsection& rules = *probe.subsection_get("rule");
    std::vector<int> ids[2];
    // Each thread writes only to its own vector, so the id lists need no lock of their own.
    auto build = [&rules](std::vector<int>* out) {
        for (int i = 0; i < 2000; i++)
            out->push_back(Item(rules).id);
    };
    std::thread a(build, &ids[0]);
    std::thread b(build, &ids[1]);
    a.join();
    b.join();
    std::vector<int> all(ids[0]);
    all.insert(all.end(), ids[1].begin(), ids[1].end());
    // After sorting, any two equal ids would sit next to each other, so adjacent_find reaching the
    // end means no id repeats.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}
