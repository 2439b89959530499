#include "protocol/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondalume {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Utf8Text, counts_code_points_not_bytes) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},
        {"abc", 3},
        {"ação", 4},
        {"€", 1},
        {"😀a😀", 3},
        {"a\xff"
         "b",
         3},
        {"\xe2\x82", 2},  // a sequence cut short: two bytes
    };
    for (const auto& [text, length] : cases) EXPECT_EQ(utf8_length(text), length) << text;
}

TEST(Utf8Text, truncation_never_splits_a_character) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ação", 2, "aç"}, {"ação", 10, "ação"}, {"😀😀", 1, "😀"},
        {"€uro", 1, "€"},  {"abc", 0, ""},       {"x€😀ç", 3, "x€😀"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_truncate(c.text, c.max), c.expected) << c.text;
}

TEST(Utf8Text, trim_strips_exactly_the_unicode_white_space_set) {
    const std::vector<std::string> spaces = {
        "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\x1c",
        "\x1d",   "\x1e",   "\x1f",   "\u0085", "\u00a0", "\u1680", "\u2000",
        "\u2005", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    for (const auto& space : spaces) {
        EXPECT_EQ(trim_unicode(space + "olá" + space + "mundo" + space + space),
                  "olá" + space + "mundo")
            << "U+" << std::hex << static_cast<int>(static_cast<unsigned char>(space[0]));
    }
    // Look-alikes that are not white space stay.
    for (const std::string kept : {"\u200b", "\u180e", "\ufeff", "\u00ad", "\x1b"}) {
        EXPECT_EQ(trim_unicode(kept + "a" + kept), kept + "a" + kept);
    }
    EXPECT_EQ(trim_unicode(" \u3000 "), "");
    EXPECT_EQ(trim_unicode(""), "");
}

TEST(ChatText, sender_trims_then_cuts_and_receiver_cuts_then_trims) {
    // 5000 characters whose 3999th and 4000th are blanks.
    const std::string line = repeat("ç", 3998) + "  " + repeat("y", 1000);
    ASSERT_EQ(utf8_length(line), 5000u);

    const auto received = incoming_chat(line);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, repeat("ç", 3998));  // first 4000 characters, trimmed

    const auto sent = outgoing_chat("  " + line + "  ");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, repeat("ç", 3998) + "  ");  // trimmed first, so the cut may end in blanks

    EXPECT_EQ(outgoing_chat(repeat("😀", 4001)), repeat("😀", CHAT_MAX));
    for (const std::string blank : {"", "   ", "\u00a0\n\u3000"}) {
        EXPECT_FALSE(outgoing_chat(blank).has_value());
        EXPECT_FALSE(incoming_chat(blank).has_value());
    }
    // Nothing but blanks within the first 4000 characters: dropped on receipt.
    EXPECT_FALSE(incoming_chat(repeat(" ", 4000) + "tarde").has_value());
}

TEST(ClipboardText, limits_count_characters_from_one_to_204800) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"a", true},
        {repeat("a", CLIPBOARD_MAX), true},
        {repeat("a", CLIPBOARD_MAX + 1), false},
        {repeat("é", CLIPBOARD_MAX), true},  // 409600 bytes, still 204800 characters
        {repeat("é", CLIPBOARD_MAX + 1), false},
        {" ", true},  // clipboard text is not trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clipboard_sendable(c.text), c.accepted) << c.text.size() << " bytes";
        const auto received = incoming_clipboard(c.text);
        EXPECT_EQ(received.has_value(), c.accepted);
        if (received) {
            EXPECT_EQ(*received, c.text);
        }
    }
}

}  // namespace
}  // namespace ondalume
