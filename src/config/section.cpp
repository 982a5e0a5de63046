// Configuration model: section file parsing, field conversions, entries,
// section locking, loading and saving of values.
#include "config/section.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "config/xml.h"

// Registry of constructed sections by name. Each Section constructor adds itself and each
// destructor removes itself, and the configuration loader walks the map in name order.
std::map<std::string, Section*> Section::map;
// Process-wide counter from which every Item, including each copy, draws a fresh id.
std::atomic<int> Item::count{0};
// The section file used as the schema when a Section is built without one. It must be loaded
// before any such construction.
tinyxml2::XMLDocument* sectionxml = nullptr;

namespace {

// Builds a message from a literal format of this file and outside texts.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf consumes its argument list, so the length is first measured on a copy. The text is
// then printed into a buffer one byte longer for the NUL, and that byte is trimmed. A format error
// or an empty result gives an empty string.
std::string format_text(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (length > 0) {
        out.resize(static_cast<size_t>(length) + 1);
        vsnprintf(out.data(), out.size(), format, ap);
        out.resize(static_cast<size_t>(length));
    }
    va_end(ap);
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool equals_nocase(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// A whole decimal number from 1 to 65535 (leading blanks allowed).
int port_number(const std::string& text) {
    // Examples: "  8080" gives 8080, while "0", "65536", "80 " (trailing blank) and "" all throw
    // ConfigError.
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        i++;
    if (i == text.size()) throw ConfigError();
    long value = 0;
    for (; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9') throw ConfigError();
        value = value * 10 + (text[i] - '0');
        // The limit is checked after each digit, so a long run of digits cannot overflow value.
        if (value > 65535) throw ConfigError();
    }
    if (value < 1) throw ConfigError();
    return static_cast<int>(value);
}

// This table is indexed by the FieldType value, so its order must match the enum's order.
const char* const type_words[] = {
    "INT",
    "UINT",
    "BOOL",
    "DOUBLE",
    "STRING",
    "MULTILINE_STRING",
    "STRING_LIST",
    "STRING_SELECT_ONE",
    "STRING_SELECT_MANY",
    "STRING_RANGE",
    "INT_RANGE",
    "IP_RANGE_LIST",
    "PORT_RANGE_LIST",
    "FILE_SIZE",
    "LONG_FILE_SIZE",
};

// These are the three types whose value is chosen from a select list of the section file.
bool is_select(FieldType type) {
    return type == FieldType::STRING_SELECT_ONE || type == FieldType::STRING_SELECT_MANY ||
           type == FieldType::STRING_RANGE;
}

} // namespace

// ---------------------------------------------------------------------------
// Conversions

int32_t string_to_int(const std::string& text) {
    // Empty text reads as 0 rather than as an error.
    if (text.empty()) return 0;
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // strtol accepts leading blanks and a sign. The end test refuses any trailing character, so
    // "12 " throws. The range test matters where long is wider than 32 bits.
    long value = strtol(start, &end, 10);
    if (end == start || end != start + text.size() || errno == ERANGE || value < INT32_MIN ||
        value > INT32_MAX)
        throw ConfigError();
    return static_cast<int32_t>(value);
}

uint32_t string_to_uint(const std::string& text) {
    if (text.empty()) return 0;
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(start, &end, 10);
    if (end == start || end != start + text.size() || errno == ERANGE) throw ConfigError();
    const char* p = start;
    while (is_blank(*p))
        p++;
    // strtoull negates a "-" number; the magnitude must still fit 32 bits.
    unsigned long long magnitude = *p == '-' ? 0ULL - value : value;
    // Example: "-5" makes strtoull return 2^64-5. Its magnitude is 5, which fits, so the result is
    // the low 32 bits, 4294967291.
    if (magnitude > UINT32_MAX) throw ConfigError();
    return static_cast<uint32_t>(value);
}

double string_to_double(const std::string& text) {
    if (text.empty()) return 0;
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Overflow to infinity is refused. Underflow also sets ERANGE, but its small or zero result is
    // kept.
    double value = strtod(start, &end);
    if (end == start || end != start + text.size()) throw ConfigError();
    if (errno == ERANGE && std::isinf(value)) throw ConfigError();
    return value;
}

uint64_t string_to_filesize(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        i++;
    // Examples: " +10 KB" gives 10 × 1024 = 10240, "3g" gives 3221225472, and "10 bytes" throws
    // because the unit is unknown.
    if (i < text.size() && text[i] == '+') i++;
    size_t digits = i;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Overflow is caught before it happens: value*10+digit must stay within 64 bits.
        if (value > (UINT64_MAX - digit) / 10) throw ConfigError();
        value = value * 10 + digit;
    }
    if (i == digits) throw ConfigError();
    while (i < text.size() && is_blank(text[i]))
        i++;
    // The unit is one word of at most 10 characters; the rest is ignored.
    std::string unit;
    // A word of 11 or more characters is cut to 10, which then matches no unit and throws.
    while (i < text.size() && !is_blank(text[i]) && unit.size() < 10)
        unit += text[i++];
    uint64_t factor;
    const char* u = unit.c_str();
    if (unit.empty())
        factor = 1;
    else if (equals_nocase(u, "k") || equals_nocase(u, "kb") || equals_nocase(u, "kbit"))
        factor = 1024ULL;
    else if (equals_nocase(u, "m") || equals_nocase(u, "mb") || equals_nocase(u, "mbit"))
        factor = 1048576ULL;
    else if (equals_nocase(u, "g") || equals_nocase(u, "gb") || equals_nocase(u, "gbit"))
        factor = 1073741824ULL;
    else
        throw ConfigError();
    // The product is checked the same way, so "20000000000 G" throws.
    if (value > UINT64_MAX / factor) throw ConfigError();
    return value * factor;
}

uint64_t string_to_longfilesize(const std::string& text) {
    // Reads exactly as string_to_filesize does.
    return string_to_filesize(text);
}

namespace {
// Digits and dots only, the way a client's address comes: four parts, an
// empty one counting 0. False when the text has any other character (the
// general reading below decides then); a part over 255 or a count other than
// four is refused as the general reading refuses it.
bool plain_address(const std::string& text, uint32_t* address) {
    uint32_t result = 0, value = 0;
    int parts = 1;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            value = value * 10 + static_cast<uint32_t>(ch - '0');
            // value is clamped at 256, so a long run of digits cannot wrap back into range.
            if (value > 255) value = 256; // refused below, whatever follows
        } else if (ch == '.') {
            if (value > 255 || ++parts > 4) throw ConfigError();
            result = (result << 8) | value;
            value = 0;
        } else {
            // A blank, a sign or any other character hands the text to the general reading.
            return false;
        }
    }
    if (value > 255 || parts != 4) throw ConfigError();
    *address = (result << 8) | value;
    return true;
}
} // namespace

