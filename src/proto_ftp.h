// FTP gateway.
#pragma once

struct CONNECTION_T;

// Serves an ftp:// request over the upstream control connection: 1 handled,
// -1 failed. Until the gateway exists the request is answered as an
// unimplemented protocol.
int protocol_ftp(CONNECTION_T* connection);
