#pragma once
// The build role: a client build can only be accessed; a technician build also reaches other
// computers after signing in to the relay. The role is fixed for the life of the process.

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/core/env.hpp"

namespace ondalume {

enum class BuildRole { client, technician };

// "client" or "technician".
std::string_view role_name(BuildRole role) noexcept;

// The role named by `text` after trimming white space and lower-casing; nullopt for any other
// text.
std::optional<BuildRole> parse_role(std::string_view text);

// Decides the role; the first rule that applies wins:
//  1. a regular file "build_role" in `resource_dir`, read as UTF-8 with undecodable bytes
//     dropped, naming a role (see parse_role); other content falls through;
//  2. a "client_mode.flag" entry in `resource_dir`: client;
//  3. a packaged build: client, so a package without a valid marker never gets more rights;
//  4. a development run: the variable ONDALUME_ROLE, default and fallback technician.
// A marker that cannot be read counts as absent. Never throws for file-system trouble.
BuildRole detect_build_role(const std::filesystem::path& resource_dir, bool packaged,
                            const EnvLookup& env);

// The role of this process, detected on first use from resource_dir(), is_packaged_build()
// and the process environment, then never recomputed. Thread-safe.
BuildRole build_role();
std::string_view role_name();  // role_name(build_role())
bool is_client_only();         // build_role() == client
bool is_technician_build();    // build_role() == technician

}  // namespace ondalume
