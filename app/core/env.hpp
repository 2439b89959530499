#pragma once
// Environment access that tests can replace: functions that read environment variables take an
// EnvLookup, and production code passes process_env.

#include <functional>
#include <optional>
#include <string>

namespace ondalume {

// Value of the named variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the process environment (getenv). Safe to call from any thread as long as nobody
// modifies the environment at the same time, which this program never does after start-up.
std::optional<std::string> process_env(const char* name);

}  // namespace ondalume
