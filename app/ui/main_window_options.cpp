/*
 * Builds the MainWindowOptions used in production, changing only the two ports that the
 * environment lookup may override. It also checks at compile time that the header's written-out
 * port defaults match the core constants. A missing variable, or one that is not a port number,
 * leaves that port at its default.
 */
#include "app/ui/main_window_options.hpp"

#include <charconv>

#include "app/core/constants.hpp"

namespace ondalume {

// If either default in the header drifts from the value in app/core/constants.hpp, the build fails
// here.
static_assert(DEFAULT_SESSION_PORT == TCP_PORT);
static_assert(DEFAULT_DISCOVERY_PORT == DISCOVERY_PORT);

namespace {

// Returns the port only when the whole value is a decimal number from 1 to 65535, and nullopt
// otherwise.
std::optional<std::uint16_t> port_from(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    unsigned number = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    auto [next, error] = std::from_chars(begin, end, number);
    // "45890" gives 45890. "45890x" fails because next stops before end, and "0" and "70000" fail
    // the range check. "-1" fails because from_chars into an unsigned does not accept a minus
    // sign.
    if (error != std::errc() || next != end || number == 0 || number > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(number);
}

}  // namespace

MainWindowOptions main_window_options_from_environment(const EnvLookup& env) {
    MainWindowOptions options;
    if (auto port = port_from(env, "ONDALUME_TCP_PORT")) {
        options.tcp_port = *port;
    }
    if (auto port = port_from(env, "ONDALUME_DISCOVERY_PORT")) {
        options.discovery_port = *port;
    }
    return options;
}

}  // namespace ondalume
