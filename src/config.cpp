// The configuration bootstrap and the configuration document.
#include "config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_strict.h"
#include "listen_handover.h"
#include "connection.h"
#include "dispatch.h"
#include "fetch.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "misc.h"
#include "network.h"
#include "pipeline.h"
#include "protocol.h"
#include "section.h"
#include "signals.h"
#include "socket.h"
#include "sync.h"
#include "threads.h"
#include "timers.h"
#include "xml.h"

#include "access.h"
#include "cache.h"
#include "clamav.h"
#include "cookies.h"
#include "cprofiles.h"
#include "dnsbl.h"
#include "filter.h"
#include "forward.h"
#include "fprot.h"
#include "general.h"
#include "headerfilter.h"
#include "icap/icap.h"
#include "kaspersky.h"
#include "keyword.h"
#include "ldap_profile.h"
#include "limits_section.h"
#include "mime.h"
#include "network_section.h"
#include "prefetch.h"
#include "profiles.h"
#include "proto_ftp.h"
#include "redirect.h"
#include "rewrite.h"
#include "sophie.h"
#include "template.h"
#include "urlbl.h"

// Replaced by document_apply and rewritten by config_xml_build; in this file both run with
// documentlock held.
tinyxml2::XMLDocument* document = nullptr;
pthread_mutex_t documentlock = PTHREAD_MUTEX_INITIALIZER;
// Seconds stamp of the last configuration change, sent as Last-Modified by config_export; atomic
// so it is read without the document lock.
std::atomic<time_t> documentsynctime{0};
// The upstream HTTP client's self-contained GET.
static bool config_http_fetch(const char* url, CONFIG_FETCH_RESULT* result) {
    HTTPRESPONSE* response = http_fetch(url, nullptr);
    if (!response || !response->header) {
        httpresponse_free(response);
        return false;
    }
    result->status = response->header->code;
    result->has_last_modified = response->header->last_modified != nullptr;
    result->last_modified = response->header->last_modified ? response->header->last_modified : "";
    if (response->body) result->body.assign(response->body->data, response->body->size);
    httpresponse_free(response);
    return true;
}

// Replaceable fetcher used by config_url_load; a null value makes every URL load fail with "no
// response".
CONFIG_FETCH config_fetch = config_http_fetch;
// While this stays null, every export is refused with 403.
CONFIG_LOGIN_HOOK config_export_login = nullptr;

void config_changed() {
    documentsynctime.store(time(nullptr));
}

namespace {

// Holds documentlock for one scope; not copyable, so one guard releases it exactly once.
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
    bool url = pieces && array_length(pieces) >= 2;
    array_free(pieces);
    return url;
}

