/*
 * Implements Filebuf, a growable byte buffer that keeps its content NUL-terminated whenever the
 * storage has room for the extra byte, along with file input and output and HTTP content coding.
 * Growth goes through Resize, Reserve and reserve_tail, which round the storage up to 64 KiB
 * steps; Add, Addf, Replace and Trim edit the content through Resize. Save writes to a descriptor
 * or replaces a file by renaming, and Read appends a file's bytes. Compress and Uncompress run
 * zlib into a second Filebuf and swap it in only on success; Decode and Encode parse
 * Content-Encoding and Accept-Encoding lists and call them.
 */
#include "base/filebuf.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "base/log.h"
#include "base/options.h"
#include "base/mem.h"

namespace {

// A power of two, which the mask in step_capacity relies on.
constexpr uint64_t STEP = 65536;        // growth step of the storage
constexpr uint64_t ADDF_MAX = 16383;    // characters one Addf may append
// A single write() request is capped at this size; larger contents go out in several calls.
constexpr uint64_t IO_CHUNK = 1u << 30; // largest single write
// A Content-Encoding list with more codings than this is treated as unknown.
constexpr int MAX_CODINGS = 8;          // content codings undone by one Decode

// a + b, or the fatal assertion when the sum does not fit.
uint64_t checked_add(uint64_t a, uint64_t b, int line, const char* function) {
    // The test is written as b > max - a, so the check itself cannot overflow.
    if (b > UINT64_MAX - a) fatal_assertion("src/filebuf", line, function);
    return a + b;
}

// Storage size for n bytes: n rounded up to the growth step.
uint64_t step_capacity(uint64_t n, int line, const char* function) {
    // Examples: 1 gives 65536, 65536 stays 65536, and 65537 gives 131072. n must also fit in
    // size_t, because the result goes to the allocator.
    if (n > UINT64_MAX - (STEP - 1) || n > SIZE_MAX) fatal_assertion("src/filebuf", line, function);
    return (n + STEP - 1) & ~(STEP - 1);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, const char* b) {
    size_t n = strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// One element of a comma-separated coding list: its name and whether a
// quality value of zero refuses it.
struct CODING {
    std::string_view name;
    bool refused;
};

std::vector<CODING> split_codings(const char* value) {
    std::vector<CODING> out;
    std::string_view rest(value);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // When there is no further comma the rest is emptied, so the loop ends after this item.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t semi = item.find(';');
        CODING c{trim(item.substr(0, semi)), false};
        // Empty items, as in "gzip,,deflate" or after a trailing comma, are skipped.
        if (c.name.empty()) continue;
        while (semi != std::string_view::npos) {
            item = item.substr(semi + 1);
            semi = item.find(';');
            std::string_view param = trim(item.substr(0, semi));
            // Only the q parameter is read and other parameters are ignored. A later q overrides
            // an earlier one.
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                std::string_view q = trim(param.substr(2));
                // q=0, q=0., q=0.000: the coding is not acceptable
                bool zero = !q.empty() && q[0] == '0';
                // "0", "0.", "0.0" and "0.000" count as zero. "0.5" fails at the 5 and "00" fails
                // at index 1, so those codings stay acceptable.
                for (size_t i = 1; zero && i < q.size(); i++)
                    zero = (i == 1 && q[i] == '.') || (i > 1 && q[i] == '0');
                c.refused = zero;
            }
        }
        out.push_back(c);
    }
    return out;
}

// A zlib stream header (RFC 1950) without a preset dictionary.
bool looks_zlib(const unsigned char* p, uint64_t n) {
    // Checks four things: the method is 8, the window field is at most 7, the first two bytes read
    // as a big-endian number are divisible by 31, and the dictionary flag 0x20 is clear. Example:
    // 0x78 0x9C is 30876, which is 31 × 996.
    return n >= 2 && (p[0] & 0x0f) == 8 && (p[0] >> 4) <= 7 && ((p[0] << 8) | p[1]) % 31 == 0 &&
           !(p[1] & 0x20);
}

} // namespace

void stack_free(STACK_T* stack) {
    if (!stack) return;
    // The pointer may be any node of the list: the code first walks back to the head, so the whole
    // list is freed.
    while (stack->prev)
        stack = stack->prev;
    while (stack) {
        STACK_T* next = stack->next;
        xfree(stack->text);
        xfree(stack);
        stack = next;
    }
}

