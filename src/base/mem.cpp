/*
 * Wraps the C allocation calls so that callers never see a null pointer. A zero-byte request
 * becomes a one-byte request, so every call returns a block that can be freed. When the system
 * refuses memory, the failed call is logged with errno and the caller's function, then
 * mem_out_of_memory logs the call site and aborts. Every string copy goes through xmemdup_at,
 * which adds the terminating NUL.
 */
#include "base/mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

void mem_out_of_memory(const char* file, int line, const char* function) {
    putlog(LOG_ADVICE, "Out of memory: %s:%d in function %s", file, line, function);
    // Ends the process at once, with no cleanup and no return; the earlier putlog is the only
    // trace of the failure.
    abort();
}

void mem_out_of_memory_handler() {
    // operator new gives its handler no call site, so the file, line and function are fixed here.
    mem_out_of_memory("src/mem", __LINE__, "operator new");
}

namespace {

// An allocation that failed ends the process after saying so.
void* allocated(void* p, const char* file, int line, const char* function) {
    if (!p) {
        // errno is saved first, because putlog may change it before it is printed.
        int e = errno;
        char text[128];
        putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", e,
               strerror_r(e, text, sizeof text), function);
        mem_out_of_memory(file, line, function);
    }
    return p;
}

} // namespace

void* xmalloc_at(size_t size, const char* file, int line, const char* function) {
    // A zero-byte request is legal: hand out a one-byte block so callers
    // always get a distinct, freeable pointer.
    return allocated(calloc(1, size ? size : 1), file, line, function);
}

void* xmalloc_uninit_at(size_t size, const char* file, int line, const char* function) {
    return allocated(malloc(size ? size : 1), file, line, function);
}

void* xrealloc_at(void* ptr, size_t size, const char* file, int line, const char* function) {
    // A null pointer is served as a fresh, zero-filled allocation rather than a realloc.
    if (!ptr) return xmalloc_at(size, file, line, function);
    void* p = realloc(ptr, size ? size : 1);
    if (!p) {
        int e = errno;
        char text[128];
        putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory", e,
               strerror_r(e, text, sizeof text), function, size);
        mem_out_of_memory(file, line, function);
    }
    return p;
}

char* xstrdup_at(const char* s, const char* file, int line, const char* function) {
    if (!s) return nullptr;
    return xmemdup_at(s, strlen(s), file, line, function);
}

char* xstrndup_at(const char* s, size_t n, const char* file, int line, const char* function) {
    if (!s) return nullptr;
    // strnlen stops at the first NUL or after n bytes, whichever comes first, so a string shorter
    // than n is copied only to its NUL.
    return xmemdup_at(s, strnlen(s, n), file, line, function);
}

char* xmemdup_at(const void* s, size_t n, const char* file, int line, const char* function) {
    if (!s) return nullptr;
    // n + 1 would wrap to 0 here, so this size is treated as a failed allocation.
    if (n == SIZE_MAX) mem_out_of_memory(file, line, function);
    // Every byte is written below: no need to zero the block first.
    char* p = static_cast<char*>(xmalloc_uninit_at(n + 1, file, line, function));
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

void xfree(void* ptr) {
    free(ptr);
}
