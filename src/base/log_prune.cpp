// Bounding the renamed old files of a log.
#include "base/log_prune.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <string_view>
#include <tuple>
#include <utility>
#include <unistd.h>

namespace {

// Splits path into its folder (with the trailing '/', or "" for the current
// folder) and its file name.
void split_path(const std::string& path, std::string& dir, std::string& name) {
    // For example, "logs/proxy.log" gives dir "logs/" and name "proxy.log", while "proxy.log"
    // gives dir "" and name "proxy.log".
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// One renamed file. stamp holds its 14 leading digits, sequence holds its ".N" number (0 when it
// has none), and file holds its name without the folder.
struct Generation {
    std::string stamp;
    long sequence;
    std::string file;
};

// "<14 digits>-<name>[.N][.gz]": the stamp and sequence, or false.
bool parse_generation(std::string_view file, const std::string& name, Generation& out) {
    // The shortest match is the 14 digits, '-' and the log's name with nothing after it.
    if (file.size() < 15 + name.size() || file[14] != '-') return false;
    for (int i = 0; i < 14; i++)
        if (!isdigit(static_cast<unsigned char>(file[i]))) return false;
    std::string_view rest = file.substr(15);
    if (rest.substr(0, name.size()) != name) return false;
    rest.remove_prefix(name.size());
    // ".gz" is removed first, so the plain file and the compressed file of one rotation parse to
    // the same stamp and sequence.
    if (rest.size() >= 3 && rest.substr(rest.size() - 3) == ".gz") rest.remove_suffix(3);
    long sequence = 0;
    if (!rest.empty()) {
        // Only ".N" with 1 to 4 digits is accepted, so strtol cannot overflow. Another log whose
        // name merely starts with this one (such as "proxy.log2" for "proxy.log") fails here.
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > 5) return false;
        for (char c : rest.substr(1))
            if (!isdigit(static_cast<unsigned char>(c))) return false;
        sequence = strtol(std::string(rest.substr(1)).c_str(), nullptr, 10);
    }
    out.stamp = std::string(file.substr(0, 14));
    out.sequence = sequence;
    out.file = std::string(file);
    return true;
}

} // namespace

namespace {
// Every renamed file of the log at path, oldest first; `dir` gets the folder.
std::vector<Generation> generations_of(const char* path, std::string& dir) {
    std::vector<Generation> generations;
    // With a null or empty path, the list is empty and dir is left as it was.
    if (!path || !*path) return generations;
    std::string name;
    split_path(path, dir, name);
    if (name.empty()) return generations;
    // An empty dir means the current folder.
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return generations;
    while (struct dirent* entry = readdir(d)) {
        Generation g;
        if (parse_generation(entry->d_name, name, g)) generations.push_back(std::move(g));
    }
    closedir(d);
    // All stamps have 14 digits, so comparing them as strings orders them by value. The file name
    // breaks ties, which puts the plain file before its ".gz" twin.
    std::sort(generations.begin(), generations.end(), [](const Generation& a, const Generation& b) {
        return std::tie(a.stamp, a.sequence, a.file) < std::tie(b.stamp, b.sequence, b.file);
    });
    return generations;
}
} // namespace

std::vector<std::string> log_generations(const char* path) {
    std::string dir;
    std::vector<std::string> found;
    for (const Generation& g : generations_of(path, dir))
        found.push_back(dir + g.file);
    return found;
}

void log_prune_generations(const char* path, int keep) {
    // A keep of zero or less keeps every file.
    if (keep <= 0) return;
    std::string dir;
    std::vector<Generation> generations = generations_of(path, dir);
    // A generation being compressed has two files (plain and .gz): count
    // rotations, not files.
    std::vector<std::pair<std::string, long>> keys;
    // The list is sorted, so the files of one rotation are neighbours and each rotation is counted
    // once.
    for (const Generation& g : generations)
        if (keys.empty() || keys.back() != std::make_pair(g.stamp, g.sequence))
            keys.emplace_back(g.stamp, g.sequence);
    if (keys.size() <= static_cast<size_t>(keep)) return;
    // Example: with five rotations and keep 2, newest_dropped is keys[2], so the three oldest
    // rotations are removed, plain and .gz alike. A failed unlink is ignored.
    auto newest_dropped = keys[keys.size() - static_cast<size_t>(keep) - 1];
    for (const Generation& g : generations)
        if (std::make_pair(g.stamp, g.sequence) <= newest_dropped) unlink((dir + g.file).c_str());
}
