#pragma once
// The relay's activity log: one line per event on standard error (systemd's journal keeps it).
// Callers never pass passwords, tokens, codes or TOTP secrets.

#include <string_view>

namespace ondalume {

void relay_log(std::string_view text);
// Turns the log off (tests and benchmarks that start many connections).
void set_relay_log_enabled(bool enabled);

}  // namespace ondalume
