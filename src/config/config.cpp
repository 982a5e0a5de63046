// The configuration bootstrap and the configuration document.
#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/options.h"
#include "base/misc.h"
#include "config/section.h"
#include "config/xml.h"


// The live configuration document. document_apply deletes the old one when it installs a new one,
// and config_xml_build creates it when none exists. It is null until one of these runs, and it is
// read and replaced only under documentlock.
tinyxml2::XMLDocument* document = nullptr;
pthread_mutex_t documentlock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<time_t> documentsynctime{0};
CONFIG_FETCH config_fetch = nullptr;
CONFIG_LOGIN_HOOK config_export_login = nullptr;

void config_changed() {
    // This is a plain atomic store of the wall-clock time, so callers need no lock, and the last
    // writer wins.
    documentsynctime.store(time(nullptr));
}

namespace {

// Holds documentlock for the life of a scope, so every early return in the load and save paths
// still unlocks. Copying is deleted because a copy would unlock a second time.
class DocumentLock {
  public:
    DocumentLock() { pthread_mutex_lock(&documentlock); }
    ~DocumentLock() { pthread_mutex_unlock(&documentlock); }
    DocumentLock(const DocumentLock&) = delete;
    DocumentLock& operator=(const DocumentLock&) = delete;
};

// A path that splits at ':' into two or more non-empty pieces is a URL.
bool config_is_url(const char* path) {
    char** pieces = string_break(path, ':');
    // A path with no ':' gives fewer than two pieces and is read as a file name.
    bool url = pieces && array_length(pieces) >= 2;
    array_free(pieces);
    return url;
}

// Always returns false, so a failing path can report and return in one statement. A null error
// pointer just drops the text.
bool set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

} // namespace

// Checks a parsed document before anything of it is used: the root element
// must be "trovan" and every value of every section must convert. The
// sections are not touched.
static bool document_check(const tinyxml2::XMLDocument& candidate, std::string* error) {
    const tinyxml2::XMLElement* root = candidate.RootElement();
    if (!root || strcmp(root->Name(), "trovan") != 0)
        return set_error(error, "root element is not trovan");
    // The map is sorted, so sections are visited in name order, and the first refusal ends the
    // check. A section whose validate returns false, because the document has no element for it,
    // passes.
    for (auto& [name, section] : Section::map) {
        try {
            // validate loads into copies, so a refused document leaves every section's values as
            // they were.
            section->validate(candidate);
        } catch (const ConfigFault& fault) {
            return set_error(error, fault.what());
        } catch (const ConfigError&) {
            return set_error(error, "flawed XML file, section " + name);
        }
    }
    return true;
}

// Makes the checked document the one in force and loads every section from
// it. The caller holds documentlock.
static void document_apply(std::unique_ptr<tinyxml2::XMLDocument> fresh, int clear) {
    // The old document is deleted before the new one is stored, so any pointer into it held
    // elsewhere no longer points to live data.
    delete document;
    document = fresh.release();
    for (auto& [name, section] : Section::map) {
        try {
            // clear decides whether existing list entries are dropped or the new ones are appended
            // after them (see Section::load).
            section->load(*document, clear);
        } catch (const ConfigFault& fault) {
            // Ruled out by document_check; the section keeps its values.
            putlog(LOG_ERROR, "section %s not loaded: %s", name.c_str(), fault.what());
        } catch (const ConfigError&) {
            // No element for the section: it keeps its values.
        }
    }
}

bool config_url_load(const char* url, int clear, std::string* error) {
    // The null test and the 255-character limit come first, so neither the parser nor the fetch
    // sees such input.
    if (!url || strlen(url) > 255) return set_error(error, "URL too long");
    // The URL is parsed only to confirm its form. The parsed value is freed at once, and the raw
    // text is what gets fetched.
    URL* parsed = url_parse(url);
    if (!parsed) {
        putlog(LOG_ERROR, "configuration URL %s does not parse", url);
        return set_error(error, "URL does not parse");
    }
    url_free(parsed);
    CONFIG_FETCH_RESULT result;
    // The fetch runs without documentlock, so a slow server does not hold up readers of the live
    // document. The lock is taken only once a parsed candidate exists.
    if (!config_fetch || !config_fetch(url, &result)) {
        putlog(LOG_ERROR, "no response for configuration %s", url);
        return set_error(error, "no response");
    }
    if (result.status != 200) {
        putlog(LOG_ERROR, "configuration %s: status %d", url, result.status);
        return set_error(error, "status " + std::to_string(result.status));
    }
    // The size is checked before parsing, so an oversized body never reaches tinyxml2.
    if (result.body.size() > CONFIG_DOCUMENT_MAX) {
        putlog(LOG_ERROR, "configuration %s: document too large", url);
        return set_error(error, "document too large");
    }
    auto fresh = std::make_unique<tinyxml2::XMLDocument>();
    if (fresh->Parse(result.body.data(), result.body.size()) != tinyxml2::XML_SUCCESS) {
        putlog(LOG_ERROR, "configuration %s does not parse: %s", url, fresh->ErrorStr());
        return set_error(error, fresh->ErrorStr());
    }
    // Check and apply happen under one hold of the lock, so no other load can come in between
    // them.
    DocumentLock guard;
    std::string reason;
    if (!document_check(*fresh, &reason)) {
        putlog(LOG_ERROR, "configuration %s refused: %s", url, reason.c_str());
        return set_error(error, reason);
    }
    document_apply(std::move(fresh), clear);
    return true;
}

