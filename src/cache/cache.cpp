// The cache store.
//
// An object is written by the one request that created it: its bytes go to
// a temporary file next to the object's place in the store (or, without a
// store, into an anonymous mapping). Only a complete body is committed: the
// file is flushed to the disk, renamed into place and journaled. A committed
// disk object is mapped read-only when it is first used; an object whose file
// disagrees with its record is invalidated, never served.
#include "cache/cache.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "base/filebuf.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/misc.h"
#include "base/options.h"
#include "base/regexp.h"
#include "base/signals.h"
#include "base/stats.h"
#include "base/threads.h"
#include "core/connection.h"
#include "core/request_policy.h"
#include "http/header.h"
#include "net/socket.h"
#include "policy/profile_match.h"

CacheSection* cache_section = nullptr;
time_t (*cache_clock)() = nullptr;

const SECTION_LAYOUT CacheSection::layout = {
    {FieldType::BOOL, FieldType::BOOL, FieldType::LONG_FILE_SIZE, FieldType::LONG_FILE_SIZE,
     FieldType::LONG_FILE_SIZE, FieldType::LONG_FILE_SIZE, FieldType::INT, FieldType::INT,
     FieldType::INT, FieldType::STRING_SELECT_ONE, FieldType::UINT, FieldType::INT},
    {{"store",
      {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING,
       FieldType::LONG_FILE_SIZE, FieldType::LONG_FILE_SIZE, FieldType::BOOL}},
     {"refresh",
      {FieldType::BOOL, FieldType::STRING, FieldType::STRING_LIST, FieldType::BOOL, FieldType::INT,
       FieldType::INT, FieldType::INT, FieldType::INT}}}};

namespace {

constexpr size_t JOURNAL_LINE_MAX = 8192;
constexpr uint64_t GROW_STEP = 65536;
constexpr uint64_t SEND_BLOCK = 1 << 20;
// A disk object from this size on is sent from its file, not copied out of
// its mapping: it keeps its descriptor while it is mapped, up to a bound.
constexpr uint64_t SEND_FILE_MIN = 32 * 1024;
constexpr int SEND_FILES_MAX = 256;
// Bytes copied at a time for a reader following an object being written.
constexpr uint64_t FOLLOW_BLOCK = 256 * 1024;
// A disk object up to this size (header and body) is gathered in memory and
// its file made and written in one go once it is complete: no reservation
// and no partial writes for the many small objects. All such copies together
// stay below STAGED_TOTAL_MAX; beyond it objects are written as they arrive.
constexpr uint64_t STAGE_MAX = 64 * 1024;
constexpr uint64_t STAGED_TOTAL_MAX = 32ull << 20;
uint64_t staged_bytes = 0; // guarded by the section's mutex

std::vector<std::list<CACHEMAP*>>* table = nullptr;

// Paths waiting to be deleted, with their own lock.
std::mutex unlink_lock;
std::condition_variable unlink_wake;
std::deque<std::string> unlink_list;
// How many times each path waits in unlink_list; a path made again is taken
// out here only (its list entries are skipped), so that making a file does
// not search the whole list.
std::unordered_map<std::string, unsigned> unlink_waiting;
bool unlink_started = false;

// Committed disk objects whose files may still be only in the kernel's
// cache: their journal records carry CACHE_UNSYNCED, which a start-up after
// a reboot (a crash of the system, not of the process) does not trust. The
// flusher flushes their stores, at most once a FLUSH_INTERVAL_MS, and
// journals them again without the flag. Guarded by the section's mutex.
struct Unsynced {
    Store* store;
    std::string key;
    uint64_t seq; // the object's unsynced_seq when it was listed
};
std::vector<Unsynced> unsynced;
uint64_t unsynced_counter = 0;
// Stores are made anew by update(): entries of older ones are dropped (the
// journal read that follows a change flushes and confirms what it keeps).
uint64_t stores_generation = 0;
pthread_cond_t flush_wake = PTHREAD_COND_INITIALIZER;
bool flusher_started = false;
// Some store's journal has had its records and waits for the flusher to
// write it anew.
bool rewrite_pending = false;
constexpr int FLUSH_INTERVAL_MS = 1000;
void flush_unsynced();

// This boot's identity: records not yet flushed are trusted again only by
// the boot that wrote them (its kernel still holds their files).
const std::string& boot_id() {
    static const std::string id = [] {
        std::string text;
        if (FILE* f = fopen("/proc/sys/kernel/random/boot_id", "re")) {
            char line[64] = "";
            if (fgets(line, sizeof line, f)) text = line;
            fclose(f);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }();
    return id;
}

// The journal line naming the boot that writes the records after it.
std::string boot_line() {
    return boot_id().empty() ? std::string() : "boot\t" + boot_id();
}

time_t now() {
    return cache_clock ? cache_clock() : utc_time(nullptr);
}

// Descriptors kept for sending: an eighth of the process's allowance, at
// most SEND_FILES_MAX, so that clients never run short of them.
int send_files_max() {
    static const int max = [] {
        struct rlimit l;
        if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return SEND_FILES_MAX;
        return static_cast<int>(std::min<rlim_t>(SEND_FILES_MAX, l.rlim_cur / 8));
    }();
    return max;
}

void lock() {
    cache_section->mutex_lock();
}
void journal_drain_queued();

// Lets the mutex go, then writes the journal records queued under it: they
// reach the file before the thread goes on, without others waiting for it.
void unlock() {
    cache_section->unlock();
    journal_drain_queued();
}

// Lets the lock go between slices of a long piece of work, with a short
// sleep, so that the requests waiting get it before this thread takes it
// again.
void pause_lock() {
    unlock();
    usleep(50);
    lock();
}

// The table's bucket of a key. The sum of the characters (hash_key, which
// names the store's sub-directories) crowds URLs that differ in a few
// characters into a few hundred buckets; the table mixes every byte in
// (FNV-1a), so that a lookup stays one short list with many objects.
uint32_t bucket_index(std::string_view key) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char ch : key) {
        h ^= ch;
        h *= 1099511628211ULL;
    }
    return static_cast<uint32_t>(h % CACHE_BUCKETS);
}

std::list<CACHEMAP*>& bucket_of(std::string_view key) {
    if (!table) table = new std::vector<std::list<CACHEMAP*>>(CACHE_BUCKETS);
    return (*table)[bucket_index(key)];
}

CACHEMAP* find(std::string_view key) {
    for (CACHEMAP* o : bucket_of(key))
        if (o->key == key) return o;
    return nullptr;
}

// The same with the bucket worked out beforehand (without the lock).
CACHEMAP* find_in(std::string_view key, uint32_t index) {
    if (!table) return nullptr;
    for (CACHEMAP* o : (*table)[index])
        if (o->key == key) return o;
    return nullptr;
}

template <typename F> void each_object(F f) {
    if (!table) return;
    for (auto& b : *table) {
        for (auto it = b.begin(); it != b.end();) {
            CACHEMAP* o = *it++;
            f(o);
        }
    }
}

bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 4096) return false;
    for (unsigned char ch : key)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

// Cache-Control elements: split at ',', blanks trimmed, names in lower case.
std::vector<std::pair<std::string, std::string>> directives(const char* text) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!text) return out;
    std::string all(text);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string element = all.substr(start, end - start);
        size_t a = element.find_first_not_of(" \t");
        size_t z = element.find_last_not_of(" \t");
        if (a != std::string::npos) {
            element = element.substr(a, z - a + 1);
            std::string name = element, value;
            size_t eq = element.find('=');
            if (eq != std::string::npos) {
                name = element.substr(0, eq);
                value = element.substr(eq + 1);
                size_t e = name.find_last_not_of(" \t");
                name = e == std::string::npos ? "" : name.substr(0, e + 1);
                size_t v = value.find_first_not_of(" \t");
                value = v == std::string::npos ? "" : value.substr(v);
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
            }
            for (char& ch : name)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            out.emplace_back(name, value);
        }
        start = end + 1;
    }
    return out;
}

// A whole non-negative decimal number.
bool number(const std::string& text, uint64_t* out) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    *out = v;
    return true;
}

// Values of a field in a header's list, joined with ", ".
bool field_values(const HEADER* h, const char* name, std::string* out) {
    bool found = false;
    out->clear();
    if (!h) return false;
    const size_t length = strlen(name);
    for (const HTTP_HEADER& f : h->header) {
        if (f.name.size() != length || strcasecmp(f.name.c_str(), name) != 0) continue;
        if (found) *out += ", ";
        *out += f.value;
        found = true;
    }
    return found;
}

// The names a response's Vary lists, lower case; "*" when it varies on
// everything.
std::vector<std::string> vary_names(const HEADER* response) {
    std::vector<std::string> out;
    std::string text;
    if (!field_values(response, "Vary", &text)) return out;
    for (auto& d : directives(text.c_str()))
        if (!d.first.empty()) out.push_back(d.first);
    return out;
}

std::string vary_encode(const VaryFields& vary) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& [name, value] : vary) {
        if (!out.empty()) out += '&';
        for (const std::string* part : {&name, &value}) {
            for (unsigned char ch : *part) {
                if (ch < 0x21 || ch == 0x7f || ch == '%' || ch == '&' || ch == '=') {
                    out += '%';
                    out += hex[ch >> 4];
                    out += hex[ch & 15];
                } else {
                    out += static_cast<char>(ch);
                }
            }
            if (part == &name) out += '=';
        }
    }
    return out;
}

bool vary_decode(const std::string& text, VaryFields* out) {
    out->clear();
    if (text.empty()) return true;
    auto unescape = [](const std::string& s, std::string* r) {
        r->clear();
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] != '%') {
                *r += s[i];
                continue;
            }
            if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
                !isxdigit(static_cast<unsigned char>(s[i + 2])))
                return false;
            *r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        return true;
    };
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(start, end - start);
        size_t eq = pair.find('=');
        if (eq == std::string::npos) return false;
        std::string name, value;
        if (!unescape(pair.substr(0, eq), &name) || !unescape(pair.substr(eq + 1), &value))
            return false;
        out->emplace_back(name, value);
        start = end + 1;
    }
    return true;
}

// A header date ("%a, %d %b %Y %T GMT") on the utc_time scale; 0 when none.
// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (month 1-12; a day past the month's end runs into the next, as timegm).
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The usual form of an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", read
// without strptime; false for anything else.
bool fast_http_date(const char* p, time_t* out) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto digit = [&](int i) { return p[i] >= '0' && p[i] <= '9'; };
    auto num = [&](int i, int n) {
        int v = 0;
        for (int k = 0; k < n; k++) v = v * 10 + (p[i + k] - '0');
        return v;
    };
    for (int i = 0; i < 29; i++)
        if (!p[i]) return false;
    if (p[3] != ',' || p[4] != ' ' || p[7] != ' ' || p[11] != ' ' || p[16] != ' ' ||
        p[19] != ':' || p[22] != ':' || p[25] != ' ' || memcmp(p + 26, "GMT", 3) != 0)
        return false;
    for (int i : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24})
        if (!digit(i)) return false;
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    if (std::none_of(std::begin(days), std::end(days),
                     [&](const char* d) { return memcmp(p, d, 3) == 0; }))
        return false;
    int month = 0;
    while (month < 12 && memcmp(months + 3 * month, p + 8, 3) != 0) month++;
    const int day = num(5, 2), year = num(12, 4), hour = num(17, 2), minute = num(20, 2),
              second = num(23, 2);
    if (month == 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    *out = static_cast<time_t>(days_from_civil(year, month + 1, day) * 86400 + hour * 3600 +
                               minute * 60 + second);
    return true;
}

time_t header_date(const char* text) {
    if (!text) return 0;
    if (time_t v; fast_http_date(text, &v)) return v <= 0 ? 0 : v + gmtoffset;
    struct tm t {};
    const char* end = strptime(text, "%a, %d %b %Y %T GMT", &t);
    if (!end) return 0;
    time_t v = timegm(&t);
    return v <= 0 ? 0 : v + gmtoffset;
}

std::string object_dir(const Store* store, const std::string& key) {
    char sub[8];
    snprintf(sub, sizeof sub, "%.2x", hash_key(256, key.c_str()));
    return store->directory + "/" + sub;
}

// An object's file in a store directory: a sub-directory by the key's
// character sum, the file named by its MD5 digest.
std::string object_path_in(const std::string& directory, const std::string& key) {
    char sub[8], digest[33];
    snprintf(sub, sizeof sub, "/%.2x/", hash_key(256, key.c_str()));
    md5_string(key.c_str(), digest);
    return directory + sub + digest;
}

