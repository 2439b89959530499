#pragma once
// The host's own settings that are not secrets, in host_settings.json in the data folder: for
// now the desktop portal's restore token, with which a Wayland desktop (GNOME, KDE) may skip
// its sharing dialog when the person asked it to remember the choice. The token opens no
// more than the person already allowed, but it is still a setting of this account: the file
// is private like every state file, and the token is never logged.
//
// A file that cannot be read (damaged, too large) counts as no setting; it is set aside as
// host_settings.json.unreadable at the next save, never overwritten unseen. Writes replace the
// whole file at once (security/atomic_file.hpp). Not synchronised: one writer at a time.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ondalume {

inline constexpr std::string_view HOST_SETTINGS_FILE = "host_settings.json";
// Larger files are not read: the settings are a few short values.
inline constexpr std::size_t MAX_HOST_SETTINGS_BYTES = 64 * 1024;
// Longer tokens are neither kept nor read back.
inline constexpr std::size_t MAX_PORTAL_TOKEN_BYTES = 4096;

// The kept token, or "" when none (no file, no token, an unreadable file).
std::string load_portal_restore_token(const std::filesystem::path& data_dir);

// Keeps token, keeping the file's other settings. "" removes it. Failures leave the previous
// file and a line in the diagnostic log; they do not throw.
void save_portal_restore_token(const std::filesystem::path& data_dir, const std::string& token);

}  // namespace ondalume
