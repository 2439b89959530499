#pragma once
// Starting the program with the user's session, minimised to the tray ("--minimized").
//
// Threads: used from the GUI thread; no internal state beyond the files it reads and writes.

#include <filesystem>

namespace ondalume {

// The argument the autostart entry passes so that the program starts hidden in the tray.
inline constexpr const char* AUTOSTART_ARGUMENT = "--minimized";

class Autostart {
public:
    virtual ~Autostart() = default;

    // Whether an entry exists that starts this executable. False on any failure to read it.
    virtual bool enabled() const = 0;

    // Writes the entry (replacing any earlier one, also one for another copy of the program) or
    // removes it; removing a missing entry is not an error. Throws PlatformError carrying the
    // system's message when the entry cannot be written or removed.
    virtual void set_enabled(bool on) = 0;
};

// Where desktop sessions look for autostart entries: $XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart.
std::filesystem::path default_autostart_folder();

}  // namespace ondalume