bool config_load(int clear, const char* path, std::string* error) {
    if (!path || !path[0]) return set_error(error, "no configuration file");
    // A URL path returns from here, without setting documentsynctime.
    if (config_is_url(path)) return config_url_load(path, clear, error);
    {
        // Unlike the URL path, the file is read while documentlock is held.
        DocumentLock guard;
        auto fresh = std::make_unique<tinyxml2::XMLDocument>();
        if (fresh->LoadFile(path) != tinyxml2::XML_SUCCESS) {
            putlog(LOG_ERROR, "failed to load configuration file %s: %s", path, fresh->ErrorStr());
            return set_error(error, fresh->ErrorStr());
        }
        std::string reason;
        if (!document_check(*fresh, &reason)) {
            putlog(LOG_ERROR, "configuration file %s refused: %s", path, reason.c_str());
            return set_error(error, reason);
        }
        document_apply(std::move(fresh), clear);
    }
    // Only a process that is not a slave records the load time. The store is atomic, so it is made
    // after the lock is released.
    if (!slave) documentsynctime.store(time(nullptr));
    return true;
}

void config_xml_build() {
    // The document is created empty when nothing was ever loaded, so saving works before any load.
    if (!document) document = new tinyxml2::XMLDocument();
    const tinyxml2::XMLElement* root = document->RootElement();
    // Section::save throws ConfigError on a foreign root. Clearing the document here lets every
    // section write into a new "trovan" root.
    if (!root || strcmp(root->Name(), "trovan") != 0) {
        // Only checked documents are ever kept; start a fresh one otherwise.
        document->Clear();
    }
    for (auto& [name, section] : Section::map) {
        try {
            // A section that fails is logged and skipped while the others are still written, so
            // the document can lack that section.
            section->save(*document);
        } catch (const ConfigError&) {
            putlog(LOG_ERROR, "section %s could not be written into the document", name.c_str());
        }
    }
}

static std::string document_print() {
    tinyxml2::XMLPrinter printer;
    document->Print(&printer);
    // CStrSize counts the terminating NUL, so that byte is dropped. The caller must hold
    // documentlock, and document must be non-null.
    return std::string(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
}

std::string config_xml_text() {
    // Build and print share one hold of the lock, so no load can replace the document between the
    // two steps.
    DocumentLock guard;
    config_xml_build();
    return document_print();
}

// Writes text to path through a temporary file in the same directory that
// is flushed and renamed over the old file.
static bool file_replace(const char* path, const std::string& text) {
    // The temporary sits beside the target, so the rename stays on one filesystem and readers see
    // either the old file or the new one.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        putlog(LOG_ERROR, "[system: mkstemp:%d:%s], in %s, failed to save configuration file %s",
               errno, strerror(errno), "config_save", path);
        return false;
    }
    const char* failed = nullptr;
    int code = 0;
    // The mode is set before any data is written, so the document's secrets are never readable by
    // others through the temporary.
    if (fchmod(fd, 0600) != 0) failed = "fchmod";
    size_t done = 0;
    while (!failed && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. A zero-byte write counts as a failure, so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            failed = "write";
        else
            done += static_cast<size_t>(n);
    }
    if (!failed && fsync(fd) != 0) failed = "fsync";
    // errno is captured here, before close can overwrite it.
    if (failed) code = errno;
    // close always runs, but its own error is reported only when nothing failed before it.
    if (close(fd) != 0 && !failed) {
        failed = "close";
        code = errno;
    }
    if (!failed && rename(temp.c_str(), path) != 0) {
        failed = "rename";
        code = errno;
    }
    if (failed) {
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, failed to save configuration file %s", failed,
               code, strerror(code), "config_save", path);
        // The temporary is removed after any failure, leaving the old file as it was.
        unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    std::string directory(path);
    size_t slash = directory.rfind('/');
    // The directory is whatever precedes the last '/': "conf/trovan.xml" gives "conf",
    // "/trovan.xml" gives "/", and a bare name gives ".".
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    int dirfd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or sync the directory is not reported, because the file is already written
    // and renamed.
    if (dirfd >= 0) {
        fsync(dirfd);
        close(dirfd);
    }
    return true;
}

bool config_save(const char* path) {
    // An empty or null path is refused before the lock is taken.
    if (!path || !path[0]) return false;
    DocumentLock guard;
    config_xml_build();
    return file_replace(path, document_print());
}

std::string config_http_time(time_t when) {
    struct tm broken;
    gmtime_r(&when, &broken);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &broken);
    return text;
}

bool config_http_time_parse(const char* text, time_t* when) {
    if (!text) return false;
    struct tm broken {};
    // The broken-down time is zero-initialised, so any field strptime does not set holds 0.
    const char* end = strptime(text, "%a, %d %b %Y %T GMT", &broken);
    if (!end) return false;
    // Trailing spaces and tabs are allowed, but any other leftover text refuses the string. timegm
    // then reads the fields as UTC, matching the GMT suffix.
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end) return false;
    *when = timegm(&broken);
    return true;
}