// Always false, so callers can return its result directly; a null error just skips the text.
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
    for (auto& [name, section] : Section::map) {
        try {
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
    // The old document is deleted before the new pointer is set; callers hold documentlock, so
    // code that also takes it never sees the freed one. clear is handed unchanged to each
    // section's load.
    delete document;
    document = fresh.release();
    for (auto& [name, section] : Section::map) {
        try {
            section->load(*document, clear);
        } catch (const ConfigFault& fault) {
            // Ruled out by document_check; the section keeps its values.
            putlog(LOG_ERROR, "section %s not loaded: %s", name.c_str(), fault.what());
        } catch (const ConfigError&) {
            // No element for the section: it keeps its values.
        }
    }
}

// Only URLs up to 255 characters are tried; url_parse serves just as a check and its result is
// freed at once. Fetch, size check and parse run without documentlock; the lock is taken only for
// document_check and document_apply. Unlike a file load, success here leaves documentsynctime
// unchanged.
bool config_url_load(const char* url, int clear, std::string* error) {
    if (!url || strlen(url) > 255) return set_error(error, "URL too long");
    URL* parsed = url_parse(url);
    if (!parsed) {
        putlog(LOG_ERROR, "configuration URL %s does not parse", url);
        return set_error(error, "URL does not parse");
    }
    url_free(parsed);
    CONFIG_FETCH_RESULT result;
    if (!config_fetch || !config_fetch(url, &result)) {
        putlog(LOG_ERROR, "no response for configuration %s", url);
        return set_error(error, "no response");
    }
    if (result.status != 200) {
        putlog(LOG_ERROR, "configuration %s: status %d", url, result.status);
        return set_error(error, "status " + std::to_string(result.status));
    }
    // The size cap applies to the body before parsing, so an oversized document is never parsed.
    if (result.body.size() > CONFIG_DOCUMENT_MAX) {
        putlog(LOG_ERROR, "configuration %s: document too large", url);
        return set_error(error, "document too large");
    }
    auto fresh = std::make_unique<tinyxml2::XMLDocument>();
    if (fresh->Parse(result.body.data(), result.body.size()) != tinyxml2::XML_SUCCESS) {
        putlog(LOG_ERROR, "configuration %s does not parse: %s", url, fresh->ErrorStr());
        return set_error(error, fresh->ErrorStr());
    }
    DocumentLock guard;
    std::string reason;
    if (!document_check(*fresh, &reason)) {
        putlog(LOG_ERROR, "configuration %s refused: %s", url, reason.c_str());
        return set_error(error, reason);
    }
    document_apply(std::move(fresh), clear);
    return true;
}

// An empty or null path fails at once; a URL goes to config_url_load. A file is read, checked and
// applied all with documentlock held, and documentsynctime is stamped only when this process is
// not a slave.
bool config_load(int clear, const char* path, std::string* error) {
    if (!path || !path[0]) return set_error(error, "no configuration file");
    if (config_is_url(path)) return config_url_load(path, clear, error);
    {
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
    if (!slave) documentsynctime.store(time(nullptr));
    return true;
}

// Callers hold documentlock. A missing document is created empty, and one whose root is not trovan
// is cleared; each section then writes itself in, and a section that throws is logged while the
// rest go on.
void config_xml_build() {
    if (!document) document = new tinyxml2::XMLDocument();
    const tinyxml2::XMLElement* root = document->RootElement();
    if (!root || strcmp(root->Name(), "trovan") != 0) {
        // Only checked documents are ever kept; start a fresh one otherwise.
        document->Clear();
    }
    for (auto& [name, section] : Section::map) {
        try {
            section->save(*document);
        } catch (const ConfigError&) {
            putlog(LOG_ERROR, "section %s could not be written into the document", name.c_str());
        }
    }
}

// CStrSize counts the terminating NUL, so one byte less is taken; the check for 0 guards an empty
// printer.
static std::string document_print() {
    tinyxml2::XMLPrinter printer;
    document->Print(&printer);
    return std::string(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
}

std::string config_xml_text() {
    DocumentLock guard;
    config_xml_build();
    return document_print();
}

// Writes text to path through a temporary file in the same directory that
// is flushed and renamed over the old file.
static bool file_replace(const char* path, const std::string& text) {
    // mkstemp replaces the six X's in place; the temporary file sits beside the target so rename
    // replaces it in one step within one file system. Steps run only while nothing has failed,
    // errno is kept right after the failing step, the descriptor is always closed, and any failure
    // removes the temporary file.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        putlog(LOG_ERROR, "[system: mkstemp:%d:%s], in %s, failed to save configuration file %s",
               errno, strerror(errno), "config_save", path);
        return false;
    }
    const char* failed = nullptr;
    int code = 0;
    // Mode 0600 is set before any content is written.
    if (fchmod(fd, 0600) != 0) failed = "fchmod";
    size_t done = 0;
    while (!failed && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure so the loop cannot spin forever.
        if (n <= 0)
            failed = "write";
        else
            done += static_cast<size_t>(n);
    }
    if (!failed && fsync(fd) != 0) failed = "fsync";
    if (failed) code = errno;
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
        unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    std::string directory(path);
    size_t slash = directory.rfind('/');
    // Directory of the target: /etc/a.xml gives /etc, /a.xml gives /, a.xml gives the current
    // directory. A failing open or fsync here does not fail the save.
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    int dirfd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        fsync(dirfd);
        close(dirfd);
    }
    return true;
}

