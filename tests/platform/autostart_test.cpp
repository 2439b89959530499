/*
 * Tests the autostart entry on Linux and the quoting of its command line. Turning autostart on
 * writes ondalume.desktop into the folder given, with an Exec line that runs the executable with
 * --minimized. Turning it off deletes that file. enabled() reads the entry back and counts only
 * one that launches this executable and is not hidden. The quoting tests check that
 * desktop_exec_value and parse_desktop_exec_value undo each other, argument for argument.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/xdg_autostart.hpp"
#include "platform/platform.hpp"
#include "platform/platform_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Returns the parsed arguments of the first Exec line, or nullopt if there is none. It can also
// return nullopt when the line's quoting is broken.
std::optional<std::vector<std::string>> exec_of_entry(const std::string& text) {
    // Searching with the leading newline matches only a key at the start of a line. An entry
    // always opens with "[Desktop Entry]", so Exec is never on the first line.
    const auto start = text.find("\nExec=");
    if (start == std::string::npos) {
        return std::nullopt;
    }
    // With no newline after the value, end is npos. substr then takes everything to the end of the
    // text.
    const auto end = text.find('\n', start + 1);
    // The 6 skips the six characters of "\nExec=".
    return parse_desktop_exec_value(text.substr(start + 6, end - start - 6));
}

TEST(XdgAutostart, turning_on_writes_an_entry_that_starts_this_executable_minimized) {
    TempDir dir;
    // The test does not create the folder beforehand, so set_enabled(true) must create it.
    const auto folder = dir / "config" / "autostart";  // created on demand
    // The space in the path makes the Exec value need quoting.
    const auto executable = dir / "Meus Programas" / "ondalume";
    XdgAutostart autostart(executable, folder);
    EXPECT_FALSE(autostart.enabled());

    autostart.set_enabled(true);
    EXPECT_TRUE(autostart.enabled());
    const std::string text = read_file(folder / "ondalume.desktop");
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_EQ(exec_of_entry(text), (std::vector<std::string>{executable.string(), "--minimized"}));
    // A leftover .tmp file would mean the entry was not moved into place.
    EXPECT_FALSE(std::filesystem::exists(folder / "ondalume.desktop.tmp"));

    autostart.set_enabled(false);
    EXPECT_FALSE(std::filesystem::exists(folder / "ondalume.desktop"));
    EXPECT_FALSE(autostart.enabled());
    // Disabling twice must stay quiet. The second call finds no file to remove.
    EXPECT_NO_THROW(autostart.set_enabled(false)) << "removing a missing entry is no error";
}

TEST(XdgAutostart, an_entry_for_another_copy_or_a_hidden_one_reads_as_not_enabled) {
    TempDir dir;
    const auto executable = dir / "ondalume";
    XdgAutostart autostart(executable, dir.path());
    const auto entry = dir / "ondalume.desktop";

    // A valid entry for a different executable path must not count as this copy's.
    write_file(entry, autostart_entry_text({"/opt/other/ondalume", "--minimized"}));
    EXPECT_FALSE(autostart.enabled());
    autostart.set_enabled(true);
    EXPECT_TRUE(autostart.enabled()) << "turning on replaces the other copy's entry";

    write_file(entry, autostart_entry_text({executable.string(), "--minimized"}) + "Hidden=true\n");
    EXPECT_FALSE(autostart.enabled());

    // Broken quoting makes the Exec line unreadable, and that must read as off rather than throw.
    write_file(entry, "[Desktop Entry]\nExec=\"unterminated\n");
    EXPECT_FALSE(autostart.enabled());
}

TEST(XdgAutostart, reaches_this_executable_through_a_link) {
    TempDir dir;
    const auto executable = dir / "ondalume";
    // The executable must exist, or the link cannot lead back to it.
    write_file(executable, "");
    std::filesystem::create_symlink(executable, dir / "link");
    write_file(dir / "ondalume.desktop",
               autostart_entry_text({(dir / "link").string(), "--minimized"}));
    EXPECT_TRUE(XdgAutostart(executable, dir.path()).enabled());
}

TEST(XdgAutostart, failure_to_write_carries_the_system_message) {
    TempDir dir;
    write_file(dir / "not-a-folder", "");
    // A regular file sits where a folder is needed, so creating the autostart folder fails.
    XdgAutostart autostart(dir / "ondalume", dir / "not-a-folder" / "autostart");
    try {
        autostart.set_enabled(true);
        FAIL() << "expected PlatformError";
    } catch (const PlatformError& error) {
        EXPECT_NE(std::string(error.what()).find("Not a directory"), std::string::npos)
            << error.what();
    }
    // The failed write leaves no entry behind.
    EXPECT_FALSE(autostart.enabled());
}

// Each argument is quoted by the Exec rules, then escaped again as a desktop-entry string. So one
// backslash in "/a\b" becomes four in the stored value, and "%" becomes "%%" without needing
// quotes.
TEST(DesktopExecValue, quotes_reserved_characters_and_reads_back_every_argument) {
    struct Case {
        std::vector<std::string> arguments;
        std::string value;
    };
    const Case cases[] = {
        {{"/usr/bin/ondalume", "--minimized"}, "/usr/bin/ondalume --minimized"},
        {{"/opt/Meu App/ondalume", "--minimized"}, "\"/opt/Meu App/ondalume\" --minimized"},
        {{"/a\\b"}, "\"/a\\\\\\\\b\""},
        {{"/tmp/$HOME"}, "\"/tmp/\\\\$HOME\""},
        {{"/tmp/say \"hi\""}, "\"/tmp/say \\\\\"hi\\\\\"\""},
        {{"/tmp/100%"}, "/tmp/100%%"},
        {{"/tmp/a&b"}, "\"/tmp/a&b\""},
        {{"/tmp/line\nbreak"}, "\"/tmp/line\\nbreak\""},
        {{"/tmp/`tick`", "x"}, "\"/tmp/\\\\`tick\\\\`\" x"},
        {{""}, "\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(desktop_exec_value(c.arguments), c.value);
        EXPECT_EQ(parse_desktop_exec_value(c.value), c.arguments) << c.value;
    }
}

// %U is a field code for files passed on launch, so parsing drops it. "\s" is the string escape
// for a space, so it splits arguments like a real space.
TEST(DesktopExecValue, drops_field_codes_and_refuses_broken_quoting) {
    EXPECT_EQ(parse_desktop_exec_value("ondalume %U --minimized"),
              (std::vector<std::string>{"ondalume", "--minimized"}));
    EXPECT_EQ(parse_desktop_exec_value("ondalume\\s--minimized"),
              (std::vector<std::string>{"ondalume", "--minimized"}));
    EXPECT_EQ(parse_desktop_exec_value("\"unterminated"), std::nullopt);
}

TEST(PlatformFactory, makes_an_autostart_in_the_folder_given) {
    TempDir dir;
    auto autostart = make_autostart(dir / "ondalume", dir.path());
    autostart->set_enabled(true);
    EXPECT_TRUE(std::filesystem::exists(dir / "ondalume.desktop"));
    // Any window id, here 0x1234, is expected to return false.
    EXPECT_FALSE(exclude_window_from_capture(0x1234));
}

}  // namespace
}  // namespace ondalume