std::string object_path(const Store* store, const std::string& key) {
    return object_path_in(store->directory, key);
}

// Named by the process too: during a hand-over two instances share a store.
std::string temp_of(const std::string& path) {
    return path + "." + std::to_string(getpid()) + ".tmp";
}

std::string temp_path(const Store* store, const std::string& key) {
    return temp_of(object_path(store, key));
}

// ---------------------------------------------------------------- unlinking

void unlink_queue(const std::string& path) {
    std::lock_guard<std::mutex> guard(unlink_lock);
    unlink_list.push_back(path);
    unlink_waiting[path]++;
    unlink_wake.notify_one();
}

// Takes a path about to be made again off the deletion list. The unlink
// thread deletes a path with the lock held, so that once this returns, a
// deletion of the path is either done or not going to happen: the file is
// then made without the lock.
void unlink_forget(const std::string& path) {
    std::lock_guard<std::mutex> guard(unlink_lock);
    unlink_waiting.erase(path);
}

// ---------------------------------------------------------------- journal

void journal_write(Store* store, bool force);
void journal_due(Store* store);
int write_at(int fd, const char* data, uint64_t length, uint64_t offset, const std::string& key);

// The journal outputs this thread queued records for: written when it lets
// the section's mutex go.
thread_local std::vector<std::shared_ptr<JournalOut>> journal_queued;

// Writes what is queued for a journal (opening it first when needed). The
// write lock may be taken with or without the section's mutex held.
void journal_drain(JournalOut* out) {
    std::lock_guard<std::mutex> writing(out->write_lock);
    thread_local std::string text;
    std::string path;
    {
        std::lock_guard<std::mutex> queue(out->queue_lock);
        if (out->text.empty()) return;
        text.swap(out->text);
        path = out->path;
    }
    if (out->fd < 0) {
        out->fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (out->fd < 0) {
            int e = errno;
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s",
                   "journal_add", e, strerror(e), path.c_str());
            text.clear();
            return;
        }
        putlog(LOG_CACHE, "opened new %s", path.c_str());
        // The records after it were written by this boot.
        if (std::string boot = boot_line(); !boot.empty()) text.insert(0, "\n" + boot);
    }
    if (write(out->fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        int e = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s",
               "journal_add", e, strerror(e), out->fd, path.c_str());
    }
    text.clear();
}

// Writes the records this thread queued (and any queued with them).
void journal_drain_queued() {
    for (const auto& out : journal_queued)
        journal_drain(out.get());
    journal_queued.clear();
}

// Queues text (records, each after a newline) for the store's journal; the
// calling thread writes it once it lets the section's mutex go. Caller
// holds the lock.
void journal_append(Store* store, const std::string& text) {
    const std::shared_ptr<JournalOut>& out = store->journal;
    {
        std::lock_guard<std::mutex> queue(out->queue_lock);
        if (out->path.empty()) out->path = store->directory + "/journal";
        out->text += text;
    }
    if (std::find(journal_queued.begin(), journal_queued.end(), out) == journal_queued.end())
        journal_queued.push_back(out);
}

// Closes a store's journal: what is queued is written first when `keep`,
// dropped otherwise (a rewrite holds it all). Caller holds the lock.
void journal_close(Store* store, bool keep) {
    JournalOut* out = store->journal.get();
    if (keep) journal_drain(out);
    std::lock_guard<std::mutex> writing(out->write_lock);
    {
        std::lock_guard<std::mutex> queue(out->queue_lock);
        out->text.clear();
    }
    if (out->fd >= 0) {
        fsync(out->fd);
        close(out->fd);
        out->fd = -1;
    }
}

std::string md5_text(const CACHEMAP* o);

std::string journal_record(const CACHEMAP* o) {
    char head[160];
    snprintf(head, sizeof head, "%u\t", o->flags.load());
    char tail[256];
    snprintf(tail, sizeof tail, "\t%llu\t%lu\t%lu\t%d\t%d\t%d\t%d\t%s",
             static_cast<unsigned long long>(o->size), static_cast<unsigned long>(o->mtime),
             static_cast<unsigned long>(o->atime), o->min_modified_age, o->max_age, o->default_age,
             o->lm_factor, md5_text(o).c_str());
    std::string line = std::string(head) + o->key + tail;
    if (o->vary) line += "\t" + vary_encode(*o->vary);
    return line;
}

void journal_add(CACHEMAP* o) {
    Store* store = o->store;
    if (!store || store->directory.empty()) return;
    std::string line = "\n" + journal_record(o);
    if (line.size() > JOURNAL_LINE_MAX) return;
    journal_append(store, line);
    unsigned limit = cache_section->journal_records ? cache_section->journal_records : 128000;
    if (++store->journal_count >= limit) journal_due(store);
}

bool on_disk(const CACHEMAP* o) {
    return (o->flags & (CACHE_DISK | CACHE_WRITING | CACHE_INVALID | CACHE_DISCARD)) == CACHE_DISK;
}

// Every record of a store's objects, for a new journal. Caller holds the lock.
std::string journal_snapshot(Store* store) {
    std::string text = boot_line();
    if (!text.empty()) text += "\n";
    each_object([&](CACHEMAP* o) {
        if (o->store != store || !on_disk(o)) return;
        std::string line = journal_record(o) + "\n";
        if (line.size() <= JOURNAL_LINE_MAX) text += line;
    });
    return text;
}

// Writes text as the store's new journal ("journal.new", flushed, renamed
// over "journal"); the old journal stays when that fails. Caller holds the
// output's write lock (and may hold the section's mutex).
bool journal_replace(JournalOut* out, const std::string& directory, const std::string& text) {
    std::string fresh = directory + "/journal.new";
    std::string path = directory + "/journal";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_CACHE, "failed to open new journal: %s", fresh.c_str());
        return false;
    }
    bool ok = write_at(fd, text.data(), text.size(), 0, fresh) == 0;
    if (fsync(fd) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal",
               fresh.c_str(), e, strerror(e));
        ok = false;
    }
    close(fd);
    if (!ok) {
        unlink(fresh.c_str());
        return false;
    }
    if (out->fd >= 0) {
        fsync(out->fd);
        close(out->fd);
        out->fd = -1;
    }
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: rename:%d:%s] journal rename failed",
               path.c_str(), e, strerror(e));
        return false;
    }
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

// Rewrites the journal with the lock held throughout (start-up, a
// configuration change, shutdown, or no flusher to leave it to).
void journal_write(Store* store, bool force) {
    if (store->directory.empty()) return;
    time_t t = now();
    if (!force && store->journal_time && t < store->journal_time + 30) return;
    putlog(LOG_CACHE, "writing new journal for %s", store->directory.c_str());
    const std::string text = journal_snapshot(store);
    JournalOut* out = store->journal.get();
    std::lock_guard<std::mutex> writing(out->write_lock);
    {
        // The records queued so far are all in the new journal.
        std::lock_guard<std::mutex> queue(out->queue_lock);
        out->text.clear();
    }
    if (!journal_replace(out, store->directory, text)) return;
    store->rewrite_due = false;
    store->journal_count = 0;
    store->journal_time = t;
}

// Rewrites the journal behind the requests (the flusher): the records are
// gathered under the lock, the file is written and flushed without it.
// Records queued meanwhile wait for the new file and follow the snapshot
// there (one queued before the snapshot repeats a state the snapshot holds
// or one a later record replaces). False when a configuration change came
// in between. Caller holds the lock, which is held again on return.
bool journal_write_behind(Store* store) {
    const uint64_t generation = stores_generation;
    const time_t t = now();
    putlog(LOG_CACHE, "writing new journal for %s", store->directory.c_str());
    const std::string text = journal_snapshot(store);
    const std::shared_ptr<JournalOut> out = store->journal;
    const std::string directory = store->directory;
    // This thread's own records for the journal are written first: letting
    // the lock go writes them, which takes the journal's write lock again.
    journal_drain_queued();
    std::unique_lock<std::mutex> writing(out->write_lock);
    unlock();
    journal_replace(out.get(), directory, text);
    writing.unlock();
    lock();
    if (generation != stores_generation) return false;
    // Also after a failure: tried again in 30 seconds.
    store->rewrite_due = false;
    store->journal_count = 0;
    store->journal_time = t;
    return true;
}

// A store's journal has had its records: the flusher writes it anew (at
// most once in 30 seconds); without a flusher it is written now.
void journal_due(Store* store) {
    if (!flusher_started) {
        journal_write(store, false);
        return;
    }
    store->rewrite_due = true;
    if (!rewrite_pending) {
        rewrite_pending = true;
        pthread_cond_signal(&flush_wake);
    }
}

// The flusher's part: the journals that are due and allowed. Caller holds
// the lock, which is held again on return.
void journal_write_due() {
    rewrite_pending = false;
    const time_t t = now();
    for (size_t i = 0; i < cache_section->stores.size(); i++) {
        Store* s = cache_section->stores[i];
        if (!s->rewrite_due || s->directory.empty()) continue;
        if (s->journal_time && t < s->journal_time + 30) {
            rewrite_pending = true; // looked at again after the next interval
            continue;
        }
        if (!journal_write_behind(s)) return;
    }
}

// ---------------------------------------------------------------- objects

void uncount(CACHEMAP* o) {
    if (o->counted && o->store) {
        o->store->objects--;
        o->store->bytes = o->store->bytes > o->size ? o->store->bytes - o->size : 0;
    }
    o->counted = false;
}

// Releases the mapping; the object and its file remain.
void mem_delete(CACHEMAP* o) {
    http_header_free(o->header);
    o->header = nullptr;
    o->header_read = false;
    o->rendered.reset();
    o->rendered_made = false;
    if (o->staged) {
        xfree(o->data);
        staged_bytes = staged_bytes > o->capacity ? staged_bytes - o->capacity : 0;
        o->staged = false;
    } else if (o->data) {
        munmap(o->data, o->capacity ? o->capacity : o->size);
        cache_section->memory_bytes =
            cache_section->memory_bytes > o->capacity ? cache_section->memory_bytes - o->capacity
                                                      : 0;
        cache_section->mapped--;
        perflog().set_cache_mmaps_deleted(1);
        putlog(LOG_DEBUG | LOG_CACHE, "unmapping: %s", o->key.c_str());
    }
    if (o->file_fd >= 0) {
        close(o->file_fd);
        o->file_fd = -1;
        cache_section->send_files--;
    }
    o->data = nullptr;
    o->capacity = 0;
    o->mapped_file = false;
    o->flags &= ~CACHE_MEM;
}

void object_free(CACHEMAP* o) {
    mem_delete(o);
    if (o->fd >= 0) close(o->fd);
    if (o->digest) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(o->digest));
    if (o->cond) {
        pthread_cond_destroy(o->cond);
        delete o->cond;
    }
    delete o;
}

void table_remove(CACHEMAP* o) {
    if (!o->in_table) return;
    bucket_of(o->key).remove(o);
    o->in_table = false;
    cache_section->objects--;
}

