// Configuration model: sections built from the section file (the schema),
// their global fields, subsections, entries and typed fields.
//
// A feature owns one object of a class derived from Section. Its constructor
// hands the base class the layout it expects (the type of every field by
// position); the base class parses the section file, checks the layout and
// registers the section. The derived class turns fields into its own rule
// objects in update() (read fields by position with the typed getters of
// FieldVector) and answers every check from those rule objects only.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <pthread.h>
#include <string>
#include <tinyxml2.h>
#include <utility>
#include <vector>

#include "base/misc.h"
#include "base/regexp.h"

// A ConfigError that says what is wrong: the flaws of the section file and
// flawed values of a configuration document. what() is the message.
class ConfigFault : public ConfigError {
  public:
    explicit ConfigFault(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }

  private:
    std::string message;
};

// ---------------------------------------------------------------------------
// Text conversions of field values. Each throws ConfigError on bad text.

// strtol over the whole text (leading blanks and a sign allowed); empty gives
// 0; anything left over, or a value outside 32 bits, is an error.
int32_t string_to_int(const std::string& text);
// The same for unsigned values: "-1" gives 4294967295 as strtoul does; a
// magnitude above 4294967295 is an error.
uint32_t string_to_uint(const std::string& text);
// strtod over the whole text; empty gives 0; an overflowing value is an error.
double string_to_double(const std::string& text);
// Size with an optional unit word (k, kb, kbit, m, mb, mbit, g, gb, gbit, any
// case): "10k", "10 K", "5G". Always 64-bit; a product beyond 64 bits, a sign,
// a missing number or an unknown unit is an error.
uint64_t string_to_filesize(const std::string& text);
uint64_t string_to_longfilesize(const std::string& text);
// Dotted IPv4 address to a host-order number; leading blanks are skipped,
// empty parts count as 0 ("1..2.3" is 1.0.2.3).
uint32_t address_to_int(const std::string& text);

// The flawed-file message for a value a section refuses: "flawed XML file,
// section S, element E: NAME must be NATURE, but it is given value V". Logs
// it at LOG_ERROR and returns it. Control characters of the value are shown
// as \r, \n or \xHH, so the message stays one line.
std::string flawed_value(const std::string& section, const std::string& element,
                         const std::string& name, const std::string& nature,
                         const std::string& value);

// ---------------------------------------------------------------------------
// Value types of fields.

struct IpRange {
    std::string from_text;
    uint32_t from = 0;
    std::string to_text;
    uint32_t to = 0xffffffffu;

    IpRange() = default;
    // "", "a", "a-b", "a-", "-b".
    explicit IpRange(const std::string& text);
    bool has(uint32_t address) const { return from <= address && address <= to; }
    bool has(const std::string& address) const { return has(address_to_int(address)); }
};

class IpRangeList {
  public:
    std::vector<IpRange> ranges;
    std::string text;

    IpRangeList() = default;
    // Entries separated by ",", not trimmed.
    explicit IpRangeList(const std::string& text);
    // True when the list is empty or a range holds the address.
    bool has(uint32_t address) const;
    bool has(const std::string& address) const;
    bool empty() const { return ranges.empty(); }
};

struct PortRange {
    int from = 0;
    int to = 0;

    PortRange() = default;
    // "p" or "a-b", every number a whole decimal from 1 to 65535.
    explicit PortRange(const std::string& text);
    bool has(int port) const { return from <= port && port <= to; }
};

class PortRangeList {
  public:
    std::vector<PortRange> ranges;

    PortRangeList() = default;
    explicit PortRangeList(const std::string& text);
    // True when the list is empty or a range holds the port.
    bool has(int port) const;
    bool empty() const { return ranges.empty(); }
};

// One option of a select list.
struct StringSelect {
    std::string name;    // value stored
    std::string comment; // label shown
    std::string desc;
    bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
  public:
    // Index of the first option equal to the text ignoring case; ConfigError
    // when none is.
    int case_indexof(const std::string& text) const;
    // Clears every chosen flag.
    void reset();
    // Option names joined by ",".
    std::string names() const;
};

// ---------------------------------------------------------------------------
// Fields.

enum class FieldType {
    INT,
    UINT,
    BOOL,
    DOUBLE,
    STRING,
    MULTILINE_STRING,
    STRING_LIST,
    STRING_SELECT_ONE,
    STRING_SELECT_MANY,
    STRING_RANGE,
    INT_RANGE,
    IP_RANGE_LIST,
    PORT_RANGE_LIST,
    FILE_SIZE,
    LONG_FILE_SIZE,
};

// The type word of the section file ("INT", "FILE_SIZE", ...).
const char* field_type_word(FieldType type);

