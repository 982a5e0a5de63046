/*
 * Strips, parses, rebuilds and logs URL-command labels ("xx--name[options].") in front of host
 * names. url_command_parse reads the leading labels of a text into spans and validates them all.
 * Only then does it copy them into a heap array ended by a null name and shift the rest of the
 * text to the front. url_command_detach cleans raw header text before it is parsed, through
 * detach_at. url_command_extract works on the parsed HEADER, including its Referer, and may answer
 * with a 302. url_command_add puts the connection's commands back into redirect targets, and every
 * list is released with url_command_free.
 */
#include "http/urlcommand.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/connection.h"
#include "http/header.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"

namespace {

// Longest redirect target built here; cut truncates longer results to this many characters.
constexpr size_t LOCATION_MAX = 4095;

bool name_char(unsigned char c) {
    return isalnum(c) || c == '-';
}

bool option_char(unsigned char c) {
    return isalnum(c) || strchr("-+_,=:~", c) != nullptr;
}

bool is_prefix(const char* text) {
    return strncasecmp(text, "xx--", 4) == 0;
}

// Heap copy of exactly length bytes plus a terminating NUL, released with xfree; the source
// needn't be NUL-terminated.
char* dup_range(const char* start, size_t length) {
    char* out = static_cast<char*>(xmalloc(length + 1));
    memcpy(out, start, length);
    out[length] = '\0';
    return out;
}

std::string cut(std::string text) {
    if (text.size() > LOCATION_MAX) text.resize(LOCATION_MAX);
    return text;
}

// The request's host for a redirect target: the parsed host, else the Host
// field without its port (which goes to *port).
std::string request_host(const HEADER* request, int* port) {
    *port = request->port;
    // A non-empty parsed host wins and the port stays request->port; the Host field is used only
    // otherwise.
    if (request->host && *request->host) return request->host;
    if (!request->host_header) return "";
    std::string host = request->host_header;
    size_t colon = host.rfind(':');
    // A ']' after the last colon means the colon lies inside an IPv6 literal: "[::1]" is kept
    // whole, while "[::1]:8080" splits into "[::1]" and 8080.
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        int value = atoi(host.c_str() + colon + 1);
        // A non-numeric or out-of-range port keeps request->port but is still cut off:
        // "example.com:abc" gives host "example.com".
        if (value > 0 && value < 65536) *port = value;
        host.resize(colon);
    }
    return host;
}

} // namespace

URL_COMMAND* url_command_parse(char* text, bool* invalid) {
    if (invalid) *invalid = false;
    if (!text) return nullptr;
    struct Found {
        const char* name;
        size_t name_length;
        const char* options;
        size_t options_length;
    };
    std::vector<Found> found;
    char* p = text;
    while (is_prefix(p)) {
        // An "xx--" label without a dot ends parsing without marking anything invalid; the labels
        // found so far are still returned.
        char* dot = strchr(p + 4, '.');
        if (!dot) break;
        Found f{p + 4, static_cast<size_t>(dot - (p + 4)), nullptr, 0};
        char* open = static_cast<char*>(memchr(p + 4, '[', dot - (p + 4)));
        if (open) {
            f.name_length = static_cast<size_t>(open - f.name);
            // The closing bracket is looked for only between '[' and the label's dot; without one
            // the label is invalid.
            char* close = static_cast<char*>(memchr(open + 1, ']', dot - (open + 1)));
            if (close) {
                f.options = open + 1;
                f.options_length = static_cast<size_t>(close - (open + 1));
                // nothing may follow the closing bracket inside the label
                if (close + 1 != dot) {
                    if (invalid) *invalid = true;
                    return nullptr;
                }
            } else {
                if (invalid) *invalid = true;
                return nullptr;
            }
        }
        // Empty names are invalid, and so is a 33rd command, since size is checked before the
        // push. "xx--a[]." is accepted with options "".
        bool ok = f.name_length > 0 && found.size() < URL_COMMAND_MAX;
        for (size_t i = 0; ok && i < f.name_length; i++)
            ok = name_char(f.name[i]);
        for (size_t i = 0; ok && i < f.options_length; i++)
            ok = option_char(f.options[i]);
        // Failure returns before any allocation or change to text, because found only holds
        // pointers into text.
        if (!ok) {
            if (invalid) *invalid = true;
            return nullptr;
        }
        found.push_back(f);
        p = dot + 1;
    }
    if (found.empty()) return nullptr;
    URL_COMMAND* commands =
        static_cast<URL_COMMAND*>(xmalloc(sizeof(URL_COMMAND) * (found.size() + 1)));
    for (size_t i = 0; i < found.size(); i++) {
        commands[i].name = dup_range(found[i].name, found[i].name_length);
        commands[i].options =
            found[i].options ? dup_range(found[i].options, found[i].options_length) : nullptr;
    }
    commands[found.size()] = {nullptr, nullptr};
    // memmove because the rest of the text and its destination overlap in the same buffer; +1
    // carries the NUL.
    memmove(text, p, strlen(p) + 1);
    return commands;
}