// An empty path fails without a log line; otherwise the document is rebuilt from the sections and
// replaced on disk under documentlock.
bool config_save(const char* path) {
    if (!path || !path[0]) return false;
    DocumentLock guard;
    config_xml_build();
    return file_replace(path, document_print());
}

// Formats in UTC in the form used by HTTP date headers, for Last-Modified; gmtime_r keeps it
// thread-safe.
std::string config_http_time(time_t when) {
    struct tm broken;
    gmtime_r(&when, &broken);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &broken);
    return text;
}

// Accepts exactly the format config_http_time writes, plus trailing spaces or tabs; anything else
// after the date, or a format mismatch, returns false with *when untouched. timegm reads the
// fields as UTC.
bool config_http_time_parse(const char* text, time_t* when) {
    if (!text) return false;
    struct tm broken {};
    const char* end = strptime(text, "%a, %d %b %Y %T GMT", &broken);
    if (!end) return false;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end) return false;
    *when = timegm(&broken);
    return true;
}

// Keep-alive is turned off first and both answers carry Connection: close. Without a login hook,
// or when it refuses, a 403 is built; sizeof body - 1 leaves out the terminating NUL. Otherwise
// the current document is rebuilt and sent with Last-Modified from documentsynctime. Returns the
// status written into *response.
int config_export(CONNECTION_T* connection, std::string* response) {
    connection->keepalive_client = 0;
    if (!config_export_login || !config_export_login(connection)) {
        putlog(LOG_SECURITY, "[IP:%s] configuration export refused: interface login required",
               connection->ip.c_str());
        static const char body[] = "interface login required\n";
        *response = std::string("HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n"
                                "Cache-Control: no-cache\r\nConnection: close\r\n"
                                "Content-Length: ") +
                    std::to_string(sizeof body - 1) + "\r\n\r\n" + body;
        return 403;
    }
    std::string body = config_xml_text();
    *response = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-cache\r\n"
                "Last-Modified: " +
                config_http_time(documentsynctime.load()) +
                "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n";
    *response += body;
    return 200;
}

// The response is written and flushed only when the connection has a client socket; the status
// comes back either way.
int config_export_send(CONNECTION_T* connection) {
    std::string response;
    int status = config_export(connection, &response);
    if (connection->client) {
        connection->client->Write(response.data(), static_cast<int64_t>(response.size()));
        connection->client->Flush();
    }
    return status;
}

// ---------------------------------------------------------------------------
// Start-up

// A flaw of the section file or of the first configuration document is
// fatal: its message goes to the log and to standard error.
[[noreturn]] static void config_fatal(const std::string& message, int line) {
    putlog(LOG_ERROR, "%s", message.c_str());
    fprintf(stderr, "%s\n", message.c_str());
    fatal_assertion(__FILE__, line, "config");
}

// Flaws of the loaded document that its values alone do not show: elements
// that name nothing, listeners that cannot work.
static std::vector<std::string> config_document_flaws() {
    std::vector<std::string> flaws;
    if (configfile[0] && document) {
        DocumentLock guard;
        flaws = config_unknown_elements(*document, configfile);
    }
    for (const std::string& flaw : network_section->verify(configfile[0] ? configfile : "-"))
        flaws.push_back(flaw);
    return flaws;
}

// Start-up cannot go on: every message to the log and standard error, then
// the orderly shutdown with status 1.
[[noreturn]] static void config_stop(const std::vector<std::string>& flaws) {
    for (const std::string& flaw : flaws) {
        putlog(LOG_ERROR, "%s", flaw.c_str());
        fprintf(stderr, "%s\n", flaw.c_str());
    }
    sigterm(1);
}

// Both kinds of construction failure are fatal, so no path leaves the function without a section.
template <typename T> static T* section_build() {
    try {
        return new T();
    } catch (const ConfigFault& fault) {
        config_fatal(fault.what(), __LINE__);
    } catch (const ConfigError&) {
        config_fatal("section file: flawed section", __LINE__);
    }
}

