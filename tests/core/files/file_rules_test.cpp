/*
 * Tests for receiving and browsing files. safe_file_name reduces a sent name to one bounded
 * component, and unique_path numbers a name until it is free. prepare_incoming_file checks the
 * declared size and free space and picks the final path and a ".part" temp path.
 * IncomingFileWriter is built from that result and an expected hex SHA-256, takes bytes through
 * write, and on finish checks the count and digest before publishing. Destroying the writer
 * without finish removes the ".part". list_remote_dir and make_dir_listing build folder listings
 * relative to a home directory.
 */
#include "app/core/files/file_rules.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "security/crypto.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Whenever no usable name is left (empty, dot names, a trailing slash, blanks only), the fallback
// is "arquivo.bin".
TEST(FileRules, safe_file_name_keeps_only_the_last_component) {
    const std::pair<const char*, const char*> cases[] = {
        {"relatorio.pdf", "relatorio.pdf"},
        {"pasta/sub/a.txt", "a.txt"},
        {"/etc/passwd", "passwd"},
        {"", "arquivo.bin"},
        {".", "arquivo.bin"},
        {"..", "arquivo.bin"},
        {"a/..", "arquivo.bin"},
        {"dir/", "arquivo.bin"},
        {"  ", "arquivo.bin"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(safe_file_name(given), expected) << given;
    }
}

// Names with embedded NUL bytes need the s suffix, because a std::string built from a plain char
// pointer would stop at the first NUL.
TEST(FileRules, hostile_names_are_saved_inside_the_folder_under_names_of_their_own) {
    using namespace std::string_literals;
    struct Case {
        std::string given;
        std::string saved;  // "" when only the bounds are checked
    };
    // 300 'a' plus ".pdf" keeps the extension and cuts the stem to 196 bytes, 200 bytes in all.
    // 150 control bytes vanish and leave "x". "Foto.JPG" and "foto.jpg" differ only in case, and
    // "CON" and "nul.txt" are kept exactly as given.
    const Case cases[] = {
        {"nota\0.txt"s, "nota.txt"},
        {"\0"s, "arquivo.bin"},
        {"lin\nha\r\t\x1b[31m.txt", "linha[31m.txt"},
        {"c1\xc2\x85\xc2\x9b.txt", "c1.txt"},
        {"../../../etc/passwd", "passwd"},
        {"..\0"s, "arquivo.bin"},
        {std::string(300, 'a') + ".pdf", std::string(196, 'a') + ".pdf"},
        {std::string(150, '\x01') + "x", "x"},
        {"Foto.JPG", "Foto.JPG"},
        {"foto.jpg", "foto.jpg"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},    // é as one character
        {"cafe\xcc\x81.txt", "cafe\xcc\x81.txt"},  // e + combining accent
        {"CON", "CON"},
        {"nul.txt", "nul.txt"},
    };
    TempDir dir;
    std::set<fs::path> saved;
    for (const auto& c : cases) {
        const std::string name = safe_file_name(c.given);
        if (!c.saved.empty()) {
            EXPECT_EQ(name, c.saved);
        }
        EXPECT_LE(name.size(), FILE_NAME_MAX_BYTES);
        // Each case is really written to disk: a one-byte file declared as 1 byte whose digest is
        // the SHA-256 of "x".
        IncomingFile file = prepare_incoming_file(c.given, 1, dir.path());
        IncomingFileWriter writer(file, hex_lower(sha256(as_bytes(std::string("x")))));
        writer.write(as_bytes(std::string("x")));
        const fs::path final_path = writer.finish();
        EXPECT_EQ(final_path.parent_path(), dir.path()) << c.given;
        // Cases that clean to the same name, such as "\0" and "..\0", which both become
        // "arquivo.bin", must each end up with a path of their own through numbering.
        EXPECT_TRUE(saved.insert(final_path).second) << "two files under one name: " << final_path;
    }
    // The folder holds exactly one file per case: no ".part" left behind and none overwritten.
    EXPECT_EQ(static_cast<std::size_t>(
                  std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())),
              saved.size());
    // A long name of two-byte characters is cut between characters, never inside one.
    std::string accents;
    // 150 two-byte characters make 300 bytes; 196 bytes is 98 whole characters, so the cut falls
    // on a character boundary.
    for (int i = 0; i < 150; ++i) {
        accents += "\xc3\xa9";
    }
    const std::string cut = safe_file_name(accents + ".txt");
    EXPECT_EQ(cut, accents.substr(0, 196) + ".txt");
}

