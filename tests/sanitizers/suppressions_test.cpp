// The project's ThreadSanitizer suppressions leave a race between two threads of ours reported:
// they name third-party libraries (Qt, GLib, libdbus, Xlib), and a report is hidden only when one
// of its accesses runs under one of them.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace ondalume {
namespace {

// Runs the probe with the suppressions and its reports in a folder of the test's own (never
// the run's report folder: these races are meant). Returns the exit status, or -1.
int run_probe(const std::string& mode, const std::filesystem::path& reports) {
    const char* probe = std::getenv("ONDALUME_TSAN_RACE_PROBE");
    if (probe == nullptr) {
        return -1;
    }
    const auto suppressions = test::source_dir() / "cmake" / "sanitizers" / "tsan.supp";
    std::vector<std::string> variables;
    for (char** item = environ; *item != nullptr; ++item) {
        if (std::string(*item).rfind("TSAN_OPTIONS=", 0) != 0) {
            variables.emplace_back(*item);
        }
    }
    variables.push_back("TSAN_OPTIONS=halt_on_error=0:exitcode=66:suppressions=" +
                        suppressions.string() + ":log_path=" + (reports / "tsan").string());
    std::vector<char*> envp;
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string program = probe;
    std::string argument = mode;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, probe, nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string all_reports(const std::filesystem::path& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        text += test::read_file(entry.path());
    }
    return text;
}

struct ProbeCase {
    const char* mode;
    bool reported;
    const char* writer;  // the function of ours the report must name
};

TEST(TsanSuppressions, a_race_between_two_threads_of_ours_is_reported_and_a_locked_write_is_not) {
    const ProbeCase cases[] = {
        {"field", true, "write_field"},
        {"global", true, "write_global"},
        {"locked", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        test::TempDir reports;
        const int status = run_probe(c.mode, reports.path());
        const std::string text = all_reports(reports.path());
        if (c.reported) {
            EXPECT_EQ(status, 66);
            EXPECT_NE(text.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << text;
            EXPECT_NE(text.find(c.writer), std::string::npos) << text;
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(text, "");
        }
    }
}

}  // namespace
}  // namespace ondalume
