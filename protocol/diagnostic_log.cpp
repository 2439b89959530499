/*
 * Builds each log line from a UTC timestamp, a level word, the component, a shortened session and
 * the text. Under one mutex it then appends the line to a ring of at most LOG_RING_LINES lines and
 * hands it to the sink or to standard error. The shared state is a function-local static, created
 * on first use by any of the three functions.
 */
#include "protocol/diagnostic_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

namespace ondalume {
namespace {

struct LogState {
    std::mutex mutex;
    LogSink sink;
    std::deque<std::string> ring;
};

LogState& state() {
    static LogState instance;
    return instance;
}

void append_one_line(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass untouched, so UTF-8 text keeps its characters; only C0
        // controls and DEL become spaces.
        out.push_back(byte < 0x20 || byte == 0x7F ? ' ' : c);
    }
}

const char* level_word(LogLevel level) {
    switch (level) {
        case LogLevel::info:
            return "info";
        case LogLevel::warning:
            return "aviso";
        case LogLevel::failure:
            break;
    }
    return "falha";
}

}  // namespace

void set_log_sink(LogSink sink) {
    std::lock_guard lock(state().mutex);
    state().sink = std::move(sink);
}

void log_line(LogLevel level, std::string_view component, std::string_view session,
              std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string line = stamp;
    line += ' ';
    line += level_word(level);
    line += ' ';
    append_one_line(line, component);
    if (!session.empty()) {
        line += " [";
        // The cut counts bytes; for example a 36-character session logs its first 8 followed by
        // '…'.
        append_one_line(line, session.substr(0, SESSION_LOG_CHARS));
        if (session.size() > SESSION_LOG_CHARS) {
            line += "…";
        }
        line += ']';
    }
    line += ' ';
    append_one_line(line, text);

    LogState& log = state();
    std::lock_guard lock(log.mutex);
    log.ring.push_back(line);
    if (log.ring.size() > LOG_RING_LINES) {
        log.ring.pop_front();
    }
    // The sink runs with the mutex held, so lines reach it one at a time and in ring order.
    if (log.sink) {
        log.sink(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

std::vector<std::string> recent_log_lines() {
    LogState& log = state();
    std::lock_guard lock(log.mutex);
    return {log.ring.begin(), log.ring.end()};
}

}  // namespace ondalume
