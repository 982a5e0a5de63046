// The exception of the configuration model: thrown by every conversion of
// configuration text and by lookups that find nothing.
#pragma once
#include <exception>

struct ConfigError : std::exception {
    const char* what() const noexcept override { return "configuration error"; }
};
