#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/core/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;

TEST(AppDataDir, prefers_non_empty_localappdata_and_creates_parents) {
    struct Case {
        const char* label;
        std::optional<std::string> local;  // relative to the temp folder
        fs::path expected;                 // relative to the temp folder
    };
    const Case cases[] = {
        {"LOCALAPPDATA set", "local/nested", "local/nested/Ondalume"},
        {"LOCALAPPDATA empty", "", "home/user/.ondalume"},
        {"LOCALAPPDATA unset", std::nullopt, "home/user/.ondalume"},
    };
    for (const auto& c : cases) {
        test::TempDir root;
        const fs::path home = root / "home/user";
        auto env = [&](const char* name) -> std::optional<std::string> {
            const std::string key = name;
            if (key == "HOME") return home.string();
            if (key == "LOCALAPPDATA" && c.local) {
                return c.local->empty() ? std::string() : (root / *c.local).string();
            }
            return std::nullopt;
        };
        const fs::path folder = app_data_dir(env);
        EXPECT_EQ(folder, root.path() / c.expected) << c.label;
        EXPECT_TRUE(fs::is_directory(folder)) << c.label;
        // A second call finds the folder in place and answers the same.
        EXPECT_EQ(app_data_dir(env), folder) << c.label;
    }
}

TEST(AppDataDir, reports_a_folder_that_cannot_be_created) {
    test::TempDir root;
    test::write_file(root / "blocked", "a file where a folder should go");
    auto env = [&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "LOCALAPPDATA") return (root / "blocked").string();
        return std::nullopt;
    };
    EXPECT_THROW(app_data_dir(env), fs::filesystem_error);
}

TEST(ResourceDir, defaults_to_the_program_folder_and_accepts_an_override) {
    test::TempDir elsewhere;
    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere.path());
    const fs::path folder = resource_dir();
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(folder / "core_tests")) << folder;

    set_resource_dir(elsewhere.path());
    EXPECT_EQ(resource_dir(), elsewhere.path());
    EXPECT_EQ(resource_path("assets/ondalume.ico"), elsewhere.path() / "assets" / "ondalume.ico");
    set_resource_dir(folder);
}

}  // namespace
}  // namespace ondalume