uint32_t address_to_int(const std::string& text) {
    uint32_t plain = 0;
    // Texts made only of digits and dots are settled here. Only other texts reach the strtol
    // reading below.
    if (plain_address(text, &plain)) return plain;
    size_t i = 0;
    // Only blanks at the start of the whole text are skipped here. strtol also skips blanks at the
    // start of each part.
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    std::string rest = text.substr(i);
    uint32_t result = 0;
    int parts = 0;
    size_t begin = 0;
    while (true) {
        size_t dot = rest.find('.', begin);
        std::string part =
            rest.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
        if (++parts > 4) throw ConfigError();
        long value = 0;
        if (!part.empty()) {
            char* end = nullptr;
            errno = 0;
            value = strtol(part.c_str(), &end, 10);
            // Trailing characters in a part, as in "1x", refuse the address. A negative part is
            // refused just below.
            if (end != part.c_str() + part.size() || errno == ERANGE) throw ConfigError();
        }
        if (value < 0 || value > 255) throw ConfigError();
        result = (result << 8) | static_cast<uint32_t>(value);
        if (dot == std::string::npos) break;
        begin = dot + 1;
    }
    if (parts != 4) throw ConfigError();
    return result;
}

// ---------------------------------------------------------------------------
// Ranges and select lists

IpRange::IpRange(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (text.empty()) {
            from_text = "0.0.0.0";
            to_text = "255.255.255.255";
        } else {
            from_text = to_text = text;
        }
    } else {
        from_text = text.substr(0, dash);
        to_text = text.substr(dash + 1);
        if (from_text.empty()) from_text = "0.0.0.0";
        if (to_text.empty()) to_text = "255.255.255.255";
    }
    // If either end does not read as an address, ConfigError leaves the constructor.
    from = address_to_int(from_text);
    to = address_to_int(to_text);
}

IpRangeList::IpRangeList(const std::string& value) : text(value) {
    // Entries come from splitting on ','. The first entry that fails throws, and the list is not
    // built.
    for (const std::string& entry : StringList(value, ','))
        ranges.emplace_back(entry);
}

bool IpRangeList::has(uint32_t address) const {
    // An empty list admits every address.
    if (ranges.empty()) return true;
    for (const IpRange& range : ranges)
        if (range.has(address)) return true;
    return false;
}

bool IpRangeList::has(const std::string& address) const {
    if (ranges.empty()) return true;
    // An empty list admits every address without reading the text, so an unreadable address throws
    // only when there are ranges.
    return has(address_to_int(address));
}

PortRange::PortRange(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        // "8080" gives a one-port range and "1000-2000" gives both ends. An empty end throws
        // through port_number.
        from = to = port_number(text);
    } else {
        from = port_number(text.substr(0, dash));
        to = port_number(text.substr(dash + 1));
    }
}

PortRangeList::PortRangeList(const std::string& value) {
    for (const std::string& entry : StringList(value, ','))
        ranges.emplace_back(entry);
}

bool PortRangeList::has(int port) const {
    // As with addresses, an empty list admits every port.
    if (ranges.empty()) return true;
    for (const PortRange& range : ranges)
        if (range.has(port)) return true;
    return false;
}

int StringSelectVector::case_indexof(const std::string& text) const {
    // Matches whole names, ignoring case, and the first match wins. No match throws ConfigError.
    for (size_t i = 0; i < size(); i++)
        if (equals_nocase((*this)[i].name.c_str(), text.c_str())) return static_cast<int>(i);
    throw ConfigError();
}

void StringSelectVector::reset() {
    for (StringSelect& option : *this)
        option.selected = false;
}

