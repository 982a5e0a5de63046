// Start-up: builds the process-wide state and the sections, wires the hook
// tables of the lower layers to them, loads the configuration, opens the
// listeners and starts the service threads.
#include "app/startup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include "base/filebuf.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "base/options.h"
#include "base/signals.h"
#include "base/stats.h"
#include "base/threads.h"
#include "base/timers.h"
#include "config/config.h"
#include "config/config_strict.h"
#include "config/section.h"
#include "config/sync.h"
#include "config/xml.h"
#include "core/connection.h"
#include "core/processors.h"
#include "core/request_policy.h"
#include "http/fetch.h"
#include "http/header.h"
#include "http/proto_ftp.h"
#include "http/proto_http.h"
#include "http/protocol.h"
#include "http/transfer.h"
#include "http/urlcommand.h"
#include "net/listen_handover.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "proxy/dispatch.h"
#include "proxy/pipeline.h"

#include "auth/access.h"
#include "auth/ldap_profile.h"
#include "cache/cache.h"
#include "cache/prefetch.h"
#include "filter/cookies.h"
#include "filter/dnsbl.h"
#include "filter/filter.h"
#include "filter/forward.h"
#include "filter/headerfilter.h"
#include "filter/keyword.h"
#include "filter/mime.h"
#include "filter/redirect.h"
#include "filter/rewrite.h"
#include "filter/urlbl.h"
#include "policy/cprofiles.h"
#include "policy/general.h"
#include "policy/limits_section.h"
#include "policy/network_section.h"
#include "policy/profiles.h"
#include "scan/clamav.h"
#include "scan/fprot.h"
#include "scan/icap.h"
#include "scan/kaspersky.h"
#include "scan/sophie.h"
#include "ui/interface.h"
#include "ui/template.h"

namespace {

// The upstream HTTP client's self-contained GET.
bool config_http_fetch(const char* url, CONFIG_FETCH_RESULT* result) {
    // A response without a header counts as a failed fetch; the response is released on both paths
    // once its fields are copied.
    HTTPRESPONSE* response = http_fetch(url, nullptr);
    if (!response || !response->header) {
        httpresponse_free(response);
        return false;
    }
    result->status = response->header->code;
    result->has_last_modified = response->header->last_modified != nullptr;
    // A missing Last-Modified is stored as an empty string, and has_last_modified tells it apart
    // from an empty header value.
    result->last_modified = response->header->last_modified ? response->header->last_modified : "";
    if (response->body) result->body.assign(response->body->data, response->body->size);
    httpresponse_free(response);
    return true;
}

void add_location_command(CONNECTION_T* c) {
    // Only a response with a Location header changes: its value is replaced by url_command_add's
    // result, which header_set receives before xfree releases it.
    if (!c->response || !c->response->location) return;
    char* location = url_command_add(c, c->response->location);
    header_set(c->response, c->response->location, location);
    xfree(location);
}

} // namespace

