// The list matching rule every section applies to its entries' groups and
// profiles.
#pragma once
#include <string>
#include <vector>

// Whether the list `want` (an entry's groups or profiles) accepts the list
// `have` (the connection's groups or profiles). Names compare exactly; an
// entry "!name" is negated. Empty want accepts everything; empty have is
// refused by any non-empty want.
bool profile_find(const std::vector<std::string>& have, const std::vector<std::string>& want);