std::string StringSelectVector::names() const {
    std::string out;
    for (size_t i = 0; i < size(); i++) {
        if (i) out += ',';
        out += (*this)[i].name;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Field

const char* field_type_word(FieldType type) {
    // There is no range check, so type must be one of the enum's values.
    return type_words[static_cast<int>(type)];
}

FieldType Field::type_get(const std::string& word) {
    // This is an exact, case-sensitive match on the words above, and the position found is the
    // enum value.
    for (size_t i = 0; i < sizeof type_words / sizeof type_words[0]; i++)
        if (word == type_words[i]) return static_cast<FieldType>(i);
    throw ConfigError();
}

std::string Field::nature() const {
    switch (type) {
    case FieldType::INT:
        return "an integer";
    case FieldType::UINT:
        return "a positive integer";
    case FieldType::BOOL:
        return "true or false";
    case FieldType::DOUBLE:
        return "a floating point number";
    case FieldType::STRING:
        return "a string";
    case FieldType::MULTILINE_STRING:
        return "a multi-line string";
    case FieldType::STRING_LIST:
        return "a string list";
    case FieldType::STRING_SELECT_ONE:
        // The message lists the possible values, so the user sees what would be accepted.
        return "a string among these values : " + possible_values();
    case FieldType::STRING_SELECT_MANY:
        return "a list of strings among these values : " + possible_values();
    case FieldType::STRING_RANGE:
        return "a couple of strings among these values : " + possible_values();
    case FieldType::INT_RANGE: {
        char buffer[100];
        snprintf(buffer, sizeof buffer, "a couple of integers between %d and %d inclusive",
                 range_min, range_max);
        return buffer;
    }
    case FieldType::IP_RANGE_LIST:
        return "an IP range list (see manual)";
    case FieldType::PORT_RANGE_LIST:
        return "a port range list (see manual)";
    case FieldType::FILE_SIZE:
    case FieldType::LONG_FILE_SIZE:
        return "a file size (for example 120, 10K, 1M)";
    }
    // Reached only for a type value outside the enum.
    return "a string";
}

void Field::assign(const std::string& value) {
    // Each case converts into the member its type uses. text is set only at the end, so a value
    // that throws leaves text as it was.
    switch (type) {
    case FieldType::INT:
        int_value = string_to_int(value);
        break;
    case FieldType::UINT:
        uint_value = string_to_uint(value);
        break;
    case FieldType::BOOL:
        // Only these four spellings are accepted, so "True" throws here, unlike the reading of
        // section-file defaults.
        if (value == "true" || value == "TRUE")
            int_value = 1;
        else if (value == "false" || value == "FALSE")
            int_value = 0;
        else
            throw ConfigError();
        break;
    case FieldType::DOUBLE:
        double_value = string_to_double(value);
        break;
    case FieldType::STRING:
    // These types are kept only as text, so no conversion can fail.
    case FieldType::MULTILINE_STRING:
        break;
    case FieldType::STRING_LIST:
        string_list = StringList(value, ',');
        break;
    case FieldType::STRING_SELECT_ONE:
        // The match is exact and case-sensitive. A value naming no option leaves every option
        // unselected and int_value as it was, without throwing.
        for (size_t i = 0; i < options.size(); i++) {
            options[i].selected = options[i].name == value;
            if (options[i].selected) {
                int_value = static_cast<int32_t>(i);
                // only the first of equal names is chosen
                for (size_t j = i + 1; j < options.size(); j++)
                    options[j].selected = false;
                break;
            }
        }
        break;
    case FieldType::STRING_SELECT_MANY: {
        StringList chosen(value, ',');
        uint32_t mask = 0;
        for (size_t i = 0; i < options.size(); i++) {
            options[i].selected = chosen.has(options[i].name);
            // Only the first 32 options can have a bit in the mask. Example: with options a, b and
            // c, the value "c,a" gives mask 0b101 = 5.
            if (options[i].selected && i < 32) mask |= 1u << i;
        }
        string_list = std::move(chosen);
        int_value = static_cast<int32_t>(mask);
        break;
    }
    case FieldType::STRING_RANGE: {
        Couple couple(value);
        // Both names are looked up before anything changes, so an unknown name throws with the
        // options untouched.
        int first = options.case_indexof(couple.first());
        int second = second_options.case_indexof(couple.second());
        for (size_t i = 0; i < options.size(); i++)
            options[i].selected = static_cast<int>(i) == first;
        for (size_t i = 0; i < second_options.size(); i++)
            second_options[i].selected = static_cast<int>(i) == second;
        int_value = first;
        second_value = second;
        break;
    }
    case FieldType::INT_RANGE: {
        Couple couple(value);
        int32_t first = string_to_int(couple.first());
        int32_t second = string_to_int(couple.second());
        // Both numbers must lie within range_min..range_max inclusive. If either is outside, the
        // call throws before int_value changes.
        if (first < range_min || first > range_max || second < range_min || second > range_max)
            throw ConfigError();
        int_value = first;
        second_value = second;
        break;
    }
    case FieldType::IP_RANGE_LIST:
        // A list that fails part-way throws before the old list is replaced.
        ip_ranges = IpRangeList(value);
        break;
    case FieldType::PORT_RANGE_LIST:
        port_ranges = PortRangeList(value);
        break;
    case FieldType::FILE_SIZE:
    case FieldType::LONG_FILE_SIZE:
        long_value = string_to_filesize(value);
        break;
    }
    text = value;
}

std::string Field::error_log(const std::string& section, const std::string& element,
                             const std::string& value) const {
    // Logs the message and also returns the same text for the caller's exception.
    std::string kind = nature();
    putlog(LOG_ERROR,
           "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
           section.c_str(), element.c_str(), name.c_str(), kind.c_str(), value.c_str());
    return format_text(
        "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
        section.c_str(), element.c_str(), name.c_str(), kind.c_str(), value.c_str());
}

std::string flawed_value(const std::string& section, const std::string& element,
                         const std::string& name, const std::string& nature,
                         const std::string& value) {
    std::string shown;
    // CR and LF show as \r and \n, and other control bytes as hex escapes (a tab shows as \x09),
    // so the value stays on one log line.
    for (unsigned char c : value) {
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        } else {
            shown += static_cast<char>(c);
        }
    }
    std::string message = format_text(
        "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
        section.c_str(), element.c_str(), name.c_str(), nature.c_str(), shown.c_str());
    putlog(LOG_ERROR, "%s", message.c_str());
    return message;
}

bool Field::load(const tinyxml2::XMLElement* parent, const std::string& section,
                 const std::string& element) {
    // A disabled field is never read from the document and keeps its defaults.
    if (!enabled) return false;
    const tinyxml2::XMLElement* child = parent ? parent->FirstChildElement(name.c_str()) : nullptr;
    bool is_active = true;
    // An optional field with no element keeps its state. So does one whose active attribute is
    // neither true nor false (ignoring case). Both cases return false.
    if (optional) {
        if (!child) return false;
        const char* attribute = child->Attribute("active");
        if (attribute) {
            if (equals_nocase(attribute, "true"))
                is_active = true;
            else if (equals_nocase(attribute, "false"))
                is_active = false;
            else
                return false;
        }
    }
    std::string value = xml_text(child);
    // An inactive optional field stores its text without conversion, so any text is kept and no
    // error is raised.
    if (optional && !is_active) {
        text = value;
        active = false;
        return true;
    }
    try {
        assign(value);
    } catch (const ConfigError&) {
        // The converter's ConfigError becomes a ConfigFault carrying the full message, which
        // document_check passes on as the error text.
        throw ConfigFault(error_log(section, element, value));
    }
    // A non-optional field leaves active untouched.
    if (optional) active = true;
    return true;
}

void Field::save(tinyxml2::XMLElement* parent) const {
    tinyxml2::XMLElement* element = parent->GetDocument()->NewElement(name.c_str());
    // Empty text gives an element with no text node.
    if (!text.empty()) element->SetText(text.c_str());
    // The flag is written for optional fields, so a reload restores whether they are active.
    if (optional) element->SetAttribute("active", active ? "true" : "false");
    parent->InsertEndChild(element);
}

// ---------------------------------------------------------------------------
// FieldVector

namespace {

// Text of a child that must be present and hold text.
std::string required_text(const tinyxml2::XMLElement* parent, const char* child,
                          const std::string& where) {
    // A missing element and an empty one are both faults, and the message names the place.
    const tinyxml2::XMLElement* element = parent->FirstChildElement(child);
    if (!element) throw ConfigFault(format_text("%s: element %s is missing", where.c_str(), child));
    std::string text = xml_text(element);
    if (text.empty())
        throw ConfigFault(format_text("%s: element %s has no text", where.c_str(), child));
    return text;
}

// Optional child that, when present, must hold text: true when it says
// "true" ignoring case; fallback when absent.
bool optional_flag(const tinyxml2::XMLElement* parent, const char* child, bool fallback,
                   const std::string& where) {
    // A flag element that is present but empty is a fault, not the fallback. Any text other than
    // "true" reads as false.
    if (!parent->FirstChildElement(child)) return fallback;
    return equals_nocase(required_text(parent, child, where).c_str(), "true");
}

// A required child whose text may be empty.
std::string present_text(const tinyxml2::XMLElement* parent, const char* child,
                         const std::string& where) {
    // Unlike required_text, empty text is allowed here.
    const tinyxml2::XMLElement* element = parent->FirstChildElement(child);
    if (!element) throw ConfigFault(format_text("%s: element %s is missing", where.c_str(), child));
    return xml_text(element);
}

// Default state of a select field from the section file's chosen flags.
void select_default(Field& field) {
    StringSelectVector& options = field.options;
    field.text.clear();
    // A select field whose list was not found has no options and an empty text.
    if (options.empty()) return;
    // Every flagged option goes into the mask, the list and the text. For example, flags on a and
    // c give mask 5 and text "a,c".
    if (field.type == FieldType::STRING_SELECT_MANY) {
        uint32_t mask = 0;
        for (size_t i = 0; i < options.size(); i++) {
            if (!options[i].selected) continue;
            if (i < 32) mask |= 1u << i;
            field.string_list.push_back(options[i].name);
            if (!field.text.empty()) field.text += ',';
            field.text += options[i].name;
        }
        field.int_value = static_cast<int32_t>(mask);
        return;
    }
    // For one-of and range fields, the first flagged option is the choice, falling back to index
    // 0. The second end is the next flagged option after it, falling back to the first. Example:
    // flags on b and c of a,b,c give first 1, second 2 and text "b,c". No flags give "a", or "a,a"
    // for a range.
    size_t first = 0;
    while (first < options.size() && !options[first].selected)
        first++;
    if (first == options.size()) first = 0;
    size_t second = first + 1;
    while (second < options.size() && !options[second].selected)
        second++;
    if (second == options.size()) second = first;
    // Only the choice stays selected in options, whatever else the section file flagged.
    for (size_t i = 0; i < options.size(); i++)
        options[i].selected = i == first;
    field.int_value = static_cast<int32_t>(first);
    field.text = options[first].name;
    if (field.type == FieldType::STRING_RANGE) {
        for (size_t i = 0; i < field.second_options.size(); i++)
            field.second_options[i].selected = i == second;
        field.second_value = static_cast<int32_t>(second);
        field.text += ',' + options[second].name;
    }
}

} // namespace

void FieldVector::parse(const tinyxml2::XMLElement* element,
                        const std::map<std::string, StringSelectVector>& selects,
                        const std::string& section, const std::string& where) {
    // Replaces the whole vector. A fault part-way leaves it holding the fields parsed so far.
    clear();
    int position = 0;
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child;
         child = child->NextSiblingElement(), position++) {
        Field field;
        field.name = child->Name();
        std::string place = format_text("section file, section %s, %s, field %s", section.c_str(),
                                        where.c_str(), field.name.c_str());
        const char* n = child->Attribute("n");
        if (!n) throw ConfigFault(format_text("%s: attribute n is missing", place.c_str()));
        bool in_sequence = false;
        try {
            // The n attribute must count 0, 1, 2… in document order. The *n test refuses an empty
            // attribute, which string_to_int would read as 0 and so accept at position 0. An
            // unreadable value counts as out of sequence.
            in_sequence = string_to_int(n) == position && *n;
        } catch (const ConfigError&) {
        }
        if (!in_sequence)
            throw ConfigFault(
                format_text("%s: attribute n is %s, expected %d", place.c_str(), n, position));
        field.comment = required_text(child, "comment", place);
        std::string value = present_text(child, "value", place);
        std::string word = required_text(child, "type", place);
        try {
            field.type = Field::type_get(word);
        } catch (const ConfigError&) {
            throw ConfigFault(format_text("%s: unknown type %s", place.c_str(), word.c_str()));
        }
        field.optional = optional_flag(child, "optional", false, place);
        field.desc = present_text(child, "desc", place);
        field.enabled = optional_flag(child, "enabled", true, place);
        // The width depends only on the type: 80 for free text and the list types, 0 for selects,
        // and 20 otherwise.
        switch (field.type) {
        case FieldType::STRING:
        case FieldType::STRING_LIST:
        case FieldType::IP_RANGE_LIST:
        case FieldType::PORT_RANGE_LIST:
            field.width = 80;
            break;
        case FieldType::STRING_SELECT_ONE:
        case FieldType::STRING_SELECT_MANY:
        case FieldType::STRING_RANGE:
            field.width = 0;
            break;
        default:
            field.width = 20;
            break;
        }
        if (is_select(field.type)) {
            // For select types, value names a select list of the section rather than a default. An
            // unknown name leaves the options empty.
            auto list = selects.find(value);
            // Both lists start as copies of the same select list, so the two ends of a range
            // choose among the same names.
            if (list != selects.end()) field.options = field.second_options = list->second;
            select_default(field);
        } else {
            try {
                if (field.type == FieldType::BOOL) {
                    // any other text than "true" is false; kept loadable
                    field.int_value = equals_nocase(value.c_str(), "true") ? 1 : 0;
                    field.text = field.int_value ? "true" : "false";
                } else if (field.type == FieldType::INT_RANGE) {
                    Couple couple(value);
                    // For an int range, the default's two numbers are also its bounds, so assign
                    // accepts them and sets int_value and second_value to them.
                    field.range_min = string_to_int(couple.first());
                    field.range_max = string_to_int(couple.second());
                    field.assign(value);
                } else {
                    field.assign(value);
                }
            } catch (const ConfigError&) {
                // Any unreadable default is a fault of the section file, and the message names the
                // expected nature.
                throw ConfigFault(format_text("%s: default %s is not %s", place.c_str(),
                                              value.c_str(), field.nature().c_str()));
            }
        }
        // Every field starts inactive, and Field::load sets active for optional fields found in
        // the document.
        field.active = false;
        push_back(std::move(field));
    }
}

