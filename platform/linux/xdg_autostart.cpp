/*
 * Reads and writes the XDG desktop entry that starts the program at login. When writing, each
 * argument passes through quote_argument (percent doubling and shell-style quoting), then
 * escape_string, into the Exec line. set_enabled writes the whole entry to a ".tmp" sibling and
 * renames it over the entry. enabled() reverses the chain: it unescapes the Exec value, splits it
 * with parse_desktop_exec_value, expands field codes, and compares the first argument with the
 * executable path.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/platform_error.hpp"

namespace ondalume {

namespace {

// Any of these characters in an argument forces the argument into double quotes.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// For example, "50%" becomes 50%% with no quotes, and "/opt/my app" becomes "/opt/my app" inside
// double quotes because of the space.
std::string quote_argument(const std::string& argument) {
    std::string doubled;
    for (char c : argument) {
        doubled += c;
        if (c == '%') {
            doubled += '%';
        }
    }
    // An empty argument is quoted as "" so that it stays a separate, empty argument.
    if (!doubled.empty() && doubled.find_first_of(RESERVED) == std::string::npos) {
        return doubled;
    }
    std::string quoted = "\"";
    for (char c : doubled) {
        // These are the same four characters that parse_desktop_exec_value unescapes inside
        // quotes, so quoting and parsing round-trip.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + '"';
}

// The string escapes every value of the format has; applied after quoting when writing.
std::string escape_string(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "\s" becomes a space, which escape_string never writes but other writers may. A lone trailing
// backslash and unknown escapes are kept as written.
std::string unescape_string(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += text[i];
        }
    }
    return out;
}

// Field codes: "%%" is a literal percent sign, any other code is dropped (no files or URLs are
// passed at login). An argument that was nothing but field codes disappears.
std::optional<std::string> expand_field_codes(const std::string& argument) {
    std::string out;
    // An empty argument starts as not-only-codes, so a quoted "" survives as an empty argument.
    // For example, "%f" disappears, "%%" gives "%", and "a%u" gives "a".
    bool only_codes = !argument.empty();
    for (std::size_t i = 0; i < argument.size(); ++i) {
        // A "%" in the last position has no code after it and is kept literally.
        if (argument[i] == '%' && i + 1 < argument.size()) {
            if (argument[++i] == '%') {
                out += '%';
                only_codes = false;
            }
            continue;
        }
        out += argument[i];
        only_codes = false;
    }
    if (only_codes) {
        return std::nullopt;
    }
    return out;
}

std::string system_message(const std::filesystem::path& path, int error) {
    return path.string() + ": " + std::generic_category().message(error);
}

// The loop resumes after partial writes and EINTR. fsync runs before returning so that the rename
// in set_enabled publishes content already on disk.
void write_whole_file(const std::filesystem::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw PlatformError(system_message(path, errno));
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            throw PlatformError(system_message(path, error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        throw PlatformError(system_message(path, error));
    }
}

}  // namespace

std::string desktop_exec_value(const std::vector<std::string>& arguments) {
    std::string joined;
    for (const std::string& argument : arguments) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += quote_argument(argument);
    }
    // Escaping runs after quoting, so a backslash added by quoting is stored as "\\". Reading
    // unescapes first, then unquotes.
    return escape_string(joined);
}

std::optional<std::vector<std::string>> parse_desktop_exec_value(std::string_view value) {
    const std::string text = unescape_string(value);
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        std::string argument;
        if (text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash escapes only these four characters; before any other character it is
                // kept along with it.
                if (c == '\\' && i < text.size() &&
                    std::string_view("\"`$\\").find(text[i]) != std::string_view::npos) {
                    argument += text[i++];
                    continue;
                }
                argument += c;
            }
            // An unclosed quote rejects the whole value, which makes enabled() report false.
            if (!closed) {
                return std::nullopt;
            }
        } else {
            while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
                argument += text[i++];
            }
        }
        // An argument made only of field codes is dropped rather than kept as empty.
        if (auto expanded = expand_field_codes(argument)) {
            arguments.push_back(std::move(*expanded));
        }
    }
    return arguments;
}

std::string autostart_entry_text(const std::vector<std::string>& arguments) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Ondalume\n"
           "Comment=Acesso remoto Ondalume, iniciado na bandeja\n"
           "Exec=" +
           desktop_exec_value(arguments) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(std::filesystem::path executable, std::filesystem::path folder)
    : executable_(std::move(executable)), folder_(std::move(folder)) {}

bool XdgAutostart::enabled() const {
    std::ifstream in(entry_path());
    if (!in) {
        return false;
    }
    std::optional<std::vector<std::string>> command;
    bool in_main_group = false;
    std::string line;
    while (std::getline(in, line)) {
        // Strips a trailing carriage return so that entries with CRLF line ends still match.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            // Only keys inside [Desktop Entry] count. Lines before the first group header are
            // skipped, because in_main_group starts false.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') {
            key.pop_back();
        }
        std::string_view value = std::string_view(line).substr(equals + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        // Either marker disables the entry at once, whatever Exec says.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
        // A later Exec line replaces an earlier one.
        if (key == "Exec") {
            command = parse_desktop_exec_value(value);
        }
    }
    if (!command || command->empty()) {
        return false;
    }
    const std::filesystem::path started = command->front();
    if (started == executable_) {
        return true;
    }
    // equivalent compares the actual files, so a symlinked path to the same executable still
    // counts. Any error, such as a missing file, yields false.
    std::error_code ignored;
    return std::filesystem::equivalent(started, executable_, ignored);
}

void XdgAutostart::set_enabled(bool on) {
    const std::filesystem::path entry = entry_path();
    std::error_code error;
    if (!on) {
        // remove returns false with no error when the entry is already absent, so disabling twice
        // succeeds.
        if (!std::filesystem::remove(entry, error) && error) {
            throw PlatformError(entry.string() + ": " + error.message());
        }
        return;
    }
    std::filesystem::create_directories(folder_, error);
    if (error) {
        throw PlatformError(folder_.string() + ": " + error.message());
    }
    std::filesystem::path temporary = entry;
    temporary += ".tmp";
    // The temporary file sits in the same folder, so the rename stays on one filesystem and
    // replaces the entry in one step.
    write_whole_file(temporary, autostart_entry_text({executable_.string(), AUTOSTART_ARGUMENT}));
    std::filesystem::rename(temporary, entry, error);
    if (error) {
        const std::string message = entry.string() + ": " + error.message();
        // The message is captured first because this cleanup reuses error; a failed cleanup is
        // ignored.
        std::filesystem::remove(temporary, error);
        throw PlatformError(message);
    }
}

}  // namespace ondalume
