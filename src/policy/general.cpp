// The "general" section.
#include "policy/general.h"

#include "core/connection.h"
#include "base/options.h"
#include "net/socket.h"
#include "policy/profile_match.h"

GeneralSection* general_section = nullptr;

// Global fields: hostname, tempdir, linelength, poolsize, pooltimeout,
// bodybudget, tlsverify, cafile.
// Entry fields: enabled, comment, groups, profiles, ctimeout, timeout,
// keeptimeout, maxdbuffer, maxubuffer, bufferwait, cportrange, encodemime,
// compressout, compressin, xforwardedfor, via, headertimeout.
const SECTION_LAYOUT GeneralSection::layout = {
    {FieldType::STRING, FieldType::STRING, FieldType::INT, FieldType::INT, FieldType::INT,
     FieldType::LONG_FILE_SIZE, FieldType::BOOL, FieldType::STRING},
    {{"setting",
      {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING_LIST,
       FieldType::INT, FieldType::INT, FieldType::INT, FieldType::FILE_SIZE, FieldType::FILE_SIZE,
       FieldType::INT, FieldType::PORT_RANGE_LIST, FieldType::STRING, FieldType::BOOL,
       FieldType::STRING_SELECT_ONE, FieldType::BOOL, FieldType::BOOL, FieldType::INT}}}};

// Copies an entry's fields by their layout position. Field 11 is kept both as text and as a
// compiled pattern, and the booleans compressout, xforwardedfor and via become the ints 0 or 1.
General::General(const Item& item) {
    const FieldVector& f = item.fields;
    enabled = f.bool_at(0);
    comment = f.text_at(1);
    groups = f.list_at(2);
    profiles = f.list_at(3);
    ctimeout = f.int_at(4);
    timeout = f.int_at(5);
    keeptimeout = f.int_at(6);
    maxdbuffer = f.size_at(7);
    maxubuffer = f.size_at(8);
    bufferwait = f.int_at(9);
    cportrange = f.port_ranges_at(10);
    encodemime_text = f.text_at(11);
    encodemime = f.pattern_at(11);
    compressout = f.bool_at(12) ? 1 : 0;
    compressin = f.select_at(13);
    xforwardedfor = f.bool_at(14) ? 1 : 0;
    via = f.bool_at(15) ? 1 : 0;
    headertimeout = f.int_at(16);
}

GeneralSection::GeneralSection(const tinyxml2::XMLDocument* schema)
    : Section("general", SECTION_RWLOCK, layout, schema) {
    build_rules();
}

// Refreshes the global copies and rebuilds every entry from the "setting" subsection. Without that
// subsection the rule list stays empty, so every lookup falls back to its default.
void GeneralSection::update() {
    hostname = global_fields.text_at(0);
    tempdir = global_fields.text_at(1);
    linelength = global_fields.int_at(2);
    poolsize = global_fields.int_at(3);
    pooltimeout = global_fields.int_at(4);
    bodybudget = global_fields.size_at(5);
    // The TLS client context is rebuilt only when its settings change.
    const bool verify = global_fields.bool_at(6);
    const std::string cafile = global_fields.text_at(7);
    if (verify != tls_verify_peer || cafile != tls_ca_file) {
        tls_verify_peer = verify;
        tls_ca_file = cafile;
        tls_client_reset();
    }
    rules.clear();
    if (Subsection* sub = subsection_get("setting"))
        for (const Item& item : sub->items)
            rules.emplace_back(item);
}

// Entries are tried in configuration order. The first one that is enabled and accepted by both its
// group and its profile list wins, and later entries are never consulted.
const General* GeneralSection::find(const CONNECTION_T* connection) const {
    for (const General& rule : rules) {
        if (!rule.enabled) continue;
        if (!profile_find(connection->groups, rule.groups)) continue;
        if (!profile_find(connection->profiles, rule.profiles)) continue;
        return &rule;
    }
    return nullptr;
}

