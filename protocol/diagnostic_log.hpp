#pragma once
// The diagnostic log: one line for every failure that a person or a support call may need to
// explain later ("<UTC time> <component> [<session>] <text>").
//
// A line names the component, the session token when there is one, and the error text. It
// never carries a secret, a temporary code, a resume or access token, chat or clipboard text.
// Texts are made one line (control characters become spaces) so a peer's words cannot forge
// lines of their own.
//
// Threads: any thread. The default sink writes to standard error; the application may set
// another one (a file) once at start-up, before services start.

#include <functional>
#include <string>
#include <string_view>

namespace ondalume {

using LogSink = std::function<void(const std::string& line)>;

// Replaces the sink; an empty function restores standard error.
void set_log_sink(LogSink sink);

void log_failure(std::string_view component, std::string_view session, std::string_view text);

}  // namespace ondalume
