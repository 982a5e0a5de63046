/*
 * Builds the HTML pages that show which rule decides a request, and sends them to the client. A
 * caller fills one Filebuf in a fixed order: match_page_begin writes the document head and the
 * heading row, then match_page_item or match_page_row add table rows, and match_page_end closes
 * the tables. match_page_send then answers the request with that buffer as a complete 200
 * text/html response.
 */
#include "filter/matchpage.h"

#include "base/filebuf.h"
#include "base/mem.h"
#include "base/misc.h"
#include "config/section.h"
#include "core/connection.h"
#include "core/request_policy.h"
#include "http/header.h"
#include "net/socket.h"

void match_page_begin(Filebuf* page, CONNECTION_T* connection, const char* heading) {
    const HEADER* request = connection->request;
    // The heading, host and path are escaped once and used as both the title and the heading row.
    // A missing request, host or path adds empty text.
    std::string where =
        html_escape(std::string(heading) + (request && request->host ? request->host : "") +
                    (request && request->file ? request->file : ""));
    static const char doctype[] =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
    // Subtracting 1 from sizeof leaves out the terminating NUL.
    page->Add(doctype, sizeof doctype - 1);
    std::string head = "<html><head><title>" + where + "</title></head><body>\n";
    page->Add(head.data(), head.size());
    policy_insert_template(connection, page, "interface.css");
    std::string top = "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">"
                      "<tr><td align=\"center\">\n<table class=\"dialog\">\n"
                      "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">" +
                      where + "</td></tr>\n";
    page->Add(top.data(), top.size());
}

void match_page_item(Filebuf* page, const Item& item) {
    for (const Field& field : item.fields) {
        if (!field.enabled) continue;
        // A field without a comment is labelled with its name.
        std::string label = html_escape(field.comment.empty() ? field.name : field.comment);
        std::string value = html_escape(field.text);
        page->Addf("<tr><td class=\"fieldname\">%s</td><td class=\"fieldvalue\">%s</td></tr>\n",
                   label.c_str(), value.c_str());
    }
}

void match_page_row(Filebuf* page, const std::string& text) {
    std::string row =
        "<tr><td align=\"center\" colspan=\"2\">" + html_escape(text) + "</td></tr>\n";
    page->Add(row.data(), row.size());
}

void match_page_end(Filebuf* page) {
    static const char tail[] = "</table></td></tr> </table></body></html>\n";
    page->Add(tail, sizeof tail - 1);
}

bool match_page_send(CONNECTION_T* connection, Filebuf* page) {
    // The function returns false before building a header when there is no client or the client is
    // gone.
    if (!connection->client || (connection->flags & CF_CLIENT_GONE)) return false;
    HEADER* response = header_new();
    response->type = HT_RESPONSE;
    response->version = HV_11;
    response->code = 200;
    response->content_length = page->size;
    response->flags |= HF_LENGTH;
    response->content_type = xstrdup("text/html");
    response->cache_control = xstrdup("no-cache");
    connection->log.peer = "trovan";
    connection->log.status = 200;
    connection->log.size = (int64_t)page->size;
    connection->log.mime = "text/html";
    // The temporary header is swapped in only while header_send runs. The connection's own
    // response is then restored and the temporary one freed.
    HEADER* saved = connection->response;
    connection->response = response;
    header_send(response, connection, 0, HK_CLIENT);
    // A HEAD request gets the header with its Content-Length but no body bytes.
    if (page->size && !(connection->flags & CF_HEAD))
        connection->client->WriteBuffer(page->data, (int64_t)page->size);
    connection->client->Flush();
    connection->response = saved;
    http_header_free(response);
    return true;
}
