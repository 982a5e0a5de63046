/*
 * Refuses each FTP request with the badprotocol page and status 501, returning -1.
 */
#include "proto_ftp.h"

#include "template.h"

int protocol_ftp(CONNECTION_T* connection) {
    template_section->send("badprotocol", connection, 501);
    return -1;
}