// The base name and all UNIQUE_NAME_ATTEMPTS numbered forms are taken, so the search throws
// instead of looping on; a free name still comes back unchanged.
TEST(FileRules, unique_path_gives_up_after_a_bounded_number_of_taken_names) {
    TempDir dir;
    write_file(dir / "cheio.txt", "");
    for (unsigned n = 1; n <= UNIQUE_NAME_ATTEMPTS; ++n) {
        write_file(dir / ("cheio (" + std::to_string(n) + ").txt"), "");
    }
    EXPECT_THROW(unique_path(dir / "cheio.txt"), std::runtime_error);
    EXPECT_EQ(unique_path(dir / "outro.txt"), dir / "outro.txt");
}

// Only the last extension is split off, so "foto.tar.gz" becomes "foto.tar (1).gz".
TEST(FileRules, unique_path_numbers_before_the_last_extension) {
    TempDir dir;
    EXPECT_EQ(unique_path(dir / "relatorio.pdf"), dir / "relatorio.pdf");
    write_file(dir / "relatorio.pdf", "x");
    EXPECT_EQ(unique_path(dir / "relatorio.pdf"), dir / "relatorio (1).pdf");
    write_file(dir / "relatorio (1).pdf", "x");
    EXPECT_EQ(unique_path(dir / "relatorio.pdf"), dir / "relatorio (2).pdf");
    write_file(dir / "foto.tar.gz", "x");
    EXPECT_EQ(unique_path(dir / "foto.tar.gz"), dir / "foto.tar (1).gz");
    // A dangling link counts as taken, so the check must not follow links; an existence test that
    // followed the link would find nothing there.
    fs::create_symlink("/nonexistent", dir / "link");  // a dangling link still occupies the name
    EXPECT_EQ(unique_path(dir / "link"), dir / "link (1)");
}

