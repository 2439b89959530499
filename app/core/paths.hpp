#pragma once
// The per-user data folder and the read-only resource folder.

#include <filesystem>
#include <string_view>

#include "app/core/env.hpp"

namespace ondalume {

// The per-user data folder: "$LOCALAPPDATA/Ondalume" when LOCALAPPDATA is set and not empty,
// otherwise ".ondalume" in the home folder (HOME, else the account's entry in the password
// database). Every call creates the folder and missing parents, those it creates with mode 0700,
// and gives the data folder itself mode 0700; throws std::filesystem::filesystem_error when that
// fails, and std::runtime_error when no home folder can be found.
std::filesystem::path app_data_dir();
std::filesystem::path app_data_dir(const EnvLookup& env);

// Readies a data folder at start-up: creates it when missing, makes it and every folder in it
// 0700 and every file in it 0600 (installations of older versions left them readable by other
// local users), and removes temporaries that crashed writers left in it: those of writers whose
// process is gone, and the fixed-name ones of earlier versions (identity.tmp, known_peers.tmp,
// relay_config.tmp, events_queue.tmp, recent.tmp, "<ID>.tmp" in recent-previews and
// "<installer>.part" in updates) once they are a minute old. Returns how many entries could not
// be tightened (owned by someone else), for the diagnostic log. Throws
// std::filesystem::filesystem_error when the folder itself cannot be made private.
std::size_t prepare_data_dir(const std::filesystem::path& folder);

// True in an installed package (built with ONDALUME_PACKAGED).
bool is_packaged_build() noexcept;

// The folder of read-only files shipped with the program (role marker, relay_config.json,
// assets/). A development run uses the folder holding the program file; an installed package
// uses the share folder chosen when it was built. An override set with set_resource_dir takes
// precedence over both. Thread-safe.
std::filesystem::path resource_dir();

// `relative` joined to resource_dir(). The file need not exist.
std::filesystem::path resource_path(std::string_view relative);

// Replaces the resource folder for the rest of the process (tests and tools that run outside
// the build tree). Call it before anything reads resources: the build role, for one, is
// detected once and is not recomputed.
void set_resource_dir(const std::filesystem::path& folder);

}  // namespace ondalume
