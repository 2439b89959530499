/*
 * Reads the check interval from the `updates` settings and turns it into a timer period.
 * auto_check_hours accepts a number, a boolean or numeric text, maps a missing value or zero to 6
 * hours and throws on anything else. periodic_check_interval then yields milliseconds only for
 * positive hours.
 */
#include "app/ui/update_schedule.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace ondalume {

namespace {

constexpr double DEFAULT_HOURS = 6.0;

// Trims surrounding whitespace. Text that is blank after trimming returns 0, which the caller then
// replaces with the default.
double parse_number(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return 0.0;  // empty text counts like a missing value
    }
    std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
    const char* first = text.data() + begin;
    const char* last = text.data() + end;
    // from_chars rejects a leading "+", so the sign is skipped here. A lone "+" leaves an empty
    // range and throws.
    if (*first == '+') {
        ++first;
    }
    double value = 0.0;
    auto [next, error] = std::from_chars(first, last, value);
    // The whole trimmed text must parse, so "6h" throws because next stops before "h". A parsed
    // "inf" or "nan" also throws, through the isfinite check.
    if (error != std::errc() || next != last || !std::isfinite(value)) {
        throw std::runtime_error("Intervalo de verificação de atualizações inválido: " + text);
    }
    return value;
}

}  // namespace

double auto_check_hours(const nlohmann::json& update_settings) {
    if (!update_settings.is_object()) {
        return DEFAULT_HOURS;
    }
    auto it = update_settings.find("auto_check_hours");
    if (it == update_settings.end() || it->is_null()) {
        return DEFAULT_HOURS;
    }
    double hours = 0.0;
    if (it->is_number()) {
        hours = it->get<double>();
    } else if (it->is_boolean()) {
        // true means one hour; false gives 0, which becomes 6 below.
        hours = it->get<bool>() ? 1.0 : 0.0;
    } else if (it->is_string()) {
        hours = parse_number(it->get<std::string>());
    } else {
        throw std::runtime_error("Intervalo de verificação de atualizações inválido: " +
                                 it->dump());
    }
    // Only an exact zero is replaced. A negative value such as "-1" passes through, and
    // periodic_check_interval turns it into nullopt.
    return hours == 0.0 ? DEFAULT_HOURS : hours;
}

std::optional<std::chrono::milliseconds> periodic_check_interval(double hours) {
    // The negated comparison also treats NaN as off, not only zero and negatives.
    if (!(hours > 0.0)) {
        return std::nullopt;
    }
    const double ms = hours * 3600.0 * 1000.0;
    const double most = static_cast<double>(std::numeric_limits<int>::max());
    // The result is capped at INT_MAX because callers store it in an int QTimer interval. For
    // example, 6 h gives 21,600,000 ms, while 1000 h gives 3.6e9 ms and is cut to 2,147,483,647 ms
    // (about 596.5 h).
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(std::round(ms), most)));
}

}  // namespace ondalume
