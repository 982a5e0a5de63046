// Filebuf: the growable byte buffer for bodies, pages, files and header text,
// with in-place gzip/deflate compression. STACK_T: a list of text lines.
#pragma once
#include <cstdint>

// One line of a line list; the list is referred to by its first node.
struct STACK_T {
    STACK_T* next; // following line
    STACK_T* prev; // preceding line
    char* text;    // heap-allocated, NUL-terminated
};

// Frees a whole line list (any node of it may be given; null is fine).
void stack_free(STACK_T* stack);

// Compression formats of Compress/Uncompress.
enum : int {
    FILEBUF_DEFLATE = 0, // raw deflate; Uncompress also accepts zlib-wrapped data
    FILEBUF_GZIP = 1,    // gzip member(s)
    FILEBUF_ZLIB = 2,    // zlib wrapper (what the HTTP coding "deflate" means)
};

// Default limit of the decompressed size: a small body that inflates beyond
// it is refused instead of filling the memory.
constexpr uint64_t FILEBUF_MAX_UNCOMPRESSED = 256ull * 1024 * 1024;

class Filebuf {
  public:
    // Content is data[0 .. size); there is no terminating NUL.
    uint64_t size = 0;
    uint64_t capacity = 0;
    char* data = nullptr;

    Filebuf() = default;
    ~Filebuf();
    Filebuf(const Filebuf&) = delete;
    Filebuf& operator=(const Filebuf&) = delete;

    // Sets the size; capacity follows in 64 KiB steps, shrinking by more than
    // 64 KiB gives memory back, size 0 keeps the storage.
    void Resize(uint64_t n);
    // Room for n bytes of content that are on their way (a body of known
    // length): the capacity grows to them at once, and Resize does not give
    // it back until Shorten.
    void Reserve(uint64_t n);
    void Add(const void* bytes, uint64_t length);
    // Appends at most 16383 characters of formatted text.
    void Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Replaces bytes [start, end) by the NUL-terminated text.
    void Replace(uint64_t start, uint64_t end, const char* text);
    // Removes the first count bytes.
    void Trim(uint64_t count);
    // Releases unused capacity.
    void Shorten();
    // Independent copy (caller deletes it).
    Filebuf* Dup() const;
    // Moves the other buffer's storage into this one (null: become empty).
    void Swap(Filebuf* other);
    // Splits the content into lines at LF (CR stays in the line); null
    // without storage. Free with stack_free.
    STACK_T* to_stack() const;

    // Writes the whole content: bytes written or -1.
    int64_t Save(int fd) const;
    // Replaces the file at path with the content, atomically for regular
    // files: bytes written or -1 (the old file stays intact on failure).
    int64_t Save(const char* path) const;
    // Appends a whole file: bytes read or -1 (nothing appended on failure).
    int64_t Read(const char* path);

    // In-place (de)compression, FILEBUF_* mode; 1 on success, 0 on failure
    // (content unchanged).
    int Compress(int mode);
    int Uncompress(int mode, uint64_t max_output = FILEBUF_MAX_UNCOMPRESSED);

    // Decodes by a Content-Encoding value (codings undone last to first;
    // "identity" or empty: nothing to do). 1 if decoded, else 0.
    int Decode(const char* content_encoding, uint64_t max_output = FILEBUF_MAX_UNCOMPRESSED);
    // Compresses by an Accept-Encoding value, gzip preferred over deflate;
    // 1 if encoded, with *coding set to "gzip" or "deflate" (the value for
    // the response's Content-Encoding), else 0.
    int Encode(const char* accept_encoding, const char** coding = nullptr);
    // Decode(CONNECTION_T*) and Encode(CONNECTION_T*), which read and update
    // the header fields of the connection, join these once the header model
    // is in place.

  private:
    uint64_t reserved_ = 0; // the capacity Reserve asked for
    char* reserve_tail(uint64_t want, uint64_t limit);
};

// Logs a zlib status as an error.
void zlib_error(int status);
