// Allocation family: zero-filling allocation that never returns null.
// A request for 0 bytes is legal and yields a distinct, freeable block.
// When the system refuses memory the failed call is logged at LOG_ERROR
// ("[system: malloc:%d:%s], in %s, unable to allocate memory"), then
// "Out of memory: %s:%d in function %s", and the process aborts.
#pragma once
#include <cstddef>

void* xmalloc_at(size_t size, const char* file, int line, const char* function);
// Like xmalloc_at but the block is not zero-filled: for work areas that are
// written before they are read.
void* xmalloc_uninit_at(size_t size, const char* file, int line, const char* function);
// A block freshly allocated from a null pointer is zero-filled; bytes gained by
// growing an existing block are not.
void* xrealloc_at(void* ptr, size_t size, const char* file, int line, const char* function);
char* xstrdup_at(const char* s, const char* file, int line, const char* function);
// Copies at most n characters, stopping at a NUL, and terminates.
char* xstrndup_at(const char* s, size_t n, const char* file, int line, const char* function);
// Copies exactly n bytes (NUL bytes included) and adds a terminating NUL.
char* xmemdup_at(const void* s, size_t n, const char* file, int line, const char* function);
void xfree(void* ptr);

// Installed as the handler that operator new calls when memory runs out.
void mem_out_of_memory_handler();
// Logs the out-of-memory line and aborts.
[[noreturn]] void mem_out_of_memory(const char* file, int line, const char* function);

#define xmalloc(size) xmalloc_at((size), __FILE__, __LINE__, __func__)
#define xmalloc_uninit(size) xmalloc_uninit_at((size), __FILE__, __LINE__, __func__)
#define xrealloc(ptr, size) xrealloc_at((ptr), (size), __FILE__, __LINE__, __func__)
#define xstrdup(s) xstrdup_at((s), __FILE__, __LINE__, __func__)
#define xstrndup(s, n) xstrndup_at((s), (n), __FILE__, __LINE__, __func__)
#define xmemdup(s, n) xmemdup_at((s), (n), __FILE__, __LINE__, __func__)
