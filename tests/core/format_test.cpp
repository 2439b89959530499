/*
 * Tests for text helpers: digit grouping for ids and PINs, device initials built from code points,
 * the platform label, UTF-8 decoding with invalid bytes dropped or replaced, and lookups in the
 * quality preset and label tables. Most tests are tables of input and expected output.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/core/constants.hpp"
#include "app/core/format.hpp"
#include "app/core/utf8.hpp"

namespace ondalume {
namespace {

struct FormatCase {
    std::string input;
    std::string expected;
};

// Non-digits are removed first. Exactly nine digits group 3-3-3; any other count is returned as
// bare digits, and "abc" leaves nothing.
TEST(PrettyId, groups_nine_digits_and_leaves_other_counts_bare) {
    const FormatCase cases[] = {
        {"123456789", "123 456 789"},
        {"123-456-789", "123 456 789"},  // separators dropped before counting
        {" 987 654 321 ", "987 654 321"},
        {"12345", "12345"},
        {"1234567890", "1234567890"},
        {"", ""},
        {"abc", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pretty_id(c.input), c.expected) << c.input;
    }
}

// The PIN is handled as text, so leading zeros survive; exactly six digits group 3+3, and other
// counts stay bare.
TEST(PrettyPin, groups_six_digits_keeping_leading_zero) {
    const FormatCase cases[] = {
        {"012345", "012 345"},  {"000000", "000 000"},   {"01234", "01234"},
        {"0123456", "0123456"}, {"01 23-45", "012 345"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pretty_pin(c.input), c.expected) << c.input;
    }
}

// Two or more pieces split on '-', '.' and '_' give the first letter of the first two pieces; one
// piece gives its first two letters; no piece gives "PC". Case mapping can lengthen the result:
// "ßa" gives "SSA", while "straße" stops at "ST" before reaching ß.
TEST(DeviceInitials, follows_piece_rules_on_code_points) {
    const FormatCase cases[] = {
        {"joao-pc.local", "JP"},
        {"macbook", "MA"},
        {"", "PC"},
        {"--..", "PC"},
        {"_-._", "PC"},
        {"x", "X"},
        {"desk_top", "DT"},
        {"..alpha..beta..", "AB"},
        {"\xC3\xA9lise-pc", "\xC3\x89P"},          // élise-pc -> ÉP, the letter is not split
        {"\xC3\xA9\xC3\xA7", "\xC3\x89\xC3\x87"},  // éç -> ÉÇ (one piece, two letters)
        {"\xC3\xBFves", "\xC5\xB8V"},              // ÿ becomes Ÿ outside Latin-1
        {"stra\xC3\x9F"
         "e",
         "ST"},
        {"\xC3\x9F"
         "a",
         "SSA"},                                           // ß has a two-letter capital
        {"\xD0\xBC\xD0\xB8\xD1\x80", "\xD0\x9C\xD0\x98"},  // мир -> МИ
        {"\xF0\x9F\x98\x80-pc", "\xF0\x9F\x98\x80P"},      // 4-byte character kept whole
        {"\xFF"
         "ab",
         "\xEF\xBF\xBD"
         "A"},  // a stray byte counts as one character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_initials(c.input), c.expected) << c.input;
    }
}

// The expected label is fixed, so this test passes only in a Linux build.
TEST(PlatformLabel, names_this_platform_as_its_identifier) {
    EXPECT_EQ(platform_label(), "linux");
}

TEST(Utf8, decode_drops_or_replaces_each_undecodable_run) {
    struct Case {
        std::string input;
        std::u32string dropped;
        std::u32string replaced;
    };
    const Case cases[] = {
        {"a\xE2\x82(", U"a(", U"a\uFFFD("},               // truncated sequence keeps the next byte
        {"\xC0\xAF", U"", U"\uFFFD\uFFFD"},               // overlong form
        {"\xED\xA0\x80z", U"z", U"\uFFFD\uFFFD\uFFFDz"},  // encoded surrogate
        {"\xF4\x90\x80\x80", U"", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", U"\U0001F600", U"\U0001F600"},
        {"\xC3\xA9\x80", U"\u00E9", U"\u00E9\uFFFD"},  // lone continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::decode(c.input, utf8::Invalid::drop), c.dropped) << c.input;
        EXPECT_EQ(utf8::decode(c.input, utf8::Invalid::replace), c.replaced) << c.input;
        // U+FFFD is valid, so re-encoding the replaced form and decoding it again must lose
        // nothing even in drop mode.
        EXPECT_EQ(utf8::decode(utf8::encode(c.replaced), utf8::Invalid::drop), c.replaced);
    }
}

// Only listed keys are found: an unknown preset gives nullptr and an unknown choice an empty
// label.
TEST(QualityPresets, lookups_find_listed_keys_only) {
    const QualityPreset* alta = find_quality_preset("alta");
    ASSERT_NE(alta, nullptr);
    EXPECT_EQ(alta->quality, 82);
    EXPECT_EQ(find_quality_preset("ultra"), nullptr);
    EXPECT_EQ(choice_label(QUALITY_LABELS, "maxima"), "Máxima");
    EXPECT_TRUE(has_choice(VIEW_LABELS, "real"));
    EXPECT_FALSE(has_choice(VIEW_LABELS, "zoom"));
    EXPECT_EQ(choice_label(VIEW_LABELS, "zoom"), "");
}

}  // namespace
}  // namespace ondalume
