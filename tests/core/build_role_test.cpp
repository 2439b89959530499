/*
 * Checks detect_build_role, which chooses between the client and technician roles using a
 * "build_role" marker file in a resources folder, a "client_mode.flag" file, whether the build is
 * packaged, and an ONDALUME_ROLE variable read through an injected lookup. The table sets out the
 * precedence: a marker that names a known role wins, regardless of surrounding blanks or letter
 * case. Otherwise the flag or a packaged build gives client, and in an unpackaged build the
 * variable decides, with technician as the default. Further tests cover a marker that is a
 * directory, and the round trip between role_name and parse_role.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/core/build_role.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

// The map is moved into the lambda, so the lookup owns its values; unset names give nullopt, so
// tests can vary the environment without touching the process's own.
EnvLookup fake_env(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

struct RoleCase {
    const char* label;
    std::optional<std::string> marker;  // content of "build_role", absent when nullopt
    bool client_flag;
    bool packaged;
    std::optional<std::string> env_role;
    BuildRole expected;
};

TEST(BuildRoleDetection, applies_the_first_rule_that_decides) {
    using enum BuildRole;
    // Each row sets the marker, the flag, the packaged state and the variable together, so that
    // every rule can be checked against the ones it should override.
    const RoleCase cases[] = {
        {"mixed case marker with blank", "TeChnician \n", false, true, std::nullopt, technician},
        {"marker beats flag", "technician", true, true, std::nullopt, technician},
        {"client marker beats dev env", "  CLIENT\t", false, false, "technician", client},
        {"unicode spaces trimmed", "\xC2\xA0technician\xE2\x80\x83", false, true, {}, technician},
        {"undecodable bytes dropped",
         "tech\xFFnici\xE2\x82"
         "an",
         false,
         true,
         {},
         technician},
        {"other word falls to flag", "administrator", true, false, "technician", client},
        {"other word falls to packaged", "administrator", false, true, "technician", client},
        {"other word falls to env", "administrator", false, false, "client", client},
        {"empty marker falls through", "", false, false, std::nullopt, technician},
        {"flag alone", std::nullopt, true, false, "technician", client},
        {"packaged ignores env", std::nullopt, false, true, "technician", client},
        {"dev default", std::nullopt, false, false, std::nullopt, technician},
        {"dev env client trimmed", std::nullopt, false, false, " Client\n", client},
        {"dev env unknown word", std::nullopt, false, false, "admin", technician},
        {"dev env empty", std::nullopt, false, false, "", technician},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so a marker or flag written for one row cannot affect the
        // next.
        test::TempDir resources;
        if (c.marker) {
            test::write_file(resources / "build_role", *c.marker);
        }
        if (c.client_flag) {
            test::write_file(resources / "client_mode.flag", "");
        }
        std::map<std::string, std::string> env;
        if (c.env_role) {
            env["ONDALUME_ROLE"] = *c.env_role;
        }
        // The label is streamed into the failure message to show which row failed.
        EXPECT_EQ(detect_build_role(resources.path(), c.packaged, fake_env(env)), c.expected)
            << c.label;
    }
}

TEST(BuildRoleDetection, ignores_a_marker_that_is_not_a_regular_file) {
    test::TempDir resources;
    // A directory named build_role is not used as a marker, so the role comes from the variable,
    // or from the technician default when the variable is unset.
    std::filesystem::create_directory(resources / "build_role");
    EXPECT_EQ(detect_build_role(resources.path(), false, fake_env({{"ONDALUME_ROLE", "client"}})),
              BuildRole::client);
    EXPECT_EQ(detect_build_role(resources.path(), false, fake_env({})), BuildRole::technician);
}

TEST(BuildRoleDetection, role_names_round_trip) {
    for (BuildRole role : {BuildRole::client, BuildRole::technician}) {
        EXPECT_EQ(parse_role(role_name(role)), role);
    }
    // A word that is close to a role name but not equal to one is rejected.
    EXPECT_EQ(parse_role("clients"), std::nullopt);
}

}  // namespace
}  // namespace ondalume
