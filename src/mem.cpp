/*
 * Allocation wrappers that never return null: a failed allocation logs the caller's file, line and
 * function, then aborts. xmalloc_at zero-fills through calloc, and a zero-byte request gets one
 * byte.
 */
#include "mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"

void mem_out_of_memory(const char* file, int line, const char* function) {
    putlog(LOG_ADVICE, "Out of memory: %s:%d in function %s", file, line, function);
    abort();
}

// A new-handler takes no arguments, so this reports its own file tag and line, with operator new
// as the function, instead of the failing caller.
void mem_out_of_memory_handler() { mem_out_of_memory("src/mem", __LINE__, "operator new"); }

void* xmalloc_at(size_t size, const char* file, int line, const char* function) {
    // A zero-byte request is legal: hand out a one-byte block so callers
    // always get a distinct, freeable pointer.
    void* p = calloc(1, size ? size : 1);
    if (!p) mem_out_of_memory(file, line, function);
    return p;
}

void* xrealloc_at(void* ptr, size_t size, const char* file, int line, const char* function) {
    void* p = realloc(ptr, size ? size : 1);
    if (!p) mem_out_of_memory(file, line, function);
    return p;
}

char* xstrdup_at(const char* s, const char* file, int line, const char* function) {
    if (!s) return nullptr;
    return xstrndup_at(s, strlen(s), file, line, function);
}

char* xstrndup_at(const char* s, size_t n, const char* file, int line, const char* function) {
    if (!s) return nullptr;
    // strnlen stops at n, so s need not be terminated within n bytes; e.g. s "abcdef" with n 3
    // copies "abc" into a 4-byte block.
    size_t len = strnlen(s, n);
    char* p = static_cast<char*>(xmalloc_at(len + 1, file, line, function));
    memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

void xfree(void* ptr) { free(ptr); }