void url_command_free(URL_COMMAND* commands) {
    if (!commands) return;
    for (URL_COMMAND* c = commands; c->name; c++) {
        xfree(c->name);
        xfree(c->options);
    }
    xfree(commands);
}

// Returns the first case-insensitive match, a pointer into the list that stays owned by it.
URL_COMMAND* url_command_find(URL_COMMAND* commands, const char* name) {
    if (!commands || !name) return nullptr;
    for (URL_COMMAND* c = commands; c->name; c++)
        if (strcasecmp(c->name, name) == 0) return c;
    return nullptr;
}

// A null or empty list gives a heap "" rather than null, so callers can always xfree the result.
char* url_command_create(const URL_COMMAND* commands) {
    std::string out;
    for (const URL_COMMAND* c = commands; c && c->name; c++) {
        out += "xx--";
        out += c->name;
        if (c->options) {
            out += '[';
            out += c->options;
            out += ']';
        }
        out += '.';
    }
    return xstrdup(out.c_str());
}

void url_command_log(const URL_COMMAND* commands) {
    for (const URL_COMMAND* c = commands; c && c->name; c++) {
        if (c->options)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", c->name, c->options);
        else
            putlog(LOG_URLCOMMAND, "command: %s", c->name);
    }
}

char* url_command_add(CONNECTION_T* connection, const char* location) {
    if (!location) return nullptr;
    // Without commands the location is only copied and truncated to LOCATION_MAX.
    if (!connection || !connection->url_command || !connection->request)
        return xstrdup(cut(location).c_str());
    const HEADER* request = connection->request;
    char* created = url_command_create(connection->url_command);
    std::string commands = created;
    xfree(created);
    std::string scheme = request->protocol ? request->protocol : "http";
    std::string out;
    if (const char* sep = strstr(location, "://")) {
        out = scheme + "://" + commands + (sep + 3);
    } else {
        int port = 0;
        std::string host = request_host(request, &port);
        // Relative locations always get an explicit port, taken from request_host.
        std::string base = scheme + "://" + commands + host + ":" + std::to_string(port);
        if (location[0] == '/') {
            out = base + location;
        } else {
            // A relative path is resolved against the directory of the request file with its query
            // dropped: file "/dir/page?x=1" and location "next" give "/dir/next"; a file without
            // '/' gives "/next".
            std::string path = request->file ? request->file : "/";
            size_t query = path.find('?');
            if (query != std::string::npos) path.resize(query);
            size_t slash = path.rfind('/');
            path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
            out = base + path + location;
        }
    }
    return xstrdup(cut(out).c_str());
}

