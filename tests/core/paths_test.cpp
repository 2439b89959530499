/*
 * Tests the data-folder and resource-folder functions without touching the real environment.
 * app_data_dir gets a lookup lambda that maps HOME and LOCALAPPDATA into a fresh temporary root.
 * prepare_data_dir is run on folders seeded with state files, loose permissions and temporaries
 * whose names carry a writer's process id or a fixed name, with chosen modification times. The
 * result is then compared file by file. resource_dir is read with the working directory moved
 * away, then overridden, and the override is put back at the end.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    // An empty LOCALAPPDATA is treated like an unset one, so both fall back to HOME/.ondalume,
    // while a set value gets the Ondalume folder beneath it.
    const Case cases[] = {
        {"LOCALAPPDATA set", "local/nested", "local/nested/Ondalume"},
        {"LOCALAPPDATA empty", "", "home/user/.ondalume"},
        {"LOCALAPPDATA unset", std::nullopt, "home/user/.ondalume"},
    };
    for (const auto& c : cases) {
        test::TempDir root;
        const fs::path home = root / "home/user";
        // Only HOME and LOCALAPPDATA answer. For the empty case the lambda returns an empty string
        // rather than nullopt, so a variable that is present but empty is tested apart from one
        // that is missing.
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
        // The folder, including a nested one it had to create, must be mode 0700 (owner_all), not
        // whatever the umask would give.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all)
            << c.label;
        // A second call finds the folder in place and answers the same.
        EXPECT_EQ(app_data_dir(env), folder) << c.label;
    }
}

TEST(AppDataDir, reports_a_folder_that_cannot_be_created) {
    test::TempDir root;
    // LOCALAPPDATA points at a regular file, so creating "blocked/Ondalume" beneath it must fail
    // and surface as a filesystem_error rather than a returned path.
    test::write_file(root / "blocked", "a file where a folder should go");
    auto env = [&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "LOCALAPPDATA") return (root / "blocked").string();
        return std::nullopt;
    };
    EXPECT_THROW(app_data_dir(env), fs::filesystem_error);
}

// A process id that ran and is gone: a child that exited and was reaped.
pid_t finished_process_id() {
    // _exit in the child skips atexit handlers and stdio flushing, so the forked copy never runs
    // gtest's teardown. waitpid then reaps it, so the id no longer names a live process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(AppDataDir, start_up_makes_an_older_installation_private_and_drops_abandoned_temporaries) {
    test::TempDir root;
    const fs::path data = root / "Ondalume";
    fs::create_directories(data / "recent-previews");
    const std::string gone = std::to_string(finished_process_id());
    const std::string running = std::to_string(::getpid());
    // Everything here must survive unchanged apart from its mode, including the temporary whose
    // name carries this test's own running pid.
    const std::map<std::string, std::string> kept = {
        {"known_peers.json", "{}"},
        {"recent.json", "[]"},
        {"identity.json", "{\"private_key\": \"keyfile:x\"}"},
        {"recent-previews/123456789.jpg", "jpeg"},
        // A writer that still runs keeps its temporary.
        {".recent.json." + running + "-00112233445566ff.tmp", "in progress"},
    };
    for (const auto& [name, content] : kept) {
        test::write_file(data / name, content);
        // Written 0644 so the check below shows start-up tightening each state file to 0600.
        fs::permissions(data / name, fs::perms(0644));
    }
    // Temporaries of the reaped pid, one at the top and one inside recent-previews, must both be
    // removed, so the clean-up descends into subfolders.
    test::write_file(data / (".known_peers.json." + gone + "-0123456789abcdef.tmp"), "{");
    test::write_file(
        data / "recent-previews" / (".123456789.jpg." + gone + "-0123456789abcdef.tmp"),
        "half a picture");
    fs::permissions(data / "recent-previews", fs::perms(0755));
    fs::permissions(data, fs::perms(0755));

    EXPECT_EQ(prepare_data_dir(data), 0U);

    EXPECT_EQ(fs::status(data).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(fs::status(data / "recent-previews").permissions() & fs::perms::mask,
              fs::perms::owner_all);
    std::map<std::string, std::string> found;
    // Only regular files are collected, so the folders' own modes are checked separately above.
    // Equality with kept proves both dead temporaries went and nothing new appeared.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (entry.is_regular_file()) {
            const std::string name = fs::relative(entry.path(), data).string();
            found[name] = test::read_file(entry.path());
            EXPECT_EQ(entry.status().permissions() & fs::perms::mask,
                      fs::perms::owner_read | fs::perms::owner_write)
                << name;
        }
    }
    EXPECT_EQ(found, kept);

    // A first start: the folder is made, private.
    prepare_data_dir(root / "fresh" / "Ondalume");
    // The path does not exist yet, so prepare_data_dir must create both levels and leave the last
    // one 0700.
    EXPECT_EQ(fs::status(root / "fresh" / "Ondalume").permissions() & fs::perms::mask,
              fs::perms::owner_all);
}

// The fixed temporaries of earlier versions go once they are a minute old; young ones (a copy of
// an earlier version may be writing), real files, other names, links and folders stay.
TEST(AppDataDir, start_up_drops_stale_fixed_temporaries_of_earlier_versions_only) {
    enum class Kind { file, link, folder };
    struct Case {
        const char* name;  // relative to the data folder
        Kind kind;
        bool old;
        bool kept;
    };
    // Removed: only old files with a fixed name (identity, known_peers, relay_config, recent), an
    // old digits-only .tmp in recent-previews, and an old .part in updates. notes.tmp,
    // retrato.tmp, the 555.tmp folder and the link stay despite the suffix.
    const Case cases[] = {
        {"identity.tmp", Kind::file, true, false},
        {"known_peers.tmp", Kind::file, false, true},
        {"relay_config.tmp", Kind::file, true, false},
        {"recent.tmp", Kind::file, true, false},
        {"events_queue.tmp", Kind::link, true, true},
        {"identity.json", Kind::file, true, true},
        {"notes.tmp", Kind::file, true, true},
        {"recent-previews/123456789.tmp", Kind::file, true, false},
        {"recent-previews/987654321.tmp", Kind::file, false, true},
        {"recent-previews/123456789.jpg", Kind::file, true, true},
        {"recent-previews/retrato.tmp", Kind::file, true, true},
        {"recent-previews/555.tmp", Kind::folder, true, true},
        {"updates/ondalume_2.3.0_amd64.deb.part", Kind::file, true, false},
        {"updates/ondalume_2.3.0_amd64.deb", Kind::file, true, true},
        {"known_peers.json", Kind::file, true, true},
    };
    test::TempDir root;
    const fs::path data = root / "Ondalume";
    // The link's target lies outside the data folder. Its content is checked at the end, so
    // removing or reading through events_queue.tmp must not touch it.
    const fs::path outside = root / "outside.json";
    test::write_file(outside, "not ours");
    // Five minutes is well past the one-minute age after which the fixed temporaries count as
    // stale.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(outside, long_ago);
    fs::create_directories(data / "recent-previews");
    fs::create_directories(data / "updates");
    for (const Case& c : cases) {
        const fs::path path = data / c.name;
        switch (c.kind) {
            case Kind::file:
                test::write_file(path, c.name);
                break;
            case Kind::link:
                fs::create_symlink(outside, path);
                break;
            case Kind::folder:
                fs::create_directories(path);
                break;
        }
        // last_write_time follows a symlink and would change its target, so the link case is left
        // as it is and outside keeps its old time.
        if (c.old && c.kind != Kind::link) {
            fs::last_write_time(path, long_ago);
        }
    }

    prepare_data_dir(data);

    for (const Case& c : cases) {
        // symlink_status looks at the link itself, so a kept link counts as present whatever its
        // target's state.
        EXPECT_EQ(fs::exists(fs::symlink_status(data / c.name)), c.kept) << c.name;
        if (c.kept && c.kind == Kind::file) {
            EXPECT_EQ(test::read_file(data / c.name), c.name);
        }
    }
    EXPECT_EQ(test::read_file(outside), "not ours");
}

// The working directory is moved to a temporary folder first, so the default cannot be resolved
// from it. It must name the folder holding the core_tests executable.
TEST(ResourceDir, defaults_to_the_program_folder_and_accepts_an_override) {
    test::TempDir elsewhere;
    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere.path());
    const fs::path folder = resource_dir();
    // Restored right away, before any expectation, so later tests run in the usual directory.
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(folder / "core_tests")) << folder;

    set_resource_dir(elsewhere.path());
    EXPECT_EQ(resource_dir(), elsewhere.path());
    EXPECT_EQ(resource_path("assets/ondalume.ico"), elsewhere.path() / "assets" / "ondalume.ico");
    // The override is put back to the default found above, so later tests in this binary see the
    // program folder again.
    set_resource_dir(folder);
}

}  // namespace
}  // namespace ondalume
