#pragma once
// Whole-file replacement that never leaves a half-written state file behind, and the private
// folder the state files live in.
//
// The content goes to a temporary sibling first, is flushed to disk, and is then renamed over the
// target in one step; the folder entry is flushed afterwards. A reader therefore sees either the
// old file or the new one, never a mix, and a crash or a full disk at any point keeps the old
// file. Every write has a temporary of its own, created exclusively, so two copies of the program
// on one account (or two threads) writing the same file never write into each other's temporary:
// the last rename wins with a whole file. Used for identity.json, known_peers.json,
// relay_config.json, events_queue.jsonl, the recents and their thumbnails.
//
// Callers create the target's folder themselves; it must exist. The functions are not
// synchronised: callers that write one file from several threads hold their own mutex when the
// order of their writes matters.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ondalume {

// rw for the owner only: everything in the data folder. The state files name the people and
// computers this account deals with and hold pictures of their screens, even when no secret in
// them is in clear.
inline constexpr std::filesystem::perms PRIVATE_FILE_PERMS =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// rwx for the owner only: the data folder and every folder inside it.
inline constexpr std::filesystem::perms PRIVATE_FOLDER_PERMS = std::filesystem::perms::owner_all;

// rw for the owner, read for everyone else: files made to be published (signed manifests).
inline constexpr std::filesystem::perms PUBLISHED_FILE_PERMS =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// A fresh temporary name beside target, different at every call and in every process:
// "." + the target's file name + "." + process id + "-" + random hex + ".tmp"
// (identity.json -> .identity.json.4242-9f3c01d2a7e45b10.tmp). The leading dot keeps it out of
// ordinary listings; the ".tmp" ending tells it from every real state file.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Whether name has the form temporary_path_for gives (any target, any writer).
bool is_temporary_name(const std::filesystem::path& name);

// Writes content to a new temporary_path_for(target) with the given permissions, fsyncs it,
// renames it over target and fsyncs the folder. On any failure the temporary is removed, target
// is left as it was, and std::system_error is thrown with a Portuguese message naming the file.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           std::filesystem::perms perms = PRIVATE_FILE_PERMS);

// Creates folder and its missing parents; the folders this call creates get
// PRIVATE_FOLDER_PERMS, whatever the umask, and folder itself gets them even when it existed.
// Throws std::filesystem::filesystem_error when that fails.
void create_private_folder(const std::filesystem::path& folder);

// Tightens a folder tree that older versions (or a wide umask) left readable: folder and every
// folder below it to PRIVATE_FOLDER_PERMS, every regular file to PRIVATE_FILE_PERMS. Symbolic
// links are neither followed nor changed. Creates folder when missing. Entries that cannot be
// changed (owned by someone else) are skipped; returns how many were, so the caller can log it.
// Throws std::filesystem::filesystem_error only when folder itself cannot be made private.
std::size_t make_folder_private(const std::filesystem::path& folder);

// Removes, in folder (not below it), the temporaries of writers that are gone: names of the
// temporary_path_for form whose process id no longer runs. A crash between creating a temporary
// and renaming it leaves one behind; a running writer's temporary is never touched. Returns how
// many were removed. Failures are ignored.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder);

// Earlier versions wrote each state file through one fixed temporary beside it (identity.tmp
// for identity.json, a preview's "<digits>.tmp", an installer's ".part"), which a crash left
// behind. Removes, in folder (not below it), the regular files whose name is_fixed_temporary
// accepts and that nobody wrote to for at least min_age: a copy of an earlier version may be
// writing one right now. Real state files never match (the caller names the temporaries only);
// symbolic links and folders are left alone. Returns how many were removed; failures are
// ignored.
std::size_t remove_stale_fixed_temporaries(
    const std::filesystem::path& folder,
    const std::function<bool(const std::string& name)>& is_fixed_temporary,
    std::chrono::seconds min_age);

}  // namespace ondalume
