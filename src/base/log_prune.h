// Bounding the renamed old files of a log.
#pragma once
#include <string>
#include <vector>

// The renamed old files of the log at path ("<dir>/<YYYYmmddHHMMSS>-<name>",
// with ".N" for a second rotation in the same second, and ".gz" once
// compressed), oldest first.
std::vector<std::string> log_generations(const char* path);
// Deletes the oldest renamed files of the log at path beyond `keep`; 0
// keeps all. Does not log (it runs under the log file's lock).
void log_prune_generations(const char* path, int keep);
