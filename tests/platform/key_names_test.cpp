/*
 * Tests parse_host_key_name, which turns a key name into a KeySpec. Names are matched regardless
 * of case and accept aliases such as return/enter and meta/win. "f" followed by 1 to 35 gives a
 * function key. Any other text that is exactly one valid UTF-8 character gives a character key
 * holding its code point. Everything else gives nullopt: f0, f36, unknown words, empty text, two
 * characters, and malformed, overlong, surrogate or out-of-range UTF-8.
 */
#include "platform/key_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ondalume {
namespace {

// An expected value of nullopt means the name must be refused.
struct NameCase {
    std::string name;
    std::optional<KeySpec> expected;
};

// The fields a kind of key does not use are left at zero, so that == compares whole KeySpecs.
KeySpec named(HostKey key) {
    return {key, 0, 0};
}
KeySpec function(int number) {
    return {HostKey::function, number, 0};
}
// Takes a code point, not a UTF-8 byte. "ç" arrives as two bytes but must give 0xE7.
KeySpec character(char32_t c) {
    return {HostKey::character, 0, c};
}

// "f" alone is a character, not a function key. A control character such as 0x03 is still accepted
// as a character.
TEST(HostKeyNames, map_names_and_characters_to_keys) {
    const NameCase cases[] = {
        {"enter", named(HostKey::enter)},
        {"return", named(HostKey::enter)},
        {"Return", named(HostKey::enter)},
        {"esc", named(HostKey::esc)},
        {"escape", named(HostKey::esc)},
        {"ctrl", named(HostKey::ctrl)},
        {"control", named(HostKey::ctrl)},
        {"win", named(HostKey::win)},
        {"meta", named(HostKey::win)},
        {"shift", named(HostKey::shift)},
        {"alt", named(HostKey::alt)},
        {"backspace", named(HostKey::backspace)},
        {"tab", named(HostKey::tab)},
        {"delete", named(HostKey::del)},
        {"insert", named(HostKey::insert)},
        {"home", named(HostKey::home)},
        {"end", named(HostKey::end)},
        {"pageup", named(HostKey::page_up)},
        {"pagedown", named(HostKey::page_down)},
        {"left", named(HostKey::left)},
        {"right", named(HostKey::right)},
        {"up", named(HostKey::up)},
        {"down", named(HostKey::down)},
        {"space", named(HostKey::space)},
        {"f1", function(1)},
        {"F12", function(12)},
        {"f13", function(13)},
        {"f35", function(35)},
        {"f", character('f')},
        {"a", character('a')},
        {"A", character('A')},
        {" ", character(' ')},
        {"\x03", character(0x03)},
        {"\xc3\xa7", character(0xE7)},        // ç
        {"\xe2\x82\xac", character(0x20AC)},  // €
        {"\xf0\x9f\x98\x80", character(0x1F600)},
        {"f0", std::nullopt},
        {"f36", std::nullopt},
        {"f1a", std::nullopt},
        {"numlock", std::nullopt},
        {"", std::nullopt},
        {"ab", std::nullopt},
        {"\xc3", std::nullopt},              // truncated sequence
        {"\xc0\xaf", std::nullopt},          // overlong "/"
        {"\xed\xa0\x80", std::nullopt},      // UTF-16 surrogate
        {"\xf4\x90\x80\x80", std::nullopt},  // past U+10FFFF
        {"\xc3\xa7\xc3\xa7", std::nullopt},  // two characters
    };
    for (const NameCase& c : cases) {
        // The name is printed with each failure because several cases look alike, such as "f" and
        // "f0".
        EXPECT_EQ(parse_host_key_name(c.name), c.expected) << "name: \"" << c.name << "\"";
    }
}

}  // namespace
}  // namespace ondalume