void FieldVector::load(const tinyxml2::XMLElement* parent, const std::string& section,
                       const std::string& element) {
    // Each field reads its own child element, and the return values are not used. A fault from one
    // field stops the rest, leaving earlier fields already changed.
    for (Field& field : *this)
        field.load(parent, section, element);
}

void FieldVector::save(tinyxml2::XMLElement* parent) const {
    for (const Field& field : *this)
        field.save(parent);
}

const Field& FieldVector::at_type(size_t position, FieldType type) const {
    // Each typed getter asserts both the index and the type, so a layout mismatch is caught at the
    // call rather than read from the wrong member.
    TROVAN_ASSERT(position < size(), __FILE__, __func__);
    const Field& field = (*this)[position];
    TROVAN_ASSERT(field.type == type, __FILE__, __func__);
    return field;
}

int32_t FieldVector::int_at(size_t position) const {
    return at_type(position, FieldType::INT).int_value;
}
uint32_t FieldVector::uint_at(size_t position) const {
    return at_type(position, FieldType::UINT).uint_value;
}
bool FieldVector::bool_at(size_t position) const {
    return at_type(position, FieldType::BOOL).int_value != 0;
}
double FieldVector::double_at(size_t position) const {
    return at_type(position, FieldType::DOUBLE).double_value;
}
uint64_t FieldVector::size_at(size_t position) const {
    TROVAN_ASSERT(position < size(), __FILE__, __func__);
    const Field& field = (*this)[position];
    TROVAN_ASSERT(field.type == FieldType::FILE_SIZE || field.type == FieldType::LONG_FILE_SIZE,
                  __FILE__, __func__);
    // Both file-size types share long_value.
    return field.long_value;
}
const std::string& FieldVector::text_at(size_t position) const {
    TROVAN_ASSERT(position < size(), __FILE__, __func__);
    // Every field type has text, so only the index is checked.
    return (*this)[position].text;
}
const StringList& FieldVector::list_at(size_t position) const {
    TROVAN_ASSERT(position < size(), __FILE__, __func__);
    const Field& field = (*this)[position];
    TROVAN_ASSERT(field.type == FieldType::STRING_LIST ||
                      field.type == FieldType::STRING_SELECT_MANY,
                  __FILE__, __func__);
    return field.string_list;
}
const IpRangeList& FieldVector::ip_ranges_at(size_t position) const {
    return at_type(position, FieldType::IP_RANGE_LIST).ip_ranges;
}
const PortRangeList& FieldVector::port_ranges_at(size_t position) const {
    return at_type(position, FieldType::PORT_RANGE_LIST).port_ranges;
}
int32_t FieldVector::select_at(size_t position) const {
    return at_type(position, FieldType::STRING_SELECT_ONE).int_value;
}
uint32_t FieldVector::mask_at(size_t position) const {
    return static_cast<uint32_t>(at_type(position, FieldType::STRING_SELECT_MANY).int_value);
}
std::pair<int32_t, int32_t> FieldVector::range_at(size_t position) const {
    TROVAN_ASSERT(position < size(), __FILE__, __func__);
    const Field& field = (*this)[position];
    TROVAN_ASSERT(field.type == FieldType::INT_RANGE || field.type == FieldType::STRING_RANGE,
                  __FILE__, __func__);
    // For STRING_RANGE both values are option indexes, and for INT_RANGE they are the numbers
    // themselves.
    return {field.int_value, field.second_value};
}
bool FieldVector::active_at(size_t position) const {
    TROVAN_ASSERT(position < size(), __FILE__, __func__);
    const Field& field = (*this)[position];
    // A non-optional field always counts as active.
    return !field.optional || field.active;
}

