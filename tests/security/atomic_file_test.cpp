/*
 * Tests the atomic writer and the private-folder helpers. write_file_atomically fills a hidden
 * temporary beside the target and renames it over the target. is_temporary_name recognises those
 * temporaries by their exact shape, and remove_abandoned_temporaries deletes only the ones whose
 * writing process has exited. Each test works in its own TempDir. The Umask guard sets a process
 * umask that must not change the resulting modes, and finished_process_id supplies a process id
 * known to have exited.
 */
#include "security/atomic_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

fs::perms mode_of(const fs::path& path) {
    // Keeps only the permission bits and reads them with symlink_status, so a link reports its own
    // mode, not its target's.
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorting lets a folder listing be compared with an exact expected vector, whatever order the
    // directory returns.
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the process umask for one scope: files must get their modes whatever it is.
class Umask {
public:
    // ::umask returns the previous mask, which the destructor puts back. Copying is deleted so the
    // mask is restored exactly once.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

// A process id that ran and is gone: a child that exited and was reaped.
pid_t finished_process_id() {
    // The child leaves through _exit at once, skipping exit handlers and the test framework's
    // teardown. waitpid then reaps it, so its id no longer names a running child.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(AtomicFile, every_temporary_name_is_new_hidden_and_beside_its_target) {
    for (const char* target : {"/d/identity.json", "/d/known_peers.json", "/d/events_queue.jsonl",
                               "/d/noextension", "/d/recent-previews/123456789.jpg"}) {
        std::set<fs::path> seen;
        for (int i = 0; i < 50; ++i) {
            // Fifty calls for the same target must all give different names, so the name must vary
            // per call, not just per target and process.
            const fs::path temporary = temporary_path_for(target);
            EXPECT_EQ(temporary.parent_path(), fs::path(target).parent_path()) << target;
            const std::string name = temporary.filename().string();
            // The expected name starts with a dot, the target's file name, a dot, this process id
            // and a dash.
            EXPECT_TRUE(name.starts_with("." + fs::path(target).filename().string() + "." +
                                         std::to_string(::getpid()) + "-"))
                << name;
            EXPECT_TRUE(name.ends_with(".tmp")) << name;
            EXPECT_TRUE(is_temporary_name(temporary)) << name;
            seen.insert(temporary);
        }
        EXPECT_EQ(seen.size(), 50U) << target << ": a name came twice";
    }
}

TEST(AtomicFile, tells_temporaries_from_state_files) {
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {".identity.json.4242-0123456789abcdef.tmp", true},
        {".x.1-ffffffffffffffff.tmp", true},
        {"identity.json", false},
        {"identity.tmp", false},  // the fixed name of older versions is not ours to remove
        {".identity.json.tmp", false},
        {".identity.json.4242-0123456789ABCDEF.tmp", false},  // upper-case hex
        {".identity.json.4242-0123456789abcde.tmp", false},   // 15 digits
        {".identity.json.42a2-0123456789abcdef.tmp", false},  // pid not decimal
        {".identity.json.-0123456789abcdef.tmp", false},      // no pid
        {"..4242-0123456789abcdef.tmp", false},               // no target name
        {".identity.json.4242-0123456789abcdef.jpg", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
    }
}

TEST(AtomicFile, replaces_content_with_the_requested_mode_whatever_the_umask) {
    const struct {
        mode_t umask;
        fs::perms perms;
    } cases[] = {
        {0, PRIVATE_FILE_PERMS},
        {022, PRIVATE_FILE_PERMS},
        {077, PUBLISHED_FILE_PERMS},
        {0, PUBLISHED_FILE_PERMS},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path target = dir / "state.json";
        write_file(target, "old");
        // The old file is set to 0777, so any mode carried over from it would show. The umask 077
        // case shows the mask cannot remove requested bits either.
        fs::permissions(target, fs::perms::all);
        {
            Umask mask(c.umask);
            write_file_atomically(target, "new content", c.perms);
        }
        EXPECT_EQ(read_file(target), "new content");
        EXPECT_EQ(mode_of(target), c.perms) << "umask " << c.umask;
        // Only the target remains in the folder, so a successful write leaves no temporary behind.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    }
}

TEST(AtomicFile, state_files_are_private_unless_asked_otherwise) {
    TempDir dir;
    Umask mask(0);
    // With no mode argument the file gets PRIVATE_FILE_PERMS even under umask 0. Empty content
    // still creates the file.
    write_file_atomically(dir / "known_peers.json", "{}");
    EXPECT_EQ(mode_of(dir / "known_peers.json"), PRIVATE_FILE_PERMS);
    write_file_atomically(dir / "empty", "");
    EXPECT_EQ(read_file(dir / "empty"), "");
    EXPECT_EQ(mode_of(dir / "empty"), PRIVATE_FILE_PERMS);
}

TEST(AtomicFile, writers_of_one_file_never_share_a_temporary_or_mix_contents) {
    // Two copies of the program (here: threads) save the same file over and over while a reader
    // watches it: every write succeeds, every read is one writer's whole content, and nothing is
    // left beside the file.
    TempDir dir;
    const fs::path target = dir / "known_peers.json";
    constexpr int WRITERS = 4;
    constexpr int WRITES = 150;
    constexpr std::size_t SIZE = 65536;
    // The file starts as SIZE copies of 'a', and each writer uses its own letter from 'b' on. Any
    // read that is not SIZE copies of one byte means a partial or mixed file was seen.
    write_file(target, std::string(SIZE, 'a'));

    std::atomic<int> failures{0};
    std::atomic<int> running{WRITERS};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        // w is captured by value so each thread keeps its own letter.
        writers.emplace_back([&, w] {
            const std::string content(SIZE, static_cast<char>('b' + w));
            for (int i = 0; i < WRITES; ++i) {
                try {
                    write_file_atomically(target, content);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
            --running;
        });
    }
    int mixed = 0;
    int reads = 0;
    // The reader runs until every writer has finished, and reads at least once even if they all
    // finish first.
    while (running > 0 || reads == 0) {
        const std::string seen = read_file(target);
        ++reads;
        // The size check comes first, so front() is only reached when the file holds all SIZE
        // bytes.
        if (seen.size() != SIZE || std::count(seen.begin(), seen.end(), seen.front()) !=
                                       static_cast<std::ptrdiff_t>(SIZE)) {
            ++mixed;
        }
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // No write may fail, for example from two writers colliding on one temporary name.
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"known_peers.json"});
}

TEST(AtomicFile, failure_to_create_the_temporary_creates_nothing) {
    TempDir dir;
    write_file(dir / "file", "old");
    const struct {
        fs::path target;
        std::errc code;
    } cases[] = {
        {dir / "missing-folder" / "state.json", std::errc::no_such_file_or_directory},
        {dir / "file" / "state.json", std::errc::not_a_directory},
    };
    // In one case the target's parent folder is missing; in the other the parent is a regular
    // file. Each must throw the matching errc with the target's name in the message, and leave the
    // folder as it was.
    for (const auto& c : cases) {
        try {
            write_file_atomically(c.target, "new");
            ADD_FAILURE() << c.target << " was written";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), c.code) << c.target;
            EXPECT_NE(std::string(error.what()).find("state.json"), std::string::npos);
        }
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
    EXPECT_EQ(read_file(dir / "file"), "old");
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
    // After the failed rename, the temporary is gone and the folder's contents are untouched.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(read_file(target / "inside"), "kept");
}

TEST(AtomicFile, removes_only_temporaries_whose_writer_is_gone) {
    TempDir dir;
    // gone is the pid of an exited child and alive is this process. Only names that have the full
    // temporary shape and a gone pid may be removed.
    const std::string gone = std::to_string(finished_process_id());
    const std::string alive = std::to_string(::getpid());
    // Kept are non-temporary names, temporaries of live processes (this one and pid 1), and a name
    // whose last hex digit is X. That last one fails the shape even though its pid is gone.
    const std::vector<std::string> kept = {
        "identity.json",
        "identity.tmp",
        "." + std::string("identity.json.") + alive + "-0123456789abcdef.tmp",
        ".notes.txt." + gone + "-0123456789abcdeX.tmp",
        ".identity.json.1-0123456789abcdef.tmp",  // process 1 always runs
    };
    for (const auto& name : kept) {
        write_file(dir / name, "x");
    }
    write_file(dir / (".identity.json." + gone + "-0123456789abcdef.tmp"), "abandoned");
    write_file(dir / (".recent.json." + gone + "-fedcba9876543210.tmp"), "abandoned");

    // The call returns how many entries it removed, here the two abandoned temporaries. A folder
    // that does not exist gives 0 rather than an error.
    EXPECT_EQ(remove_abandoned_temporaries(dir.path()), 2U);
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(remove_abandoned_temporaries(dir / "missing"), 0U);
}

TEST(PrivateFolder, is_created_with_owner_only_access_whatever_the_umask) {
    for (mode_t umask : {mode_t{0}, mode_t{022}}) {
        TempDir dir;
        Umask mask(umask);
        // Every missing folder on the path gets PRIVATE_FOLDER_PERMS, not only the last one. An
        // existing folder left open at 0777 is tightened too.
        create_private_folder(dir / "a" / "b" / "c");
        for (const fs::path& folder : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) {
            EXPECT_EQ(mode_of(folder), PRIVATE_FOLDER_PERMS) << folder << " umask " << umask;
        }
        fs::create_directory(dir / "open");
        fs::permissions(dir / "open", fs::perms::all);
        create_private_folder(dir / "open");
        EXPECT_EQ(mode_of(dir / "open"), PRIVATE_FOLDER_PERMS) << "an existing folder";
    }
    TempDir dir;
    write_file(dir / "file", "x");
    // A path below a regular file cannot be created, and the call reports fs::filesystem_error.
    EXPECT_THROW(create_private_folder(dir / "file" / "below"), fs::filesystem_error);
}

TEST(PrivateFolder, an_existing_installation_is_tightened_without_following_links) {
    TempDir dir;
    const fs::path data = dir / "Ondalume";
    const fs::path outside = dir / "outside.txt";
    write_file(outside, "not ours");
    fs::permissions(outside, fs::perms(0644));

    // Files and folders start at modes from 0600 to 0777, including a 0755 script. Each must end
    // at the private file mode or the private folder mode, and file contents must stay as they
    // were.
    const struct {
        const char* name;
        fs::perms before;
        bool folder;
    } cases[] = {
        {"known_peers.json", fs::perms(0644), false},
        {"recent.json", fs::perms(0666), false},
        {"identity.json", fs::perms(0600), false},
        {"runner.sh", fs::perms(0755), false},
        {"recent-previews", fs::perms(0755), true},
        {"recent-previews/123456789.jpg", fs::perms(0644), false},
        {"updates", fs::perms(0777), true},
        {"updates/nested", fs::perms(0750), true},
        {"updates/nested/file.deb", fs::perms(0604), false},
    };
    fs::create_directory(data);
    fs::permissions(data, fs::perms(0755));
    for (const auto& c : cases) {
        if (c.folder) {
            fs::create_directory(data / c.name);
        } else {
            write_file(data / c.name, c.name);
        }
    }
    // Deepest first, so that a closed folder does not stop the set-up itself.
    for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
        fs::permissions(data / it->name, it->before);
    }
    // The link lives inside the data folder but points at a 0644 file beside it, so only the
    // link's own entry may be touched.
    fs::create_symlink(outside, data / "link.txt");

    EXPECT_EQ(make_folder_private(data), 0U);
    EXPECT_EQ(mode_of(data), PRIVATE_FOLDER_PERMS);
    for (const auto& c : cases) {
        EXPECT_EQ(mode_of(data / c.name), c.folder ? PRIVATE_FOLDER_PERMS : PRIVATE_FILE_PERMS)
            << c.name;
        if (!c.folder) {
            EXPECT_EQ(read_file(data / c.name), c.name) << "content untouched";
        }
    }
    EXPECT_EQ(mode_of(outside), fs::perms(0644)) << "a link is not followed out of the folder";
    EXPECT_TRUE(fs::is_symlink(data / "link.txt"));

    TempDir fresh;
    // A missing data folder is created along its whole path and given PRIVATE_FOLDER_PERMS.
    make_folder_private(fresh / "new" / "Ondalume");
    EXPECT_EQ(mode_of(fresh / "new" / "Ondalume"), PRIVATE_FOLDER_PERMS);
}

}  // namespace
}  // namespace ondalume
