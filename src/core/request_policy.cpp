#include "core/request_policy.h"

REQUEST_POLICY request_policy = {};

bool policy_send_template(const char* name, CONNECTION_T* connection, int status) {
    return request_policy.send_template && request_policy.send_template(name, connection, status);
}

Filebuf* policy_get_template(CONNECTION_T* connection, const char* name, int* code,
                             std::string* content_type) {
    return request_policy.get_template
               ? request_policy.get_template(connection, name, code, content_type)
               : nullptr;
}

bool policy_insert_template(CONNECTION_T* connection, Filebuf* buffer, const char* name) {
    return request_policy.insert_template &&
           request_policy.insert_template(connection, buffer, name);
}
