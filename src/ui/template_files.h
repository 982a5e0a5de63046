// The files of templates/ (built-in pages, style sheet, scripts, images),
// compiled into the program at build time, so the daemon never reads them
// from its working directory.
#pragma once
#include <cstddef>

struct TEMPLATE_FILE {
    const char* name; // file name within templates/
    const unsigned char* data;
    size_t size;
};

extern const TEMPLATE_FILE template_files[];
extern const size_t template_files_count;

// The embedded file of that exact name, or null.
const TEMPLATE_FILE* template_file_find(const char* name);
