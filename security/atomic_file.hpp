#pragma once
// Whole-file replacement that never leaves a half-written state file behind.
//
// The content goes to a temporary sibling first, is flushed to disk, and is then renamed over the
// target in one step; the folder entry is flushed afterwards. A reader therefore sees either the
// old file or the new one, never a mix, and a crash or a full disk at any point keeps the old
// file. Used for identity.json, known_peers.json, relay_config.json and events_queue.jsonl.
//
// Callers create the target's folder themselves; it must exist. The functions are not
// synchronised: callers that write one file from several threads hold their own mutex.

#include <filesystem>
#include <string_view>

namespace ondalume {

// rw for the owner, read for everyone else: state files without secrets in clear.
inline constexpr std::filesystem::perms STATE_FILE_PERMS =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// rw for the owner only: files that carry secrets, even protected ones.
inline constexpr std::filesystem::perms PRIVATE_FILE_PERMS =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The temporary sibling used for target: the extension replaced by ".tmp"
// (identity.json -> identity.tmp; a name without extension gets ".tmp" appended).
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes content to temporary_path_for(target) with the given permissions, fsyncs it, renames it
// over target and fsyncs the folder. On any failure the temporary is removed, target is left as
// it was, and std::system_error is thrown with a Portuguese message naming the file.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           std::filesystem::perms perms = STATE_FILE_PERMS);

// The same with an explicit temporary path, which must be on the same file system as target
// (normally in the same folder). A stale file at the temporary path is replaced.
void write_file_atomically(const std::filesystem::path& target,
                           const std::filesystem::path& temporary, std::string_view content,
                           std::filesystem::perms perms = STATE_FILE_PERMS);

}  // namespace ondalume
