/*
 * Locates the per-user data folder and the shipped resource folder, and tidies the data folder at
 * start-up. The data folder comes from the LOCALAPPDATA or HOME lookup passed in, with the
 * password database as a fallback, and it is created private on every call. prepare_data_dir
 * tightens permissions first. It then sweeps three folders, each with its own name predicate, for
 * fixed-name temporaries older than a minute, and removes abandoned temporaries in the folder and
 * every subfolder. The resource folder is computed once under a mutex and cached; set_resource_dir
 * overwrites that cache.
 */
#include "app/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/core/constants.hpp"
#include "security/atomic_file.hpp"

namespace ondalume {

namespace {

std::filesystem::path home_dir(const EnvLookup& env) {
    // An empty HOME is treated the same as an unset one.
    if (auto home = env("HOME"); home && !home->empty()) {
        return *home;
    }
    // Without HOME the account's entry decides, as the shell would.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no size hint; 16384 bytes is then used.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 with found left null when there is no entry, so both are checked,
    // and an empty home path is refused too.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    throw std::runtime_error("Não foi possível encontrar a pasta do usuário.");
}

std::filesystem::path executable_dir() {
    std::error_code error;
    // When the link cannot be read, the current folder is used; with the error_code overload, a
    // failure there gives an empty path instead of a throw.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && !exe.empty()) {
        return exe.parent_path();
    }
    return std::filesystem::current_path(error);
}

// Lives in a function-local static, so it is built thread-safely on first use.
struct ResourceState {
    std::mutex mutex;
    std::optional<std::filesystem::path> folder;
};

ResourceState& resource_state() {
    static ResourceState state;
    return state;
}

// A fixed temporary this old was left by a crash, not by a writer at work: an earlier version
// writes a few kilobytes, or one installer chunk, well within it.
constexpr std::chrono::seconds STALE_FIXED_TEMPORARY_AGE{60};

// The fixed temporaries of earlier versions, by the folder they were written in: each state
// file's name with its extension replaced by ".tmp", a preview's computer ID + ".tmp", an
// installer's name + ".part".
bool _is_fixed_state_temporary(const std::string& name) {
    // Matches exact names only; "identity.tmp.1" is left alone.
    return name == "identity.tmp" || name == "known_peers.tmp" || name == "relay_config.tmp" ||
           name == "events_queue.tmp" || name == "recent.tmp";
}

bool _is_fixed_preview_temporary(const std::string& name) {
    // The size test rules out a bare ".tmp": "7.tmp" matches, while ".tmp" and "ab.tmp" do not.
    if (name.size() <= 4 || !name.ends_with(".tmp")) {
        return false;
    }
    const std::string_view id = std::string_view(name).substr(0, name.size() - 4);
    return id.find_first_not_of("0123456789") == std::string_view::npos;
}

bool _is_fixed_download_temporary(const std::string& name) {
    // "x.part" matches; a bare ".part" and hidden names such as ".a.part" do not.
    return name.size() > 5 && name.ends_with(".part") && name.front() != '.';
}

}  // namespace

std::filesystem::path app_data_dir() {
    return app_data_dir(process_env);
}

std::filesystem::path app_data_dir(const EnvLookup& env) {
    std::filesystem::path folder;
    // LOCALAPPDATA wins over HOME; the folder name is APP_NAME there, but ".ondalume" under the
    // home folder.
    if (auto local = env("LOCALAPPDATA"); local && !local->empty()) {
        folder = std::filesystem::path(*local) / std::string(APP_NAME);
    } else {
        folder = home_dir(env) / ".ondalume";
    }
    create_private_folder(folder);
    return folder;
}

std::size_t prepare_data_dir(const std::filesystem::path& folder) {
    // Only this step adds to the returned count; the removals below report nothing.
    const std::size_t skipped = make_folder_private(folder);
    remove_stale_fixed_temporaries(folder, _is_fixed_state_temporary, STALE_FIXED_TEMPORARY_AGE);
    remove_stale_fixed_temporaries(folder / "recent-previews", _is_fixed_preview_temporary,
                                   STALE_FIXED_TEMPORARY_AGE);
    remove_stale_fixed_temporaries(folder / "updates", _is_fixed_download_temporary,
                                   STALE_FIXED_TEMPORARY_AGE);
    remove_abandoned_temporaries(folder);
    std::error_code error;
    // With the error_code overloads, an unreadable entry ends the walk quietly instead of
    // throwing, and symlinked folders are neither followed nor swept.
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            remove_abandoned_temporaries(it->path());
        }
    }
    return skipped;
}

bool is_packaged_build() noexcept {
#ifdef ONDALUME_PACKAGED
    return true;
#else
    return false;
#endif
}

std::filesystem::path resource_dir() {
    auto& state = resource_state();
    std::lock_guard lock(state.mutex);
    // The first call fixes the folder for every later call unless set_resource_dir replaces it.
    if (!state.folder) {
#ifdef ONDALUME_PACKAGED
        state.folder = std::filesystem::path(ONDALUME_INSTALLED_RESOURCE_DIR);
#else
        state.folder = executable_dir();
#endif
    }
    return *state.folder;
}

std::filesystem::path resource_path(std::string_view relative) {
    return resource_dir() / std::filesystem::path(relative);
}

void set_resource_dir(const std::filesystem::path& folder) {
    auto& state = resource_state();
    std::lock_guard lock(state.mutex);
    // Takes effect even after a value was cached, but values that callers already read stay as
    // they were.
    state.folder = folder;
}

}  // namespace ondalume