// Each per-connection getter takes the read lock, resolves the entry afresh and falls back to a
// fixed default. The three time-out getters also store the value in the connection.
int GeneralSection::ctimeout_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    connection->connect_timeout = rule ? rule->ctimeout : GENERAL_DEFAULT_TIMEOUT;
    return connection->connect_timeout;
}

int GeneralSection::timeout_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    connection->timeout = rule ? rule->timeout : GENERAL_DEFAULT_TIMEOUT;
    return connection->timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    connection->keepalive_timeout = rule ? rule->keeptimeout : GENERAL_DEFAULT_TIMEOUT;
    return connection->keepalive_timeout;
}

// Without a matching entry, both buffer limits, bufferwait, compressout, xforwardedfor and via are
// 0; compressin falls back to COMPRESSIN_DISABLE.
uint64_t GeneralSection::maxdbuffer_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    return rule ? rule->maxdbuffer : 0;
}

uint64_t GeneralSection::maxubuffer_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    return rule ? rule->maxubuffer : 0;
}

int GeneralSection::bufferwait_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    return rule ? rule->bufferwait : 0;
}

int GeneralSection::compressout_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    return rule ? rule->compressout : 0;
}

int GeneralSection::compressin_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    return rule ? rule->compressin : COMPRESSIN_DISABLE;
}

int GeneralSection::xforwardedfor_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    return rule ? rule->xforwardedfor : 0;
}

int GeneralSection::via_get(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    return rule ? rule->via : 0;
}

// Without an entry every port is allowed; with one, only ports in its range list are.
bool GeneralSection::cportrange_check(CONNECTION_T* connection, int port) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    return rule ? rule->cportrange.has(port) : true;
}

bool GeneralSection::encodemime_check(CONNECTION_T* connection, const char* content_type) {
    // A null content type never matches. Otherwise an entry must exist and its pattern must match.
    if (!content_type) return false;
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    return rule && rule->encodemime.matches(content_type);
}

// Resolves the entry once under one lock, so all four time-outs come from the same entry.
// header_timeout takes headertimeout only when it is positive, else the timeout just set; e.g.
// headertimeout 0 with timeout 30 gives 30.
int GeneralSection::set_general_properties(CONNECTION_T* connection) {
    SectionReadLock guard(*this);
    const General* rule = find(connection);
    connection->connect_timeout = rule ? rule->ctimeout : GENERAL_DEFAULT_TIMEOUT;
    connection->timeout = rule ? rule->timeout : GENERAL_DEFAULT_TIMEOUT;
    connection->keepalive_timeout = rule ? rule->keeptimeout : GENERAL_DEFAULT_TIMEOUT;
    connection->header_timeout = rule && rule->headertimeout > 0 ? rule->headertimeout
                                                                 : connection->timeout;
    return connection->connect_timeout;
}

// Returns a copy made under the read lock, so it stays valid after update replaces the string.
std::string GeneralSection::hostname_get() {
    SectionReadLock guard(*this);
    return hostname;
}

std::string GeneralSection::tempdir_get() {
    SectionReadLock guard(*this);
    return tempdir;
}

// Read atomically without the section lock. Values below 1, e.g. 0 or -5, are returned as 1.
int GeneralSection::linelength_get() {
    int value = atomic_read(&linelength);
    return value < 1 ? 1 : value;
}

// Atomic reads without the lock, as for linelength, but with no lower bound.
int GeneralSection::poolsize_get() {
    return atomic_read(&poolsize);
}

int GeneralSection::pooltimeout_get() {
    return atomic_read(&pooltimeout);
}

// The line length of the HTML line breaking; replaces the library default.
int linelength_get() {
    // Without the section, the line length is 80.
    return general_section ? general_section->linelength_get() : 80;
}

// A non-empty proxyhost wins over the section. Without either, the name is empty.
std::string proxy_hostname() {
    if (proxyhost[0]) return proxyhost;
    return general_section ? general_section->hostname_get() : std::string();
}

// Unlike the int values, bodybudget is read under the section lock.
uint64_t GeneralSection::bodybudget_get() {
    SectionReadLock guard(*this);
    return bodybudget;
}