TEST(FileRules, file_sha256_matches_known_digests) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "abc", "abc");
    EXPECT_EQ(file_sha256(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(file_sha256(dir / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than one read piece, so the streaming path is used.
    std::string big(HASH_READ_SIZE + 17, 'a');
    write_file(dir / "big", big);
    EXPECT_EQ(file_sha256(dir / "big"), hex_lower(sha256(as_bytes(big))));
    EXPECT_THROW(file_sha256(dir / "missing"), std::runtime_error);
}

// The folder is created with its parents. The temp name is the final name, a dot, 12 characters
// and ".part": 14 + 12 + 5 = 31 bytes, in the same folder as the final file.
TEST(FileRules, prepare_incoming_file_validates_size_and_names_the_part_file) {
    TempDir dir;
    fs::path folder = dir / "Downloads" / "Ondalume Recebidos";
    auto file = prepare_incoming_file("x/relatorio.pdf", 10, folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(file.name, "relatorio.pdf");
    EXPECT_EQ(file.final_path, folder / "relatorio.pdf");
    std::string temp = file.temp_path.filename().string();
    ASSERT_EQ(temp.size(), std::string("relatorio.pdf.").size() + 12 + 5);
    EXPECT_EQ(temp.substr(0, 14), "relatorio.pdf.");
    EXPECT_EQ(temp.substr(temp.size() - 5), ".part");
    EXPECT_EQ(file.temp_path.parent_path(), folder);

    write_file(folder / "relatorio.pdf", "old");
    EXPECT_EQ(prepare_incoming_file("relatorio.pdf", 0, folder).final_path,
              folder / "relatorio (1).pdf");

    // The size arrives as JSON, so negative, oversized, string, fractional and null values must
    // all be refused with the same message; zero is accepted.
    for (const nlohmann::json& bad :
         {nlohmann::json(-1), nlohmann::json(10737418241LL), nlohmann::json("12"),
          nlohmann::json(1.5), nlohmann::json(nullptr)}) {
        try {
            prepare_incoming_file("a.bin", bad, folder);
            ADD_FAILURE() << "accepted size " << bad.dump();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Tamanho de arquivo não permitido");
        }
    }
    EXPECT_NO_THROW(prepare_incoming_file("a.bin", 0, folder));
}

// The test skips when the free space plus FREE_SPACE_MARGIN exceeds MAX_FILE_SIZE. Otherwise,
// declaring exactly the available bytes leaves no room for FREE_SPACE_MARGIN, so the free-space
// check rejects it.
TEST(FileRules, prepare_incoming_file_refuses_when_the_volume_is_too_full) {
    TempDir dir;
    auto available = fs::space(dir.path()).available;
    if (available + FREE_SPACE_MARGIN > static_cast<std::uint64_t>(MAX_FILE_SIZE)) {
        GTEST_SKIP() << "volume has more than 10 GiB free; the limit check would fire first";
    }
    try {
        prepare_incoming_file("a.bin", static_cast<std::int64_t>(available), dir.path());
        ADD_FAILURE() << "accepted a file that does not fit";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Espaço em disco insuficiente para receber o arquivo");
    }
}

// Each listing test gets a fresh temporary directory to use as home.
class Listing : public ::testing::Test {
protected:
    TempDir home;
};

// "~/dados" is resolved against home, and the paths come back canonical. Both links are left out,
// leaving 4 entries: folders first (Alfa, beta), then files (A.txt, b.txt), each group ordered by
// lower-case name.
TEST_F(Listing, lists_folders_first_by_lower_case_name_and_skips_links) {
    fs::path folder = home / "dados";
    fs::create_directories(folder / "beta");
    fs::create_directories(folder / "Alfa");
    write_file(folder / "b.txt", "12345");
    write_file(folder / "A.txt", "1");
    fs::create_symlink(folder / "b.txt", folder / "link.txt");
    fs::create_directory_symlink(folder / "beta", folder / "link-dir");

    auto listing = list_remote_dir("~/dados", home.path());
    EXPECT_EQ(listing.path, fs::canonical(folder).string());
    ASSERT_TRUE(listing.parent);
    EXPECT_EQ(*listing.parent, fs::canonical(home.path()).string());
    ASSERT_EQ(listing.entries.size(), 4u);
    EXPECT_EQ(listing.entries[0].name, "Alfa");
    EXPECT_TRUE(listing.entries[0].dir);
    EXPECT_EQ(listing.entries[1].name, "beta");
    EXPECT_EQ(listing.entries[2].name, "A.txt");
    EXPECT_EQ(listing.entries[3].name, "b.txt");
    EXPECT_EQ(listing.entries[3].size, 5u);
    EXPECT_FALSE(listing.truncated);
}

// With a limit equal to the count nothing is cut. With a limit one lower, 5 entries come back and
// truncated is set. Only counts are checked, since which entries survive depends on read order.
TEST_F(Listing, cuts_at_the_limit_before_sorting) {
    fs::path folder = home / "many";
    fs::create_directories(folder);
    for (int i = 0; i < 6; ++i) {
        write_file(folder / ("f" + std::to_string(i)), "");
    }
    auto exact = list_remote_dir(folder.string(), home.path(), 6);
    EXPECT_EQ(exact.entries.size(), 6u);
    EXPECT_FALSE(exact.truncated);
    auto cut = list_remote_dir(folder.string(), home.path(), 5);
    EXPECT_EQ(cut.entries.size(), 5u);
    EXPECT_TRUE(cut.truncated);
}

// An empty path gives the places view, with no entries and no parent: Documentos and Downloads
// first, home second to last and the system root last. Neither the places view nor "/" has a
// parent, which the JSON message encodes as null.
TEST_F(Listing, places_view_root_and_missing_folders) {
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "Downloads");
    auto start = list_remote_dir("", home.path());
    EXPECT_EQ(start.path, "");
    EXPECT_FALSE(start.parent);
    EXPECT_TRUE(start.entries.empty());
    ASSERT_GE(start.places.size(), 4u);
    EXPECT_EQ(start.places[0].label, "Documentos");
    EXPECT_EQ(start.places[1].label, "Downloads");
    EXPECT_EQ(start.places.back().label, "Raiz do sistema");
    EXPECT_EQ(start.places[start.places.size() - 2].path, home.path().string());

    auto message = make_dir_listing(start);
    EXPECT_TRUE(message["parent"].is_null());
    EXPECT_EQ(message["type"], "dir_listing");

    auto root = list_remote_dir("/", home.path());
    EXPECT_EQ(root.path, "/");
    EXPECT_FALSE(root.parent);
    EXPECT_TRUE(make_dir_listing(root)["parent"].is_null());

    write_file(home / "file.txt", "x");
    // A regular file and a missing path are refused with the same message.
    for (const std::string& bad : {(home / "file.txt").string(), (home / "nope").string()}) {
        try {
            list_remote_dir(bad, home.path());
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Pasta não encontrada");
        }
    }
}

}  // namespace
}  // namespace ondalume

namespace ondalume {
namespace {

struct Upload {
    std::string content;
    std::string announced_digest;
    std::int64_t declared;
};

class IncomingWriter : public ::testing::Test {
protected:
    // Sorted names let a test compare a folder's whole contents with one expected list.
    std::vector<fs::path> files_in(const fs::path& folder) {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir dir;
};

// Each case uses its own folder, so leftovers from one case cannot affect another. A short body
// and a wrong digest both fail in finish with one message and leave the folder empty: the ".part"
// is gone and nothing is published.
TEST_F(IncomingWriter, publishes_only_a_complete_file_with_the_right_digest) {
    const std::string body = "conteúdo do relatório";
    const std::string digest = hex_lower(sha256(as_bytes(body)));
    const std::string empty_digest = hex_lower(sha256(as_bytes("")));
    struct Case {
        const char* what;
        std::string content;
        std::string digest;
        std::int64_t declared;
        bool ok;
    };
    const Case cases[] = {
        {"complete", body, digest, static_cast<std::int64_t>(body.size()), true},
        {"empty file", "", empty_digest, 0, true},
        {"short", body.substr(0, 5), digest, static_cast<std::int64_t>(body.size()), false},
        {"wrong digest", body, empty_digest, static_cast<std::int64_t>(body.size()), false},
    };
    for (const auto& c : cases) {
        TempDir folder;
        auto file = prepare_incoming_file("r.txt", c.declared, folder.path());
        IncomingFileWriter writer(file, c.digest);
        writer.write(as_bytes(c.content));
        if (c.ok) {
            auto final_path = writer.finish();
            EXPECT_EQ(final_path, folder / "r.txt") << c.what;
            EXPECT_EQ(test::read_file(final_path), c.content) << c.what;
            EXPECT_EQ(files_in(folder.path()), std::vector<fs::path>{"r.txt"}) << c.what;
        } else {
            try {
                writer.finish();
                ADD_FAILURE() << c.what;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Arquivo recebido incompleto ou com hash divergente");
            }
            EXPECT_TRUE(files_in(folder.path()).empty()) << c.what;
        }
    }
}

// Declared size 4: "abc" fits, but adding "de" would make 5. That write is refused whole, so
// received stays at 3, and the ".part" remains until the writer is destroyed.
TEST_F(IncomingWriter, refuses_bytes_beyond_the_declared_size_and_cleans_up) {
    auto file = prepare_incoming_file("a.bin", 4, dir.path());
    {
        IncomingFileWriter writer(file, std::string(64, '0'));
        writer.write(as_bytes("abc"));
        try {
            writer.write(as_bytes("de"));
            ADD_FAILURE() << "accepted more bytes than declared";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Arquivo excedeu o tamanho declarado");
        }
        EXPECT_EQ(writer.received(), 3);
        EXPECT_TRUE(fs::exists(file.temp_path));
    }  // destroyed without finish: the ".part" file goes away
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// The final name was free at prepare time but is taken by finish, so finish numbers the name again
// and the user's file keeps its content.
TEST_F(IncomingWriter, never_replaces_a_file_that_appeared_under_the_final_name) {
    auto file = prepare_incoming_file("a.txt", 2, dir.path());
    IncomingFileWriter writer(file, hex_lower(sha256(as_bytes("hi"))));
    writer.write(as_bytes("hi"));
    write_file(dir / "a.txt", "the user's own file");
    EXPECT_EQ(writer.finish(), dir / "a (1).txt");
    EXPECT_EQ(test::read_file(dir / "a.txt"), "the user's own file");
    EXPECT_EQ(test::read_file(dir / "a (1).txt"), "hi");
}

// A file already at the temp path makes the constructor throw and is left untouched.
TEST_F(IncomingWriter, part_file_is_created_exclusively) {
    auto file = prepare_incoming_file("a.txt", 1, dir.path());
    write_file(file.temp_path, "someone else's");
    EXPECT_THROW(IncomingFileWriter(file, std::string(64, '0')), std::runtime_error);
    EXPECT_EQ(test::read_file(file.temp_path), "someone else's");
}

// A receiver killed in the middle of a file (SIGKILL, a crash, a power cut) never reaches its
// clean-up: its ".part" stays. The next file received into that folder removes it once it is
// clearly abandoned, and leaves every other ".part" alone.
TEST_F(IncomingWriter, the_next_file_removes_the_part_file_of_a_receiver_that_was_killed) {
    // The child writes part of a file and kills itself, so the writer's destructor never runs and
    // its ".part" stays; _exit runs only if raise returns. The parent checks that SIGKILL really
    // ended the child.
    const auto killed_receiver = [&](const std::string& name) {
        const IncomingFile file = prepare_incoming_file(name, 1000, dir.path());
        const pid_t child = ::fork();
        if (child == 0) {
            IncomingFileWriter writer(file, std::string(64, '0'));
            writer.write(as_bytes("metade"));
            ::raise(SIGKILL);
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        return file.temp_path;
    };
    // Sets the modification time ABANDONED_PART_AGE plus 5s in the past.
    const auto age = [](const fs::path& path) {
        fs::last_write_time(
            path, fs::file_time_type::clock::now() - ABANDONED_PART_AGE - std::chrono::seconds(5));
    };

    const fs::path abandoned = killed_receiver("morto.bin");
    const fs::path just_killed = killed_receiver("recente.bin");  // too fresh to be sure
    const IncomingFile live_file = prepare_incoming_file("vivo.bin", 10, dir.path());
    IncomingFileWriter live(live_file, std::string(64, '0'));  // working, only slowly
    age(live_file.temp_path);
    write_file(dir / "notas.part", "a file of the user's own");
    age(dir / "notas.part");
    age(abandoned);
    ASSERT_TRUE(fs::exists(abandoned));

    // The clean-up runs inside prepare_incoming_file. The live writer's ".part" and the user's
    // "notas.part" are as old as the abandoned one yet survive, so age alone does not decide what
    // is removed.
    const IncomingFile next = prepare_incoming_file("proximo.bin", 5, dir.path());
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(just_killed));
    EXPECT_TRUE(fs::exists(live_file.temp_path));
    EXPECT_TRUE(fs::exists(dir / "notas.part"));
    IncomingFileWriter writer(next, hex_lower(sha256(as_bytes("cinco"))));
    writer.write(as_bytes("cinco"));
    EXPECT_EQ(writer.finish(), dir / "proximo.bin");
}

}  // namespace
}  // namespace ondalume