void zlib_error(int status) {
    switch (status) {
    case Z_NEED_DICT:
        putlog(LOG_ERROR, "zlib: dictionary error");
        break;
    case Z_STREAM_ERROR:
        putlog(LOG_ERROR, "zlib: stream error");
        break;
    case Z_DATA_ERROR:
        putlog(LOG_ERROR, "zlib: data error");
        break;
    case Z_MEM_ERROR:
        putlog(LOG_ERROR, "zlib: memory error");
        break;
    case Z_BUF_ERROR:
        putlog(LOG_ERROR, "zlib: buffer error");
        break;
    default:
        putlog(LOG_ERROR, "zlib: unknown error %d", status);
        break;
    }
}

Filebuf::~Filebuf() {
    xfree(data);
}

void Filebuf::Resize(uint64_t n) {
    // A size of 0 leaves the storage and the reservation as they are and writes no terminator.
    if (n == 0) {
        size = 0;
        return;
    }
    const uint64_t keep = std::max(n, reserved_);
    // The storage is reallocated when there is none, when n does not fit, or when more than one
    // step would sit unused above max(n, reserved_). Example: with capacity 196608, n 10 and
    // nothing reserved, the storage shrinks to 65536. Shrinking never goes below the reserved
    // size.
    if (!data || n > capacity || capacity - keep > STEP) {
        uint64_t cap = step_capacity(keep, __LINE__, "Resize");
        data = static_cast<char*>(data ? xrealloc(data, cap) : xmalloc_uninit(cap));
        capacity = cap;
    }
    size = n;
    // When size equals capacity there is no byte left for the terminator, and the content is then
    // not NUL-terminated.
    if (size < capacity) data[size] = '\0'; // room permitting, the content reads as a string
}

void Filebuf::Reserve(uint64_t n) {
    // The size is remembered even when no growth is needed, so that later shrinking Resize calls
    // keep this much storage. Reserve itself never shrinks.
    reserved_ = n;
    if (n == 0 || (data && n <= capacity)) return;
    uint64_t cap = step_capacity(n, __LINE__, "Reserve");
    data = static_cast<char*>(data ? xrealloc(data, cap) : xmalloc_uninit(cap));
    capacity = cap;
    if (size < capacity) data[size] = '\0';
}

// Makes room for at least `want` bytes after the content and returns where
// they start. Grows geometrically (up to `limit` bytes of storage), for
// outputs whose final size is unknown.
char* Filebuf::reserve_tail(uint64_t want, uint64_t limit) {
    uint64_t need = checked_add(size, want, __LINE__, "reserve_tail");
    if (!data || need > capacity) {
        // The capacity doubles, up to limit, unless the request needs more. Example: size 100000,
        // capacity 131072 and want 65536 give need 165536; doubling gives 262144, which is already
        // a whole step.
        uint64_t cap = std::max(need, std::min(capacity * 2, limit));
        cap = step_capacity(cap, __LINE__, "reserve_tail");
        data = static_cast<char*>(data ? xrealloc(data, cap) : xmalloc_uninit(cap));
        capacity = cap;
    }
    // Only the capacity changes. The caller advances size by the bytes it actually writes there.
    return data + size;
}

void Filebuf::Add(const void* bytes, uint64_t length) {
    if (length == 0) return;
    TROVAN_ASSERT(bytes, "src/filebuf", "Add");
    uint64_t old = size;
    uint64_t n = checked_add(old, length, __LINE__, "Add");
    // The source may lie inside this buffer, which Resize can move.
    const char* src = static_cast<const char*>(bytes);
    // The source's offset is saved before Resize, so the bytes can be found again if the storage
    // moves.
    bool inside = data && src >= data && src < data + capacity;
    uint64_t offset = inside ? static_cast<uint64_t>(src - data) : 0;
    Resize(n);
    // memmove is used because a source inside the buffer can overlap the bytes being written.
    memmove(data + old, inside ? data + offset : src, length);
}

void Filebuf::Addf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    // This first pass only measures: with a null buffer vsnprintf returns the full length. ap is
    // used up by it, which is why a copy of the list was made.
    int len = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // A negative (failed) or empty result appends nothing.
    if (len > 0) {
        // Format straight into the storage: no work area on the stack.
        uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(len), ADDF_MAX);
        uint64_t old = size;
        // The extra byte takes vsnprintf's terminator. The second Resize drops that byte from the
        // size, and the NUL stays at the new end.
        Resize(checked_add(old, n + 1, __LINE__, "Addf"));
        vsnprintf(data + old, n + 1, format, again);
        Resize(old + n);
    }
    va_end(again);
}

