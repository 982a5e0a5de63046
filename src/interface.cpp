// Until the web interface exists, its requests and pages are answered with
// a short placeholder page.
#include "interface.h"

#include "connection.h"
#include "template.h"

namespace {
void placeholder(CONNECTION_T* connection) {
    connection->variables["FILTER"] = "Interface";
    connection->variables["REASON"] = "not available";
    TemplateSection::send("unknown", connection, 503);
}
} // namespace

void interface_handle_request(CONNECTION_T* connection) {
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