// Each lambda looks its section global up at call time. A slot called while the section does not
// exist returns a neutral value: 0 or false, or true for cportrange_check, which then lets every
// port pass.
void startup_wire_hooks() {
    // The request core reaches the sections and pages through its table.
    REQUEST_POLICY& p = request_policy;
    p.profiles_update = [](CONNECTION_T* c) {
        if (profile_section) profile_section->profiles_update(c);
    };
    p.categories_first = [](CONNECTION_T* c) { cprofiles_first(c); };
    p.limits_block = [](CONNECTION_T* c) {
        return limit_section && limit_section->check_and_block(c);
    };
    p.redirect_do = [](CONNECTION_T* c, int stage) {
        return redirect_section ? redirect_section->redirect_do(c, stage) : 0;
    };
    p.header_filter = [](CONNECTION_T* c, int which) {
        if (header_section) header_section->filter(c, which);
    };
    p.forward_do = [](CONNECTION_T* c) {
        if (forward_section) forward_section->forward_do(c);
    };
    p.maxubuffer_get = [](CONNECTION_T* c) -> uint64_t {
        return general_section ? general_section->maxubuffer_get(c) : 0;
    };
    p.bodybudget_get = []() -> uint64_t {
        return general_section ? general_section->bodybudget_get() : 0;
    };
    p.compressin_get = [](CONNECTION_T* c) {
        return general_section ? general_section->compressin_get(c) : 0;
    };
    p.cportrange_check = [](CONNECTION_T* c, int port) {
        return !general_section || general_section->cportrange_check(c, port);
    };
    // The cache slots point straight at the cache layer's functions, which need no section lookup.
    p.cache_enabled = cache_enabled;
    p.cacheable = cacheable;
    p.cache_open = cache_open;
    p.cache_flags = flag_get;
    p.cache_flag_set = flag_set;
    p.cache_mtime = get_mtime;
    p.cache_send_status = send_status;
    p.cache_close = cache_close;
    p.cache_flag_unset = flag_unset;
    p.cache_add = add;
    p.cache_invalidate = invalidate;
    p.cache_validated = validated;
    p.cache_check = check;
    p.cache_conditional = conditional_set;
    p.cache_headers = cachemap_headers;
    p.cache_header = cachemap_header;
    p.cache_body_size = get_cachemap_size;
    p.cache_send = send;
    p.cache_read_filebuf = read_filebuf;
    // A hook of the transfer layer outside the policy table, filled here as well.
    transfer_cache_users = refcount;
    p.prefetch_queue = [](URL* url, const std::vector<HTTP_HEADER>* headers, int64_t limit) {
        // The URL is never handed back: it goes to the prefetch queue, or is freed when no
        // prefetch section exists.
        if (prefetch_section)
            prefetch_section->queue_add(url, headers, limit, 1);
        else
            url_free(url);
    };
    p.interface_request = interface_handle_request;
    p.show_limits = show_limits;
    p.show_profiles = show_profiles;
    p.show_cache = show_cache;
    p.show_proxytest = show_proxytest;
    p.filter_show = [](CONNECTION_T* c) { return filter_section && filter_section->check_show(c); };
    p.cookies_show = interface_cookies_show;
    // The header serialisation asks the cookie filter about every cookie field.
    header_cookie_filter = cookie_header_filter;
    p.send_template = [](const char* name, CONNECTION_T* c, int status) {
        return TemplateSection::send(name, c, status);
    };
    p.get_template = [](CONNECTION_T* c, const char* name, int* code, std::string* content_type) {
        return TemplateSection::get(c, name, code, content_type);
    };
    p.insert_template = [](CONNECTION_T* c, Filebuf* buffer, const char* name) {
        return TemplateSection::insert(c, buffer, name);
    };

    // The upstream HTTP client's seams.
    UPSTREAM_HOOKS& u = upstream_hooks;
    // The slot forwards the key and both arguments to the process-wide hook registry.
    u.hooks_execute = [](int key, void* a, void* b) { return hooks.Execute(key, a, b); };
    u.process_response = process_response;
    u.url_command_present = [](CONNECTION_T* c, const char* name) {
        return url_command_find(c->url_command, name) != nullptr;
    };
    u.url_command_add = add_location_command;
    u.mime_check_and_block = mime_check_and_block;
    u.response_view = show_response_view;
    u.maxdbuffer_get = [](CONNECTION_T* c) -> uint64_t {
        return general_section ? general_section->maxdbuffer_get(c) : 0;
    };
    u.bufferwait_get = [](CONNECTION_T* c) {
        return general_section ? general_section->bufferwait_get(c) : 0;
    };
    u.compressout_get = [](CONNECTION_T* c) {
        return general_section ? general_section->compressout_get(c) : 0;
    };
    u.xforwardedfor_get = [](CONNECTION_T* c) {
        return general_section ? general_section->xforwardedfor_get(c) : 0;
    };
    u.via_get = [](CONNECTION_T* c) { return general_section ? general_section->via_get(c) : 0; };
    u.encodemime_check = [](CONNECTION_T* c, const char* type) {
        return general_section ? general_section->encodemime_check(c, type) : false;
    };
    // Without a network section the outgoing address is INADDR_ANY, leaving the choice to the
    // kernel.
    protocol_interface_select = [](CONNECTION_T* c) -> in_addr_t {
        return network_section ? network_section->interface_select(c) : INADDR_ANY;
    };
    config_fetch = config_http_fetch;
    // A fatal log message ends in the orderly shutdown with the given status.
    log_fatal_handler = [](int status) { sigterm(status); };
}

// A flaw of the section file or of the first configuration document is
// fatal: its message goes to the log and to standard error.
[[noreturn]] static void config_fatal(const std::string& message, int line) {
    // The message goes both to the log and to standard error, so it reaches the operator even
    // during start-up.
    putlog(LOG_ERROR, "%s", message.c_str());
    fprintf(stderr, "%s\n", message.c_str());
    fatal_assertion(__FILE__, line, "config");
}

// Flaws of the loaded document that its values alone do not show: elements
// that name nothing, listeners that cannot work.
static std::vector<std::string> config_document_flaws() {
    std::vector<std::string> flaws;
    // Element names are checked only when a configuration file was given and a document is loaded,
    // with the document lock held during the walk.
    if (configfile[0] && document) {
        pthread_mutex_lock(&documentlock);
        flaws = config_unknown_elements(*document, configfile);
        pthread_mutex_unlock(&documentlock);
    }
    // The listener checks always run; "-" stands for the file name in their messages when there is
    // no configuration file.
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
    // sigterm must not return, as the noreturn declaration requires.
    sigterm(1);
}

