/*
 * Checks map_key_name on controller key names, each paired with the host key it should give, or
 * with nullopt when it has none.
 */
#include "app/host/key_map.hpp"

#include <gtest/gtest.h>

namespace ondalume {
namespace {

TEST(KeyMap, controller_names_map_to_host_keys) {
    // Case is folded ("A", "F12"), while the host spelling "enter", unknown names, "fx", two
    // letters and "" give nothing.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"return", "enter"}, {"Return", "enter"},  {"escape", "esc"},     {"control", "ctrl"},
        {"ctrl", "ctrl"},    {"meta", "win"},       {"shift", "shift"},   {"pagedown", "pagedown"},
        {"space", "space"},  {"a", "a"},            {"A", "a"},           {"ç", "ç"},
        {"f5", "f5"},        {"F12", "f12"},        {"f13", "f13"},       {"numlock", std::nullopt},
        {"", std::nullopt},  {"enter", std::nullopt}, {"fx", std::nullopt}, {"ab", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(map_key_name(name), expected) << name;
    }
}

}  // namespace
}  // namespace ondalume