// Marks the object invalid, journals it, deletes its file and takes it out of
// the table; it is freed when its last user closes it.
void invalidate_unlocked(CACHEMAP* o) {
    if (!(o->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", o->key.c_str());
        o->flags |= CACHE_INVALID;
        if (o->store && (o->flags & CACHE_DISK) && !(o->flags & CACHE_WRITING)) journal_add(o);
    }
    if (o->store) {
        if (o->fd >= 0 && !o->io_busy) {
            close(o->fd);
            o->fd = -1;
            unlink_queue(o->named ? object_path(o->store, o->key) : temp_path(o->store, o->key));
            o->named = false;
        }
        if (o->flags & CACHE_DISK) {
            putlog(LOG_DEBUG | LOG_CACHE, "unlinking: %s", o->key.c_str());
            if (!(o->flags & CACHE_WRITING)) unlink_queue(object_path(o->store, o->key));
            o->flags &= ~CACHE_DISK;
        }
        uncount(o);
    }
    // Readers following the bytes wake up, see the object invalid and give
    // their clients up: nothing short is passed on as whole.
    if ((o->flags & CACHE_WRITING) && o->cond) pthread_cond_broadcast(o->cond);
    o->flags &= ~CACHE_WRITING;
    table_remove(o);
    if (o->refcount <= 0) object_free(o);
}

void select_refresh(CONNECTION_T* c, CACHEMAP* o) {
    for (const Refresh& r : cache_section->rules) {
        if (!r.enabled) continue;
        if (c ? !profile_find(c->profiles, r.profiles) : !r.profiles.empty()) continue;
        if (!r.cache && !(o->flags & CACHE_FORCE)) o->flags |= CACHE_INVALID;
        o->min_modified_age = r.min_modified_age;
        o->max_age = r.max_age;
        o->default_age = r.default_age;
        o->lm_factor = r.lm_factor;
        return;
    }
}

Store* select_store(CONNECTION_T* c) {
    Store* best = nullptr;
    for (Store* s : cache_section->stores) {
        if (!s->enabled || s->directory.empty() || !s->limit) continue;
        if (c && !profile_find(c->profiles, s->profiles)) continue;
        if (s->bytes > s->limit) s->full = true;
        if (cache_section->store_policy == 0) {
            if (!best || s->bytes < best->bytes) best = s;
        } else if (cache_section->store_policy == 1) {
            auto pct = [](const Store* x) { return static_cast<double>(x->bytes) / x->limit; };
            if (!best || pct(s) < pct(best)) best = s;
        }
    }
    return best;
}

// Reads the freshness facts of the stored header once.
// What a stored header says about freshness (see CACHEMAP::header_*).
struct HeaderFacts {
    time_t expires = 0;
    time_t last_modified = 0;
    int64_t max_age = -1;
    unsigned flags = 0;
};

HeaderFacts header_facts(const HEADER* h) {
    HeaderFacts f;
    if (h->expires) {
        putlog(LOG_DEBUG | LOG_CACHE, "file expires header: %s", h->expires);
        f.expires = header_date(h->expires);
        // An unparsable or past date ("0", "-1") means already expired.
        if (!f.expires) f.expires = 1;
    }
    if (h->last_modified) {
        putlog(LOG_DEBUG | LOG_CACHE, "file last-modified header: %s", h->last_modified);
        f.last_modified = header_date(h->last_modified);
    }
    if (h->cache_control) {
        putlog(LOG_DEBUG | LOG_CACHE, "file cache-control header: %s", h->cache_control);
        for (auto& [name, value] : directives(h->cache_control)) {
            uint64_t n;
            if (name == "max-age" && number(value, &n)) {
                f.max_age = static_cast<int64_t>(std::min<uint64_t>(n, 1u << 30));
            } else if (name == "must-revalidate" || name == "proxy-revalidate") {
                f.flags |= CACHE_EXPIRED;
            } else if (name == "no-cache" || name == "no-store") {
                f.flags |= CACHE_EXPIRED | CACHE_VIOLATION;
            }
        }
    }
    return f;
}

void set_header_facts(CACHEMAP* o, const HeaderFacts& f) {
    o->header_read = true;
    o->header_expires = f.expires;
    o->header_last_modified = f.last_modified;
    o->header_max_age = f.max_age;
    o->header_flags = f.flags;
}

void read_header(CACHEMAP* o) {
    set_header_facts(o, header_facts(o->header));
}

// The freshness test of a stored response.
void check_header(CACHEMAP* o) {
    HEADER* h = o->header;
    o->expires = o->heuristic_expiry = o->last_modified = 0;
    o->flags &= ~CACHE_EXPIRED;
    if (!h) return;
    time_t t = now();
    if (!o->header_read) read_header(o);
    o->expires = o->header_expires;
    o->last_modified = o->header_last_modified;
    if (o->header_max_age >= 0) o->expires = o->mtime + static_cast<time_t>(o->header_max_age);
    o->flags |= o->header_flags;
    if (o->last_modified && o->last_modified < o->mtime) {
        o->heuristic_expiry =
            o->mtime + (o->mtime - o->last_modified) * static_cast<time_t>(o->lm_factor) / 100;
        putlog(LOG_DEBUG | LOG_CACHE, "lmtime factor: %lu",
               static_cast<unsigned long>(o->lm_factor));
    }
    if (!o->expires && !o->heuristic_expiry) {
        o->flags |= CACHE_EXPIRED;
        return;
    }
    bool fresh = t <= o->mtime + o->max_age && (!o->expires || t <= o->expires) &&
                 (o->expires || !o->heuristic_expiry || t <= o->heuristic_expiry) &&
                 (!o->last_modified || t >= o->last_modified + o->min_modified_age) &&
                 (o->expires || t <= o->mtime + o->default_age);
    if (!fresh) o->flags |= CACHE_EXPIRED;
}

void clean();

bool need_clean(const CACHEMAP* o) {
    return cache_section->mapped >= CACHE_MAX_MAPPED ||
           (cache_section->memory_size && cache_section->memory_bytes > cache_section->memory_size) ||
           (o && o->store && o->store->full);
}

// Drops an object a caller holds one reference of: null for the caller.
CACHEMAP* drop(CACHEMAP* o) {
    o->refcount--;
    invalidate_unlocked(o);
    if (cache_section->mapped >= CACHE_MAX_MAPPED) clean();
    return nullptr;
}

// A failure of the moment (descriptors or memory run short), after which
// the object's file is still good.
bool passing_error(int e) {
    return e == EMFILE || e == ENFILE || e == ENOMEM || e == EAGAIN || e == EINTR || e == ENOBUFS;
}

// Maps a committed disk object read-only and checks it against its record.
// *passing, when given, tells a failure that leaves the file good (the
// object stays) from one that means the object is lost.
bool map_file(CACHEMAP* o, bool* passing = nullptr) {
    std::string path = object_path(o->store, o->key);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (passing) *passing = passing_error(errno);
        putlog(LOG_CACHE, "failed to open cache file: %s", path.c_str());
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != o->size || o->size == 0) {
        putlog(LOG_ERROR | LOG_CACHE, "file meta information didn't match journaled data");
        close(fd);
        return false;
    }
    void* m = mmap(nullptr, o->size, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        int e = errno;
        close(fd);
        if (passing) *passing = passing_error(e);
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] failed to map %s", "cache_open", e,
               strerror(e), path.c_str());
        return false;
    }
    if (o->size >= SEND_FILE_MIN && cache_section->send_files < send_files_max()) {
        o->file_fd = fd;
        cache_section->send_files++;
    } else {
        close(fd);
    }
    madvise(m, o->size, MADV_WILLNEED);
    o->data = static_cast<char*>(m);
    o->capacity = o->size;
    o->mapped_file = true;
    o->flags |= CACHE_MEM;
    cache_section->memory_bytes += o->size;
    cache_section->mapped++;
    perflog().set_cache_mmaps_created(1);
    return true;
}

// The stored header parsed; false for a corrupt object or one that may not
// be shared.
bool parse_stored(CACHEMAP* o) {
    if (o->header) return true;
    if (!o->data) return false;
    o->header_size = header_length(o->data, o->size);
    if (!o->header_size || o->header_size > o->size) return false;
    std::string text(o->data, o->header_size);
    o->header = http_header_parse_response(text.c_str());
    if (!o->header) return false;
    // The stored length must be the body that is there.
    if (!(o->header->flags & HF_LENGTH) || o->header->content_length != o->size - o->header_size)
        return false;
    // Checked once a parse: an object written here was checked before it
    // was stored, and the header does not change while it is parsed.
    return cacheable(o->header);
}

// An object's digest as its journal record and the cache page show it:
// 32 lower-case hexadecimal digits, "0" for none.
std::string md5_text(const CACHEMAP* o) {
    if (!o->md5_set) return "0";
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (size_t i = 0; i < sizeof o->md5; i++) {
        out[2 * i] = hex[o->md5[i] >> 4];
        out[2 * i + 1] = hex[o->md5[i] & 15];
    }
    return out;
}

// Reads 32 hexadecimal digits into a digest; false for anything else.
bool md5_parse(std::string_view text, unsigned char out[16]) {
    if (text.size() != 32) return false;
    unsigned char d[16];
    for (size_t i = 0; i < 32; i++) {
        const char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) return false;
        d[i / 2] = static_cast<unsigned char>(i % 2 ? d[i / 2] | v : v << 4);
    }
    memcpy(out, d, sizeof d);
    return true;
}

bool md5_check(CACHEMAP* o) {
    if (!o->store || !o->store->md5 || o->md5_checked || (o->flags & CACHE_WRITING)) return true;
    char digest[33];
    md5_hex(o->data, o->size, digest);
    if (o->md5_set && md5_text(o) != digest) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check",
               md5_text(o).c_str(), digest);
        return false;
    }
    o->md5_set = md5_parse(digest, o->md5);
    o->md5_checked = true;
    return true;
}

// The condition readers of an object being written wait on, made by the
// first of them; caller holds the lock.
pthread_cond_t* object_cond(CACHEMAP* o) {
    if (!o->cond) {
        o->cond = new pthread_cond_t;
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(o->cond, &attr);
        pthread_condattr_destroy(&attr);
        o->flags |= CACHE_COND;
    }
    return o->cond;
}

bool vary_matches(const CACHEMAP* o, const HEADER* request) {
    if (!o->vary) return true;
    for (const auto& [name, value] : *o->vary) {
        std::string have;
        field_values(request, name.c_str(), &have);
        if (have != value) return false;
    }
    return true;
}

// Grows an anonymous mapping to hold `want` bytes.
bool memory_reserve(CACHEMAP* o, uint64_t want) {
    if (want <= o->capacity) return true;
    uint64_t cap = (want + GROW_STEP - 1) / GROW_STEP * GROW_STEP;
    void* m;
    if (!o->data) {
        m = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            cache_section->mapped++;
            perflog().set_cache_mmaps_created(1);
            o->flags |= CACHE_MEM;
        }
    } else {
        m = mremap(o->data, o->capacity, cap, MREMAP_MAYMOVE);
    }
    if (m == MAP_FAILED) return false;
    o->data = static_cast<char*>(m);
    cache_section->memory_bytes += cap - o->capacity;
    o->capacity = cap;
    return true;
}

void store_full(Store* s) {
    if (s) s->full = true;
}

// Creates an object's temporary file (and its directory when that went
// missing); -1 with *error set on failure. Called without the lock.
int temp_create(const std::string& dir, const std::string& tmp, int* error) {
    int fd;
    for (int attempt = 0;; attempt++) {
        unlink_forget(tmp);
        fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != ENOENT || attempt > 0) break;
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = errno;
            putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", dir.c_str(), *error, strerror(*error));
            return -1;
        }
    }
    if (fd < 0) {
        *error = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", tmp.c_str(), *error, strerror(*error));
    }
    return fd;
}

// Writes all of data at offset into fd; 0, or the error (a write that
// takes nothing counts as a full disk), logged against the object's key.
int write_at(int fd, const char* data, uint64_t length, uint64_t offset, const std::string& key) {
    for (uint64_t done = 0; done < length;) {
        ssize_t w = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int error = w < 0 ? errno : ENOSPC;
            putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", key.c_str(), error, strerror(error));
            return error;
        }
        done += static_cast<uint64_t>(w);
    }
    return 0;
}

// Makes a complete object's file in one write, under its final name when
// nothing holds that name (no record names it before the commit), else as
// a temporary file renamed on commit; the descriptor, or -1 with *error set.
// Called without the lock.
int make_file(const std::string& path, const char* data, uint64_t length, const std::string& key,
              bool* named, int* error) {
    const std::string dir = path.substr(0, path.rfind('/'));
    *named = false;
    int fd;
    for (int attempt = 0;; attempt++) {
        unlink_forget(path);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != ENOENT || attempt > 0) break;
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) break;
    }
    if (fd >= 0)
        *named = true;
    else
        fd = temp_create(dir, temp_of(path), error);
    if (fd >= 0 && !*error) *error = write_at(fd, data, length, 0, key);
    return fd;
}

// Gives up a file made for an object that was dropped meanwhile: its name
// goes again, unless a newer object of the URL has taken it. Caller holds
// the lock.
void unmake_file(CACHEMAP* o, Store* s, int fd, bool named, const std::string& path) {
    if (fd < 0) return;
    close(fd);
    CACHEMAP* other = named ? find(o->key) : nullptr;
    if (!named || !other || other == o || other->store != s || !(other->flags & CACHE_DISK) ||
        (other->flags & CACHE_WRITING))
        unlink_queue(named ? path : temp_of(path));
}

