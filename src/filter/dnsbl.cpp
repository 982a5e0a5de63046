// The "dnsbl" section.
#include "filter/dnsbl.h"

// The constructor leaves this pointer unchanged.
DnsblSection* dnsbl_section = nullptr;

// An empty layout: no global fields and no subsections.
const SECTION_LAYOUT DnsblSection::layout = {{}, {}};

DnsblSection::DnsblSection(const tinyxml2::XMLDocument* schema)
    : Section("dnsbl", SECTION_RWLOCK, layout, schema) {
    build_rules();
}
