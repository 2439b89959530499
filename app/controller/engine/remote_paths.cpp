/*
 * Builds and shortens remote paths in whichever form the host uses, judged from the path's
 * beginning, and formats byte counts and the browser's status lines. join_remote_path and
 * remote_last_component both rely on is_windows_path to choose separators. The status texts use
 * remote_last_component to show short names.
 */
#include "app/controller/engine/remote_paths.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace ondalume {
namespace {

// Only an ASCII letter followed by a colon counts: "C:" and "c:x" qualify, "1:" does not.
bool is_drive_prefix(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool is_windows_path(std::string_view path) {
    // A leading "/" makes the path POSIX even when it contains backslashes.
    if (!path.empty() && path.front() == '/') {
        return false;
    }
    if (is_drive_prefix(path) || (!path.empty() && path.front() == '\\')) {
        return true;
    }
    // Relative text: "pasta\sub" is Windows; "a\b/c" holds a "/" and is POSIX.
    return path.find('\\') != std::string_view::npos && path.find('/') == std::string_view::npos;
}

}  // namespace

std::string join_remote_path(std::string_view folder, std::string_view name) {
    // An empty folder is the start view, where no entry has a path.
    if (folder.empty()) {
        return {};
    }
    std::string joined(folder);
    const char last = folder.back();
    if (last != '/' && last != '\\') {
        // "C:\Users" plus "Ana" gives "C:\Users\Ana"; "/home" plus "ana" gives "/home/ana";
        // "/home/" plus "ana" adds nothing between them.
        joined += is_windows_path(folder) ? '\\' : '/';
    }
    joined += name;
    return joined;
}

std::string remote_last_component(std::string_view path) {
    const std::string_view separators = is_windows_path(path) ? "\\/" : "/";
    std::string_view rest = path;
    // One character is always kept, so "/" stays "/"; "C:\Users\" becomes "C:\Users".
    while (rest.size() > 1 && separators.find(rest.back()) != std::string_view::npos) {
        rest.remove_suffix(1);
    }
    const auto cut = rest.find_last_of(separators);
    if (cut == std::string_view::npos) {
        // "C:" left of "C:\" is a root as well.
        return is_drive_prefix(rest) && rest.size() == 2 ? std::string(path) : std::string(rest);
    }
    std::string_view last = rest.substr(cut + 1);
    // For "/", the cut is at 0 and nothing follows it, so the path itself is returned.
    return last.empty() ? std::string(path) : std::string(last);
}

std::string human_size(std::uint64_t bytes) {
    static constexpr std::array<const char*, 5> UNITS{"B", "KB", "MB", "GB", "TB"};
    // 1023 gives "1023 B"; exactly 1024 takes the loop and gives "1.0 KB".
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The loop stops at TB, so 1024 TB shows as "1024.0 TB" rather than moving on to a larger
    // unit.
    while (value >= 1024.0 && unit + 1 < UNITS.size()) {
        value /= 1024.0;
        ++unit;
    }
    // to_chars, unlike printf, ignores the C locale that Qt takes from the desktop: the interface
    // writes "1.5 KB" under every locale.
    std::array<char, 48> text{};
    // 1536 bytes: 1536 / 1024 = 1.5 at unit 1, written as "1.5 KB".
    const auto written =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1);
    return std::string(text.data(), written.ptr) + " " + UNITS[unit];
}

std::string listing_status(const DirListing& listing) {
    if (listing.path.empty()) {
        return "Escolha uma pasta do computador remoto na lista acima.";
    }
    if (listing.entries.empty()) {
        return "Esta pasta está vazia.";
    }
    const std::string count = std::to_string(listing.entries.size());
    if (listing.truncated) {
        return "Mostrando os primeiros " + count +
               " itens desta pasta. Abra uma subpasta para ver o resto.";
    }
    return count + " item(ns). Dois cliques abrem a pasta ou recebem o arquivo.";
}

std::string download_request_status(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return {};
    }
    std::string text = "Recebendo ";
    // At most three names are listed; five paths give three names followed by " e mais 2".
    const std::size_t shown = paths.size() < 3 ? paths.size() : 3;
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += remote_last_component(paths[i]);
    }
    if (paths.size() > 3) {
        text += " e mais " + std::to_string(paths.size() - 3);
    }
    text += "… o progresso aparece na janela da sessão.";
    return text;
}

}  // namespace ondalume
