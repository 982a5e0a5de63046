// A self-contained HTTP GET for other modules (configuration documents,
// scanner updates): no client, no filters, the server pool reused.
#pragma once
#include <vector>

struct HEADER;
struct HTTP_HEADER;
class Filebuf;

struct HTTPRESPONSE {
    HEADER* header = nullptr; // owned
    Filebuf* body = nullptr;  // owned
};

// Fetches the URL with the given request fields (null: a default
// User-Agent). Null when it failed or the response had no body.
HTTPRESPONSE* http_fetch(const char* url, const std::vector<HTTP_HEADER>* fields);
void httpresponse_free(HTTPRESPONSE* response);
