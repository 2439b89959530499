#pragma once
// The diagnostic log, shared by every part of the program (host, controller, relay client,
// updates): one line per event that a person or a support call may need to explain later,
// "<UTC time> <level> <component> [<session>] <text>".
//
// A line names its level (info, aviso, falha), the component, the session when there is one and
// the text. It never carries a secret, a temporary code, a resume or access token, chat or
// clipboard text: callers pass error texts and names, and the session is cut to its first
// SESSION_LOG_CHARS characters (enough to find it in the relay's access log, useless to anybody
// who reads the file). Texts are made one line (control characters become spaces) so a peer's
// words cannot forge lines of their own.
//
// Every line goes to the sink (standard error unless the application set another, a rotating
// file beside it) and to a small ring in memory that "Copiar diagnóstico" copies.
//
// Threads: any thread. The application sets the sink once at start-up, before services start.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ondalume {

using LogSink = std::function<void(const std::string& line)>;

enum class LogLevel { info, warning, failure };

inline constexpr std::size_t SESSION_LOG_CHARS = 8;
inline constexpr std::size_t LOG_RING_LINES = 200;

// Replaces the sink; an empty function restores standard error.
void set_log_sink(LogSink sink);

void log_line(LogLevel level, std::string_view component, std::string_view session,
              std::string_view text);

inline void log_failure(std::string_view component, std::string_view session,
                        std::string_view text) {
    log_line(LogLevel::failure, component, session, text);
}
inline void log_warning(std::string_view component, std::string_view session,
                        std::string_view text) {
    log_line(LogLevel::warning, component, session, text);
}
inline void log_info(std::string_view component, std::string_view session, std::string_view text) {
    log_line(LogLevel::info, component, session, text);
}

// The newest lines (at most LOG_RING_LINES), oldest first.
std::vector<std::string> recent_log_lines();

}  // namespace ondalume
