// The "cookies-filtering" section, the cookie field parser and the page of
// the "cookies" URL command.
#include "filter/cookies.h"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <strings.h>

#include "core/connection.h"
#include "base/filebuf.h"
#include "core/flags.h"
#include "http/header.h"
#include "base/log.h"
#include "base/mem.h"
#include "policy/profiles.h"
#include "net/socket.h"
#include "core/request_policy.h"

// Set by the CookieSection constructor and cleared by its destructor; while null,
// cookie_header_filter lets every field pass unchanged.
CookieSection* cookie_section = nullptr;

namespace {

// Only space and tab count as blanks; CR, LF and other control bytes stay part of a name or value.
bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Returns a view into the caller's text, so it is valid only while that text lives; " a=1 " gives
// "a=1", and an all-blank range gives an empty view.
std::string_view trim(const char* from, const char* to) {
    while (from < to && blank(*from))
        from++;
    while (to > from && blank(to[-1]))
        to--;
    return std::string_view(from, static_cast<size_t>(to - from));
}

bool iequals(std::string_view a, const char* b) {
    size_t n = strlen(b);
    // Lengths must match first, so "pathx" is not "path"; strncasecmp then ignores case.
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// "name" or "$name", ignoring case.
bool attribute_is(std::string_view name, const char* attribute) {
    // Only one leading '$' is dropped, so "$Path", "path" and "PATH" all match "path", while
    // "$$path" does not.
    if (!name.empty() && name.front() == '$') name.remove_prefix(1);
    return iequals(name, attribute);
}

// A whole decimal number of at most nine digits.
bool small_number(std::string_view text, int* out) {
    // Nine digits keep the value below 1000000000, under INT_MAX, so the loop cannot overflow; an
    // empty text, a sign or any non-digit fails, and *out is written only on success.
    if (text.empty() || text.size() > 9) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

locale_t c_locale() {
    // Created once, on the first call, and never freed; null when newlocale fails, which makes
    // every cookie_date_parse call fail.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// The names of the pairs, for log lines (values never reach the log).
std::string pair_names(const std::vector<COOKIE_PAIR>& pairs) {
    // Pairs "a=1" and "Secure" give "a, Secure"; an empty list gives an empty string.
    std::string names;
    for (const COOKIE_PAIR& pair : pairs) {
        if (!names.empty()) names += ", ";
        names += pair.name;
    }
    return names;
}

} // namespace

// ---------------------------------------------------------------------------
// Dates

namespace {

// Index 0 is Sunday, matching tm_wday; skip_weekday compares the full names or their first three
// letters, and cookie_date_format writes the first three.
const char* const weekday_names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
// Used only when formatting; parsing matches its own list of full names in month_to_number.
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap_year(int year) {
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int month_days(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month is 0-based, so 1 is February, which gets 29 days in leap years.
    return month == 1 && leap_year(year) ? 29 : days[month];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 0-11).
int64_t days_from_civil(int64_t year, int month, int day) {
    // January and February count as months of the previous year, so each year runs March to
    // February and a leap day is its last day.
    year -= month < 2;
    // Floor division for negative years: year -1 gives era -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t shifted_month = month < 2 ? month + 10 : month - 2;
    // Counts from 1 March: shifted month 0 (March) gives 0, 1 (April) gives 31; for 1970-01-01,
    // with year 1969 and shifted month 10, it gives 306.
    const int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // Each era has 146097 days; tracing 1970-01-01 gives era 4 and day of era 135080, and 4*146097
    // + 135080 is 719468, so subtracting it makes that date day 0.
    return era * 146097 + day_of_era - 719468;
}

// The weekday word in front of a date ("Fri" or "Friday", any case) and
// its comma; returns the text after them, or null. The name is only
// checked: the weekday is computed from the date.
const char* skip_weekday(const char* text) {
    // At most ten letters are counted; OR-ing 0x20 folds upper case to lower, and the terminating
    // NUL is never a letter, so the scan stops at the string's end.
    size_t length = 0;
    while (((text[length] | 0x20) >= 'a' && (text[length] | 0x20) <= 'z') && length < 10)
        length++;
    // The name must be followed directly by a comma: "Thu ," fails.
    if (text[length] != ',') return nullptr;
    // Three letters match any name's abbreviation, otherwise the whole name is needed: "Thu," and
    // "Thursday," pass, "Thurs," fails; the returned text starts after the comma, at the space the
    // parse forms begin with.
    for (const char* name : weekday_names)
        if ((length == 3 || length == strlen(name)) && strncasecmp(text, name, length) == 0)
            return text + length + 1;
    return nullptr;
}

// Copies the date after the weekday into `out` with the month name ("Jan"
// or "January", any case) replaced by its number ("01"), so that strptime
// reads only numbers (its name matching tries every name of the locale).
// False when there is no month name or the date does not fit.
bool month_to_number(const char* text, char* out, size_t size) {
    // Everything before the first letter (" 01-") is copied as it is; the check leaves room for
    // the terminator, failing instead of overrunning out.
    size_t in = 0, at = 0;
    while (text[in] && !(((text[in] | 0x20) >= 'a') && ((text[in] | 0x20) <= 'z'))) {
        if (at + 1 >= size) return false;
        out[at++] = text[in++];
    }
    size_t length = 0;
    // Measures the month word, at most ten letters.
    while (((text[in + length] | 0x20) >= 'a' && (text[in + length] | 0x20) <= 'z') && length < 10)
        length++;
    static const char* const full[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
    int month = -1;
    // Like the weekday, three letters or the whole name: "Jan" and "January" give 1, "Janu" and a
    // missing word (length 0) give no month.
    for (int i = 0; i < 12 && month < 0; i++)
        if ((length == 3 || length == strlen(full[i])) &&
            strncasecmp(text + in, full[i], length) == 0)
            month = i + 1;
    if (month < 0) return false;
    in += length;
    size_t rest = strlen(text + in);
    // The two digits, the rest and its NUL must fit: with the 64-byte buffer of cookie_date_parse
    // a longer date fails rather than being cut.
    if (at + 2 + rest + 1 > size) return false;
    // Always two digits: month 1 becomes "01", 12 stays "12".
    out[at++] = static_cast<char>('0' + month / 10);
    out[at++] = static_cast<char>('0' + month % 10);
    // Copies the rest with its terminator, so " 01-Jan-1970 00:00:00 GMT" becomes " 01-01-1970
    // 00:00:00 GMT".
    memcpy(out + at, text + in, rest + 1);
    return true;
}

} // namespace

bool cookie_date_parse(const char* text, struct tm* out) {
    // The weekday and month names are read above; strptime, in the C
    // locale, reads the three forms of the rest.
    static const char* const forms[] = {" %d-%m-%Y %H:%M:%S GMT", " %d-%m-%y %H:%M:%S GMT",
                                        " %d %m %Y %T GMT"};
    // A null text, or no C locale to parse in, fails at once.
    if (!text || !c_locale()) return false;
    const char* rest = skip_weekday(text);
    char numeric[64];
    if (!rest || !month_to_number(rest, numeric, sizeof numeric)) return false;
    struct tm date;
    bool parsed = false;
    bool two_digits = false;
    // uselocale changes only the calling thread's locale; the loop has no early return, so the
    // previous locale is always put back below.
    locale_t previous = uselocale(c_locale());
    for (size_t i = 0; i < sizeof forms / sizeof forms[0] && !parsed; i++) {
        // Cleared before each form so fields set by a failed partial match do not carry into the
        // next attempt.
        date = {};
        const char* end = strptime(numeric, forms[i], &date);
        if (!end) continue;
        // Trailing blanks are allowed; any other text left over rejects that form.
        while (blank(*end))
            end++;
        if (*end) continue;
        parsed = true;
        // Form 1 is the only one with %y; its year is reduced to its last two digits below before
        // the window is applied.
        two_digits = i == 1;
    }
    uselocale(previous);
    if (!parsed) return false;
    int year = date.tm_year + 1900;
    // With %y strptime already picks a century; taking the year modulo 100 lets the 0-69/70-99
    // window below decide instead, so "50" ends as 2050 and "94" as 1994.
    if (two_digits) year %= 100;
    if (year >= 0 && year <= 69)
        year += 2000;
    else if (year >= 70 && year <= 99)
        year += 1900;
    // A four-digit year outside 1601-9999, or a year of 100-1600 that the window left alone,
    // fails.
    if (year < 1601 || year > 9999) return false;
    // A date that does not exist (31 February) fails.
    if (date.tm_mon < 0 || date.tm_mon > 11 || date.tm_mday < 1 ||
        date.tm_mday > month_days(year, date.tm_mon))
        return false;
    date.tm_year = year - 1900;
    const int64_t days = days_from_civil(year, date.tm_mon, date.tm_mday);
    // C++ keeps the sign of %, so days before 1970 give a negative remainder; adding 11 (4 for
    // Thursday plus 7) and taking % 7 again gives 0-6: day 0 gives 4, day -1 gives 3.
    date.tm_wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    // Days since 1 January of the same year: 1970-01-01 gives 0.
    date.tm_yday = static_cast<int>(days - days_from_civil(year, 0, 1));
    // The date is GMT, so no daylight saving applies.
    date.tm_isdst = 0;
    *out = date;
    return true;
}

std::string cookie_date_format(const struct tm* date) {
    // "%a, %d-%b-%Y %H:%M:%S GMT" with the C locale's names.
    auto digits = [](std::string& out, int value, int width) {
        // Digits are written backwards into text, padded with '0' up to width, then appended in
        // reverse: 7 with width 2 gives "07", a year of 12345 with width 4 gives all five digits;
        // a negative value is written as zeros.
        char text[12];
        int n = 0;
        unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
        do {
            text[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 10);
        while (n < width)
            text[n++] = '0';
        while (n)
            out += text[--n];
    };
    // A weekday or month outside the arrays falls back to index 0 (Sun, Jan) instead of reading
    // past them.
    const int wday = date->tm_wday >= 0 && date->tm_wday < 7 ? date->tm_wday : 0;
    const int mon = date->tm_mon >= 0 && date->tm_mon < 12 ? date->tm_mon : 0;
    std::string out;
    out.reserve(32);
    // The first three letters of the full weekday name, independent of the process locale.
    out.append(weekday_names[wday], 3);
    out += ", ";
    digits(out, date->tm_mday, 2);
    out += '-';
    out += month_names[mon];
    out += '-';
    digits(out, date->tm_year + 1900, 4);
    out += ' ';
    digits(out, date->tm_hour, 2);
    out += ':';
    digits(out, date->tm_min, 2);
    out += ':';
    digits(out, date->tm_sec, 2);
    out += " GMT";
    return out;
}

// ---------------------------------------------------------------------------
// CookieHeader

void CookieHeader::Parse(const char* text) {
    // Every field is reset, so one object can parse several fields in turn.
    expires_set = false;
    version = 0;
    pairs.clear();
    domain.clear();
    path.clear();
    expires = {};
    unparsable = false;
    // A null or empty text leaves no pairs, so Build returns an empty string.
    if (!text || !*text) return;
    const char* const stop = text + strlen(text);
    size_t parts = 0;
    bool nameless = false;
    // The loop runs while p <= stop so the part after the last ';' (or a text without ';') is
    // read; after the last part p is stop + 1 and the loop ends: "a=1; b" gives parts "a=1" and
    // "b".
    for (const char* p = text; p <= stop;) {
        const char* semicolon = static_cast<const char*>(memchr(p, ';', stop - p));
        const char* part_end = semicolon ? semicolon : stop;
        std::string_view part = trim(p, part_end);
        p = part_end + 1;
        // Empty parts from ";;" or a trailing ';' are neither kept nor counted.
        if (part.empty()) continue;
        // Counts every part, including those dropped past PARTS_MAX, so an over-long field is
        // detected below.
        parts++;
        size_t equals = part.find('=');
        if (equals == std::string_view::npos) {
            // A valueless attribute (Secure, HttpOnly, Partitioned, ...).
            if (pairs.size() < PARTS_MAX)
                pairs.push_back({std::string(part), std::string(), false});
            continue;
        }
        std::string_view name = trim(part.data(), part.data() + equals);
        std::string_view value = trim(part.data() + equals + 1, part.data() + part.size());
        // "=v" is not kept and marks the whole field unparsable.
        if (name.empty()) {
            nameless = true;
            continue;
        }
        // A non-numeric version ("version=x") falls through and is kept as an ordinary pair; a
        // numeric one, domain, path and a parsed expiry leave pairs and are written at the end by
        // Build, the last occurrence winning.
        if (attribute_is(name, "version") && small_number(value, &version)) continue;
        if (attribute_is(name, "domain")) {
            domain.assign(value);
            continue;
        }
        if (attribute_is(name, "path")) {
            path.assign(value);
            continue;
        }
        if (attribute_is(name, "expires")) {
            std::string date(value);
            struct tm parsed;
            if (cookie_date_parse(date.c_str(), &parsed)) {
                expires = parsed;
                expires_set = true;
                continue;
            }
            // An unreadable date stays among the pairs with its text as received, so Build writes
            // it back in place; expires_set keeps whatever an earlier part set.
            putlog(LOG_WARNING | LOG_COOKIE, "%s: failed: cookie expiry time: %s", "Parse",
                   date.c_str());
        }
        if (pairs.size() < PARTS_MAX)
            pairs.push_back({std::string(name), std::string(value), true});
    }
    // An unparsable field is passed as received: field_filter leaves *rebuilt untouched for it.
    if (parts > PARTS_MAX || nameless) {
        unparsable = true;
        putlog(LOG_WARNING | LOG_COOKIE, "%s: failed: %s (%zu parts), passed as received", "Parse",
               nameless ? "a part without a name" : "too many parts", parts);
    }
    // Checked first so the names are not joined when debug logging is off.
    if (log_wanted(LOG_DEBUG | LOG_COOKIE))
        putlog(LOG_DEBUG | LOG_COOKIE, "%s: %s", "Parse", pair_names(pairs).c_str());
}

std::string CookieHeader::Build() const {
    // A field holding only attributes, such as "domain=x", builds to an empty string.
    if (pairs.empty()) return std::string();
    std::string out;
    // Pairs keep their received order and names; the attributes Parse removed come after them in
    // lower case: "Path=/; a=1; Secure" builds to "a=1; Secure; path=/".
    for (const COOKIE_PAIR& pair : pairs) {
        if (!out.empty()) out += "; ";
        out += pair.name;
        if (pair.has_value) {
            out += '=';
            out += pair.value;
        }
    }
    if (!domain.empty()) out += "; domain=" + domain;
    if (!path.empty()) out += "; path=" + path;
    // The expiry is rewritten in cookie_date_format's form, whatever form it arrived in.
    if (expires_set) out += "; expires=" + cookie_date_format(&expires);
    // A version of 0, given or not, is never written.
    if (version != 0) out += "; version=" + std::to_string(version);
    if (log_wanted(LOG_DEBUG | LOG_COOKIE))
        putlog(LOG_DEBUG | LOG_COOKIE, "%s: %s", "Build", pair_names(pairs).c_str());
    return out;
}

// ---------------------------------------------------------------------------
// Rules

Cookie::Cookie(const Item& item)
    : enabled(item.fields.bool_at(0)), comment(item.fields.text_at(1)),
      groups(item.fields.list_at(2)), profiles(item.fields.list_at(3)),
      domain_text(item.fields.text_at(10)), domain(item.fields.pattern_at(10)),
      path_text(item.fields.text_at(11)), path(item.fields.pattern_at(11)),
      direction(item.fields.select_at(12)), each_component(item.fields.bool_at(13)) {
    // Fields 4 to 9 hold the ranges for these components in this order; fields 0-3 and 10-13 are
    // read in the initialiser list.
    static const int components[6] = {TMP_YEAR,    TMP_MONTH, TMP_DAY,
                                      TMP_WEEKDAY, TMP_HOUR,  TMP_MINUTE};
    for (int k = 0; k < 6; k++) {
        if (!item.fields.active_at(4 + k)) continue;
        auto [first, second] = item.fields.range_at(4 + k);
        if (components[k] == TMP_YEAR) {
            // Years are kept like tm_year, counted from 1900 (2000 becomes 100), since they are
            // compared with struct tm values.
            first -= 1900;
            second -= 1900;
        }
        // Only active components are set, at both ends; the others stay unset in start and end.
        start.field[components[k]] = {true, first};
        end.field[components[k]] = {true, second};
        ranged = true;
    }
    // A pattern text that gave no compiled pattern marks the rule broken; an empty text means no
    // condition at all.
    broken = (!domain_text.empty() && !domain.present()) || (!path_text.empty() && !path.present());
    if (broken)
        putlog(LOG_ERROR | LOG_COOKIE,
               "cookie rule %s: a pattern does not compile, the rule never applies",
               comment.c_str());
}

SECTION_LAYOUT CookieSection::layout() {
    const std::vector<FieldType> rule = {FieldType::BOOL,
                                         FieldType::STRING,
                                         FieldType::STRING_LIST,
                                         FieldType::STRING_LIST,
                                         FieldType::INT_RANGE,
                                         FieldType::STRING_RANGE,
                                         FieldType::INT_RANGE,
                                         FieldType::STRING_RANGE,
                                         FieldType::INT_RANGE,
                                         FieldType::INT_RANGE,
                                         FieldType::STRING,
                                         FieldType::STRING,
                                         FieldType::STRING_SELECT_ONE,
                                         FieldType::BOOL};
    // Two global bools, read by update as enabled_flag and allow_first, and two subsections
    // sharing the same fourteen-field rule.
    return {{FieldType::BOOL, FieldType::BOOL}, {{"allow", rule}, {"deny", rule}}};
}

CookieSection::CookieSection(const tinyxml2::XMLDocument* schema)
    : Section("cookies-filtering", SECTION_RWLOCK, layout(), schema) {
    build_rules();
    // Each new section takes the global slot, replacing any earlier one.
    cookie_section = this;
}

CookieSection::~CookieSection() {
    // Cleared only while it still points here, so destroying an older section leaves a newer one
    // in place.
    if (cookie_section == this) cookie_section = nullptr;
}

void CookieSection::update() {
    enabled_flag = global_fields.bool_at(0);
    allow_first = global_fields.bool_at(1);
    // Both lists are rebuilt from scratch in item order, the order scan tests them in.
    allow.clear();
    deny.clear();
    if (Subsection* sub = subsection_get("allow"))
        for (const Item& item : sub->items)
            allow.emplace_back(item);
    if (Subsection* sub = subsection_get("deny"))
        for (const Item& item : sub->items)
            deny.emplace_back(item);
}

bool CookieSection::match(const Cookie& rule, int direction, CONNECTION_T* connection,
                          const CookieHeader& cookie) const {
    // A disabled or broken rule matches nothing.
    if (!rule.enabled || rule.broken) return false;
    // CD_BOTH matches either direction.
    if (rule.direction != CD_BOTH && rule.direction != direction) return false;
    if (!profile_find(connection->groups, rule.groups) ||
        !profile_find(connection->profiles, rule.profiles))
        return false;
    // Every direction but CD_INCOMING is decided by direction, groups and profiles alone.
    if (direction != CD_INCOMING) return true;
    if (rule.ranged) {
        // A cookie without an expiry date lies in no span.
        if (!cookie.expires_set) return false;
        bool inside = rule.each_component
                          ? in_alltimerange(&cookie.expires, &rule.start, &rule.end)
                          : in_absolutetimerange(&cookie.expires, &rule.start, &rule.end);
        if (!inside) return false;
    }
    // A non-zero result from reg_exec_n counts as no match; a cookie without a domain or path is
    // still tested, as an empty string.
    if (rule.domain.present() &&
        reg_exec_n(rule.domain.get(), cookie.domain.data(), cookie.domain.size()) != 0)
        return false;
    if (rule.path.present() &&
        reg_exec_n(rule.path.get(), cookie.path.data(), cookie.path.size()) != 0)
        return false;
    return true;
}

bool CookieSection::scan(const std::vector<Cookie>& list, int direction, CONNECTION_T* connection,
                         const CookieHeader& cookie) const {
    // The first matching rule ends the scan; only whether one matches counts.
    for (const Cookie& rule : list)
        if (match(rule, direction, connection, cookie)) return true;
    return false;
}

bool CookieSection::verdict(int direction, CONNECTION_T* connection,
                            const CookieHeader& cookie) const {
    // Allow first: a cookie passes only when an allow rule matches and no deny rule does, so an
    // empty allow list refuses every cookie.
    if (allow_first)
        return scan(allow, direction, connection, cookie) &&
               !scan(deny, direction, connection, cookie);
    // Otherwise a cookie is refused only when a deny rule matches and no allow rule does, so empty
    // lists let everything pass; allow is scanned only after a deny match.
    return !scan(deny, direction, connection, cookie) || scan(allow, direction, connection, cookie);
}

bool CookieSection::check(int direction, CONNECTION_T* connection, const CookieHeader& cookie) {
    // The read lock is held while the flag, the order and both lists are read.
    SectionReadLock guard(*this);
    // No connection, a cookie bypass or the section switched off lets the cookie pass.
    if (!connection || (connection->bypass & BP_COOKIE) || !enabled_flag) return true;
    return verdict(direction, connection, cookie);
}

int CookieSection::field_filter(CONNECTION_T* connection, int direction, const char* value,
                                std::string* rebuilt) {
    SectionReadLock guard(*this);
    if (!connection || (connection->bypass & BP_COOKIE) || !enabled_flag) return 1;
    CookieHeader cookie(value);
    if (!verdict(direction, connection, cookie)) return 0;
    // A field that was parsed gets the text of Build, which is empty when it had no pairs; an
    // unparsable one, or a null rebuilt, leaves the caller's string as it is.
    if (!cookie.unparsable && rebuilt) *rebuilt = cookie.Build();
    return 1;
}

int cookie_header_filter(CONNECTION_T* connection, int direction, const char* value,
                         std::string* rebuilt) {
    // Without a section every field passes and *rebuilt is not touched.
    if (!cookie_section) return 1;
    return cookie_section->field_filter(connection, direction, value, rebuilt);
}

// ---------------------------------------------------------------------------
// The cookie page

namespace {

void row(Filebuf* page, std::string_view name, std::string_view value) {
    // Both cells are escaped, so names and values cannot inject markup into the page.
    std::string line =
        "<tr><td>" + html_escape(name) + "</td><td>" + html_escape(value) + "</td></tr>\n";
    page->Add(line.data(), line.size());
}

void table_start(Filebuf* page, const char* title) {
    // The title is not escaped; the callers here pass only fixed words.
    std::string head = std::string("<table class=\"dialog\">\n<tr><td colspan=\"2\" "
                                   "class=\"dialoghead\" align=\"center\">") +
                       title + "</td></tr>\n";
    page->Add(head.data(), head.size());
}

void table_end(Filebuf* page) {
    // sizeof minus one leaves out the terminating NUL; the same holds for the doctype and tail in
    // interface_cookies_show.
    static const char tail[] = "</table><br>\n";
    page->Add(tail, sizeof tail - 1);
}

void pair_rows(Filebuf* page, const CookieHeader& cookie) {
    for (const COOKIE_PAIR& pair : cookie.pairs)
        row(page, pair.name, pair.value);
}

bool page_send(CONNECTION_T* connection, Filebuf* page) {
    // Without a client, or once it has gone, nothing is written and the caller gets false.
    if (!connection->client || (connection->flags & CF_CLIENT_GONE)) return false;
    HEADER* response = header_new();
    response->type = HT_RESPONSE;
    response->version = HV_11;
    response->code = 200;
    // The length comes from the finished page, so the page must be complete before this call.
    response->content_length = page->size;
    response->flags |= HF_LENGTH;
    response->content_type = xstrdup("text/html");
    response->cache_control = xstrdup("no-cache");
    connection->log.peer = "trovan";
    connection->log.status = 200;
    connection->log.size = static_cast<int64_t>(page->size);
    connection->log.mime = "text/html";
    // The connection's response is replaced only while the page's header is sent, then restored;
    // the page's header is freed here and the server's response stays with the connection.
    HEADER* saved = connection->response;
    connection->response = response;
    header_send(response, connection, 0, HK_CLIENT);
    // A HEAD request, or an empty page, gets the header alone.
    if (page->size && !(connection->flags & CF_HEAD))
        connection->client->WriteBuffer(page->data, static_cast<int64_t>(page->size));
    connection->client->Flush();
    connection->response = saved;
    http_header_free(response);
    return true;
}

} // namespace

bool interface_cookies_show(CONNECTION_T* connection) {
    if (!connection) return false;
    const HEADER* request = connection->request;
    const HEADER* response = connection->response;
    // Host and file joined for the title, each missing part taken as empty, then escaped.
    std::string where = html_escape(std::string(request && request->host ? request->host : "") +
                                    (request && request->file ? request->file : ""));
    Filebuf page;
    static const char doctype[] =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
    page.Add(doctype, sizeof doctype - 1);
    std::string head = "<html><head><title>Cookies for " + where + "</title></head><body>\n";
    page.Add(head.data(), head.size());
    // The stylesheet's result is not checked: when the template slot is empty or fails, the page
    // goes out without it.
    policy_insert_template(connection, &page, "interface.css");
    if (request) {
        // One table per field named Cookie or Cookie2, in any case, not one per cookie; an
        // unparsable field shows the pairs it kept.
        for (const HTTP_HEADER& field : request->header) {
            if (strcasecmp(field.name.c_str(), "Cookie") != 0 &&
                strcasecmp(field.name.c_str(), "Cookie2") != 0)
                continue;
            CookieHeader cookie(field.value.c_str());
            table_start(&page, "Sent cookie");
            pair_rows(&page, cookie);
            table_end(&page);
        }
    }
    if (response) {
        for (const HTTP_HEADER& field : response->header) {
            if (strcasecmp(field.name.c_str(), "Set-Cookie") != 0 &&
                strcasecmp(field.name.c_str(), "Set-Cookie2") != 0)
                continue;
            CookieHeader cookie(field.value.c_str());
            table_start(&page, "Received cookie");
            // Expiry, domain and path get rows of their own because Parse takes them out of the
            // pairs; an unreadable expiry shows among the pairs with its raw text.
            if (cookie.expires_set) row(&page, "Expires", cookie_date_format(&cookie.expires));
            if (!cookie.domain.empty()) row(&page, "Domain", cookie.domain);
            if (!cookie.path.empty()) row(&page, "Path", cookie.path);
            pair_rows(&page, cookie);
            table_end(&page);
        }
    }
    static const char tail[] = "</body></html>\n";
    page.Add(tail, sizeof tail - 1);
    // The page goes to the client whether or not any cookie field was found.
    return page_send(connection, &page);
}
