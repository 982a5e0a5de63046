/*
 * Matches a connection's names against an entry's list; the first listed name that the connection
 * holds decides the result.
 */
#include "policy/profile_match.h"

#include <algorithm>

bool profile_find(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    if (want.empty()) return true;
    if (have.empty()) return false;
    bool negated = false;
    for (const std::string& entry : want) {
        bool negate = !entry.empty() && entry[0] == '!';
        const std::string name = negate ? entry.substr(1) : entry;
        negated = negated || negate;
        if (std::find(have.begin(), have.end(), name) != have.end()) return !negate;
    }
    // When no listed name is present, the list accepts only if it held a negation, so ["!a"]
    // accepts ["b"] but ["a"] refuses it.
    return negated;
}
