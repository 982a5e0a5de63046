// Templates: every page the proxy itself answers a client with (block and
// error pages, the proxy auto-configuration script, the images, style sheet
// and scripts of the web interface).
//
// A fixed table of built-in templates is compiled into the program (their
// files live in templates/ and are embedded at build time). The section
// "templates" adds named templates read from files, chosen per connection by
// groups and profiles; a configured entry never replaces a built-in of the
// same name. A template name only selects a built-in row or a configured
// entry: it never takes part in a file path.
//
// Variables ("@NAME@") substituted into a text/html body are HTML-escaped;
// plain-text bodies and the proxy script receive them unchanged.
#pragma once
#include <string>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;
class Filebuf;

// One configured template entry.
class Template {
  public:
    bool enabled = true;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string name;
    std::string file;
    std::string mimetype;
    int code = 0;
    int mode = 0; // 0: the body comes from the file; anything else: no body
    bool parse = false;

    explicit Template(const Item& item);
};

class TemplateSection : public Section {
  public:
    static SECTION_LAYOUT layout();

    // Built from the section file (sectionxml when schema is null); becomes
    // the process-wide template_section.
    explicit TemplateSection(const tinyxml2::XMLDocument* schema = nullptr);
    ~TemplateSection() override;

    void update() override;

    // The operations work with or without the section object: built-in
    // templates always, configured entries once template_section exists.
    //
    // New buffer with the named template's body, or null when no built-in
    // and no configured entry for this connection has that name.
    // *content_type (optional) receives the content type; *code (optional)
    // receives the status a configured entry names (left alone for
    // built-ins).
    static Filebuf* get(CONNECTION_T* connection, const char* name, int* code,
                        std::string* content_type = nullptr);
    // Appends the named template's body to buffer; false when unknown.
    static bool insert(CONNECTION_T* connection, Filebuf* buffer, const char* name);
    // Sends the named template as the whole response with `status` (unless
    // a configured entry names its own), an "X-Template" field naming it,
    // Content-Length, Content-Type and "Cache-Control: no-cache". A request
    // body the client is still sending is dropped first. Sends nothing and
    // returns false when the client is gone or no template has the name. A
    // CONNECT request gets no page but a bodyless error status (`status`
    // when it is 400 or above, else 403): a 2xx would open the tunnel.
    static bool send(const char* name, CONNECTION_T* connection, int status);

  private:
    std::string path;
    std::vector<Template> templates;

    // The configured entry's body (steps for names that are not built in).
    Filebuf* configured_get(CONNECTION_T* connection, const char* name, int* code,
                            std::string* content_type);
};

// The process-wide templates section (null until the configuration builds
// it; the operations then serve the built-ins alone).
extern TemplateSection* template_section;

// The web interface's "/template/NAME" path: sends template NAME with status
// 200, without any login. Returns 1 when the path starts with "/template"
// (ignoring case) and so belongs here (a name that is no template is then
// answered with "nofile" and 404), 0 for any other path.
int template_path_send(CONNECTION_T* connection, const char* path);

// True when name is a built-in template (ignoring case).
bool template_builtin_exists(const char* name);