class Field {
  public:
    bool enabled = true;
    std::string name;
    FieldType type = FieldType::STRING;
    std::string comment;
    std::string desc;
    int width = 80;
    int32_t range_min = 0;
    int32_t range_max = 0;
    bool optional = false;
    bool active = false;
    // INT; BOOL 1/0; STRING_SELECT_ONE index; STRING_SELECT_MANY mask;
    // first value of INT_RANGE; first index of STRING_RANGE.
    int32_t int_value = 0;
    // second value of INT_RANGE, second index of STRING_RANGE.
    int32_t second_value = 0;
    uint32_t uint_value = 0; // UINT
    uint64_t long_value = 0; // FILE_SIZE and LONG_FILE_SIZE, bytes
    double double_value = 0;
    std::string text; // the value exactly as loaded, saved and shown
    StringList string_list;
    IpRangeList ip_ranges;
    PortRangeList port_ranges;
    StringSelectVector options;
    StringSelectVector second_options;

    // Type from its word; ConfigError for an unknown word.
    static FieldType type_get(const std::string& word);

    // Converts text into the value members by type and stores it as text;
    // ConfigError (without message) when the text does not convert. On
    // failure the field may be partly changed: convert copies.
    void assign(const std::string& value);
    // Loads the field from the child of parent named like the field. Returns
    // false when the field is skipped (disabled, or optional with the child
    // missing or an "active" attribute that is neither true nor false).
    // A flawed value logs the flawed-file message at LOG_ERROR and throws
    // ConfigFault carrying that message; section and element name the place
    // (element is empty for global fields).
    bool load(const tinyxml2::XMLElement* parent, const std::string& section,
              const std::string& element);
    // Appends <name>text</name> (with active="true|false" when optional).
    void save(tinyxml2::XMLElement* parent) const;
    // "an integer", "a file size (for example 120, 10K, 1M)", ...
    std::string nature() const;
    // Option names joined by ",".
    std::string possible_values() const { return options.names(); }
    // The flawed-file message for a value; logs it at LOG_ERROR and returns it.
    std::string error_log(const std::string& section, const std::string& element,
                          const std::string& value) const;
};

// A pattern of a rule object, compiled ignoring case when update() builds
// the rule. Empty text, or a pattern that does not compile (reg_compile logs
// it), leaves no pattern: the rule drops that condition.
class RulePattern {
  public:
    RulePattern() = default;
    explicit RulePattern(const std::string& text);
    RulePattern(RulePattern&& other) noexcept : compiled(other.compiled) {
        other.compiled = nullptr;
    }
    RulePattern& operator=(RulePattern&& other) noexcept;
    RulePattern(const RulePattern&) = delete;
    RulePattern& operator=(const RulePattern&) = delete;
    ~RulePattern();
    bool present() const { return compiled != nullptr; }
    // True when a pattern is present and matches somewhere in the text.
    bool matches(const char* text) const;
    const REGEX_T* get() const { return compiled; }

  private:
    REGEX_T* compiled = nullptr;
};

// Fields by position: position k holds the field whose attribute n is k.
// The typed getters are for update() and check the type (a mismatch is a
// broken invariant: the layout check at start-up rules it out).
class FieldVector : public std::vector<Field> {
  public:
    // Parses the field elements under element (n must run 0, 1, 2, ...).
    // where names the element in messages ("global", "template rule").
    // Throws ConfigFault on any flaw of the section file.
    void parse(const tinyxml2::XMLElement* element,
               const std::map<std::string, StringSelectVector>& selects, const std::string& section,
               const std::string& where);
    // Loads every field in order from parent (see Field::load).
    void load(const tinyxml2::XMLElement* parent, const std::string& section,
              const std::string& element);
    void save(tinyxml2::XMLElement* parent) const;

    const Field& at_type(size_t position, FieldType type) const;
    int32_t int_at(size_t position) const;   // INT
    uint32_t uint_at(size_t position) const; // UINT
    bool bool_at(size_t position) const;     // BOOL
    double double_at(size_t position) const; // DOUBLE
    uint64_t size_at(size_t position) const; // FILE_SIZE, LONG_FILE_SIZE
    // Any type: the text (STRING, MULTILINE_STRING and patterns).
    const std::string& text_at(size_t position) const;
    const StringList& list_at(size_t position) const;            // STRING_LIST, STRING_SELECT_MANY
    const IpRangeList& ip_ranges_at(size_t position) const;      // IP_RANGE_LIST
    const PortRangeList& port_ranges_at(size_t position) const;  // PORT_RANGE_LIST
    int32_t select_at(size_t position) const;                    // STRING_SELECT_ONE index
    uint32_t mask_at(size_t position) const;                     // STRING_SELECT_MANY mask
    std::pair<int32_t, int32_t> range_at(size_t position) const; // INT_RANGE, STRING_RANGE
    // Any type: the text compiled as a rule pattern.
    RulePattern pattern_at(size_t position) const { return RulePattern(text_at(position)); }
    // Optional fields: whether a value is set (always true when not optional).
    bool active_at(size_t position) const;
};

class Subsection;

class Item {
  public:
    // Process-wide id counter; every constructed or copied entry takes the
    // next value.
    static std::atomic<int> count;

    int id;
    std::string section;
    std::string subsection;
    FieldVector fields;

