// Allocation family: zero-filling allocation that never returns null.
// Running out of memory logs "Out of memory: %s:%d in function %s" and aborts.
#pragma once
#include <cstddef>

void* xmalloc_at(size_t size, const char* file, int line, const char* function);
void* xrealloc_at(void* ptr, size_t size, const char* file, int line, const char* function);
char* xstrdup_at(const char* s, const char* file, int line, const char* function);
char* xstrndup_at(const char* s, size_t n, const char* file, int line, const char* function);
void xfree(void* ptr);

// Installed as the handler that operator new calls when memory runs out.
void mem_out_of_memory_handler();
// Logs the out-of-memory line and aborts.
[[noreturn]] void mem_out_of_memory(const char* file, int line, const char* function);

#define xmalloc(size) xmalloc_at((size), __FILE__, __LINE__, __func__)
#define xrealloc(ptr, size) xrealloc_at((ptr), (size), __FILE__, __LINE__, __func__)
#define xstrdup(s) xstrdup_at((s), __FILE__, __LINE__, __func__)
#define xstrndup(s, n) xstrndup_at((s), (n), __FILE__, __LINE__, __func__)