// Appends bytes; false when the object had to be dropped (the caller drops
// it). Called with the lock held, which is held again on return; a disk
// object's file is made and written without it (only the object's writer
// appends, and while it does, nobody else closes the object's descriptor).
bool append(CACHEMAP* o, const char* data, uint64_t length, bool copied = false) {
    if (o->flags & CACHE_INVALID) return false;
    if (!(o->flags & CACHE_WRITING)) return false;
    uint64_t expected = o->header_size + (o->header ? o->header->content_length : 0);
    if (o->size + length > expected) {
        putlog(LOG_WARNING | LOG_CACHE, "object longer than announced: %s", o->key.c_str());
        return false;
    }
    const CacheSection* cs = cache_section;
    // The body counts, as when the object was opened: a body accepted then
    // is not dropped for its header's bytes at the end.
    const uint64_t body = o->size + length > o->header_size ? o->size + length - o->header_size : 0;
    if (cs->max_size && body > cs->max_size && !(o->flags & CACHE_FORCE)) {
        putlog(LOG_CACHE, "invalidating object: file size: %llu exceeds maxsize: %llu",
               static_cast<unsigned long long>(body),
               static_cast<unsigned long long>(cs->max_size));
        return false;
    }
    const bool create = o->size == 0 && o->fd < 0 && !o->data && o->store;
    if (create && expected <= STAGE_MAX && expected <= o->store->limit &&
        staged_bytes + expected <= STAGED_TOTAL_MAX) {
        o->data = static_cast<char*>(xmalloc_uninit(expected));
        o->capacity = expected;
        o->staged = true;
        staged_bytes += expected;
        o->flags |= CACHE_DISK;
        o->counted = true;
        o->store->objects++;
        if (!o->path) o->path = std::make_unique<std::string>(object_path(o->store, o->key));
    }
    if (o->staged) {
        // Copied under the lock (readers following the object copy what lies
        // below its size), unless the writer copied the last bytes already.
        if (!copied) {
            memcpy(o->data + o->size, data, length);
            if (o->digest) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(o->digest), data, length);
        }
        o->size += length;
        o->store->bytes += length;
        if (o->store->bytes > o->store->limit) o->store->full = true;
        return true;
    }
    if (!create && o->fd < 0) {
        if (o->size == 0 && !o->data) {
            putlog(LOG_DEBUG, "caching only in memory");
            o->flags &= ~CACHE_DISK;
            // A memory object never outgrows the memory cache.
            if (!cs->memory_size || expected > cs->memory_size) return false;
        }
        // A memory object's mapping moves as it grows: written under the lock.
        if (!memory_reserve(o, o->size + length)) return false;
        memcpy(o->data + o->size, data, length);
        if (o->digest) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(o->digest), data, length);
        o->size += length;
        return true;
    }
    Store* s = o->store;
    // The whole object is reserved at once: a full disk shows here, never as
    // a fault while the object is read.
    if (create && expected > s->limit) return false;
    std::string dir, tmp;
    if (create) {
        dir = object_dir(s, o->key);
        tmp = temp_path(s, o->key);
    }
    int fd = o->fd;
    const uint64_t offset = o->size;
    o->io_busy = true;
    unlock();
    int error = 0;
    if (create) {
        fd = temp_create(dir, tmp, &error);
        if (fd >= 0) {
            if (int rc = posix_fallocate(fd, 0, static_cast<off_t>(expected)); rc != 0) {
                error = rc;
                putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", tmp.c_str(), rc, strerror(rc));
            }
        }
    }
    if (!error) error = write_at(fd, data, length, offset, o->key);
    if (!error && o->digest) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(o->digest), data, length);
    lock();
    o->io_busy = false;
    if (create && fd >= 0) {
        if (error || (o->flags & CACHE_INVALID) || o->store != s) {
            // Dropped meanwhile, or the file is no good: it goes.
            close(fd);
            unlink_queue(tmp);
        } else {
            o->fd = fd;
            o->capacity = expected;
            o->flags |= CACHE_DISK;
            o->counted = true;
            s->objects++;
        }
    }
    if (o->flags & CACHE_INVALID) {
        // Invalidated while the file was written: its descriptor was left
        // to the writer.
        if (o->fd >= 0) {
            close(o->fd);
            o->fd = -1;
            if (o->store) unlink_queue(temp_path(o->store, o->key));
        }
        return false;
    }
    if (error) {
        if (error == ENOSPC && o->store == s) store_full(s);
        return false;
    }
    if (!o->store || o->fd < 0) return false;
    o->store->bytes += length;
    if (o->store->bytes > o->store->limit) o->store->full = true;
    o->size += length;
    return true;
}

// Whether a written object may be committed: its body complete and large
// enough (the digest is finished here); otherwise it is invalidated.
bool commit_ready(CACHEMAP* o) {
    const CacheSection* cs = cache_section;
    uint64_t expected = o->header_size + (o->header ? o->header->content_length : 0);
    if (o->size != expected) {
        putlog(LOG_CACHE, "incomplete object: %s: %llu of %llu bytes", o->key.c_str(),
               static_cast<unsigned long long>(o->size), static_cast<unsigned long long>(expected));
        invalidate_unlocked(o);
        return false;
    }
    uint64_t body = o->size - o->header_size;
    if (body == 0 || body < cs->min_size) {
        if (cs->min_size || body == 0)
            putlog(LOG_CACHE, "file size: %llu less than minsize: %llu",
                   static_cast<unsigned long long>(body),
                   static_cast<unsigned long long>(cs->min_size));
        invalidate_unlocked(o);
        return false;
    }
    if (o->digest) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(o->digest), d, &n);
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(o->digest));
        o->digest = nullptr;
        o->md5_set = n == sizeof o->md5;
        if (o->md5_set) memcpy(o->md5, d, sizeof o->md5);
        o->md5_checked = true;
    }
    return true;
}

// Names a flushed temporary file as the object's file; errno on failure.
int commit_rename(const std::string& tmp, const std::string& path) {
    unlink_forget(path);
    int rc = rename(tmp.c_str(), path.c_str());
    if (rc == 0) return 0;
    int e = errno ? errno : EIO;
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: rename:%d:%s] failed to store %s", "cache_close", e,
           strerror(e), path.c_str());
    unlink_queue(tmp);
    return e;
}

// Makes a committed object valid for every user (its file, if any, is in
// place); the caller journals it.
void commit_publish(CACHEMAP* o) {
    o->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    o->atime = o->mtime = now();
    if (o->cond) pthread_cond_broadcast(o->cond);
}

// Lists a committed disk object for the flusher: until its store has been
// flushed, its records say it may not be on the disk yet.
void unsynced_add(CACHEMAP* o) {
    o->flags |= CACHE_UNSYNCED;
    o->unsynced_seq = ++unsynced_counter;
    unsynced.push_back({o->store, o->key, o->unsynced_seq});
    if (unsynced.size() == 1) pthread_cond_signal(&flush_wake);
}

// Finishes a written object: only a complete body becomes a valid object.
// Its file is named and journaled before the writer passes the last byte
// on, so that the client's next request, after a kill too, finds it; the
// flush to the disk follows (the flusher), and a record of this boot that
// is not yet flushed is trusted again only by this boot.
void commit_unlocked(CACHEMAP* o) {
    if (!(o->flags & CACHE_WRITING) || (o->flags & CACHE_INVALID)) return;
    if (!commit_ready(o)) return;
    if (o->staged && o->fd < 0) {
        // Its file is made with its last bytes (add); it never was.
        invalidate_unlocked(o);
        return;
    }
    bool unsynced_now = false;
    int fd = -1; // a temporary file still to be named
    if (o->fd >= 0) {
        fd = o->fd;
        if (!flusher_started) {
            // Nobody flushes later: the writer does, before the commit.
            o->io_busy = true;
            unlock();
            int e = fdatasync(fd) == 0 ? 0 : (errno ? errno : EIO);
            lock();
            o->io_busy = false;
            if ((o->flags & CACHE_INVALID) || !(o->flags & CACHE_WRITING)) {
                if (o->fd >= 0) invalidate_unlocked(o);
                return;
            }
            if (e) {
                putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fdatasync:%d:%s] dropped %s",
                       "cache_close", e, strerror(e), o->key.c_str());
                if (e == ENOSPC) store_full(o->store);
                invalidate_unlocked(o);
                return;
            }
        } else {
            unsynced_now = true;
        }
        o->fd = -1;
        const bool named = o->named;
        o->named = false;
        if (named) {
            // Made under its final name: closing it is all that is left.
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        // The descriptor is the writer's alone from here: the file is
        // closed and named without the lock (the file system may be slow to
        // answer while it flushes), then the object is looked at again.
        Store* s = o->store;
        const std::string path = o->path ? *o->path : object_path(s, o->key);
        const std::string tmp = temp_of(path);
        unlock();
        close(fd);
        int e = commit_rename(tmp, path);
        lock();
        if (e) {
            if (!(o->flags & CACHE_INVALID)) {
                o->flags &= ~CACHE_DISK;
                invalidate_unlocked(o);
            }
            return;
        }
        if ((o->flags & CACHE_INVALID) || !(o->flags & CACHE_WRITING) || o->store != s) {
            // Dropped while it was named: its file goes, unless a newer
            // object of the URL holds that name now.
            CACHEMAP* other = find(o->key);
            if (!other || other == o || other->store != s || !(other->flags & CACHE_DISK) ||
                (other->flags & CACHE_WRITING))
                unlink_queue(path);
            if (!(o->flags & CACHE_INVALID)) invalidate_unlocked(o);
            return;
        }
    }
    commit_publish(o);
    o->path.reset();
    if (!o->store || o->store->directory.empty()) return;
    if (unsynced_now) unsynced_add(o);
    journal_add(o);
}

// Drops a reference; false when the object is gone with it. Caller holds
// the lock.
bool release(CACHEMAP* o) {
    o->refcount--;
    if (o->refcount <= 0 && (o->flags & CACHE_INVALID) && !o->in_table) {
        object_free(o);
        return false;
    }
    // A committed disk object nobody uses keeps neither its staged copy nor
    // a parsed header: it is mapped and parsed again for its next user (as
    // after a restart), so that many stored objects cost little memory.
    if (o->refcount == 0 && (o->flags & CACHE_DISK) &&
        !(o->flags & (CACHE_WRITING | CACHE_INVALID))) {
        if (o->staged) mem_delete(o);
        if (!o->data && o->header) {
            http_header_free(o->header);
            o->header = nullptr;
            o->header_read = false;
            o->rendered.reset();
            o->rendered_made = false;
        }
    }
    return true;
}

