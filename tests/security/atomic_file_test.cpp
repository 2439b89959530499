#include "security/atomic_file.hpp"

#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(AtomicFile, temporary_sibling_replaces_the_extension) {
    const struct {
        const char* target;
        const char* temporary;
    } cases[] = {
        {"/d/identity.json", "/d/identity.tmp"},
        {"/d/known_peers.json", "/d/known_peers.tmp"},
        {"/d/events_queue.jsonl", "/d/events_queue.tmp"},
        {"/d/noextension", "/d/noextension.tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(temporary_path_for(c.target), fs::path(c.temporary)) << c.target;
    }
}

TEST(AtomicFile, replaces_content_with_the_requested_mode_and_leaves_no_temporary) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "old");
    // A stale temporary from a crash, with a looser mode, must not leak its mode or content.
    write_file(dir / "state.tmp", "stale stale stale");
    fs::permissions(dir / "state.tmp", fs::perms::all);

    write_file_atomically(target, "new content", PRIVATE_FILE_PERMS);
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, PRIVATE_FILE_PERMS);
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));

    write_file_atomically(target, "");
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, STATE_FILE_PERMS);
}

TEST(AtomicFile, failure_to_create_the_temporary_keeps_the_old_file) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "old");
    EXPECT_THROW(write_file_atomically(target, dir / "missing-folder" / "state.tmp", "new"),
                 std::system_error);
    EXPECT_EQ(read_file(target), "old");
}

TEST(AtomicFile, failure_to_rename_removes_the_temporary_and_keeps_the_target) {
    TempDir dir;
    // A non-empty folder cannot be replaced by a file: rename fails after the temporary is full.
    const fs::path target = dir / "state.json";
    fs::create_directory(target);
    write_file(target / "inside", "kept");
    try {
        write_file_atomically(target, "new");
        FAIL() << "rename over a folder succeeded";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("state.json"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
    EXPECT_EQ(read_file(target / "inside"), "kept");
}

}  // namespace
}  // namespace ondalume