// Builds every section in its fixed order: the order in which their
// checks of one kind run.
static void sections_build() {
    // Every global set here must exist before config_document_flaws, which calls network_section.
    access_section = section_build<AccessSection>();
    filter_section = section_build<FilterSection>();
    prefetch_section = section_build<PrefetchSection>();
    cache_section = section_build<CacheSection>();
    general_section = section_build<GeneralSection>();
    dnsbl_section = section_build<DnsblSection>();
    network_section = section_build<NetworkSection>();
    header_section = section_build<HeaderSection>();
    template_section = section_build<TemplateSection>();
    cookie_section = section_build<CookieSection>();
    ldap_section = section_build<LdapSection>();
    rewrite_section = section_build<RewriteSection>();
    icap_section = section_build<ICAPSection>();
    fprot_section = section_build<FProtSection>();
    kaspersky_section = section_build<KasperskySection>();
    sophie_section = section_build<SophieSection>();
    cprofiles_section = section_build<CPROFILES_Section>();
    ftp_section = section_build<FtpSection>();
    profile_section = section_build<ProfileSection>();
    mime_section = section_build<MimeSection>();
    redirect_section = section_build<RedirectSection>();
    keyword_section = section_build<KeywordSection>();
    forward_section = section_build<ForwardSection>();
    limit_section = section_build<LimitSection>();
    clamav_section = section_build<ClamAVSection>();
    urlbl_section = section_build<URLBLSection>();
}

// Reads each listed limit and logs only those getrlimit cannot read.
static void limits_report() {
    static const int resources[] = {RLIMIT_AS,    RLIMIT_CORE,    RLIMIT_CPU,    RLIMIT_DATA,
                                    RLIMIT_FSIZE, RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                                    RLIMIT_RSS,   RLIMIT_STACK};
    for (int resource : resources) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) != 0)
            putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit",
                   errno, strerror(errno), "config");
    }
}

// Adapts dnscache_clean to the timer callback form.
static void dnscache_clean_timer(void* argument) {
    dnscache_clean(argument);
}

