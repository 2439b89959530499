#pragma once
// Autostart through an XDG autostart entry: the desktop session starts every
// "<folder>/<name>.desktop" it finds at login. The entry is "ondalume.desktop"; it runs the
// executable with "--minimized".
//
// The entry counts as enabled when it exists, is not marked Hidden, and its command starts this
// very executable (an entry left by another copy of the program reads as not enabled; turning
// autostart on replaces it). The file is written to a temporary sibling and renamed over the
// entry, so a crash never leaves half an entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.hpp"

namespace ondalume {

inline constexpr const char* AUTOSTART_ENTRY_NAME = "ondalume.desktop";

class XdgAutostart final : public Autostart {
public:
    // executable: the program's absolute path. folder: where the entry lives (tests pass a
    // temporary folder; the application passes default_autostart_folder()).
    XdgAutostart(std::filesystem::path executable, std::filesystem::path folder);

    bool enabled() const override;
    void set_enabled(bool on) override;

    std::filesystem::path entry_path() const { return folder_ / AUTOSTART_ENTRY_NAME; }

private:
    std::filesystem::path executable_;
    std::filesystem::path folder_;
};

// The Exec value of a desktop entry for a command: each argument quoted when it holds a
// character the format reserves, "%" doubled, then the string escapes of the format applied.
std::string desktop_exec_value(const std::vector<std::string>& arguments);

// The arguments of an Exec value; nothing when its quoting is broken. Field codes other than
// "%%" are dropped, as a launcher with no files to pass would.
std::optional<std::vector<std::string>> parse_desktop_exec_value(std::string_view value);

// The full text of the entry for a command.
std::string autostart_entry_text(const std::vector<std::string>& arguments);

}  // namespace ondalume
