// The pages that show which rule of a filter decides a request: the
// "filter", "mime" and "score" URL commands. Every value on them is
// HTML-escaped here.
#pragma once
#include <string>

struct CONNECTION_T;
class Filebuf;
class Item;

// Document type, title, style sheet and the heading row, each carrying the
// heading followed by the request's host and path ("MIME filter match for ").
void match_page_begin(Filebuf* page, CONNECTION_T* connection, const char* heading);
// One row per enabled field of the entry: label and value.
void match_page_item(Filebuf* page, const Item& item);
// One centred row of text.
void match_page_row(Filebuf* page, const std::string& text);
void match_page_end(Filebuf* page);
// Sends the page to the client as the answer of the request (200, text/html).
// False when there is no client to send it to.
bool match_page_send(CONNECTION_T* connection, Filebuf* page);