    // An entry with the subsection's template defaults, or loaded from
    // element (flawed values throw ConfigFault, see Field::load).
    Item(const Subsection& subsection, const tinyxml2::XMLElement* element = nullptr);
    Item(const Item& other);
    Item& operator=(const Item& other);
    int id_get() const { return id; }
    // True when one field has a name matching name_pattern (null: any) and a
    // text matching value_pattern (null: any). An entry without fields
    // matches nothing.
    bool match(const REGEX_T* name_pattern, const REGEX_T* value_pattern) const;
};

class Subsection {
  public:
    bool enabled = true;
    std::string section;
    std::string name; // element name of the entries
    std::string comment;
    std::string desc;
    std::list<Item> items;
    FieldVector templ; // fields every new entry starts with
};

// ---------------------------------------------------------------------------
// Sections.

enum { SECTION_RWLOCK = 0, SECTION_MUTEX = 1 };

// The layout a derived section reads: the type of every global field and of
// every template field of the subsections it uses, by position.
struct SECTION_LAYOUT {
    std::vector<FieldType> global;
    std::vector<std::pair<std::string, std::vector<FieldType>>> subsections;
};

// The parsed section file; set by the start-up code before sections are built.
extern tinyxml2::XMLDocument* sectionxml;

class Section {
  public:
    // Every section by name (byte order).
    static std::map<std::string, Section*> map;

    std::string name;
    int lock_mode;
    bool enabled = true;
    std::string comment;
    std::string desc;
    FieldVector global_fields;
    std::vector<Subsection> subsections;

    // Builds the section from the section file (schema, or sectionxml when
    // null), checks it against layout and registers it in Section::map.
    // Throws ConfigFault naming the flaw; start-up turns it
    // into a fatal stop. The derived constructor ends with a first update()
    // under the write lock (build_rules()).
    Section(const std::string& name, int lock_mode, const SECTION_LAYOUT& layout,
            const tinyxml2::XMLDocument* schema = nullptr);
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    virtual ~Section();

    // Rebuilds the derived class's rule objects; runs under the write lock.
    virtual void update() = 0;
    // Checks one entry of a subsection beyond the types of its fields: a
    // value the section cannot use safely is a flawed value. Throws
    // ConfigFault with the flawed-file message (see flawed_value). Runs in
    // validate() and load() before anything is replaced. Default: every
    // entry whose fields convert is fine.
    virtual void item_check(const std::string& subsection, const FieldVector& fields) const;

    void read_lock();
    void write_lock();
    void unlock();
    // Mutex-mode sections only (fatal otherwise).
    void mutex_lock();
    int cond_wait(pthread_cond_t* condition);
    int cond_timedwait(pthread_cond_t* condition, const struct timespec* deadline);

    template <typename T> T atomic_read(const T* pointer) {
        read_lock();
        T value = *pointer;
        unlock();
        return value;
    }

    bool is_enabled();
    std::string name_get();
    std::string comment_get();
    Subsection* subsection_get(const std::string& name);
    // The entry with that id across all subsections (caller holds a lock);
    // ConfigError when none.
    std::list<Item>::iterator item_iterator_get(int id, Subsection** owner = nullptr);
    Item& item_get(int id);

    // Checks every value of this section's element in document against the
    // schema, in temporary storage, without touching the section. Returns
    // false when the document has no element for the section; throws
    // ConfigFault with the flawed-file message on the first flawed value.
    bool validate(const tinyxml2::XMLDocument& document);
    // Loads values from the document's element for this section. The new
    // values are built aside and replace the old ones only when every value
    // converts, then update() runs, all under the write lock. A missing
    // element throws a plain ConfigError (section untouched, lock not
    // taken); a flawed value throws ConfigFault with the flawed-file message
    // and
    // leaves the section as it was.
    void load(const tinyxml2::XMLDocument& document, int clear);
    // Writes the values into the document (under the read lock).
    void save(tinyxml2::XMLDocument& document);

  protected:
    // update() under the write lock; for the end of derived constructors.
    void build_rules();

  private:
    pthread_rwlock_t rwlock;
    pthread_mutex_t mutex;
    void parse(const tinyxml2::XMLDocument& schema);
    void check_layout(const SECTION_LAYOUT& layout) const;
};

// RAII guards for a section's lock.
class SectionReadLock {
  public:
    explicit SectionReadLock(Section& s) : section(s) { section.read_lock(); }
    ~SectionReadLock() { section.unlock(); }
    SectionReadLock(const SectionReadLock&) = delete;
    SectionReadLock& operator=(const SectionReadLock&) = delete;

  private:
    Section& section;
};

class SectionWriteLock {
  public:
    explicit SectionWriteLock(Section& s) : section(s) { section.write_lock(); }
    ~SectionWriteLock() { section.unlock(); }
    SectionWriteLock(const SectionWriteLock&) = delete;
    SectionWriteLock& operator=(const SectionWriteLock&) = delete;

  private:
    Section& section;
};
