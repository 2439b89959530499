#pragma once
// The list of recent accesses (recent.json in the data folder) and the thumbnails of their
// screens (recent-previews/<ID>.jpg next to it).
//
// recent.json is a UTF-8 JSON array, newest first, of at most RECENTS_KEPT objects with `id`
// (9 digits), `name` and `last_access` ("%d/%m/%Y %H:%M", local time), written with two-space
// indentation and non-ASCII characters as they are. Everything here is best effort: a missing,
// unreadable or invalid file reads as an empty list, entries without a 9-digit ID are dropped,
// and failures to write or delete are swallowed, because a lost history must never get in the
// way of an access.
//
// Thumbnails are made by make_thumbnail (imaging/thumbnail.hpp): small, blurred and darkened so
// that no text of the remote screen can be read in them.
//
// Plain functions on the paths they are given; callers on the GUI thread.

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image.hpp"

namespace ondalume {

// Entries kept in recent.json, and rows the dashboard shows of them.
inline constexpr std::size_t RECENTS_KEPT = 8;
inline constexpr std::size_t RECENTS_SHOWN = 6;
// The name of an entry whose host announced none.
inline constexpr const char* RECENT_DEFAULT_NAME = "Computador";

struct RecentEntry {
    std::string id;  // 9 digits
    std::string name;
    std::string last_access;
    friend bool operator==(const RecentEntry&, const RecentEntry&) = default;
};

// recent.json and recent-previews in the data folder.
std::filesystem::path recents_file(const std::filesystem::path& data_dir);
std::filesystem::path recent_previews_dir(const std::filesystem::path& data_dir);

// The first RECENTS_KEPT valid entries of the file; empty on any problem.
std::vector<RecentEntry> load_recents(const std::filesystem::path& file);
// Writes the first RECENTS_KEPT entries (creating the folder); failures are ignored. The file is
// replaced in one step, so a crash mid-write leaves the previous list.
void save_recents(const std::filesystem::path& file, const std::vector<RecentEntry>& items);

// `items` after an access to `id` at `when`: every entry with that ID removed, the new one at
// the head (RECENT_DEFAULT_NAME for an empty name), cut to RECENTS_KEPT. The ID is kept as its
// digits only.
std::vector<RecentEntry> with_access(std::vector<RecentEntry> items, std::string_view id,
                                     std::string_view name, std::string_view when);

// "%d/%m/%Y %H:%M" of `when` in local time (14/03/2024 09:05).
std::string format_access_time(std::time_t when);

// <dir>/<ID>.jpg for exactly 9 digits after dropping every non-digit of `id`; nothing otherwise.
std::optional<std::filesystem::path> recent_preview_path(const std::filesystem::path& dir,
                                                         std::string_view id);
// Makes the thumbnail of `screen` and writes it to recent_preview_path (through a temporary of
// its own, renamed in one step; folder 0700, file 0600: these are pictures of other people's
// screens). Returns the path, or nothing when nothing was written (no path, an empty
// image, any failure).
std::optional<std::filesystem::path> save_recent_preview(const std::filesystem::path& dir,
                                                         std::string_view id, ImageView screen);
// Deletes every .jpg in `dir` whose name (without extension) is not among the digits of `ids`.
// Other files stay; failures are ignored.
void prune_recent_previews(const std::filesystem::path& dir, const std::vector<std::string>& ids);

}  // namespace ondalume