void clean() {
    CacheSection* cs = cache_section;
    if (cs->cleaning) return;
    time_t t = now();
    int interval = cs->clean_interval ? cs->clean_interval : 30;
    if (cs->clean_threshold && t < cs->clean_threshold + interval) return;
    cs->cleaning = true;
    cs->clean_threshold = t;
    putlog(LOG_CACHE, "cleaning triggered");
    // A pass may look at and remove many thousands of objects: the lock is
    // let go now and then (with a short sleep, so that the requests waiting
    // get it before this thread takes it again), and the objects are sorted
    // without it. Each object looked at is held meanwhile, so that none is
    // freed under the pass; one another request took up since is left
    // alone, and a configuration change ends the pass.
    constexpr size_t SLICE = 256;
    constexpr size_t BUCKET_SLICE = 8192;
    const uint64_t generation = stores_generation;
    std::vector<std::pair<time_t, CACHEMAP*>> idle;
    for (size_t from = 0; table && from < table->size(); from += BUCKET_SLICE) {
        if (from) pause_lock();
        if (generation != stores_generation) break;
        for (size_t b = from; b < std::min(table->size(), from + BUCKET_SLICE); b++)
            for (CACHEMAP* o : (*table)[b])
                if (o->refcount == 0) {
                    o->refcount++;
                    idle.emplace_back(o->atime, o);
                }
    }
    if (idle.empty()) {
        putlog(LOG_WARNING | LOG_CACHE, "no new objects to clean");
        cs->clean_threshold = 0;
        cs->cleaning = false;
        return;
    }
    // Oldest access first.
    unlock();
    std::stable_sort(idle.begin(), idle.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    lock();
    for (Store* s : cs->stores) {
        if (s->directory.empty()) continue;
        putlog(LOG_CACHE,
               "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, "
               "diskfull: %d",
               s->directory.c_str(), s->objects, static_cast<unsigned long long>(s->bytes),
               s->limit ? static_cast<unsigned>(s->bytes * 100 / s->limit) : 0u, s->full ? 1 : 0);
        uint64_t margin = std::max<uint64_t>(s->free_bytes, 10000000);
        s->target = (!s->full && s->bytes <= s->limit) ? s->limit
                                                       : (s->bytes > margin ? s->bytes - margin : 0);
    }
    uint64_t memory_target = cs->memory_size;
    if (cs->memory_bytes > cs->memory_size)
        memory_target = cs->memory_size > cs->memory_extra ? cs->memory_size - cs->memory_extra : 0;
    int cap = cs->mapped + 500 >= CACHE_MAX_MAPPED ? 500 : CACHE_MAX_MAPPED;
    for (size_t i = 0; i < idle.size(); i++) {
        CACHEMAP* o = idle[i].second;
        if (i && i % SLICE == 0) pause_lock();
        if (o->refcount == 1 && generation == stores_generation) {
            if (o->flags & CACHE_DISCARD) {
                if (o->mtime + 60 < t) invalidate_unlocked(o);
            } else if (o->store && (o->flags & CACHE_DISK) && o->store->bytes > o->store->target) {
                invalidate_unlocked(o);
            } else {
                if (o->store && (o->flags & CACHE_DISK)) o->store->full = false;
                if (o->data && (cs->memory_bytes > memory_target || cs->mapped > cap)) {
                    if (o->store && (o->flags & CACHE_DISK))
                        mem_delete(o);
                    else
                        invalidate_unlocked(o);
                }
            }
        }
        release(o);
    }
    if (cs->memory_size && cs->memory_bytes > memory_target)
        putlog(LOG_WARNING | LOG_CACHE,
               "memory cache: underdimensioned, please consider increasing memory cache size");
    for (Store* s : cs->stores)
        if (!s->directory.empty())
            putlog(LOG_CACHE,
                   "after cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: "
                   "%u%%, diskfull: %d",
                   s->directory.c_str(), s->objects, static_cast<unsigned long long>(s->bytes),
                   s->limit ? static_cast<unsigned>(s->bytes * 100 / s->limit) : 0u,
                   s->full ? 1 : 0);
    cs->cleaning = false;
}

CACHEMAP* object_new(const std::string& key) {
    CACHEMAP* o = new CACHEMAP;
    o->key = key;
    bucket_of(key).push_back(o);
    o->in_table = true;
    cache_section->objects++;
    return o;
}

// Reads one store's journal: the objects it lists in their final state.
// A file's lines of at most `max` bytes, read in blocks; a longer one is
// skipped whole, however long it is.
class BoundedLines {
  public:
    BoundedLines(FILE* f, size_t max) : f_(f), max_(max), block_(1 << 16) {}

    // The next line without its end; false at the end of the file.
    bool next(std::string* line) {
        line->clear();
        bool any = false, skipping = false;
        for (;;) {
            if (at_ == end_) {
                at_ = 0;
                end_ = fread(block_.data(), 1, block_.size(), f_);
                if (end_ == 0) return any && !skipping; // a last line without its end
            }
            any = true;
            const char* from = block_.data() + at_;
            const char* nl = static_cast<const char*>(memchr(from, '\n', end_ - at_));
            const size_t n = static_cast<size_t>((nl ? nl : block_.data() + end_) - from);
            if (!skipping && line->size() + n <= max_) {
                line->append(from, n);
            } else {
                skipping = true;
                line->clear();
            }
            at_ += n + (nl ? 1 : 0);
            if (!nl) continue;
            if (!skipping) return true;
            skipping = any = false; // the next line follows
        }
    }

  private:
    FILE* f_;
    size_t max_;
    std::vector<char> block_;
    size_t at_ = 0, end_ = 0;
};

void journal_read(Store* store) {
    std::string path = store->directory + "/journal";
    FILE* f = fopen(path.c_str(), "re");
    if (!f) {
        path = store->directory + "/journal.new";
        f = fopen(path.c_str(), "re");
    }
    if (!f) {
        putlog(LOG_WARNING | LOG_CACHE, "store: %s journal missing, all cached objects have been lost",
               store->directory.c_str());
        return;
    }
    putlog(LOG_CACHE, "reading journal: %s", path.c_str());
    // Whether the records read are this boot's (see CACHE_UNSYNCED).
    bool this_boot = false;
    BoundedLines lines(f, JOURNAL_LINE_MAX);
    std::string text;
    while (lines.next(&text)) {
        while (!text.empty() && text.back() == '\r')
            text.pop_back();
        std::vector<std::string> f9;
        size_t start = 0;
        while (true) {
            size_t tab = text.find('\t', start);
            f9.push_back(text.substr(start, tab == std::string::npos ? std::string::npos
                                                                     : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (f9.size() == 2 && f9[0] == "boot") {
            this_boot = !boot_id().empty() && f9[1] == boot_id();
            continue;
        }
        if (f9.size() < 5 || f9.size() > 11) continue;
        uint64_t flags, size, mtime, atime;
        if (!number(f9[0], &flags) || !number(f9[2], &size) || !number(f9[3], &mtime) ||
            !number(f9[4], &atime) || flags > 0xffff || !valid_key(f9[1]))
            continue;
        uint64_t v[4] = {0, 0, 0, 0};
        bool refresh = f9.size() >= 9;
        for (int i = 0; refresh && i < 4; i++)
            if (!number(f9[5 + i], &v[i]) || v[i] > 0x7fffffff) refresh = false;
        VaryFields vary;
        if (f9.size() == 11 && !vary_decode(f9[10], &vary)) continue;
        CACHEMAP* o = find(f9[1]);
        if (o && o->refcount > 0) continue;
        if (o && o->store && o->store != store && o->mtime > static_cast<time_t>(mtime)) continue;
        if (!o) o = object_new(f9[1]);
        if (o->data) mem_delete(o);
        o->store = store;
        o->size = size;
        o->atime = static_cast<time_t>(atime);
        o->mtime = static_cast<time_t>(mtime);
        o->flags = (static_cast<unsigned>(flags) & ~CACHE_COND) | (o->flags & CACHE_COND);
        // Not known to be flushed, and written before the system went down:
        // the file may hold anything.
        if ((o->flags & CACHE_UNSYNCED) && !this_boot) o->flags |= CACHE_INVALID;
        if (refresh) {
            o->min_modified_age = static_cast<int>(v[0]);
            o->max_age = static_cast<int>(v[1]);
            o->default_age = static_cast<int>(v[2]);
            o->lm_factor = static_cast<int>(v[3]);
        } else {
            select_refresh(nullptr, o);
        }
        o->md5_checked = false;
        o->md5_set = f9.size() >= 10 && md5_parse(f9[9], o->md5);
        o->vary = vary.empty() ? nullptr : std::make_unique<VaryFields>(std::move(vary));
    }
    fclose(f);
    // This boot's records not yet flushed are flushed now, before they are
    // written again as plain ones; so are objects in use across a
    // configuration change (the flusher's list was emptied).
    int synced = -1;
    each_object([&](CACHEMAP* o) {
        if (o->store != store || o->counted || !(o->flags & CACHE_UNSYNCED)) return;
        if (synced < 0) {
            synced = 0;
            int dir = open(store->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0 || syncfs(dir) != 0) {
                synced = errno ? errno : EIO;
                putlog(LOG_ERROR | LOG_CACHE, "%s: [system: syncfs:%d:%s] unable to flush the store",
                       store->directory.c_str(), synced, strerror(synced));
            }
            if (dir >= 0) close(dir);
        }
        // One in use keeps the flag when the flush failed: its users still
        // hold it, and it is not trusted after a reboot.
        if (synced && o->refcount > 0) return;
        o->flags &= ~CACHE_UNSYNCED;
        if (synced) o->flags |= CACHE_INVALID;
    });
    each_object([&](CACHEMAP* o) {
        if (o->store != store || o->counted) return;
        if (o->refcount > 0) {
            // In use across a configuration change: counted as it stands (a
            // writer adds the rest), left to its users.
            if ((o->flags & CACHE_DISK) && !(o->flags & CACHE_INVALID)) {
                o->counted = true;
                store->objects++;
                store->bytes += o->size;
            }
            return;
        }
        o->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION |
                      CACHE_BUFFERWAIT | CACHE_MEM);
        if (o->data) o->flags |= CACHE_MEM;
        if (!on_disk(o) || o->size == 0) {
            putlog(LOG_DEBUG | LOG_CACHE, "object %s final state was invalid: %d", o->key.c_str(),
                   o->flags.load());
            // Its file goes unless a later record of the same URL kept it.
            unlink_queue(object_path(store, o->key));
            o->flags &= ~CACHE_DISK;
            o->flags |= CACHE_INVALID;
            table_remove(o);
            object_free(o);
            return;
        }
        o->counted = true;
        store->objects++;
        store->bytes += o->size;
    });
}

// Removes the temporary files of writes a crash cut off; those of a
// process still running (this one's own, written across a configuration
// change, or another instance's) are left alone.
void sweep_temps(const Store* store) {
    for (int i = 0; i < 256; i++) {
        char sub[8];
        snprintf(sub, sizeof sub, "/%.2x", i);
        std::string dir = store->directory + sub;
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (struct dirent* e = readdir(d)) {
            size_t len = strlen(e->d_name);
            if (len < 4 || strcmp(e->d_name + len - 4, ".tmp") != 0) continue;
            const char* dot = strchr(e->d_name, '.');
            long pid = dot ? strtol(dot + 1, nullptr, 10) : 0;
            if (pid > 0 && (pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0)) continue;
            unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
    }
}

int mkdirs(const std::string& path) {
    std::string part;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        }
    }
    return 0;
}

void stores_update(const std::vector<Store*>& old) {
    CacheSection* cs = cache_section;
    // The flusher's entries name the old stores: the journal reads below
    // flush and confirm what they keep.
    stores_generation++;
    unsynced.clear();
    each_object([&](CACHEMAP* o) {
        if (!o->store) return;
        Store* same = nullptr;
        for (Store* s : cs->stores)
            if (s->enabled && !s->directory.empty() && s->directory == o->store->directory)
                same = s;
        if (same) {
            if (o->counted) {
                o->counted = false; // counted again by the journal read
            }
            o->store = same;
            return;
        }
        if (o->refcount > 0) {
            // Its writer or readers finish with what they have; it is not
            // kept. Readers waiting for more bytes wake up and see it dropped.
            o->counted = false;
            if (o->fd >= 0 && !o->io_busy) {
                close(o->fd);
                o->fd = -1;
                unlink_queue(o->named ? object_path(o->store, o->key) : temp_path(o->store, o->key));
                o->named = false;
            }
            o->store = nullptr;
            o->flags &= ~CACHE_DISK;
            o->flags |= CACHE_INVALID;
            if ((o->flags & CACHE_WRITING) && o->cond) pthread_cond_broadcast(o->cond);
            o->flags &= ~CACHE_WRITING;
            table_remove(o);
            return;
        }
        // The files stay in the directory; the objects leave the table.
        table_remove(o);
        object_free(o);
    });
    for (Store* s : old)
        delete s;
    for (Store* s : cs->stores) {
        if (!s->enabled || s->directory.empty()) continue;
        s->objects = 0;
        s->bytes = 0;
        s->full = false;
        if (mkdirs(s->directory) != 0) {
            int e = errno;
            putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", s->directory.c_str(), e, strerror(e));
            putlog(LOG_ERROR | LOG_CACHE, "store: %s: failed to create cache directory structure",
                   s->directory.c_str());
            continue;
        }
        // The sub-directories are made once here, not with every object.
        for (int i = 0; i < 256; i++) {
            char sub[8];
            snprintf(sub, sizeof sub, "/%.2x", i);
            mkdir((s->directory + sub).c_str(), 0755);
        }
        sweep_temps(s);
        journal_read(s);
        journal_write(s, true);
    }
}

} // namespace

// ---------------------------------------------------------------- section

CacheSection::CacheSection(const tinyxml2::XMLDocument* schema)
    : Section("cache", SECTION_MUTEX, layout, schema) {
    build_rules();
}

CacheSection::~CacheSection() {
    for (Store* s : stores) {
        journal_close(s, true);
        delete s;
    }
    if (table) {
        for (auto& b : *table)
            for (CACHEMAP* o : b)
                object_free(o);
        delete table;
        table = nullptr;
    }
}

void CacheSection::update() {
    const FieldVector& g = global_fields;
    enabled = g.bool_at(0);
    enabled_now.store(enabled, std::memory_order_relaxed);
    serve_violation = g.bool_at(1);
    memory_size = g.size_at(2);
    memory_extra = g.size_at(3);
    min_size = g.size_at(4);
    max_size = g.size_at(5);
    prefetch_window = g.int_at(6);
    icp_port = g.int_at(7);
    icp_timeout = g.int_at(8);
    store_policy = g.select_at(9);
    journal_records = g.uint_at(10) ? g.uint_at(10) : 128000;
    clean_interval = g.int_at(11) > 0 ? g.int_at(11) : 30;

    for (Store* s : stores)
        journal_close(s, true);
    std::vector<Store*> old;
    old.swap(stores);
    rules.clear();
    if (const Subsection* sub = subsection_get("store")) {
        for (const Item& item : sub->items) {
            const FieldVector& f = item.fields;
            Store* s = new Store;
            s->enabled = f.bool_at(0);
            s->comment = f.text_at(1);
            s->profiles = f.list_at(2);
            s->directory = f.text_at(3);
            while (s->directory.size() > 1 && s->directory.back() == '/')
                s->directory.pop_back();
            if (!s->directory.empty() && s->directory[0] != '/' && startdir[0])
                s->directory = std::string(startdir) + "/" + s->directory;
            s->limit = f.size_at(4);
            s->free_bytes = f.size_at(5);
            s->md5 = f.bool_at(6);
            stores.push_back(s);
        }
    }
    if (const Subsection* sub = subsection_get("refresh")) {
        for (const Item& item : sub->items) {
            const FieldVector& f = item.fields;
            Refresh r;
            r.enabled = f.bool_at(0);
            r.comment = f.text_at(1);
            r.profiles = f.list_at(2);
            r.cache = f.bool_at(3);
            r.min_modified_age = std::max(0, f.int_at(4));
            r.max_age = std::max(0, f.int_at(5));
            r.default_age = std::max(0, f.int_at(6));
            r.lm_factor = std::max(0, f.int_at(7));
            rules.push_back(std::move(r));
        }
    }
    CacheSection* saved = cache_section;
    cache_section = this;
    stores_update(old);
    cache_section = saved ? saved : this;
}

// ---------------------------------------------------------------- operations

bool cacheable(const HEADER* h) {
    if (!h) return false;
    if (h->type == HT_RESPONSE) {
        if (h->code != 200 && !(h->code == 302 && !h->location)) return false;
        if (h->chunked || !(h->flags & HF_LENGTH) || h->content_length == 0) return false;
        // Answers meant for one user are never shared.
        if (h->cache_control)
            for (auto& d : directives(h->cache_control))
                if (d.first == "private" || d.first == "no-store") return false;
        for (const HTTP_HEADER& f : h->header)
            if (f.name.size() >= 10 && (f.name[0] | 0x20) == 's' &&
                strncasecmp(f.name.c_str(), "Set-Cookie", 10) == 0)
                return false;
        for (const std::string& name : vary_names(h))
            if (name == "*") return false;
        return true;
    }
    if (h->type != HT_ABSOLUTE || !h->method || strcasecmp(h->method, "GET") != 0) return false;
    if (h->authorization || h->range || (h->flags & (HF_CREDENTIALS | 0x10))) return false;
    // The fields the server gets: those the header filter made, when it ran
    // (one of its rules may add credentials).
    const auto credentials_or_range = [](const std::vector<HTTP_HEADER>& fields) {
        for (const HTTP_HEADER& f : fields)
            if ((f.name.size() == 13 && strcasecmp(f.name.c_str(), "Authorization") == 0) ||
                (f.name.size() == 5 && strcasecmp(f.name.c_str(), "Range") == 0))
                return true;
        return false;
    };
    if (credentials_or_range(h->header)) return false;
    if ((h->flags & HF_FILTERED) && credentials_or_range(h->filtered_header)) return false;
    if (h->user && strcmp(h->user, "anonymous") != 0) return false;
    // A URL with control characters would break the journal.
    return h->url && valid_key(h->url);
}

// Whether the request's Cache-Control (or an HTTP/1.0 Pragma) asks to check
// the object with the server; `validate` is the answer without them.
static bool request_validation(const CACHEMAP* o, const HEADER* request, bool validate, time_t t) {
    if (request && request->cache_control) {
        putlog(LOG_DEBUG | LOG_CACHE, "request cache-control header: %s", request->cache_control);
        for (auto& [name, value] : directives(request->cache_control)) {
            uint64_t n = 0;
            bool num = number(value, &n);
            time_t v = static_cast<time_t>(std::min<uint64_t>(n, 1u << 30));
            if (name == "no-cache" || name == "no-store") {
                validate = true;
            } else if (name == "max-age" && num) {
                if (v < t - o->mtime || v == 0) validate = true;
            } else if (name == "min-fresh" && num) {
                if (o->expires ? o->expires < t + v
                               : (o->heuristic_expiry && o->heuristic_expiry < t + v))
                    validate = true;
            } else if (name == "max-stale" && num) {
                if (o->expires ? v >= t - o->expires
                               : (o->heuristic_expiry && v >= t - o->heuristic_expiry))
                    validate = false;
            }
        }
    }
    if (!request || !request->cache_control) {
        // Pragma: no-cache from an HTTP/1.0 client asks the same.
        std::string pragma;
        if (field_values(request, "Pragma", &pragma))
            for (auto& d : directives(pragma.c_str()))
                if (d.first == "no-cache") validate = true;
    }
    return validate;
}

bool cache_enabled() {
    const CacheSection* cs = cache_section;
    return cs && cs->enabled_now.load(std::memory_order_relaxed);
}

CACHEMAP* cache_open(CONNECTION_T* c, const char* key_text, HEADER* response, int flags) {
    // Switched off: nothing to find, and no key to look at.
    if (!cache_enabled() || !key_text) return nullptr;
    // Looked up as it is; a copy is made only for a new object.
    const std::string_view key(key_text);
    if (!valid_key(key)) return nullptr;
    const bool create = flags & 0x1;
    const uint32_t index = bucket_index(key);
    // A new object's header and the fields it varies on are read before the
    // lock is taken.
    HEADER* parsed = nullptr;
    HeaderFacts facts;
    // Its file's name below the store directory.
    char file_name[48] = "";
    VaryFields vary;
    if (create && response && response->raw) {
        parsed = http_header_parse_response(response->raw);
        char digest[33];
        md5_string(key_text, digest);
        snprintf(file_name, sizeof file_name, "/%.2x/%s", hash_key(256, key_text), digest);
        if (parsed) {
            facts = header_facts(parsed);
            for (const std::string& name : vary_names(parsed)) {
                std::string value;
                field_values(c ? c->request : nullptr, name.c_str(), &value);
                vary.emplace_back(name, value);
            }
        }
    }
    struct ParsedGuard {
        HEADER*& h;
        ~ParsedGuard() { http_header_free(h); }
    } parsed_guard{parsed};
    lock();
    CacheSection* cs = cache_section;
    // Nothing is stored from a server connection private to one client (it
    // asked for the client's credentials: what follows on it is that
    // user's, though the requests carry no Authorization).
    if (!cs->enabled || (create && c && ((c->flags & CF_VIA_PARENT) || c->owner >= 0)) ||
        (create && !response)) {
        unlock();
        return nullptr;
    }
    time_t t = now();
    CACHEMAP* o = find_in(key, index);
    if (o && (o->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUG | LOG_CACHE, "object is invalid");
        unlock();
        return nullptr;
    }
    // A temporary object kept for a buffered download serves for a minute
    // after it was completed (or confirmed by the server), then it goes.
    if (o && (o->flags & CACHE_DISCARD) && !(o->flags & CACHE_WRITING) && o->mtime + 60 < t) {
        putlog(LOG_DEBUG | LOG_CACHE, "invalidating expired temporary object: %s", key_text);
        invalidate_unlocked(o);
        o = nullptr;
    }
    if (o && (o->flags & CACHE_PREFETCHED) && o->mtime + cs->prefetch_window < t)
        o->flags &= ~CACHE_PREFETCHED;
    if (o && create) {
        if (o->refcount > 0 || (o->flags & CACHE_PREFETCHED)) {
            if (o->flags & CACHE_PREFETCHED)
                putlog(LOG_DEBUG | LOG_CACHE,
                       "attempted to recreate cached file within prefetch window");
            unlock();
            return nullptr;
        }
        putlog(LOG_DEBUG | LOG_CACHE, "recreating file");
        invalidate_unlocked(o);
        o = nullptr;
    }
    if (!o && !create) {
        unlock();
        return nullptr;
    }
    if (o) {
        // An existing object: served only whole, to a request that matches
        // the fields it varies on.
        if (o->flags & CACHE_WRITING) {
            if ((o->flags & CACHE_BUFFERWAIT)) {
                o->refcount++;
                unlock();
                return o;
            }
            // Another request is fetching it: this one follows the bytes as
            // they arrive, unless it varies, must not be served, or its
            // client asks for a check with the server.
            const HEADER* request = c ? c->request : nullptr;
            // (Its file may still be in the making: nothing to follow yet.)
            if (!o->header || (o->fd < 0 && !o->data) || !vary_matches(o, request) ||
                ((o->flags & CACHE_VIOLATION) && !(flags & 0x40) && !cs->serve_violation) ||
                request_validation(o, request, false, t)) {
                unlock();
                return nullptr;
            }
            o->refcount++;
            o->atime = t;
            o->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE);
            unlock();
            return o;
        }
        if (!vary_matches(o, c ? c->request : nullptr)) {
            unlock();
            return nullptr;
        }
        o->refcount++;
        if (!o->data) {
            bool passing = false;
            if (!o->store || !(o->flags & CACHE_DISK) || !map_file(o, &passing)) {
                // Out of descriptors or memory for now: a miss, the object stays.
                if (passing) {
                    o->refcount--;
                    unlock();
                    return nullptr;
                }
                if (!o->store) putlog(LOG_CACHE, "failed to open cache file: %s", key_text);
                drop(o);
                unlock();
                return nullptr;
            }
        }
        if (!md5_check(o) || !parse_stored(o)) {
            putlog(LOG_CACHE, "corrupt object: %s", key_text);
            drop(o);
            unlock();
            return nullptr;
        }
        o->atime = t;
        check_header(o);
        if ((o->flags & CACHE_VIOLATION) && !(flags & 0x40) && !cs->serve_violation) {
            o->refcount--;
            unlock();
            return nullptr;
        }
    } else {
        o = object_new(std::string(key));
        o->flags |= CACHE_WRITING | (flags & (CACHE_PREFETCHED | CACHE_DISCARD | CACHE_FORCE));
        o->refcount = 1;
        o->mtime = o->atime = t;
        select_refresh(c, o);
        if (o->flags & CACHE_INVALID) {
            putlog(LOG_DEBUG | LOG_CACHE, "refresh: uncachable: %s", key_text);
            drop(o);
            unlock();
            return nullptr;
        }
        o->store = select_store(c);
        if (o->store && file_name[0])
            o->path = std::make_unique<std::string>(o->store->directory + file_name);
        if (o->store && o->store->md5) {
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            if (ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1)
                o->digest = ctx;
            else if (ctx)
                EVP_MD_CTX_free(ctx);
        }
        const char* raw = response->raw;
        o->header = parsed;
        if (parsed) set_header_facts(o, facts);
        parsed = nullptr;
        if (!o->header || !cacheable(o->header)) {
            drop(o);
            unlock();
            return nullptr;
        }
        // The fields the answer varies on, as this request sent them.
        if (!vary.empty()) o->vary = std::make_unique<VaryFields>(std::move(vary));
        uint64_t length = o->header->content_length;
        if (cs->max_size && length > cs->max_size && !(o->flags & CACHE_FORCE)) {
            putlog(LOG_CACHE, "file size: %llu exceeds maxsize: %llu",
                   static_cast<unsigned long long>(length),
                   static_cast<unsigned long long>(cs->max_size));
            drop(o);
            unlock();
            return nullptr;
        }
        uint64_t header_size = strlen(raw);
        o->header_size = header_size;
        if (!append(o, raw, header_size)) {
            drop(o);
            unlock();
            return nullptr;
        }
        putlog(LOG_DEBUG | LOG_CACHE, "cache header offset: %llu",
               static_cast<unsigned long long>(header_size));
        check_header(o);
    }
    if (o->store && o->store->bytes > o->store->limit) o->store->full = true;
    if (need_clean(o)) clean();
    unlock();
    return o;
}