// Builds one section. A ConfigFault brings its own message, and any other ConfigError gets a
// generic one; both are fatal, so the function returns only a built section.
template <typename T> static T* section_build() {
    try {
        return new T();
    } catch (const ConfigFault& fault) {
        config_fatal(fault.what(), __LINE__);
    } catch (const ConfigError&) {
        config_fatal("section file: flawed section", __LINE__);
    }
}

// The filters of filters.inc: declared, then registered in list order. A
// flaw of a filter's section is fatal as for any other section.
#define FILTER(name) void name();
#include "app/filters.inc"
#undef FILTER

// Each FILTER line of filters.inc expands to a call in its own try block, so a filter's flaw is
// fatal exactly as a section's.
static void filters_register() {
#define FILTER(name)                                                                               \
    try {                                                                                          \
        name();                                                                                    \
    } catch (const ConfigFault& fault) {                                                           \
        config_fatal(fault.what(), __LINE__);                                                      \
    } catch (const ConfigError&) {                                                                 \
        config_fatal("section file: flawed section", __LINE__);                                    \
    }
#include "app/filters.inc"
#undef FILTER
}

// The section list: every section is built here, in this fixed order, which
// is also the order in which their checks of one stage run. A new section or
// filter is one line here.
static void sections_build() {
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
    filters_register();
}

// Only resources whose limits cannot be read are reported; no value is logged or changed.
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

// Adapter with the timer callback's signature.
static void dnscache_clean_timer(void* argument) {
    dnscache_clean(argument);
}

// Batched log writing: TROVAN_LOG_FLUSH_MS (0 writes every line at once)
// and TROVAN_LOG_BATCH_BYTES override the defaults.
static void log_writer_setup() {
    // Each pair links a variable name to the global it overrides; an unset or empty variable keeps
    // the default.
    for (auto [name, value] : {std::pair{"TROVAN_LOG_FLUSH_MS", &log_flush_interval_ms},
                               std::pair{"TROVAN_LOG_BATCH_BYTES", &log_batch_bytes}}) {
        const char* text = getenv(name);
        if (!text || !*text) continue;
        char* end = nullptr;
        long v = strtol(text, &end, 10);
        // The whole text must be a decimal number from 0 to 67108864. "12ms" or "-1" is reported
        // and ignored.
        if (*end || v < 0 || v > 64L * 1024 * 1024)
            fprintf(stderr, "%s: ignored value %s\n", name, text);
        else
            *value = static_cast<int>(v);
    }
    // A service thread: it holds a slot of the thread table like the others.
    if (log_writer_start(thread_create_internal) != 0) putlog(LOG_ERROR, "log writer could not be started");
}