void Filebuf::Replace(uint64_t start, uint64_t end, const char* text) {
    TROVAN_ASSERT(text && start <= end && end <= size, "src/filebuf", "Replace");
    char* copy = nullptr;
    // Text that lies inside this buffer is copied first, because the resizing and moving below
    // could move or overwrite it.
    if (data && text >= data && text < data + capacity) text = copy = xstrdup(text);
    uint64_t len = strlen(text);
    uint64_t n = end - start;
    // When the text grows, the buffer is enlarged first and the tail is then shifted right. When
    // it shrinks, the tail is shifted left first and the size cut afterwards. Example: replacing
    // 1..3 of "abcdef" with "XYZ" moves "def" one byte right and gives "aXYZdef".
    if (len > n) {
        uint64_t old = size;
        Resize(checked_add(old, len - n, __LINE__, "Replace"));
        memmove(data + start + len, data + end, old - end);
    } else if (len < n) {
        memmove(data + start + len, data + end, size - end);
        Resize(size - (n - len));
    }
    if (len) memcpy(data + start, text, len);
    xfree(copy);
}

void Filebuf::Trim(uint64_t count) {
    TROVAN_ASSERT(count <= size, "src/filebuf", "Trim");
    if (count == 0) return;
    // The remaining bytes are moved to the front; Resize may then give back storage.
    memmove(data, data + count, size - count);
    Resize(size - count);
}

void Filebuf::Shorten() {
    // The reservation is cleared as well, so later Resize calls may shrink freely.
    reserved_ = 0;
    // Afterwards capacity equals size, which leaves no room for a terminator.
    if (size == 0 || size >= capacity) return;
    data = static_cast<char*>(xrealloc(data, size));
    capacity = size;
}

Filebuf* Filebuf::Dup() const {
    auto* copy = new Filebuf;
    // An empty source gives an empty buffer with no storage. This is logged as an error, but the
    // buffer is still returned.
    if (size == 0) {
        putlog(LOG_ERROR, "duplicated a 0 size Filebuf");
        return copy;
    }
    copy->data = static_cast<char*>(xmalloc(size));
    memcpy(copy->data, data, size);
    // The copy is exactly as large as the content, with no reservation and no terminator byte.
    copy->size = copy->capacity = size;
    return copy;
}

// Not an exchange: this buffer's storage is freed, other's storage is taken over, and other is
// left empty. A null other simply empties this buffer.
void Filebuf::Swap(Filebuf* other) {
    if (other == this) return;
    xfree(data);
    data = nullptr;
    size = capacity = reserved_ = 0;
    if (!other) return;
    data = other->data;
    size = other->size;
    capacity = other->capacity;
    reserved_ = other->reserved_;
    other->data = nullptr;
    other->size = other->capacity = other->reserved_ = 0;
}

STACK_T* Filebuf::to_stack() const {
    if (!data) return nullptr;
    STACK_T* first = nullptr;
    STACK_T* last = nullptr;
    uint64_t pos = 0;
    for (;;) {
        // Each line becomes a node without its newline. A final newline adds no empty node, but a
        // blank line in the middle does: "a\n\nb" gives "a", "", "b". Storage holding zero bytes
        // still yields one empty node.
        auto* nl = static_cast<const char*>(memchr(data + pos, '\n', size - pos));
        uint64_t end = nl ? static_cast<uint64_t>(nl - data) : size;
        auto* node = static_cast<STACK_T*>(xmalloc(sizeof(STACK_T)));
        node->text = xstrndup(data + pos, end - pos);
        node->prev = last;
        node->next = nullptr;
        if (last)
            last->next = node;
        else
            first = node;
        last = node;
        pos = end + 1;
        if (!nl || pos >= size) break;
    }
    return first;
}

int64_t Filebuf::Save(int fd) const {
    uint64_t done = 0;
    while (done < size) {
        // A short write continues from where it stopped and EINTR is retried. A return of 0 or any
        // other error makes the whole call return -1.
        ssize_t w = write(fd, data + done, std::min(size - done, IO_CHUNK));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += static_cast<uint64_t>(w);
    }
    return static_cast<int64_t>(done);
}

