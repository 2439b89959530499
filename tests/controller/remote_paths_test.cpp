/*
 * Checks the controller's helpers for remote files: human_size against a table of byte counts,
 * also with the C library set to a comma-decimal locale; joining paths and taking their last
 * component for both POSIX and Windows-style host paths; and the status lines built for download
 * requests and for folder listings.
 */
#include "app/controller/engine/remote_paths.hpp"

#include <clocale>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace ondalume {
namespace {

const std::pair<std::uint64_t, const char*> SIZES[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        {10485760, "10.0 MB"},
        {10737418240ULL, "10.0 GB"},
        {1099511627776ULL, "1.0 TB"},
        {1125899906842624ULL, "1024.0 TB"},
};

TEST(HumanSize, uses_binary_units_with_one_decimal_above_bytes) {
    for (const auto& [bytes, text] : SIZES) {
        EXPECT_EQ(human_size(bytes), text) << bytes;
    }
}

// Qt takes the desktop's locale into the C library; a pt_BR desktop writes decimals with a
// comma, which the interface never does.
TEST(HumanSize, writes_a_decimal_point_under_a_brazilian_locale) {
    // Copied into a std::string because the next setlocale call may overwrite the string that
    // setlocale returns.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "pt_BR.UTF-8"), nullptr)
        << "the pt_BR.UTF-8 locale is missing: scripts/setup.sh generates it";
    char probe[16] = {};
    // Proves that the locale really changed printf's decimal separator, so the loop below shows
    // that human_size ignores it and does not pass by luck.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5") << "the locale is in effect";
    for (const auto& [bytes, text] : SIZES) {
        EXPECT_EQ(human_size(bytes), text) << bytes;
    }
    // Restores the saved locale so that later tests in the same process format as before.
    std::setlocale(LC_ALL, before.c_str());
}

TEST(RemotePaths, joins_entries_with_the_hosts_own_separator) {
    // The folder's form picks the separator. A backslash inside a POSIX path is part of a name.
    // Drive and UNC folders get backslashes. A folder already ending in a separator, such as "/"
    // or "D:/dados/", gets none added.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "a.txt", ""},  // start view: no path
        {"/home/ana", "a.txt", "/home/ana/a.txt"},
        {"/", "etc", "/etc"},
        {"/home/a\\b", "c", "/home/a\\b/c"},  // "\" is part of a POSIX name
        {"C:\\Users\\Ana", "x.doc", "C:\\Users\\Ana\\x.doc"},
        {"C:\\", "Users", "C:\\Users"},
        {"\\\\servidor\\pasta", "a", "\\\\servidor\\pasta\\a"},
        {"D:/dados/", "x", "D:/dados/x"},
    };
    for (const auto& [folder, name, joined] : cases) {
        EXPECT_EQ(join_remote_path(folder, name), joined) << folder;
    }
}

TEST(RemotePaths, last_component_follows_the_paths_form) {
    // A trailing separator is skipped before the last name is taken, and a bare root comes back
    // whole.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/ana/a.txt", "a.txt"},
        {"/home/ana/a\\b.txt", "a\\b.txt"},
        {"C:\\Users\\Ana\\x.doc", "x.doc"},
        {"D:/dados/y.txt", "y.txt"},
        {"C:\\Users\\", "Users"},
        {"/home/ana/", "ana"},
        {"/", "/"},
        {"C:\\", "C:\\"},
        {"nome.txt", "nome.txt"},
    };
    for (const auto& [path, last] : cases) {
        EXPECT_EQ(remote_last_component(path), last) << path;
    }
}

TEST(RemotePaths, request_status_names_three_files_and_counts_the_rest) {
    // Three names are shown, then "e mais N" for the rest. Each name is the last component,
    // whatever form its path has.
    EXPECT_EQ(download_request_status({}), "");
    EXPECT_EQ(download_request_status({"/a/um.txt", "C:\\b\\dois.txt"}),
              "Recebendo um.txt, dois.txt… o progresso aparece na janela da sessão.");
    EXPECT_EQ(download_request_status({"/x/1", "/x/2", "/x/3", "/x/4"}),
              "Recebendo 1, 2, 3 e mais 1… o progresso aparece na janela da sessão.");
}

TEST(RemotePaths, listing_status_covers_start_view_empty_truncated_and_counted) {
    // A default listing has no path, which means the start view. A path with no entries means an
    // empty folder. The truncated flag switches the count to the "first N items" wording.
    DirListing listing;
    EXPECT_EQ(listing_status(listing), "Escolha uma pasta do computador remoto na lista acima.");
    listing.path = "/srv";
    EXPECT_EQ(listing_status(listing), "Esta pasta está vazia.");
    listing.entries = {{"a", false, 1}, {"b", true, 0}};
    EXPECT_EQ(listing_status(listing),
              "2 item(ns). Dois cliques abrem a pasta ou recebem o arquivo.");
    listing.truncated = true;
    EXPECT_EQ(listing_status(listing),
              "Mostrando os primeiros 2 itens desta pasta. Abra uma subpasta para ver o resto.");
}

}  // namespace
}  // namespace ondalume