int config() {
    // The log buffer and writer come first, so everything later in start-up can log.
    global_logbuffer = logbuffer_create(1000);
    log_writer_setup();
    gmtoffset_init();
    // OpenSSL 1.1 and later lock for threads itself and seed its generator
    // from the operating system.
    OPENSSL_init_ssl(0, nullptr);
    // An unseeded generator only logs an error; start-up goes on.
    if (RAND_status() != 1) putlog(LOG_ERROR, "TLS random generator is not seeded");

    limits_report();

    net_dns_init();
    global_timers = timers_init();
    // The server pool exists before any section loads: sections that talk to
    // their servers while loading (the ICAP OPTIONS queries) park the
    // connections in it.
    if (!server_pool) server_pool = new ServerPool();

    // The schema stays in the unique_ptr until it has loaded, then its ownership passes to the
    // global sectionxml.
    auto schema = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    // A section file that does not parse exits with status 1 at once, before any shutdown step is
    // registered.
    if (schema->LoadFile(sectionfile) != tinyxml2::XML_SUCCESS) {
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", schema->ErrorStr());
        putlog(LOG_WARNING, "Please correct errors in section.xml: %s", schema->ErrorStr());
        fprintf(stderr, "Error when parsing section.xml: %s\n", schema->ErrorStr());
        exit(1);
    }
    sectionxml = schema.release();
    perflog();
    // The sections are built only after sectionxml is set.
    sections_build();

    globalstats_init();
    signal_setup();
    net_init();

    if (configfile[0]) {
        std::string error;
        // The first argument 3 is passed to config_load unchanged, as config_check does too.
        if (!config_load(3, configfile, &error)) {
            putlog(LOG_ERROR, "failed to load configuration %s: %s", configfile, error.c_str());
            fprintf(stderr, "failed to load configuration %s: %s\n", configfile, error.c_str());
            // A document that is not well-formed XML ends through fatal_assertion; any other load
            // failure ends in the orderly shutdown with status 1.
            if (error.rfind("flawed XML file", 0) == 0)
                fatal_assertion(__FILE__, __LINE__, "config");
            sigterm(1);
        }
    }
    // Nothing starts half-configured: every flaw is reported, then start-up
    // stops before any listener opens.
    std::vector<std::string> flaws = config_document_flaws();
    if (!flaws.empty()) config_stop(flaws);
    // A slave syncs its configuration once now; the timer below repeats it when syncinterval is
    // positive.
    if (slave) config_sync(nullptr);
    // HOOK_CONFIG handlers run once the configuration and its checks are done.
    hooks.Execute(HOOK_CONFIG, nullptr, nullptr);

    putlog(LOG_NETWORK, "proxy hostname: %s", proxy_hostname().c_str());
    if (listenport > 0 && net_listen(listenport, listenip[0] ? listenip : nullptr) < 0)
        flaws.push_back(std::string("-L ") + (listenip[0] ? listenip : "0.0.0.0") + ":" +
                        std::to_string(listenport) + ": cannot listen: " + net_listen_error());
    // Only the flaws the network section adds get the configuration-file prefix; the -L flaw keeps
    // its own wording.
    size_t before = flaws.size();
    network_section->check(listenport > 0 ? listenip : nullptr, listenport, &flaws);
    for (size_t i = before; i < flaws.size(); i++)
        flaws[i] = std::string("configuration file ") + configfile + ", " + flaws[i];
    if (!flaws.empty()) config_stop(flaws);
    // A failure to start the connection pools is logged and start-up goes on.
    if (dispatch_start() != 0) putlog(LOG_ERROR, "connection pools could not be started");
    // SIGHUP and the orderly shutdown stop accepting; SIGHUP also empties the
    // idle server pool (established connections are served on). Idle clients
    // stay: one may have sent its next request already, which is then
    // answered with "Connection: close" instead of being cut.
    shutdown_register("listeners", net_listen_closeall, SHUTDOWN_ON_TERM | SHUTDOWN_ON_HUP);
    shutdown_register("drain", listen_drain_start, SHUTDOWN_ON_HUP);
    shutdown_register("pools", [] {
        if (net_hook_server_pool_flush) net_hook_server_pool_flush();
    }, SHUTDOWN_ON_HUP);

    // The DNS cache cleaner and the old-log compressor run on timers with period 60, the sync on
    // syncinterval; the last two only when their settings enable them.
    timers_add(global_timers, 60, 1, dnscache_clean_timer, nullptr);
    if (syncinterval > 0) timers_add(global_timers, syncinterval, 1, config_sync, nullptr);
    if (PROCESS_OLD_LOGS == 1) timers_add(global_timers, 60, 1, zip_files, nullptr);

    // Thread start failures are logged, not fatal: config still returns 0.
    cache_start();
    if (thread_create_internal(timer_thread, nullptr) < 0)
        putlog(LOG_ERROR, "timer thread could not be started");
    if (thread_create_internal(performance_check, nullptr) < 0)
        putlog(LOG_ERROR, "performance log thread could not be started");

    putlog(LOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(gmtoffset));
    return 0;
}

int config_check() {
    // Nothing is written: no log file, no output but the verdict.
    logfile[0] = '\0';
    slogfile[0] = '\0';
    elogfile[0] = '\0';
    daemonize = 1;
    global_logbuffer = logbuffer_create(0);

    auto schema = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    // Unlike config, a section file that does not parse returns 1 to the caller instead of
    // exiting.
    if (schema->LoadFile(sectionfile) != tinyxml2::XML_SUCCESS) {
        fprintf(stderr, "section file %s: %s\n", sectionfile, schema->ErrorStr());
        return 1;
    }
    sectionxml = schema.release();
    // Sections are built as at start-up, so a flawed section still ends in config_fatal rather
    // than in a returned status.
    sections_build();

    std::vector<std::string> flaws;
    if (configfile[0]) {
        std::string error;
        if (!config_load(3, configfile, &error))
            flaws.push_back(std::string("configuration file ") + configfile + ": " + error);
    }
    // The document checks walk the loaded document, so they run only when the load reported no
    // flaw.
    if (flaws.empty()) flaws = config_document_flaws();
    // Nothing is opened: the -L address is only checked to be dotted IPv4 text, and only when a
    // port was given.
    if (listenport > 0) {
        struct in_addr parsed;
        if (listenip[0] && inet_pton(AF_INET, listenip, &parsed) != 1)
            flaws.push_back(std::string("-L ") + listenip + ": not a dotted IPv4 address");
    }
    for (const std::string& flaw : flaws)
        fprintf(stderr, "%s\n", flaw.c_str());
    // Status 1 when any flaw was printed; otherwise 0 after "configuration OK" on standard output.
    if (!flaws.empty()) return 1;
    printf("configuration OK\n");
    return 0;
}
