#pragma once
// When automatic update checks run, read from the `updates` block of the relay configuration.

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

namespace ondalume {

// Hours between automatic checks: `auto_check_hours` read as a number; missing, null, empty
// text or zero give 6. Throws std::runtime_error when the value cannot be read as a number
// (the start-up then fails like any other unreadable configuration).
double auto_check_hours(const nlohmann::json& update_settings);

// The repeating interval for that many hours, or nullopt when the periodic check is off (a
// negative value leaves only the first check after start). Intervals too long for a timer are
// cut to the longest one it takes.
std::optional<std::chrono::milliseconds> periodic_check_interval(double hours);

}  // namespace ondalume