void cache_close(CACHEMAP* o, int commit) {
    if (!o || !cache_section) return;
    lock();
    // The writer is done with it: no buffered download waits any more.
    if (commit) o->flags &= ~CACHE_BUFFERWAIT;
    if (commit && (o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID)) {
        commit_unlocked(o);
    } else if ((o->flags & CACHE_WRITING) && !(o->flags & CACHE_BUFFERWAIT) && o->refcount == 1) {
        // The writer gave up: nothing short is ever kept.
        invalidate_unlocked(o);
    } else if (!(o->flags & (CACHE_WRITING | CACHE_INVALID))) {
        o->atime = now();
    }
    if (release(o) && !(o->flags & CACHE_INVALID) && need_clean(o)) clean();
    unlock();
}

int add(CACHEMAP* o, const char* data, int64_t length) {
    if (!o || !cache_section || length < 0) return -1;
    if (length == 0) return 0;
    // The bytes that complete a small object gathered in memory: the writer
    // copies them and makes the file before it takes the lock (what it reads
    // and writes here is its own: the copy beyond the size others read, the
    // digest, the file), so that the lock is taken once.
    const uint64_t n = static_cast<uint64_t>(length);
    bool copied = false;
    int made = -1, made_error = 0;
    bool made_named = false;
    if (o->staged && o->fd < 0 && o->path && o->header &&
        o->size + n == o->header_size + o->header->content_length && o->size + n <= o->capacity) {
        memcpy(o->data + o->size, data, n);
        if (o->digest) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(o->digest), data, n);
        copied = true;
        made = make_file(*o->path, o->data, o->size + n, o->key, &made_named, &made_error);
    }
    // The writer alone appends; the lock guards the counters and the state.
    lock();
    if (copied) {
        Store* s = o->store;
        bool ok = !made_error && append(o, data, n, true);
        if (!ok || (o->flags & CACHE_INVALID) || !(o->flags & CACHE_WRITING)) {
            unmake_file(o, s, made, made_named, *o->path);
            if (made_error == ENOSPC && o->store == s) store_full(s);
            if (!(o->flags & CACHE_INVALID)) invalidate_unlocked(o);
            unlock();
            return -1;
        }
        o->fd = made;
        o->named = made_named;
    }
    bool ok = copied || append(o, data, n);
    if (!ok && !(o->flags & CACHE_INVALID)) {
        invalidate_unlocked(o);
    }
    if (ok && o->cond) pthread_cond_broadcast(o->cond);
    // The last byte of the announced body completes the object: it is
    // committed before that byte is passed on, so that the client's next
    // request (after a restart too) already finds it.
    bool complete = ok && o->header && o->size == o->header_size + o->header->content_length;
    if (complete && (o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID)) {
        commit_unlocked(o);
        ok = !(o->flags & (CACHE_WRITING | CACHE_INVALID));
    }
    unlock();
    return ok ? 0 : -1;
}

