// URL commands: short instructions a client embeds in front of the host name
// as labels "xx--" + name + optional "[" options "]" + ".", for example
// "xx--nocache.xx--template[blocked].www.example.com".
#pragma once
#include <string>

struct CONNECTION_T;

// One command. A command list is an array ended by an entry whose name is
// null; names and options are heap strings owned by the list.
struct URL_COMMAND {
    char* name;
    char* options; // null when the label had no "[...]"
};

// Most commands one request may carry.
constexpr int URL_COMMAND_MAX = 32;

// Takes the leading command labels off `text` (changed in place) and returns
// them, or null when there were none. A label starting "xx--" without a
// following '.' is not a command and ends parsing. When `invalid` is given it
// is set to true if a label breaks the command syntax (name: letters, digits,
// '-'; options: letters, digits and "-+_,=:~"; at most URL_COMMAND_MAX
// commands); the result is then null and `text` is unchanged.
URL_COMMAND* url_command_parse(char* text, bool* invalid = nullptr);

// Takes the commands of the connection's request from its host (or Host
// field, or first path segment of an origin-form request) and from its
// Referer, and stores them in connection->url_command. `taken` (taken over)
// holds the request's own commands when url_command_detach already removed
// them from the header text. Returns 1 to go on, 0 when a redirect to the
// same resource with the Referer's commands was sent, -1 when a command label
// is malformed (nothing was sent).
int url_command_extract(CONNECTION_T* connection, URL_COMMAND* taken = nullptr);

// Removes the command labels in front of the host of the request line's
// target (absolute form or CONNECT) and of the Host field value from a
// request header text, so that the header parser sees plain host names.
// Returns the cleaned text; *commands receives the request's own commands
// (from the target, or for an origin-form request from the Host field), or
// null. *invalid is set when a label breaks the command syntax.
std::string url_command_detach(const char* text, URL_COMMAND** commands, bool* invalid);
// Same, the cleaned text in `out` (replaced; its capacity is reused).
void url_command_detach(const char* text, URL_COMMAND** commands, bool* invalid,
                        std::string& out);
// Whether the text holds a command label ("xx--", any case) anywhere. A
// text without one is what url_command_detach would return, unchanged,
// with no commands and nothing invalid.
bool url_command_labelled(const char* text);

// "xx--name[options]." per command, as a heap string ("" for none).
char* url_command_create(const URL_COMMAND* commands);

// A redirect target carrying the connection's current commands (heap string
// of at most 4095 characters), or a copy of location when there are none.
char* url_command_add(CONNECTION_T* connection, const char* location);

// The command of that name (compared ignoring case), or null.
URL_COMMAND* url_command_find(URL_COMMAND* commands, const char* name);

// Logs each command at URL-commands level.
void url_command_log(const URL_COMMAND* commands);

// Frees a list (null is fine).
void url_command_free(URL_COMMAND* commands);
