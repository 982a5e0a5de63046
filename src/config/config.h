// The configuration bootstrap and the configuration document: loading from a
// file or URL, saving, and the export of the live document.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <string>
#include <tinyxml2.h>

struct CONNECTION_T;

// The parsed configuration document (null before the first load) and the
// mutex every reader and writer of it holds.
extern tinyxml2::XMLDocument* document;
extern pthread_mutex_t documentlock;
// The time of the configuration's last change as the export reports it.
// Written with an atomic store, so a writer never needs documentlock.
extern std::atomic<time_t> documentsynctime;
// Records a change of the configuration made in place (web interface): the
// export then carries it with the current time.
void config_changed();

// Largest configuration document accepted from a URL or a master.
constexpr uint64_t CONFIG_DOCUMENT_MAX = 16 * 1024 * 1024;

// Loads the document at path (a URL when it splits at ':' into two or more
// non-empty pieces). The whole document is checked first: root element
// "trovan" and every value of every section. A document that cannot be read,
// does not parse, has another root, or holds a flawed value changes nothing
// and returns false; `error` (when given) receives the reason (for a flawed
// value, the flawed-file message). `clear` is passed to Section::load.
bool config_load(int clear, const char* path, std::string* error = nullptr);
bool config_url_load(const char* url, int clear, std::string* error = nullptr);
// Rebuilds the document from the sections and writes it to path through a
// temporary file that is flushed to disk and renamed over the old one
// (mode 0600). Returns whether the file was written.
bool config_save(const char* path);
// Writes every section into document (creating it when none exists).
// The caller holds documentlock.
void config_xml_build();
// The document printed after config_xml_build(), under documentlock.
std::string config_xml_text();

// Result of fetching a URL for a configuration load or a synchronisation.
struct CONFIG_FETCH_RESULT {
    int status = 0;
    bool has_last_modified = false;
    std::string last_modified;
    std::string body;
};
// Fetches url with an HTTP GET (start-up sets the upstream HTTP client's);
// returns false when there is no response. Null: every fetch fails.
using CONFIG_FETCH = bool (*)(const char* url, CONFIG_FETCH_RESULT* result);
extern CONFIG_FETCH config_fetch;

// The export of the live document at the web interface path "/xml". The
// document carries every secret, so it goes only to clients that passed the
// interface login of their access entry, asked through this hook (an entry
// with empty interface credentials passes). Null: nobody passes.
using CONFIG_LOGIN_HOOK = bool (*)(CONNECTION_T* connection);
extern CONFIG_LOGIN_HOOK config_export_login;
// "%a, %d %b %Y %T GMT" of a time, in GMT.
std::string config_http_time(time_t when);
// The reverse; false when the text does not have that form.
bool config_http_time_parse(const char* text, time_t* when);
