// What the four virus scanner connectors (ClamAV, F-Prot, Kaspersky, Sophie)
// share: the answers to an infected response, to a scan that failed and to a
// body too large to scan, the oversize hook, and the temporary file that the
// file-based daemons read.
#pragma once
#include <string>

struct CONNECTION_T;
class Filebuf;

// How one scan ended.
enum class ScanResult {
    CLEAN,     // the daemon found nothing
    INFECTED,  // the daemon named a virus
    FAILED,    // no daemon, no answer or an answer not understood
    OVERSIZED, // the body is larger than the daemon takes
};

// What a section decided for one connection, copied out under its lock so
// that the daemon is contacted without it.
struct SCAN_POLICY {
    std::string template_name; // page for an infected response
    bool pass_unscanned = false;
    bool pass_oversized = true;
};

// Longest answer line read from a daemon, its line end included.
constexpr int AV_LINE_MAX = 1024;
// Seconds a daemon may stay silent before the scan fails.
constexpr int AV_TIMEOUT = 10;

// Whether the response comes from a cache object whose body already passed
// the checks and is not being revalidated: then it is not scanned again
// (logged at debug level as "<scanner>: cached file already checked for
// viruses").
bool av_cached_clean(CONNECTION_T* connection, const char* scanner);

// The virus page: template variables AVSCANNER, VIRUSNAME, FILTER
// ("Antivirus") and REASON (the virus name), the page sent with 200 (the
// built-in "virus" page when the named one cannot be sent), the access-log
// record TCP_DENIED/403 DIRECT "trovan" with the scanner as filter and the
// virus as reason. Returns 1.
int av_block(CONNECTION_T* connection, const char* scanner, const std::string& virus,
             const std::string& template_name);

// A body the scanner could not judge, `reason` saying why ("virus scan
// failed", "too large to scan"). With `pass` the response goes on: one log
// line, the scanner and reason in the access-log record, 0. Otherwise the
// "error" page with 503, TCP_DENIED/503 with the scanner as filter, 1.
int av_unscanned(CONNECTION_T* connection, const char* scanner, const char* reason, bool pass);

// The answer of a body check for the result of a scan: av_block for
// INFECTED, av_unscanned under the policy for FAILED and OVERSIZED, 0 for
// CLEAN.
int av_finish(CONNECTION_T* connection, const char* scanner, ScanResult result,
              const std::string& virus, const SCAN_POLICY& policy);

// A temporary copy of a body in the general temporary directory, named
// "<dir>/tv" + six characters from mkstemp, mode 0600; removed when the
// object goes.
class AvTempFile {
  public:
    AvTempFile() = default;
    ~AvTempFile();
    AvTempFile(const AvTempFile&) = delete;
    AvTempFile& operator=(const AvTempFile&) = delete;

    // Writes the body; false (logged, nothing left behind) when the file
    // cannot be made or written. `directory` empty: the general setting.
    bool Create(const Filebuf* body, const std::string& directory = "");
    const std::string& Path() const { return path; }
    // The name without the directory.
    std::string Base() const;

  private:
    std::string path;
};

// Sends all bytes to the descriptor, waiting at most AV_TIMEOUT seconds for
// each step; false when the peer is gone or silent.
bool av_send_all(int fd, const void* bytes, size_t length);

// Connects a stream socket to a local path (at most 107 characters);
// -1 when that fails.
int av_connect_local(const char* path);
