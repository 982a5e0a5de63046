// Until the web interface exists, its requests and pages are answered with
// a short placeholder page.
#include "interface.h"

#include <cstring>
#include <strings.h>

#include "config.h"
#include "connection.h"
#include "header.h"
#include "template.h"

namespace {
void placeholder(CONNECTION_T* connection) {
    connection->variables["FILTER"] = "Interface";
    connection->variables["REASON"] = "not available";
    TemplateSection::send("unknown", connection, 503);
}
} // namespace

void interface_handle_request(CONNECTION_T* connection) {
    // Templates are served under "/template/NAME" without any login.
    const char* path = connection->request ? connection->request->file : nullptr;
    if (path && strncasecmp(path, "/trovan.cfg", 11) == 0) path += 11;
    if (path && template_path_send(connection, path)) return;
    // The configuration export, fetched by slaves: it asks for the
    // interface login of the client's access entry itself.
    if (path && (strcmp(path, "/xml") == 0 || strncmp(path, "/xml?", 5) == 0)) {
        connection->log.status = config_export_send(connection);
        connection->keepalive_client = 0;
        return;
    }
    placeholder(connection);
}
void show_limits(CONNECTION_T* connection) {
    placeholder(connection);
}
void show_profiles(CONNECTION_T* connection) {
    placeholder(connection);
}
void show_cache(CONNECTION_T* connection) {
    placeholder(connection);
}
void show_proxytest(CONNECTION_T* connection) {
    placeholder(connection);
}