namespace {

// Takes the command labels off the text at `at` (within `text`); returns the
// commands and erases the labels.
URL_COMMAND* detach_at(std::string& text, size_t at, bool* invalid) {
    // Only text that starts with "xx--" at `at` is examined.
    if (at >= text.size() || strncasecmp(text.c_str() + at, "xx--", 4) != 0) return nullptr;
    // The labels end at whitespace or at the start of a path, query or fragment.
    size_t end = text.find_first_of(" \t\r\n/?#", at);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(at, end - at);
    bool bad = false;
    URL_COMMAND* commands = url_command_parse(part.data(), &bad);
    // *invalid is only ever set, never cleared, so one bad label anywhere marks the whole header.
    if (bad) *invalid = true;
    // On success part holds what remains after the labels, and it replaces the whole span; on
    // failure text is untouched.
    if (commands) text.replace(at, end - at, part.c_str());
    return commands;
}

} // namespace

std::string url_command_detach(const char* text, URL_COMMAND** commands, bool* invalid) {
    std::string out;
    url_command_detach(text, commands, invalid, out);
    return out;
}

bool url_command_labelled(const char* text) {
    if (!text) return false;
    // Finds "--" preceded by two characters that OR 0x20 turns into 'x', i.e. "xx--" in any case.
    // p - text >= 2 is checked before p[-1] and p[-2] are read.
    for (const char* p = strchr(text, '-'); p; p = strchr(p + 1, '-'))
        if (p[1] == '-' && p - text >= 2 && (p[-1] | 0x20) == 'x' && (p[-2] | 0x20) == 'x')
            return true;
    return false;
}

void url_command_detach(const char* text, URL_COMMAND** commands, bool* invalid,
                        std::string& out) {
    *commands = nullptr;
    *invalid = false;
    if (!text) {
        out.clear();
        return;
    }
    out.assign(text); // safe when text lies in out itself
    size_t line_end = out.find('\n');
    if (line_end == std::string::npos) line_end = out.size();
    // request line: method SP target SP version
    size_t sp1 = out.find(' ');
    bool origin = true;
    URL_COMMAND* own = nullptr;
    // Only a first line containing a space is treated as a request line.
    if (sp1 != std::string::npos && sp1 < line_end) {
        size_t target = sp1 + 1;
        while (target < line_end && out[target] == ' ')
            target++;
        size_t target_end = out.find(' ', target);
        if (target_end == std::string::npos || target_end > line_end) target_end = line_end;
        size_t host = std::string::npos;
        // A CONNECT target is the authority itself, so labels sit right at its start.
        if (strncasecmp(out.c_str(), "CONNECT ", 8) == 0) {
            host = target;
        } else {
            // Absolute-form targets carry their host after "://". Origin-form targets such as "/x"
            // have none, so origin stays true and the Host field supplies the commands.
            size_t sep = out.find("://", target);
            if (sep != std::string::npos && sep < target_end) host = sep + 3;
        }
        if (host != std::string::npos) {
            origin = false;
            size_t authority_end = out.find_first_of("/?#", host);
            if (authority_end == std::string::npos || authority_end > target_end)
                authority_end = target_end;
            size_t at = out.rfind('@', authority_end);
            if (at != std::string::npos && at >= host) host = at + 1;
            own = detach_at(out, host, invalid);
            // Removing labels shortens the first line, so its end is found again before scanning
            // the fields.
            line_end = out.find('\n');
        }
    }
    // Host field
    for (size_t pos = line_end; pos != std::string::npos && pos < out.size();) {
        size_t start = pos + 1;
        // The scan stops at the blank line ending the header or at the end of the text. Each
        // "Host:" line is cleaned, matched case-insensitively at line start.
        if (start >= out.size() || out[start] == '\r' || out[start] == '\n') break;
        if (strncasecmp(out.c_str() + start, "Host:", 5) == 0) {
            size_t value = start + 5;
            while (value < out.size() && (out[value] == ' ' || out[value] == '\t'))
                value++;
            URL_COMMAND* field = detach_at(out, value, invalid);
            // Host-field commands are kept only for an origin-form request and only from the first
            // Host field. Otherwise the labels are still stripped and the parsed commands freed.
            if (origin && !own)
                own = field;
            else
                url_command_free(field);
        }
        pos = out.find('\n', start);
    }
    // Any invalid label drops all commands, though labels already stripped from valid spans stay
    // removed from out.
    if (*invalid) {
        url_command_free(own);
        own = nullptr;
    }
    *commands = own;
}