// ---------------------------------------------------------------------------
// RulePattern

RulePattern::RulePattern(const std::string& text) {
    // Empty text leaves compiled null, and matches then returns false for every text.
    if (!text.empty()) compiled = reg_compile(text.c_str(), REG_ICASE_FLAG);
}

RulePattern& RulePattern::operator=(RulePattern&& other) noexcept {
    if (this != &other) {
        // The pattern held before is released. The moved-from object ends with none, so its
        // destructor frees nothing.
        if (compiled) reg_free(compiled);
        compiled = other.compiled;
        other.compiled = nullptr;
    }
    return *this;
}

RulePattern::~RulePattern() {
    if (compiled) reg_free(compiled);
}

bool RulePattern::matches(const char* text) const {
    // A null text never matches.
    return compiled && text && reg_exec(compiled, text) == 0;
}

// ---------------------------------------------------------------------------
// Item

Item::Item(const Subsection& owner, const tinyxml2::XMLElement* element)
    : id(count.fetch_add(1)), section(owner.section), subsection(owner.name), fields(owner.templ) {
    // The fields start as a copy of the subsection's template, so fields missing from element keep
    // the template defaults, and a null element gives a default entry. fetch_add gives each item a
    // distinct id, even when items are built concurrently.
    if (element) fields.load(element, section, subsection);
}

