/*
 * Decides whether this process runs as client or technician. detect_build_role tries a marker
 * file, then a flag file, then the packaged state, then an environment variable. build_role caches
 * the first answer in a function-local static. parse_role serves both the marker and the variable,
 * so both accept the same spellings.
 */
#include "app/core/build_role.hpp"

#include <fstream>
#include <string>
#include <system_error>

#include "app/core/paths.hpp"
#include "app/core/utf8.hpp"

namespace ondalume {

namespace {

// This returns the whole content, or nullopt when the path is not a regular file, cannot be opened
// or fails while reading. The error_code overload keeps file-system trouble from throwing.
std::optional<std::string> read_marker(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string content;
    char chunk[4096];
    // The last partial chunk fails read but still has gcount above zero, so it is appended.
    // Example: a 5000-byte file gives 4096 then 904 bytes.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // Hitting end of file sets failbit and eofbit; only bad() marks a real I/O error.
    if (in.bad()) {
        return std::nullopt;
    }
    return content;
}

}  // namespace

std::string_view role_name(BuildRole role) noexcept {
    // Any value other than client maps to "technician".
    return role == BuildRole::client ? "client" : "technician";
}

std::optional<BuildRole> parse_role(std::string_view text) {
    // Undecodable bytes are dropped rather than rejecting the text. Example: "  Client\n" trims
    // and lowers to "client".
    const std::u32string decoded = utf8::decode(text, utf8::Invalid::drop);
    std::u32string word(utf8::trim(decoded));
    for (auto& c : word) {
        // Only ASCII letters can make one of the two role names, so ASCII lower case suffices.
        c = utf8::ascii_lower(c);
    }
    if (word == U"client") {
        return BuildRole::client;
    }
    if (word == U"technician") {
        return BuildRole::technician;
    }
    return std::nullopt;
}

BuildRole detect_build_role(const std::filesystem::path& resource_dir, bool packaged,
                            const EnvLookup& env) {
    if (auto marker = read_marker(resource_dir / "build_role")) {
        if (auto role = parse_role(*marker)) {
            return *role;
        }
    }
    std::error_code error;
    // Any kind of entry counts. A query error leaves exists false, so the rules continue.
    if (std::filesystem::exists(resource_dir / "client_mode.flag", error)) {
        return BuildRole::client;
    }
    if (packaged) {
        return BuildRole::client;
    }
    // The environment is only reached for unpackaged runs; an unset or unrecognised value ends as
    // technician.
    if (auto value = env("ONDALUME_ROLE")) {
        if (auto role = parse_role(*value)) {
            return *role;
        }
    }
    return BuildRole::technician;
}

BuildRole build_role() {
    // Static local initialisation runs once and is thread-safe, so later changes to the files or
    // environment are never seen.
    static const BuildRole role =
        detect_build_role(resource_dir(), is_packaged_build(), process_env);
    return role;
}

std::string_view role_name() {
    return role_name(build_role());
}

bool is_client_only() {
    return build_role() == BuildRole::client;
}

bool is_technician_build() {
    return build_role() == BuildRole::technician;
}

}  // namespace ondalume
