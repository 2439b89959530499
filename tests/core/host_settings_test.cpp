// The host's settings file and the desktop portal's restore token kept in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/host_settings.hpp"
#include "protocol/diagnostic_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Captures log lines for the test's lifetime; all joins them so a search covers every line.
struct CapturedLog {
    std::vector<std::string> lines;
    CapturedLog() {
        set_log_sink([this](const std::string& line) { lines.push_back(line); });
    }
    ~CapturedLog() { set_log_sink({}); }
    std::string all() const {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
};

// A missing file reads as no token. A save keeps unrelated keys such as "other", leaves the file
// owner-only, and clearing the token with "" keeps them too. The token text must never reach the
// log.
TEST(HostSettings, the_token_is_kept_beside_other_settings_privately_and_never_logged) {
    TempDir dir;
    CapturedLog log;
    EXPECT_EQ(load_portal_restore_token(dir.path()), "");  // no file yet

    write_file(dir / "host_settings.json", R"({"other": 7})");
    const std::string token = "9f6a2c1e-restore-4b1d";
    save_portal_restore_token(dir.path(), token);
    EXPECT_EQ(load_portal_restore_token(dir.path()), token);
    const auto saved = nlohmann::json::parse(read_file(dir / "host_settings.json"));
    EXPECT_EQ(saved["other"], 7);
    EXPECT_EQ(std::filesystem::status(dir / "host_settings.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    save_portal_restore_token(dir.path(), "");
    EXPECT_EQ(load_portal_restore_token(dir.path()), "");
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "host_settings.json"))["other"], 7);
    EXPECT_EQ(log.all().find(token), std::string::npos) << log.all();
}

// Unparsable, non-object and oversized files each read as no token and log a line. The next save
// moves the old bytes to ".unreadable" unchanged and writes a fresh file.
TEST(HostSettings, bad_files_and_bad_tokens_lose_nothing) {
    struct Case {
        const char* what;
        std::string content;  // the file as found
    };
    const Case cases[] = {
        {"not json", "{\"portal_restore_token\": "},
        {"not an object", "[1, 2]"},
        {"too large", std::string(MAX_HOST_SETTINGS_BYTES + 1, ' ') + "{}"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        CapturedLog log;
        write_file(dir / "host_settings.json", c.content);
        EXPECT_EQ(load_portal_restore_token(dir.path()), "") << c.what;
        EXPECT_FALSE(log.lines.empty()) << c.what;
        // The next save sets the unreadable file aside, whole, and writes a good one.
        save_portal_restore_token(dir.path(), "abc");
        EXPECT_EQ(load_portal_restore_token(dir.path()), "abc") << c.what;
        EXPECT_EQ(read_file(dir / "host_settings.json.unreadable"), c.content) << c.what;
    }

    TempDir dir;
    save_portal_restore_token(dir.path(), "kept");
    // A token with a newline or one byte over MAX_PORTAL_TOKEN_BYTES is refused on save, and the
    // stored "kept" stays.
    for (const std::string& bad :
         {std::string("two\nlines"), std::string(MAX_PORTAL_TOKEN_BYTES + 1, 'x')}) {
        save_portal_restore_token(dir.path(), bad);
        EXPECT_EQ(load_portal_restore_token(dir.path()), "kept");
    }
    // A token that a hand edit made too long or odd is not handed to the portal.
    write_file(
        dir / "host_settings.json",
        nlohmann::json{{"portal_restore_token", std::string(MAX_PORTAL_TOKEN_BYTES + 1, 'y')}}
            .dump());
    EXPECT_EQ(load_portal_restore_token(dir.path()), "");
    // A token that is not a string reads as none.
    write_file(dir / "host_settings.json", R"({"portal_restore_token": 12})");
    EXPECT_EQ(load_portal_restore_token(dir.path()), "");
}

// The settings file is passed as the data folder, so the save fails. The earlier "first" stays
// readable, and the failure is logged without the new token.
TEST(HostSettings, a_folder_that_cannot_be_written_keeps_the_old_file_and_logs) {
    TempDir dir;
    save_portal_restore_token(dir.path(), "first");
    CapturedLog log;
    // The data folder is a file here: nothing can be written into it.
    save_portal_restore_token(dir / "host_settings.json", "second");
    EXPECT_EQ(load_portal_restore_token(dir.path()), "first");
    EXPECT_FALSE(log.lines.empty());
    EXPECT_EQ(log.all().find("second"), std::string::npos);
}

}  // namespace
}  // namespace ondalume
