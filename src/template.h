// The "templates" section and the pages the proxy itself answers clients
// with (block pages, error pages). Every refusal goes through
// TemplateSection::send. So far only a small set of built-in HTML pages
// exists; the configured templates (files chosen by groups and profiles)
// come with the section's fields.
#pragma once
#include <string>

#include "section.h"

struct CONNECTION_T;
class Filebuf;

class TemplateSection : public Section {
  public:
    explicit TemplateSection(const tinyxml2::XMLDocument* schema = nullptr);
    void update() override {}

    // Every operation works with the built-in templates alone; configured
    // templates come from template_section once it exists.

    // New buffer with the named template's body (variables substituted,
    // HTML-escaped), or null when no template has that name. *content_type
    // (optional) receives its content type; *code (optional) the status a
    // configured template names, left unchanged otherwise.
    static Filebuf* get(CONNECTION_T* connection, const char* name, int* code,
                        std::string* content_type = nullptr);
    // Appends the named template's body to buffer; false when unknown.
    static bool insert(CONNECTION_T* connection, Filebuf* buffer, const char* name);
    // Sends the named template as the whole response with `status` (unless
    // the template names its own), an "X-Template" field naming it and
    // "Cache-Control: no-cache". A CONNECT request gets no page, only the
    // status (an error status, 403 in place of anything below 400) and the
    // connection ends. Sends nothing and returns false when the client is
    // gone or no template has the name.
    static bool send(const char* name, CONNECTION_T* connection, int status);

    static const SECTION_LAYOUT layout;
};

extern TemplateSection* template_section;