void invalidate(CACHEMAP* o) {
    if (!o || !cache_section) return;
    lock();
    if (!(o->flags & CACHE_INVALID) || o->in_table) invalidate_unlocked(o);
    unlock();
}

int check(CACHEMAP* o, const HEADER* request) {
    if (!o || !cache_section) return 0;
    // Without a Cache-Control of the request only the flags count: a fresh
    // object (the usual hit) is answered without taking the lock.
    if (!request || !request->cache_control) {
        const unsigned flags = o->flags.load(std::memory_order_acquire);
        const bool stale = !(flags & CACHE_PREFETCHED) && (flags & CACHE_EXPIRED);
        if ((flags & CACHE_WRITING) || !request_validation(o, request, stale, 0))
            return static_cast<int>(flags);
    }
    lock();
    // An object still arriving from the server is as fresh as it gets: only
    // its own request could ask to check it, and such a request never
    // becomes its reader.
    if (!(o->flags & CACHE_WRITING)) {
        bool stale = (o->flags & CACHE_PREFETCHED) ? false : (o->flags & CACHE_EXPIRED) != 0;
        if (request_validation(o, request, stale, now())) o->flags |= CACHE_VALIDATE;
    }
    const int flags = static_cast<int>(o->flags);
    unlock();
    return flags;
}

void validated(CACHEMAP* o) {
    if (!o || !cache_section) return;
    lock();
    o->flags &= ~(CACHE_VALIDATE | CACHE_EXPIRED);
    o->atime = o->mtime = now();
    if (o->store && on_disk(o)) journal_add(o);
    unlock();
}

void conditional_set(CACHEMAP* o, HEADER* request) {
    if (!o || !request || !cache_section) return;
    lock();
    std::string last_modified, etag;
    time_t mtime = o->mtime;
    if (o->header) {
        if (o->header->last_modified) last_modified = o->header->last_modified;
        field_values(o->header, "ETag", &etag);
    }
    unlock();
    // The client's own conditions are replaced by the stored copy's, in the
    // fields the server gets too when the header filter made them.
    const auto replace = [&](std::vector<HTTP_HEADER>& fields) {
        fields.erase(std::remove_if(fields.begin(), fields.end(),
                                    [](const HTTP_HEADER& f) {
                                        return strcasecmp(f.name.c_str(), "If-None-Match") == 0 ||
                                               strcasecmp(f.name.c_str(), "If-Modified-Since") == 0;
                                    }),
                     fields.end());
        if (!etag.empty()) fields.push_back(HTTP_HEADER{1, "If-None-Match", etag});
    };
    replace(request->header);
    if (request->flags & HF_FILTERED) replace(request->filtered_header);
    if (!last_modified.empty()) {
        header_set(request, request->if_modified_since, last_modified.c_str());
    } else {
        conditional_header(request, mtime - gmtoffset);
    }
}

// Whether a user holding the object may be served from it: an object
// dropped meanwhile (a newer version replaced it, say) still is when its
// copy is whole, since the user's reference keeps the copy. Caller holds
// the lock.
static bool servable(const CACHEMAP* o) {
    if (!(o->flags & CACHE_INVALID)) return true;
    return o->data && o->header && (o->header->flags & HF_LENGTH) && o->size > o->header_size &&
           o->size - o->header_size == o->header->content_length;
}

// Makes a committed disk object readable after it was written without a
// mapping (its writer wrote the file); caller holds the lock.
static bool ensure_mapped(CACHEMAP* o) {
    if (o->data) return true;
    if (!o->store || !(o->flags & CACHE_DISK) || (o->flags & (CACHE_WRITING | CACHE_INVALID)))
        return false;
    return map_file(o);
}

// Waits until the object holds more than `at` body bytes, is complete, or is
// invalid; false when nothing arrived for `stall` seconds. Caller holds the
// lock.
static bool wait_bytes(CACHEMAP* o, uint64_t at, int stall) {
    while (!(o->flags & CACHE_INVALID) && (o->flags & CACHE_WRITING) &&
           o->size - o->header_size <= at) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += stall;
        uint64_t before = o->size;
        journal_drain_queued();
        if (cache_section->cond_timedwait(object_cond(o), &deadline) == ETIMEDOUT &&
            o->size == before && (o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID))
            return false;
    }
    return true;
}

// Serves an object another request is still writing: the bytes written so
// far, then each block as it arrives. Copies go through a buffer of the heap
// (a memory object's mapping moves when it grows; a disk object is read from
// its file). An object dropped on the way gives a short count, and the
// caller closes its client. Caller holds the lock, which is held again on
// return.
static int64_t send_following(CACHEMAP* o, Socket* s, int stall) {
    putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written");
    int fd = o->fd >= 0 ? fcntl(o->fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0 && !o->data) return 0;
    o->refcount++;
    char* block = static_cast<char*>(xmalloc(FOLLOW_BLOCK));
    int64_t written = 0;
    uint64_t at = 0;
    for (;;) {
        if (!wait_bytes(o, at, stall)) {
            putlog(LOG_WARNING | LOG_CACHE, "no data for %d seconds: %s", stall, o->key.c_str());
            break;
        }
        if (o->flags & CACHE_INVALID) break;
        uint64_t have = o->size - o->header_size;
        if (at >= have) break; // complete
        uint64_t n = std::min<uint64_t>(FOLLOW_BLOCK, have - at);
        uint64_t offset = o->header_size + at;
        if (fd < 0) memcpy(block, o->data + offset, n);
        unlock();
        bool ok = true;
        for (uint64_t got = 0; fd >= 0 && got < n;) {
            ssize_t r = pread(fd, block + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ok = false;
                break;
            }
            got += static_cast<uint64_t>(r);
        }
        if (ok) {
            int64_t w = s->Write(block, static_cast<int64_t>(n));
            s->Flush();
            ok = w >= 0 && !s->Failed();
        }
        lock();
        if (!ok) break;
        at += n;
        written += static_cast<int64_t>(n);
    }
    xfree(block);
    if (fd >= 0) close(fd);
    o->refcount--;
    return written;
}

int64_t send(CACHEMAP* o, CONNECTION_T* c, int to_server) {
    if (!o || !c || !cache_section) return 0;
    Socket* s = to_server ? c->server : c->client;
    if (!s) return 0;
    s->Nodelay(true);
    lock();
    if (!servable(o)) {
        unlock();
        return 0;
    }
    if (o->flags & CACHE_WRITING) {
        int64_t written = send_following(o, s, c->timeout > 0 ? c->timeout : 60);
        s->Flush();
        unlock();
        return written;
    }
    if (!ensure_mapped(o) || o->size <= o->header_size) {
        unlock();
        return 0;
    }
    // The mapping (and the file) stays while the caller's reference is held:
    // written without the lock.
    const char* body = o->data + o->header_size;
    uint64_t length = o->size - o->header_size;
    const int file = length >= SEND_FILE_MIN ? o->file_fd : -1;
    const uint64_t offset = o->header_size;
    unlock();
    if (file >= 0) {
        int64_t sent = s->SendFile(file, static_cast<int64_t>(offset), static_cast<int64_t>(length));
        if (sent != Socket::NO_FILE_SEND) return sent > 0 ? sent : 0;
    }
    int64_t written = 0;
    for (uint64_t at = 0; at < length;) {
        uint64_t n = std::min<uint64_t>(SEND_BLOCK, length - at);
        int64_t w = s->Write(body + at, static_cast<int64_t>(n));
        if (w < 0 || s->Failed()) break;
        s->Flush();
        if (s->Failed()) break;
        at += n;
        written += static_cast<int64_t>(n);
    }
    s->Flush();
    return written;
}

void send_status(CONNECTION_T* c, CACHEMAP* o) {
    if (!c || !o || !cache_section) return;
    lock();
    uint64_t transferred = o->size > o->header_size ? o->size - o->header_size : 0;
    time_t mtime = o->mtime;
    uint64_t size = o->header && (o->header->flags & HF_LENGTH) ? o->header->content_length : 0;
    unlock();
    c->variables["TRANSFERRED"] = std::to_string(transferred);
    c->variables["MTIME"] = std::to_string(static_cast<unsigned long>(mtime));
    c->variables["SIZE"] = std::to_string(size);
    policy_send_template("downloading", c, 200);
}

Filebuf* read_filebuf(CACHEMAP* o) {
    Filebuf* out = new Filebuf;
    if (!o || !cache_section) return out;
    lock();
    while ((o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUG | LOG_CACHE, "reading file while being written");
        journal_drain_queued();
        cache_section->cond_wait(object_cond(o));
    }
    if (servable(o) && ensure_mapped(o) && o->size > o->header_size)
        out->Add(o->data + o->header_size, o->size - o->header_size);
    unlock();
    return out;
}

char* cachemap_headers(CACHEMAP* o) {
    if (!o || !cache_section) return nullptr;
    lock();
    char* text = nullptr;
    if (o->data && o->header_size && o->header_size <= o->size) {
        text = static_cast<char*>(xmalloc(o->header_size + 1));
        memcpy(text, o->data, o->header_size);
        text[o->header_size] = '\0';
    } else if (o->header && o->header->raw) {
        // A disk object being written has its bytes in the file alone.
        text = xstrdup(o->header->raw);
    }
    unlock();
    return text;
}

HEADER* cachemap_header(CACHEMAP* o, CACHE_FACTS* facts) {
    if (!o || !cache_section || !facts) return nullptr;
    lock();
    facts->mtime = o->mtime;
    facts->flags = static_cast<int>(o->flags);
    facts->body_size = o->size > o->header_size ? o->size - o->header_size : 0;
    // The parsed header stays as it is while a reference is held (it goes
    // with the mapping of an unused object only): copied without the lock.
    const HEADER* stored = o->header;
    // The fields are written out once for all hits of a parse.
    if (stored && !o->rendered_made && !(o->flags & CACHE_WRITING)) {
        o->rendered = header_fields_render(stored);
        o->rendered_made = true;
    }
    std::shared_ptr<const RENDERED_FIELDS> rendered = o->rendered;
    unlock();
    // The parsed header is the stored text parsed: copying it spares a hit
    // parsing the text again.
    HEADER* copy = http_header_dup(stored);
    if (copy) copy->rendered = std::move(rendered);
    return copy;
}

