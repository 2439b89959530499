/*
 * Reads and writes the portal restore token as one key of a JSON object file in the data folder.
 * read_settings tells a missing file apart from one that is too large, cannot be read, or is not a
 * JSON object. Loading treats both cases as no token but logs the unreadable one; saving moves an
 * unreadable file aside before it writes a fresh object. plain_token limits the length and rejects
 * control bytes on both the save and the load path.
 */
#include "app/core/host_settings.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "protocol/diagnostic_log.hpp"
#include "security/atomic_file.hpp"

namespace ondalume {
namespace {

constexpr const char* TOKEN_KEY = "portal_restore_token";

// Missing is the ordinary first run; unreadable must be logged, and it is set aside on save.
enum class Read { missing, readable, unreadable };

// The settings file's object, when it can be read.
Read read_settings(const std::filesystem::path& file, nlohmann::ordered_json& settings) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return Read::missing;
    }
    // The size is checked before reading, so an oversized file is never loaded; a file_size error
    // also counts as unreadable.
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > MAX_HOST_SETTINGS_BYTES) {
        return Read::unreadable;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) {
        return Read::unreadable;
    }
    // With exceptions disabled, bad JSON gives a discarded value instead of throwing, and
    // is_object rejects it; valid non-objects such as "[]" or "3" are unreadable too.
    settings = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    return settings.is_object() ? Read::readable : Read::unreadable;
}

bool plain_token(const std::string& token) {
    if (token.size() > MAX_PORTAL_TOKEN_BYTES) return false;
    for (const char c : token) {
        // Bytes below 0x20 and DEL are refused, while bytes from 0x80 up pass, so UTF-8 text is
        // kept.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::string load_portal_restore_token(const std::filesystem::path& data_dir) {
    nlohmann::ordered_json settings;
    const std::filesystem::path file = data_dir / HOST_SETTINGS_FILE;
    const Read read = read_settings(file, settings);
    if (read == Read::unreadable) {
        log_warning("host", "", "ajustes do computador ilegíveis: " + file.string());
        return "";
    }
    if (read == Read::missing) {
        return "";
    }
    const auto it = settings.find(TOKEN_KEY);
    // A value that is not a string, such as a number, counts as no token and is not logged.
    if (it == settings.end() || !it->is_string()) {
        return "";
    }
    const std::string token = it->get<std::string>();
    return plain_token(token) ? token : "";
}

void save_portal_restore_token(const std::filesystem::path& data_dir, const std::string& token) {
    if (!plain_token(token)) {
        log_warning("host", "", "autorização do portal não guardada: formato inesperado");
        return;
    }
    const std::filesystem::path file = data_dir / HOST_SETTINGS_FILE;
    try {
        nlohmann::ordered_json settings = nlohmann::ordered_json::object();
        // A missing file leaves the empty object built above, while a readable one replaces it
        // with the file's contents, so other keys survive the save.
        if (read_settings(file, settings) == Read::unreadable) {
            // Kept for whoever wants to look at it; the new file starts afresh.
            std::filesystem::path aside = file;
            aside += ".unreadable";
            // Throws on failure; the catch below then skips the write, and the old file stays
            // where it was.
            std::filesystem::rename(file, aside);
            log_warning("host", "",
                        "ajustes do computador ilegíveis guardados em " + aside.string());
            settings = nlohmann::ordered_json::object();
        }
        if (token.empty()) {
            // Erasing an absent key does nothing.
            settings.erase(TOKEN_KEY);
        } else {
            settings[TOKEN_KEY] = token;
        }
        create_private_folder(data_dir);
        // ordered_json keeps keys in the order they were read, and dump(2) indents by two spaces.
        write_file_atomically(file, settings.dump(2));
    } catch (const std::exception& error) {
        log_failure("host", "", std::string("autorização do portal não guardada: ") + error.what());
    }
}

}  // namespace ondalume