// A copy takes a new id, so an id names one object rather than its contents, and item_iterator_get
// finds that object alone.
Item::Item(const Item& other)
    : id(count.fetch_add(1)), section(other.section), subsection(other.subsection),
      fields(other.fields) {}

Item& Item::operator=(const Item& other) {
    if (this != &other) {
        // Assignment also draws a new id for the target.
        id = count.fetch_add(1);
        section = other.section;
        subsection = other.subsection;
        fields = other.fields;
    }
    return *this;
}

bool Item::match(const REGEX_T* name_pattern, const REGEX_T* value_pattern) const {
    // Returns true when any field passes both tests. A null pattern skips its test, so two null
    // patterns match any item with at least one field.
    for (const Field& field : fields) {
        if (name_pattern && reg_exec(name_pattern, field.name.c_str()) != 0) continue;
        if (value_pattern && reg_exec(value_pattern, field.text.c_str()) != 0) continue;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Section

Section::Section(const std::string& section_name, int mode, const SECTION_LAYOUT& layout,
                 const tinyxml2::XMLDocument* schema)
    : name(section_name), lock_mode(mode) {
    // Both a rwlock and a mutex are set up, and lock_mode decides which one read_lock, write_lock
    // and unlock use.
    pthread_rwlock_init(&rwlock, nullptr);
    // Held briefly by many threads (the cache's on every hit): a waiter spins
    // a little before it sleeps, as the holder is likely running on another
    // core and about to let go.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
    try {
        // Without a schema argument the shared sectionxml is used. Having neither is a fault.
        if (!schema) schema = sectionxml;
        if (!schema) throw ConfigFault("section file: not loaded");
        parse(*schema);
        check_layout(layout);
    } catch (...) {
        // On any failure the primitives are destroyed and the exception is passed on, so the
        // section is never registered.
        pthread_rwlock_destroy(&rwlock);
        pthread_mutex_destroy(&mutex);
        throw;
    }
    // Registration comes last. A later section with the same name replaces this one in the map.
    map[name] = this;
}

Section::~Section() {
    auto entry = map.find(name);
    // The entry is removed only when it still points to this object, so destroying a replaced
    // section leaves its successor registered.
    if (entry != map.end() && entry->second == this) map.erase(entry);
    pthread_rwlock_destroy(&rwlock);
    pthread_mutex_destroy(&mutex);
}

void Section::parse(const tinyxml2::XMLDocument& schema) {
    const tinyxml2::XMLElement* root = schema.RootElement();
    if (!root || strcmp(root->Name(), "section") != 0)
        throw ConfigFault("section file: root element section is missing");
    // The section's element is found by name under the root "section".
    const tinyxml2::XMLElement* element = root->FirstChildElement(name.c_str());
    if (!element)
        throw ConfigFault(format_text("section file: section %s is missing", name.c_str()));
    std::string where = format_text("section file, section %s", name.c_str());
    comment = required_text(element, "comment", where);
    desc = required_text(element, "desc", where);
    enabled = optional_flag(element, "enabled", true, where);

    std::map<std::string, StringSelectVector> selects;
    if (const tinyxml2::XMLElement* select = element->FirstChildElement("select")) {
        for (const tinyxml2::XMLElement* list = select->FirstChildElement(); list;
             list = list->NextSiblingElement()) {
            // Lists are keyed by element name, and a repeated name starts its list again.
            StringSelectVector& options = selects[list->Name()];
            options.clear();
            for (const tinyxml2::XMLElement* option = list->FirstChildElement(); option;
                 option = option->NextSiblingElement()) {
                std::string place = format_text("%s, select %s, option %s", where.c_str(),
                                                list->Name(), option->Name());
                StringSelect entry;
                entry.name = option->Name();
                // Without a comment child, the option's name serves as its comment.
                entry.comment = option->FirstChildElement("comment")
                                    ? required_text(option, "comment", place)
                                    : entry.name;
                // An option's value child flags it as chosen by default, and select_default reads
                // these flags.
                entry.selected = optional_flag(option, "value", false, place);
                entry.desc = xml_child_text(option, "desc");
                options.push_back(std::move(entry));
            }
        }
    }

    const tinyxml2::XMLElement* global = element->FirstChildElement("global");
    if (!global) throw ConfigFault(format_text("%s: element global is missing", where.c_str()));
    // Select lists are read before the fields because global fields and templates take their
    // options from them.
    global_fields.parse(global, selects, name, "global");

    std::map<std::string, FieldVector> templates;
    if (const tinyxml2::XMLElement* templ = element->FirstChildElement("template")) {
        // Templates are keyed by element name. parse clears first, so a later template with the
        // same name replaces the earlier one.
        for (const tinyxml2::XMLElement* t = templ->FirstChildElement(); t;
             t = t->NextSiblingElement())
            templates[t->Name()].parse(t, selects, name, std::string("template ") + t->Name());
    }

    subsections.clear();
    if (const tinyxml2::XMLElement* list = element->FirstChildElement("subsection")) {
        for (const tinyxml2::XMLElement* s = list->FirstChildElement(); s;
             s = s->NextSiblingElement()) {
            std::string place = format_text("%s, subsection %s", where.c_str(), s->Name());
            Subsection sub;
            sub.section = name;
            sub.name = s->Name();
            sub.comment = required_text(s, "comment", place);
            std::string template_name = required_text(s, "template", place);
            sub.desc = required_text(s, "desc", place);
            sub.enabled = optional_flag(s, "enabled", true, place);
            auto found = templates.find(template_name);
            // A subsection naming an unknown template gets an empty field list.
            if (found != templates.end()) sub.templ = found->second;
            subsections.push_back(std::move(sub));
        }
    }
}

void Section::check_layout(const SECTION_LAYOUT& layout) const {
    // Compares the parsed fields with the expected types, position by position. Example: with INT,
    // BOOL expected, finding INT, STRING reports field 1, and finding INT, BOOL, STRING reports
    // field 2 as extra.
    auto check = [this](const FieldVector& found, const std::vector<FieldType>& expected,
                        const std::string& where) {
        for (size_t i = 0; i < expected.size(); i++) {
            if (i >= found.size())
                throw ConfigFault(format_text(
                    "section file, section %s, %s field %zu: expected %s, found no field",
                    name.c_str(), where.c_str(), i, field_type_word(expected[i])));
            if (found[i].type != expected[i])
                throw ConfigFault(format_text(
                    "section file, section %s, %s field %zu (%s): expected %s, found %s",
                    name.c_str(), where.c_str(), i, found[i].name.c_str(),
                    field_type_word(expected[i]), field_type_word(found[i].type)));
        }
        // Reached only when every expected position matched, so a size difference here means extra
        // fields, and found[expected.size()] exists.
        if (found.size() != expected.size())
            throw ConfigFault(format_text(
                "section file, section %s, %s field %zu (%s): expected no field, found %s",
                name.c_str(), where.c_str(), expected.size(), found[expected.size()].name.c_str(),
                field_type_word(found[expected.size()].type)));
    };
    check(global_fields, layout.global, "global");
    // Subsections that appear in the section file but not in the layout are not checked.
    for (const auto& [sub_name, types] : layout.subsections) {
        const Subsection* sub = nullptr;
        for (const Subsection& s : subsections)
            if (s.name == sub_name) sub = &s;
        if (!sub)
            throw ConfigFault(
                format_text("section file, section %s: expected subsection %s, found none",
                            name.c_str(), sub_name.c_str()));
        check(sub->templ, types, "subsection " + sub_name);
    }
}

void Section::read_lock() {
    // In mutex mode, readers exclude each other as well as writers.
    if (lock_mode == SECTION_MUTEX)
        pthread_mutex_lock(&mutex);
    else
        pthread_rwlock_rdlock(&rwlock);
}

void Section::write_lock() {
    if (lock_mode == SECTION_MUTEX)
        pthread_mutex_lock(&mutex);
    else
        pthread_rwlock_wrlock(&rwlock);
}

void Section::unlock() {
    if (lock_mode == SECTION_MUTEX)
        pthread_mutex_unlock(&mutex);
    else
        pthread_rwlock_unlock(&rwlock);
}

void Section::mutex_lock() {
    // Valid only in mutex mode, where the mutex is the section lock. cond_wait and cond_timedwait
    // need it held.
    TROVAN_ASSERT(lock_mode == SECTION_MUTEX, __FILE__, __func__);
    pthread_mutex_lock(&mutex);
}

int Section::cond_wait(pthread_cond_t* condition) {
    TROVAN_ASSERT(lock_mode == SECTION_MUTEX, __FILE__, __func__);
    // The section mutex is released while waiting and held again on return.
    return pthread_cond_wait(condition, &mutex);
}

int Section::cond_timedwait(pthread_cond_t* condition, const struct timespec* deadline) {
    TROVAN_ASSERT(lock_mode == SECTION_MUTEX, __FILE__, __func__);
    return pthread_cond_timedwait(condition, &mutex, deadline);
}

bool Section::is_enabled() {
    // Read without the section lock.
    return atomic_read(&enabled);
}

std::string Section::name_get() {
    SectionReadLock guard(*this);
    return name;
}

std::string Section::comment_get() {
    SectionReadLock guard(*this);
    return comment;
}

// Takes no lock itself, so the caller holds the section lock while using the pointer.
Subsection* Section::subsection_get(const std::string& wanted) {
    for (Subsection& sub : subsections)
        if (sub.name == wanted) return &sub;
    return nullptr;
}

std::list<Item>::iterator Section::item_iterator_get(int id, Subsection** owner) {
    for (Subsection& sub : subsections)
        for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
            if (it->id == id) {
                if (owner) *owner = &sub;
                return it;
            }
    // An unknown id throws ConfigError, and owner is left as it was.
    throw ConfigError();
}

Item& Section::item_get(int id) {
    return *item_iterator_get(id);
}

// Accepts every entry here. validate and load call it for each list entry after its fields are
// read.
void Section::item_check(const std::string&, const FieldVector&) const {}

void Section::build_rules() {
    SectionWriteLock guard(*this);
    // update runs under the write lock.
    update();
}

bool Section::validate(const tinyxml2::XMLDocument& document) {
    const tinyxml2::XMLElement* element;
    try {
        // A document without this section's element is not a fault: validate returns false, and
        // nothing is checked.
        element = section_select(document, name);
    } catch (const ConfigError&) {
        return false;
    }
    FieldVector globals;
    std::vector<std::pair<std::string, FieldVector>> templates;
    {
        // Copies are taken under the read lock and loaded outside it. Checking a candidate
        // therefore never changes the live section and holds no lock while reading the document.
        SectionReadLock guard(*this);
        globals = global_fields;
        for (const Subsection& sub : subsections)
            templates.emplace_back(sub.name, sub.templ);
    }
    // A flawed value throws a ConfigFault out of here, and document_check reports it.
    globals.load(element, name, "");
    for (const auto& [sub_name, templ] : templates) {
        for (const tinyxml2::XMLElement* entry = element->FirstChildElement(sub_name.c_str());
             entry; entry = entry->NextSiblingElement(sub_name.c_str())) {
            FieldVector fields = templ;
            fields.load(entry, name, sub_name);
            item_check(sub_name, fields);
        }
    }
    return true;
}

void Section::load(const tinyxml2::XMLDocument& document, int clear) {
    // The element is looked up before locking. A missing element throws ConfigError, and
    // document_apply then leaves the section as it was.
    const tinyxml2::XMLElement* element = section_select(document, name);
    SectionWriteLock guard(*this);
    // Everything is built aside first: a flawed value leaves the section whole.
    FieldVector globals = global_fields;
    globals.load(element, name, "");
    std::vector<std::list<Item>> fresh(subsections.size());
    for (size_t i = 0; i < subsections.size(); i++) {
        const char* sub_name = subsections[i].name.c_str();
        for (const tinyxml2::XMLElement* entry = element->FirstChildElement(sub_name); entry;
             entry = entry->NextSiblingElement(sub_name)) {
            // Each entry starts from the subsection's template, so fields the entry omits keep
            // their defaults.
            fresh[i].emplace_back(subsections[i], entry);
            item_check(subsections[i].name, fresh[i].back().fields);
        }
    }
    // Nothing live has changed before this point.
    global_fields.swap(globals);
    for (size_t i = 0; i < subsections.size(); i++) {
        // With clear, each list is replaced. Without it, the new entries are appended after the
        // old ones, so loading the same document twice adds its entries again.
        if (clear) subsections[i].items.clear();
        subsections[i].items.splice(subsections[i].items.end(), fresh[i]);
    }
    // update runs with the write lock still held, so it sees the new values.
    update();
}

void Section::save(tinyxml2::XMLDocument& document) {
    tinyxml2::XMLElement* root = document.RootElement();
    // An empty document gets a "trovan" root. Any other root throws ConfigError, which
    // config_xml_build avoids by clearing such a document first.
    if (!root) {
        root = document.NewElement("trovan");
        document.InsertEndChild(root);
    } else if (strcmp(root->Name(), "trovan") != 0) {
        throw ConfigError();
    }
    SectionReadLock guard(*this);
    tinyxml2::XMLElement* element = root->FirstChildElement(name.c_str());
    if (!element) {
        element = document.NewElement(name.c_str());
        root->InsertEndChild(element);
    }
    // The section's element is emptied and rewritten, so it holds exactly the current values:
    // global fields first, then entries in subsection order.
    element->DeleteChildren();
    global_fields.save(element);
    for (const Subsection& sub : subsections) {
        for (const Item& item : sub.items) {
            tinyxml2::XMLElement* entry = document.NewElement(sub.name.c_str());
            element->InsertEndChild(entry);
            item.fields.save(entry);
        }
    }
}