// Start-up in a fixed order: the log buffer before anything that logs, the section file and
// sections before signal_setup and net_init, the configuration load and document flaw check before
// net_listen, and every flaw reported before dispatch_start. A section file that does not parse
// exits with status 1.
int config() {
    global_logbuffer = logbuffer_create(1000);
    gmtoffset_init();
    // OpenSSL 1.1 and later lock for threads itself and seed its generator
    // from the operating system.
    OPENSSL_init_ssl(0, nullptr);
    if (RAND_status() != 1) putlog(LOG_ERROR, "TLS random generator is not seeded");

    limits_report();

    net_dns_init();
    global_timers = timers_init();

    auto schema = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    if (schema->LoadFile(sectionfile) != tinyxml2::XML_SUCCESS) {
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", schema->ErrorStr());
        putlog(LOG_WARNING, "Please correct errors in section.xml: %s", schema->ErrorStr());
        fprintf(stderr, "Error when parsing section.xml: %s\n", schema->ErrorStr());
        exit(1);
    }
    sectionxml = schema.release();
    sections_build();

    signal_setup();
    net_init();

    if (configfile[0]) {
        std::string error;
        // clear is 3 for the first load. Only a failure whose message starts with "flawed XML
        // file", a ConfigError in some section's check, ends in a fatal assertion; every other
        // failure takes the orderly shutdown with status 1.
        if (!config_load(3, configfile, &error)) {
            putlog(LOG_ERROR, "failed to load configuration %s: %s", configfile, error.c_str());
            fprintf(stderr, "failed to load configuration %s: %s\n", configfile, error.c_str());
            if (error.rfind("flawed XML file", 0) == 0)
                fatal_assertion(__FILE__, __LINE__, "config");
            sigterm(1);
        }
    }
    // Nothing starts half-configured: every flaw is reported, then start-up
    // stops before any listener opens.
    std::vector<std::string> flaws = config_document_flaws();
    if (!flaws.empty()) config_stop(flaws);
    // A slave runs config_sync once here, before the HOOK_CONFIG hooks.
    if (slave) config_sync(nullptr);
    hooks.Execute(HOOK_CONFIG, nullptr, nullptr);

    putlog(LOG_NETWORK, "proxy hostname: %s", proxy_hostname().c_str());
    // A listen failure becomes a flaw so it is reported together with the network section's
    // checks.
    if (listenport > 0 && net_listen(listenport, listenip[0] ? listenip : nullptr) < 0)
        flaws.push_back(std::string("-L ") + (listenip[0] ? listenip : "0.0.0.0") + ":" +
                        std::to_string(listenport) + ": cannot listen: " + net_listen_error());
    // Only flaws added by check get the configuration file prefix; the -L flaw keeps its own.
    size_t before = flaws.size();
    network_section->check(listenport > 0 ? listenip : nullptr, listenport, &flaws);
    for (size_t i = before; i < flaws.size(); i++)
        flaws[i] = std::string("configuration file ") + configfile + ", " + flaws[i];
    if (!flaws.empty()) config_stop(flaws);
    // Interface selection is routed to the network section through this hook.
    protocol_interface_select = [](CONNECTION_T* connection) {
        return network_section->interface_select(connection);
    };
    if (dispatch_start() != 0) putlog(LOG_ERROR, "connection pools could not be started");
    // SIGHUP and the orderly shutdown stop accepting; SIGHUP also empties the
    // idle client and server pools (established connections are served on).
    shutdown_register("listeners", net_listen_closeall, SHUTDOWN_ON_TERM | SHUTDOWN_ON_HUP);
    // Idle clients stay: one may have sent its next request already, which is
    // then answered with "Connection: close" instead of being cut.
    shutdown_register("drain", listen_drain_start, SHUTDOWN_ON_HUP);
    shutdown_register("pools", [] {
        if (net_hook_server_pool_flush) net_hook_server_pool_flush();
    }, SHUTDOWN_ON_HUP);

    // The timers are added before the timer thread is started; config_sync only when syncinterval
    // is positive and zip_files only when PROCESS_OLD_LOGS is 1.
    timers_add(global_timers, 60, 1, dnscache_clean_timer, nullptr);
    if (syncinterval > 0) timers_add(global_timers, syncinterval, 1, config_sync, nullptr);
    if (PROCESS_OLD_LOGS == 1) timers_add(global_timers, 60, 1, zip_files, nullptr);

    if (thread_create_internal(timer_thread, nullptr) < 0)
        putlog(LOG_ERROR, "timer thread could not be started");

    putlog(LOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(gmtoffset));
    return 0;
}

// Dry run: clears the log file names, sets daemonize and uses a zero-size log buffer, then builds
// the sections, loads the configuration and collects flaws. Each flaw goes to standard error and
// the result is 1; with none, prints "configuration OK" and returns 0. No listener is opened.
int config_check() {
    // Nothing is written: no log file, no output but the verdict.
    logfile[0] = '\0';
    slogfile[0] = '\0';
    elogfile[0] = '\0';
    daemonize = 1;
    global_logbuffer = logbuffer_create(0);

    auto schema = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    if (schema->LoadFile(sectionfile) != tinyxml2::XML_SUCCESS) {
        fprintf(stderr, "section file %s: %s\n", sectionfile, schema->ErrorStr());
        // Unlike config(), a bad section file returns 1 instead of exiting.
        return 1;
    }
    sectionxml = schema.release();
    sections_build();

    std::vector<std::string> flaws;
    if (configfile[0]) {
        std::string error;
        if (!config_load(3, configfile, &error))
            flaws.push_back(std::string("configuration file ") + configfile + ": " + error);
    }
    // Document flaws are looked for only when the load itself succeeded.
    if (flaws.empty()) flaws = config_document_flaws();
    if (listenport > 0) {
        struct in_addr parsed;
        // -L is only checked as a dotted IPv4 address here, not bound.
        if (listenip[0] && inet_pton(AF_INET, listenip, &parsed) != 1)
            flaws.push_back(std::string("-L ") + listenip + ": not a dotted IPv4 address");
    }
    for (const std::string& flaw : flaws)
        fprintf(stderr, "%s\n", flaw.c_str());
    if (!flaws.empty()) return 1;
    printf("configuration OK\n");
    return 0;
}