// TODO: open through the network layer's descriptor-recovering wrapper once
// it exists (it frees pooled connections when the process runs out of them).
int64_t Filebuf::Save(const char* path) const {
    if (!path || !*path) return -1;
    std::string target(path);
    struct stat st;
    // Replace the file a symbolic link points to, not the link itself.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        // If the link cannot be resolved, target stays the link path, and the link itself is then
        // replaced.
        if (char* real = realpath(path, nullptr)) {
            target = real;
            free(real);
        }
    }
    mode_t mode = 0644;
    // A new file gets mode 0644. An existing regular file keeps its own permission bits.
    if (stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            // Devices and pipes cannot be replaced: write into them.
            int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return -1;
            int64_t r = Save(fd);
            if (close(fd) != 0) r = -1;
            return r;
        }
        // The rename below needs only permission on the directory, so write permission on the
        // target is checked here using the effective ids.
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return -1;
        mode = st.st_mode & 07777;
    }
    // Write a temporary file beside the target and rename it over the
    // target: readers see the old or the new content, never a part.
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Example: "/etc/app.conf" gives "/etc/.app.conf.XXXXXX", and "app.conf" gives
    // "./.app.conf.XXXXXX".
    std::string tmp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // fsync runs before the rename, so the new content is on disk before it takes the old file's
    // place.
    bool ok = fchmod(fd, mode) == 0 && Save(fd) == static_cast<int64_t>(size) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), target.c_str()) == 0) return static_cast<int64_t>(size);
    // Any failure removes the temporary file and leaves the target as it was.
    unlink(tmp.c_str());
    return -1;
}

int64_t Filebuf::Read(const char* path) {
    if (!path) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint64_t orig = size;
    // The bytes are appended to the existing content, one block of BLOCKSIZE at a time, or 8192
    // when that option is not positive.
    uint64_t block = BLOCKSIZE > 0 ? static_cast<uint64_t>(BLOCKSIZE) : 8192;
    for (;;) {
        uint64_t at = size;
        // Each round grows the buffer by one block, reads into it, then trims back to the bytes
        // that arrived. On an error the content is cut back to its size before the call.
        Resize(checked_add(at, block, __LINE__, "Read"));
        ssize_t r = read(fd, data + at, block);
        if (r < 0 && errno == EINTR) {
            Resize(at);
            continue;
        }
        if (r < 0) {
            Resize(orig);
            close(fd);
            return -1;
        }
        Resize(at + static_cast<uint64_t>(r));
        // End of file. The return value counts only the bytes added.
        if (r == 0) break;
    }
    close(fd);
    return static_cast<int64_t>(size - orig);
}