// Earlier commands of the connection are always dropped first.
int url_command_extract(CONNECTION_T* connection, URL_COMMAND* taken) {
    url_command_free(connection->url_command);
    connection->url_command = nullptr;
    HEADER* request = connection->request;
    if (!request) {
        url_command_free(taken);
        return 1;
    }
    bool invalid = false;
    URL_COMMAND* own = taken;

    // Commands taken by url_command_detach are used as they are; the header fields are not parsed
    // again.
    if (own) {
        // already taken from the header text
    } else if (request->type == HT_ORIGIN) {
        // For origin form the Host field is parsed in place, so its labels are removed from the
        // stored value.
        if (request->host_header) {
            own = url_command_parse(request->host_header, &invalid);
        } else if (request->file && request->file[0] == '/') {
            const char* end = strchr(request->file + 1, '/');
            size_t length =
                end ? static_cast<size_t>(end - (request->file + 1)) : strlen(request->file + 1);
            char* segment = dup_range(request->file + 1, length);
            char* decoded = url_decode(segment, length);
            xfree(segment);
            own = url_command_parse(decoded, &invalid);
            xfree(decoded);
            if (own) {
                std::string rest = end ? end : "/";
                header_set(request, request->file, rest.c_str());
            }
        }
    } else if (request->host) {
        // A proxy-form host is parsed in place; header_complete runs only when commands were
        // found.
        own = url_command_parse(request->host, &invalid);
        if (own) header_complete(request);
    }
    if (invalid) return -1;
    connection->url_command = own;

    if (!request->referer) return 1;
    const char* after = strstr(request->referer, "://");
    after = after ? after + 3 : request->referer;
    char* decoded = url_decode(after, strlen(after));
    URL_COMMAND* referred = url_command_parse(decoded, &invalid);
    // The request's own commands stay in connection->url_command even though -1 is returned here.
    if (invalid) {
        xfree(decoded);
        return -1;
    }
    if (!referred) {
        xfree(decoded);
        return 1;
    }
    char* encoded = url_encode(decoded, strlen(decoded));
    xfree(decoded);
    std::string referer =
        std::string(request->protocol ? request->protocol : "http") + "://" + encoded;
    xfree(encoded);
    header_set(request, request->referer, referer.c_str());

    // The request's own commands win and the Referer's are discarded.
    if (own) {
        url_command_free(referred);
        return 1;
    }
    const bool has_host = (request->host && *request->host) || request->host_header;
    // A non-GET request, or one without a host, takes the Referer's commands directly without a
    // redirect.
    if (!request->method || strcmp(request->method, "GET") != 0 || !has_host) {
        connection->url_command = referred;
        return 1;
    }
    // A GET from a page whose address carried commands: send the client to
    // the same resource with the commands in front of the host.
    char* created = url_command_create(referred);
    url_command_free(referred);
    int port = 0;
    std::string host = request_host(request, &port);
    // Target: scheme, commands, host, explicit port and the request file, truncated to
    // LOCATION_MAX.
    std::string location =
        cut(std::string(request->protocol ? request->protocol : "http") + "://" + created + host +
            ":" + std::to_string(port) + (request->file ? request->file : "/"));
    xfree(created);
    HEADER* response = header_new();
    response->type = HT_RESPONSE;
    response->version = HV_11;
    response->code = 302;
    response->content_length = 0;
    response->flags |= HF_LENGTH;
    response->location = xstrdup(location.c_str());
    header_send(response, connection, 0, HK_CLIENT);
    http_header_free(response);
    // 0 tells the caller the answer was already sent.
    return 0;
}
