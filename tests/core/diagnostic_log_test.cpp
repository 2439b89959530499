// The diagnostic log: its line form, the ring that "Copiar diagnóstico" copies, and the
// rotating file in the data folder.

#include "app/core/diagnostic_file.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/diagnostic_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;

// Captures the lines for the length of a test and puts standard error back afterwards.
class CapturedLog {
public:
    // For the test's lifetime every log line goes into lines instead of the usual output.
    CapturedLog() {
        set_log_sink([this](const std::string& line) { lines.push_back(line); });
    }
    ~CapturedLog() { set_log_sink({}); }
    std::vector<std::string> lines;
};

// The part of a line after its time stamp.
std::string without_time(const std::string& line) {
    // find gives the space after the time stamp; on a line with no space, npos + 1 wraps to 0 and
    // the whole line is returned.
    return line.substr(line.find(' ') + 1);
}

// The newline becomes a space and the escape byte is dropped, keeping "[2J". The session is cut to
// eight characters plus an ellipsis, so "lan-0123456789abcdef" becomes "lan-0123…". An empty
// session leaves out the brackets.
TEST(DiagnosticLog, one_line_per_event_with_level_component_short_session_and_text) {
    CapturedLog log;
    log_failure("host", "lan-0123456789abcdef", "falha ao enviar: x\ny\x1b[2J");
    log_warning("controller", "123456789", "conexão terminou");
    log_info("app", "", "iniciado");
    ASSERT_EQ(log.lines.size(), 3U);
    EXPECT_EQ(without_time(log.lines[0]), "falha host [lan-0123…] falha ao enviar: x y [2J");
    EXPECT_EQ(without_time(log.lines[1]), "aviso controller [12345678…] conexão terminou");
    EXPECT_EQ(without_time(log.lines[2]), "info app iniciado");
    EXPECT_EQ(log.lines[0].find("456789abcdef"), std::string::npos) << "the session is cut";
}

TEST(DiagnosticLog, the_ring_keeps_the_newest_lines_in_order) {
    CapturedLog log;
    for (std::size_t i = 0; i < LOG_RING_LINES + 50; ++i) {
        log_info("teste", "", "linha " + std::to_string(i));
    }
    const auto recent = recent_log_lines();
    ASSERT_EQ(recent.size(), LOG_RING_LINES);
    EXPECT_EQ(without_time(recent.front()), "info teste linha 50");
    EXPECT_EQ(without_time(recent.back()), "info teste linha " + std::to_string(LOG_RING_LINES + 49));
}

TEST(DiagnosticLog, the_file_rotates_at_its_size_and_keeps_a_bounded_number_of_old_files) {
    test::TempDir dir;
    const fs::path file = dir.path() / DIAGNOSTIC_FILE_NAME;
    // The checks below bound each file at 400 bytes and keep two old files besides the current
    // one.
    set_log_sink(rotating_file_sink(file, 400, 2, false));
    for (int i = 0; i < 100; ++i) {
        log_info("teste", "", "linha número " + std::to_string(i));
    }
    set_log_sink({});

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
        EXPECT_LE(fs::file_size(entry.path()), 400U) << entry.path();
        // Every file, rotated ones included, must be readable and writable by the owner only.
        EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"diagnostico.log", "diagnostico.log.1",
                                               "diagnostico.log.2"}));
    const std::string newest = test::read_file(file);
    EXPECT_NE(newest.find("linha número 99\n"), std::string::npos);
    EXPECT_EQ(test::read_file(dir.path() / "diagnostico.log.2").find("linha número 0\n"),
              std::string::npos)
        << "the oldest lines are gone";
}

}  // namespace
}  // namespace ondalume