int Filebuf::Compress(int mode) {
    z_stream zs{};
    // Negative window bits give raw deflate with no wrapper, and the gzip header and trailer are
    // written by hand. FILEBUF_ZLIB gets zlib's own wrapper.
    int bits = mode == FILEBUF_ZLIB ? MAX_WBITS : -MAX_WBITS;
    if (deflateInit2(&zs, 9, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    if (data) Shorten();
    Filebuf out;
    if (mode == FILEBUF_GZIP) {
        // A fixed 10-byte gzip header. The body that follows is raw deflate, and the CRC-32 and
        // length trailer are added after the loop.
        static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
        out.Add(header, sizeof header);
    }
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    uint64_t left = size;
    int ret = Z_OK;
    for (;;) {
        // Input is handed over in pieces of at most UINT_MAX bytes, because avail_in is only 32
        // bits wide.
        if (zs.avail_in == 0 && left) {
            zs.avail_in = static_cast<uInt>(std::min<uint64_t>(left, UINT_MAX));
            zs.next_in = const_cast<unsigned char*>(in);
            in += zs.avail_in;
            left -= zs.avail_in;
        }
        // The output space grows by at least one step, or by half of the output so far.
        uint64_t want = std::max<uint64_t>(STEP, out.size / 2);
        zs.next_out = reinterpret_cast<unsigned char*>(out.reserve_tail(want, UINT64_MAX));
        zs.avail_out = static_cast<uInt>(std::min<uint64_t>(out.capacity - out.size, UINT_MAX));
        uInt room = zs.avail_out;
        // Z_FINISH is requested only once all the input has been handed over. Z_BUF_ERROR just
        // means no progress in this round, and the loop goes on.
        ret = deflate(&zs, left ? Z_NO_FLUSH : Z_FINISH);
        // The bytes deflate produced are added to the size by hand, because reserve_tail leaves
        // size alone.
        out.size += room - zs.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            zlib_error(ret);
            deflateEnd(&zs);
            return 0;
        }
    }
    deflateEnd(&zs);
    if (mode == FILEBUF_GZIP) {
        uint32_t crc = static_cast<uint32_t>(
            crc32_z(0, reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(size)));
        // ISIZE is the input length modulo 2^32. Both it and the CRC are written least significant
        // byte first.
        uint32_t isize = static_cast<uint32_t>(size);
        unsigned char trailer[8];
        for (int i = 0; i < 4; i++) {
            trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
            trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
        }
        out.Add(trailer, sizeof trailer);
    }
    out.Shorten();
    // Only now is the content replaced. On any earlier failure the buffer keeps its uncompressed
    // content.
    Swap(&out);
    return 1;
}

int Filebuf::Uncompress(int mode, uint64_t max_output) {
    // At most 17 bytes cannot hold both a 10-byte gzip header and an 8-byte trailer.
    if (mode == FILEBUF_GZIP && size <= 17) return 0;
    const auto* input = reinterpret_cast<const unsigned char*>(data);
    // One byte beyond max_output may be produced, so that a content over the limit is detected and
    // not silently cut.
    uint64_t limit = max_output == UINT64_MAX ? UINT64_MAX : max_output + 1;
    bool exceeded = false;

    // Inflates the whole content with the given window bits into `out`;
    // returns the final zlib status (Z_STREAM_END on success).
    auto inflate_all = [&](int bits, Filebuf& out) -> int {
        z_stream zs{};
        int ret = inflateInit2(&zs, bits);
        if (ret != Z_OK) return ret;
        const unsigned char* in = input;
        uint64_t left = size;
        for (;;) {
            if (zs.avail_in == 0 && left) {
                zs.avail_in = static_cast<uInt>(std::min<uint64_t>(left, UINT_MAX));
                zs.next_in = const_cast<unsigned char*>(in);
                in += zs.avail_in;
                left -= zs.avail_in;
            }
            if (out.size >= limit) {
                exceeded = true;
                ret = Z_BUF_ERROR;
                break;
            }
            // Space is never requested past limit, so at most max_output + 1 bytes come out.
            // Example: with max_output 1000 and limit 1001, reaching 1001 bytes marks the content
            // as exceeded.
            uint64_t want = std::min(std::max<uint64_t>(STEP, out.size / 2), limit - out.size);
            zs.next_out = reinterpret_cast<unsigned char*>(out.reserve_tail(want, limit));
            zs.avail_out = static_cast<uInt>(
                std::min<uint64_t>(std::min(out.capacity, limit) - out.size, UINT_MAX));
            uInt room = zs.avail_out;
            ret = inflate(&zs, Z_NO_FLUSH);
            out.size += room - zs.avail_out;
            if (out.size > max_output) {
                exceeded = true;
                break;
            }
            if (ret == Z_STREAM_END) {
                // Concatenated gzip members are all part of the content;
                // anything else after the end is ignored.
                uint64_t rest = zs.avail_in + left;
                // A following gzip member is recognised by its two magic bytes. The stream is then
                // reset, and its output goes on into the same buffer.
                if (mode == FILEBUF_GZIP && rest >= 2 && zs.next_in[0] == 0x1f &&
                    zs.next_in[1] == 0x8b) {
                    inflateReset(&zs);
                    continue;
                }
                break;
            }
            // Z_BUF_ERROR while input remains is only a pause. With no input left it ends the loop
            // as a stream cut short.
            if (ret == Z_BUF_ERROR && (zs.avail_in || left)) continue;
            if (ret != Z_OK) break; // errors, or a stream cut short
        }
        inflateEnd(&zs);
        return ret;
    };

    Filebuf out;
    int ret;
    if (mode == FILEBUF_GZIP) {
        ret = inflate_all(16 + MAX_WBITS, out);
    } else if (mode == FILEBUF_ZLIB) {
        ret = inflate_all(MAX_WBITS, out);
    } else {
        // "deflate" arrives both raw and zlib-wrapped: try the wrapper when
        // the content starts like one, raw deflate otherwise or after that.
        ret = Z_DATA_ERROR;
        // Some raw streams also pass looks_zlib. If wrapped inflation fails for any reason other
        // than the size limit, out is emptied and raw deflate is tried from the start.
        if (looks_zlib(input, size)) ret = inflate_all(MAX_WBITS, out);
        if (ret != Z_STREAM_END && !exceeded) {
            out.Swap(nullptr);
            ret = inflate_all(-MAX_WBITS, out);
        }
    }
    // Both failure paths leave this buffer's content unchanged.
    if (exceeded) {
        putlog(LOG_ERROR, "decompressed content exceeds %" PRIu64 " bytes", max_output);
        return 0;
    }
    if (ret != Z_STREAM_END) {
        zlib_error(ret);
        return 0;
    }
    out.Shorten();
    Swap(&out);
    return 1;
}

int Filebuf::Decode(const char* content_encoding, uint64_t max_output) {
    if (!content_encoding) return 0;
    std::vector<CODING> codings;
    // identity codings are dropped, and only gzip, x-gzip and deflate can be undone. An unknown
    // coding, or more than 8 codings, leaves the content as it is.
    for (const CODING& c : split_codings(content_encoding))
        if (!iequals(c.name, "identity")) codings.push_back(c);
    if (codings.empty()) return 0;
    bool known = codings.size() <= MAX_CODINGS;
    for (const CODING& c : codings)
        if (!iequals(c.name, "gzip") && !iequals(c.name, "x-gzip") && !iequals(c.name, "deflate"))
            known = false;
    if (!known) {
        putlog(LOG_WARNING | LOG_REQUESTS, "unhandled content encoding: %s", content_encoding);
        return 0;
    }
    // Codings are listed in the order they were applied: undo the last
    // first. With several, keep the original to restore on failure.
    Filebuf* original = codings.size() > 1 && size ? Dup() : nullptr;
    int result = 1;
    // Example: "deflate, gzip" undoes gzip first and then deflate. The first failure stops the
    // loop.
    for (auto c = codings.rbegin(); c != codings.rend() && result; ++c) {
        if (iequals(c->name, "deflate")) {
            result = Uncompress(FILEBUF_DEFLATE, max_output);
            if (result)
                putlog(LOG_DEBUG | LOG_REQUESTS, "decompressed deflate encoded file");
            else
                putlog(LOG_ERROR | LOG_REQUESTS, "failed to decompress deflate encoded content");
        } else {
            result = Uncompress(FILEBUF_GZIP, max_output);
            if (result)
                putlog(LOG_DEBUG | LOG_REQUESTS, "decompressed gzip encoded file");
            else
                putlog(LOG_ERROR | LOG_REQUESTS, "failed to decompress gzip encoded content");
        }
    }
    // Swap takes the copy's storage and leaves the copy empty, so deleting it frees nothing more.
    if (!result && original) Swap(original);
    delete original;
    return result;
}

int Filebuf::Encode(const char* accept_encoding, const char** coding) {
    if (!accept_encoding) return 0;
    bool gzip = false, deflate = false;
    // The choice is fixed: gzip when accepted, otherwise deflate. Header order and nonzero q
    // values do not rank them; only q=0 refuses a coding.
    for (const CODING& c : split_codings(accept_encoding)) {
        if (c.refused) continue;
        if (iequals(c.name, "gzip") || iequals(c.name, "x-gzip")) gzip = true;
        if (iequals(c.name, "deflate")) deflate = true;
    }
    if (gzip) {
        if (!Compress(FILEBUF_GZIP)) {
            putlog(LOG_ERROR | LOG_REQUESTS, "failed to gzip encoded file");
            return 0;
        }
        putlog(LOG_DEBUG | LOG_REQUESTS, "gzip encoded file");
        // The returned name is a string literal and stays valid for the whole program.
        if (coding) *coding = "gzip";
        return 1;
    }
    if (deflate) {
        if (!Compress(FILEBUF_ZLIB)) {
            putlog(LOG_ERROR | LOG_REQUESTS, "failed to deflate encoded file");
            return 0;
        }
        putlog(LOG_DEBUG | LOG_REQUESTS, "deflate encoded file");
        if (coding) *coding = "deflate";
        return 1;
    }
    // With no acceptable coding the content is unchanged and 0 is returned, just as on failure.
    return 0;
}