uint64_t get_cachemap_size(CACHEMAP* o) {
    if (!o || !cache_section) return 0;
    lock();
    uint64_t n = o->size > o->header_size ? o->size - o->header_size : 0;
    unlock();
    return n;
}

time_t get_mtime(CACHEMAP* o) {
    if (!o || !cache_section) return 0;
    lock();
    time_t t = o->mtime;
    unlock();
    return t;
}

int flag_get(CACHEMAP* o) {
    if (!o || !cache_section) return 0;
    return static_cast<int>(o->flags.load(std::memory_order_acquire));
}

void flag_set(CACHEMAP* o, int flags) {
    if (!o || !cache_section) return;
    lock();
    o->flags |= static_cast<unsigned>(flags);
    unlock();
}

void flag_unset(CACHEMAP* o, int flags) {
    if (!o || !cache_section) return;
    lock();
    o->flags &= ~static_cast<unsigned>(flags);
    unlock();
}

int refcount(CACHEMAP* o) {
    if (!o || !cache_section) return 0;
    lock();
    int n = o->refcount;
    unlock();
    return n;
}

bool exists(const char* key) {
    if (!key || !cache_section) return false;
    lock();
    CACHEMAP* o = find(key);
    bool found = o && !(o->flags & CACHE_INVALID);
    unlock();
    return found;
}

std::string flag_string(CACHEMAP* o) {
    static const std::pair<int, const char*> names[] = {
        {CACHE_WRITING, "CACHE_WRITING"},       {CACHE_INVALID, "CACHE_INVALID"},
        {CACHE_EXPIRED, "CACHE_EXPIRED"},       {CACHE_VALIDATE, "CACHE_VALIDATE"},
        {CACHE_PREFETCHED, "CACHE_PREFETCHED"}, {CACHE_VIOLATION, "CACHE_VIOLATION"},
        {CACHE_OFFLINE, "CACHE_OFFLINE"},       {CACHE_DISK, "CACHE_DISK"},
        {CACHE_MEM, "CACHE_MEM"},               {CACHE_CLEAN, "CACHE_CLEAN"},
        {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
        {CACHE_FORCE, "CACHE_FORCE"},           {CACHE_UNSYNCED, "CACHE_UNSYNCED"}};
    int flags = flag_get(o);
    std::string out;
    for (const auto& [bit, name] : names) {
        if (!(flags & bit)) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

int icpport_get() {
    return cache_section ? cache_section->atomic_read(&cache_section->icp_port) : 0;
}

int icptimeout_get() {
    return cache_section ? cache_section->atomic_read(&cache_section->icp_timeout) : 0;
}

void graceful_exit() {
    if (!cache_section) return;
    putlog(LOG_CACHE, "starting graceful exit");
    {
        std::lock_guard<std::mutex> guard(unlink_lock);
        for (const std::string& path : unlink_list)
            if (unlink_waiting.erase(path)) unlink(path.c_str());
        unlink_list.clear();
        unlink_waiting.clear();
    }
    lock();
    // What is not yet known to be on the disk is flushed first, so that the
    // journals are written with plain records.
    flush_unsynced();
    for (Store* s : cache_section->stores)
        if (s->enabled && !s->directory.empty()) journal_write(s, true);
    unlock();
    putlog(LOG_CACHE, "graceful exit done");
}

void* unlink_thread(void*) {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(unlink_lock);
            unlink_wake.wait(guard, [] { return !unlink_list.empty(); });
            std::string path = std::move(unlink_list.front());
            unlink_list.pop_front();
            auto waiting = unlink_waiting.find(path);
            // Made again since it was queued: it stays.
            if (waiting == unlink_waiting.end()) continue;
            if (--waiting->second == 0) unlink_waiting.erase(waiting);
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
                putlog(LOG_ERROR | LOG_CACHE, "%s: delete failed, another %u to be deleted",
                       path.c_str(), static_cast<unsigned>(unlink_waiting.size()));
        }
        usleep(10000);
    }
    return nullptr;
}

namespace {

// Flushes the stores of the objects listed as not yet on the disk and
// journals those still current again without CACHE_UNSYNCED (one append per
// store); objects whose flush failed are dropped. Called with the lock held,
// which is let go during the flush and held again on return.
void flush_unsynced() {
    if (unsynced.empty()) return;
    std::vector<Unsynced> batch;
    batch.swap(unsynced);
    const uint64_t generation = stores_generation;
    std::vector<std::pair<Store*, std::string>> stores; // store, directory
    for (const Unsynced& u : batch)
        if (std::none_of(stores.begin(), stores.end(), [&](const auto& x) { return x.first == u.store; }))
            stores.emplace_back(u.store, u.store->directory);
    unlock();
    // Every listed file was written before the flush began.
    std::vector<int> errors;
    for (const auto& [store, directory] : stores) {
        int e = 0;
        int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || syncfs(dir) != 0) e = errno ? errno : EIO;
        if (dir >= 0) close(dir);
        if (e)
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: syncfs:%d:%s] unable to flush the store",
                   directory.c_str(), e, strerror(e));
        errors.push_back(e);
    }
    // Confirmed a slice at a time, so that requests do not wait long for
    // the lock behind a large batch.
    constexpr size_t SLICE = 128;
    std::vector<std::string> records(stores.size());
    for (size_t from = 0; from < batch.size(); from += SLICE) {
        if (from) pause_lock();
        else lock();
        if (generation != stores_generation) return;
        const unsigned limit = cache_section->journal_records;
        for (size_t k = from; k < std::min(batch.size(), from + SLICE); k++) {
            const Unsynced& u = batch[k];
            CACHEMAP* o = find(u.key);
            if (!o || o->store != u.store || o->unsynced_seq != u.seq ||
                !(o->flags & CACHE_UNSYNCED))
                continue;
            size_t i = 0;
            while (stores[i].first != u.store) i++;
            o->flags &= ~CACHE_UNSYNCED;
            if (errors[i]) {
                putlog(LOG_ERROR | LOG_CACHE, "%s: [system: syncfs:%d:%s] dropped %s",
                       "flush_unsynced", errors[i], strerror(errors[i]), o->key.c_str());
                if (errors[i] == ENOSPC) store_full(o->store);
                invalidate_unlocked(o);
                continue;
            }
            if (!on_disk(o)) continue;
            std::string line = "\n" + journal_record(o);
            if (line.size() <= JOURNAL_LINE_MAX) records[i] += line;
        }
        for (size_t i = 0; i < stores.size(); i++) {
            Store* store = stores[i].first;
            std::string& text = records[i];
            if (text.empty()) continue;
            journal_append(store, text);
            store->journal_count += static_cast<unsigned>(std::count(text.begin(), text.end(), '\n'));
            if (store->journal_count >= limit) journal_due(store);
            text.clear();
        }
    }
}

} // namespace

// Flushes committed objects to the disk behind their writers: the objects
// committed during one flush share the next, at most one a FLUSH_INTERVAL_MS.
static void* flush_thread(void*) {
    lock();
    for (;;) {
        journal_drain_queued();
        while (unsynced.empty() && !rewrite_pending)
            cache_section->cond_wait(&flush_wake);
        unlock();
        usleep(FLUSH_INTERVAL_MS * 1000);
        lock();
        flush_unsynced();
        if (rewrite_pending) journal_write_due();
    }
    return nullptr;
}

void cache_start() {
    if (unlink_started) return;
    unlink_started = true;
    if (thread_create_internal(unlink_thread, nullptr) < 0)
        putlog(LOG_ERROR | LOG_CACHE, "failed to start the cache unlink thread");
    if (cache_section && thread_create_internal(flush_thread, nullptr) >= 0) {
        lock();
        flusher_started = true;
        unlock();
    } else {
        putlog(LOG_ERROR | LOG_CACHE, "failed to start the cache flusher thread");
    }
    shutdown_register("cache journal", graceful_exit, SHUTDOWN_ON_TERM | SHUTDOWN_ON_HUP);
}

std::vector<CACHE_USAGE> cache_usage() {
    std::vector<CACHE_USAGE> out;
    if (!cache_section) return out;
    lock();
    CacheSection* cs = cache_section;
    CACHE_USAGE m;
    m.entries = cs->mapped;
    m.bytes = cs->memory_bytes;
    m.used = cs->memory_size ? static_cast<unsigned>(cs->memory_bytes * 100 / cs->memory_size) : 0;
    out.push_back(m);
    for (Store* s : cs->stores) {
        if (s->directory.empty()) continue;
        CACHE_USAGE u;
        u.name = s->directory;
        u.entries = s->objects;
        u.bytes = s->bytes;
        u.used = s->limit ? static_cast<unsigned>(s->bytes * 100 / s->limit) : 0;
        out.push_back(u);
    }
    unlock();
    return out;
}

CACHE_LISTING cache_list(const CACHE_QUERY& q) {
    CACHE_LISTING out;
    if (!cache_section) return out;
    lock();
    each_object([&](CACHEMAP* o) {
        if (o->flags & CACHE_INVALID) return;
        uint64_t body = o->size > o->header_size ? o->size - o->header_size : 0;
        if (o->mtime < q.modified_after || o->mtime > q.modified_before ||
            o->atime < q.accessed_after || o->atime > q.accessed_before || body < q.min_size ||
            body > q.max_size)
            return;
        if (o->refcount > 0) {
            out.in_use++;
            return;
        }
        if (q.pattern && reg_exec(q.pattern, o->key.c_str()) != 0) return;
        if (q.remove) {
            invalidate_unlocked(o);
            out.removed++;
            return;
        }
        CACHE_LISTED item;
        item.key = o->key;
        item.size = body;
        item.memory = o->data != nullptr;
        item.disk = (o->flags & CACHE_DISK) != 0;
        item.users = o->refcount;
        out.listed.push_back(std::move(item));
    });
    unlock();
    return out;
}

std::string cache_object_page(const char* key) {
    if (!key || !cache_section) return "";
    lock();
    CACHEMAP* o = find(key);
    if (!o || (o->flags & CACHE_INVALID)) {
        unlock();
        return "";
    }
    std::string header;
    if (!o->data && !o->header) ensure_mapped(o);
    if (o->data && o->header_size <= o->size)
        header.assign(o->data, o->header_size);
    else if (o->header && o->header->raw)
        header = o->header->raw;
    std::string data;
    auto row = [&](const char* name, const std::string& value) {
        data += "<tr><td>" + html_escape(name) + "</td><td>" + html_escape(value) + "</td></tr>\n";
    };
    row("Expires", std::to_string(static_cast<long>(o->expires)));
    row("Heuristic expiry", std::to_string(static_cast<long>(o->heuristic_expiry)));
    row("Last modified", std::to_string(static_cast<long>(o->last_modified)));
    row("Modified", std::to_string(static_cast<long>(o->mtime)));
    row("Accessed", std::to_string(static_cast<long>(o->atime)));
    row("Size", std::to_string(static_cast<unsigned long long>(o->size)));
    row("Users", std::to_string(o->refcount));
    row("Minimum modified age", std::to_string(o->min_modified_age));
    row("Maximum age", std::to_string(o->max_age));
    row("Default age", std::to_string(o->default_age));
    row("Time factor", std::to_string(o->lm_factor));
    row("MD5 sum", md5_text(o));
    unsigned flags = o->flags;
    unlock();
    std::string names;
    static const std::pair<unsigned, const char*> bits[] = {
        {CACHE_WRITING, "CACHE_WRITING"},     {CACHE_EXPIRED, "CACHE_EXPIRED"},
        {CACHE_VALIDATE, "CACHE_VALIDATE"},   {CACHE_PREFETCHED, "CACHE_PREFETCHED"},
        {CACHE_VIOLATION, "CACHE_VIOLATION"}, {CACHE_DISK, "CACHE_DISK"},
        {CACHE_MEM, "CACHE_MEM"},             {CACHE_CLEAN, "CACHE_CLEAN"},
        {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
        {CACHE_FORCE, "CACHE_FORCE"}};
    for (const auto& [bit, name] : bits)
        if (flags & bit) names += (names.empty() ? "" : ", ") + std::string(name);
    data += "<tr><td>Flags</td><td>" + html_escape(names) + "</td></tr>\n";
    data += "<tr><td>Freshness</td><td>" +
            std::string((flags & CACHE_EXPIRED) ? "stale" : "fresh") + "</td></tr>\n";
    return "<pre>" + html_escape(header_mask(header.c_str())) + "</pre>\n<table>\n" + data +
           "</table>\n";
}
