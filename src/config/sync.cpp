// Master/slave synchronisation (slave side).
#include "config/sync.h"

#include <cstring>
#include <memory>
#include <strings.h>

#include "config/config.h"
#include "base/log.h"
#include "base/options.h"
#include "base/misc.h"
#include "config/section.h"

std::string sync_url() {
    return std::string("http://") + masterhost + ":" + std::to_string(masterport) +
           "/trovan.cfg/xml";
}

// Names of a comma-separated list; none for an empty text.
static StringList sync_list(const char* text) {
    // A null text gives an empty list just as an empty one does, and selected below reads an empty
    // wanted list as every section wanted.
    StringList list;
    if (text && text[0]) list.parse(text, ',');
    return list;
}

// Linear scan that ignores case, so an entry "proxy" matches the name "Proxy".
static bool sync_listed(const StringList& list, const std::string& name) {
    for (const std::string& entry : list)
        if (strcasecmp(entry.c_str(), name.c_str()) == 0) return true;
    return false;
}

static void sync_failed() {
    putlog(LOG_ERROR | LOG_SYNC, "failed to syncronize with master");
}

// Fetches the master's export, then checks its status and Last-Modified, and skips a document that
// was already applied. It validates each selected section before swapping the document in, then
// loads those sections and saves the local file. documentsynctime moves only when the pass
// succeeds, so a failed pass is repeated in full the next time.
void config_sync(void*) {
    if (!slave) return;
    std::string url = sync_url();
    if (url.size() > 255) {
        sync_failed();
        return;
    }
    CONFIG_FETCH_RESULT result;
    // An unset fetch hook counts the same as no answer from the master.
    if (!config_fetch || !config_fetch(url.c_str(), &result)) {
        putlog(LOG_ERROR | LOG_SYNC, "No Response from %s:%d", masterhost, masterport);
        sync_failed();
        return;
    }
    if (result.status != 200) {
        putlog(LOG_ERROR | LOG_SYNC, "%s:%d responded with %d", masterhost, masterport,
               result.status);
        sync_failed();
        return;
    }
    time_t modified = 0;
    if (!result.has_last_modified ||
        !config_http_time_parse(result.last_modified.c_str(), &modified)) {
        putlog(LOG_ERROR | LOG_SYNC, "Cannot estimate last configuration update of %s", masterhost);
        sync_failed();
        return;
    }
    // documentsynctime holds the Last-Modified of the last applied document; an equal value means
    // nothing changed.
    if (modified == documentsynctime.load()) {
        putlog(LOG_DEBUG | LOG_SYNC, "already syncronized with %s:%d at %d", masterhost, masterport,
               static_cast<int>(modified));
        return;
    }

    StringList wanted = sync_list(syncsections);
    StringList unwanted = sync_list(nosyncsections);
    // A nonempty syncsections acts as an allow list, and nosyncsections removes names from it:
    // with "a,b" and "b", only section a is synchronised.
    auto selected = [&](const std::string& name) {
        if (!wanted.empty() && !sync_listed(wanted, name)) return false;
        return !sync_listed(unwanted, name);
    };

    auto fresh = std::make_unique<tinyxml2::XMLDocument>();
    bool failed = false;
    {
        // documentlock is held from parsing to the last load; the invalid-data exit unlocks it
        // before returning.
        pthread_mutex_lock(&documentlock);
        // The master's document is checked whole before anything of it is used.
        const tinyxml2::XMLElement* root = nullptr;
        bool usable = result.body.size() <= CONFIG_DOCUMENT_MAX &&
                      fresh->Parse(result.body.data(), result.body.size()) == tinyxml2::XML_SUCCESS;
        if (usable) {
            root = fresh->RootElement();
            usable = root && strcmp(root->Name(), "trovan") == 0;
        }
        if (usable) {
            // One ConfigError in any selected section rejects the whole document, and the current
            // document stays in place.
            for (auto& [name, section] : Section::map) {
                if (!selected(name)) continue;
                try {
                    section->validate(*fresh);
                } catch (const ConfigError&) {
                    // A flawed value: its message is logged already.
                    usable = false;
                    break;
                }
            }
        }
        if (!usable) {
            pthread_mutex_unlock(&documentlock);
            putlog(LOG_ERROR | LOG_SYNC, "invalid data recieved from %s:%d", masterhost,
                   masterport);
            sync_failed();
            return;
        }

        // release hands the new document to the global, so the unique_ptr no longer deletes it.
        delete document;
        document = fresh.release();
        putlog(LOG_SYNC, "syncronizing with %s:%d", masterhost, masterport);
        for (auto& [name, section] : Section::map) {
            if (!selected(name)) continue;
            try {
                // A failing section is logged and the remaining sections still load; failed keeps
                // the pass from counting as done.
                section->load(*document, 1);
                putlog(LOG_SYNC, "syncronized section: %s", name.c_str());
            } catch (const ConfigError&) {
                putlog(LOG_ERROR | LOG_SYNC, "failed to syncronize section: %s ", name.c_str());
                failed = true;
            }
        }
        pthread_mutex_unlock(&documentlock);
    }
    // documentsynctime is not stored on this path, so the next pass loads the same document again.
    if (failed) {
        putlog(LOG_ERROR | LOG_SYNC, "failed to synchronize local configuration file %s",
               configfile);
        sync_failed();
        return;
    }
    if (!configfile[0]) {
        // Nothing to write: the pass still counts, so the same document is not
        // loaded again on every pass.
        documentsynctime.store(modified);
        return;
    }
    // A failed save leaves documentsynctime unchanged, so the next pass repeats the whole sync.
    if (config_save(configfile)) {
        putlog(LOG_SYNC, "synchronized local configuration file %s", configfile);
        documentsynctime.store(modified);
    } else {
        putlog(LOG_ERROR | LOG_SYNC, "failed to synchronize local configuration file %s",
               configfile);
    }
}
