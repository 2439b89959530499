#include "protocol/diagnostic_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace ondalume {
namespace {

std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& current_sink() {
    static LogSink sink;
    return sink;
}

void append_one_line(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte < 0x20 || byte == 0x7F ? ' ' : c);
    }
}

}  // namespace

void set_log_sink(LogSink sink) {
    std::lock_guard lock(sink_mutex());
    current_sink() = std::move(sink);
}

void log_failure(std::string_view component, std::string_view session, std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string line = stamp;
    line += ' ';
    append_one_line(line, component);
    if (!session.empty()) {
        line += " [";
        append_one_line(line, session);
        line += ']';
    }
    line += ' ';
    append_one_line(line, text);

    std::lock_guard lock(sink_mutex());
    if (current_sink()) {
        current_sink()(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

}  // namespace ondalume
