/*
 * Checks the UTF-8 helpers: counting and cutting by code points, trimming by the Unicode
 * white-space set, the chat and clipboard size rules, and peer_text_line, which turns text chosen
 * by a peer into one printable line. Lengths are counted in code points, and each invalid byte
 * counts as one. Chat text is trimmed and cut in a different order on the sending and receiving
 * sides. peer_text_line is checked to give the same result when applied twice, and to stay within
 * its limit even after it appends an ellipsis.
 */
#include "protocol/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondalume {
namespace {

// Concatenates piece the given number of times; zero times gives an empty string. Used to build
// strings of exact code-point lengths.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Utf8Text, counts_code_points_not_bytes) {
    // The "a\xff" "b" literal is split because b is a hex digit and would otherwise extend the
    // \xff escape. Invalid input counts byte by byte, so that case is 3.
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
    // max is in code points. "x€😀ç" cut at 3 keeps 1 + 3 + 4 = 8 bytes, and the cut never lands
    // inside a multi-byte sequence.
    for (const auto& c : cases) EXPECT_EQ(utf8_truncate(c.text, c.max), c.expected) << c.text;
}

TEST(Utf8Text, trim_strips_exactly_the_unicode_white_space_set) {
    const std::vector<std::string> spaces = {
        "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\x1c",
        "\x1d",   "\x1e",   "\x1f",   "\u0085", "\u00a0", "\u1680", "\u2000",
        "\u2005", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    for (const auto& space : spaces) {
        // Each space is put at both ends and doubled at the end, and one more sits between the
        // words. Only the outer runs go, so the inner one stays.
        EXPECT_EQ(trim_unicode(space + "olá" + space + "mundo" + space + space),
                  "olá" + space + "mundo")
            << "U+" << std::hex << static_cast<int>(static_cast<unsigned char>(space[0]));
    }
    // Look-alikes that are not white space stay.
    for (const std::string kept : {"\u200b", "\u180e", "\ufeff", "\u00ad", "\x1b"}) {
        // Zero-width space, U+180E, the byte order mark, the soft hyphen and ESC are not white
        // space, so trimming leaves them on both sides.
        EXPECT_EQ(trim_unicode(kept + "a" + kept), kept + "a" + kept);
    }
    // A string made only of white space trims to empty, whatever mix of ASCII and wide spaces it
    // holds.
    EXPECT_EQ(trim_unicode(" \u3000 "), "");
    EXPECT_EQ(trim_unicode(""), "");
}

TEST(ChatText, sender_trims_then_cuts_and_receiver_cuts_then_trims) {
    // 5000 characters whose 3999th and 4000th are blanks.
    const std::string line = repeat("ç", 3998) + "  " + repeat("y", 1000);
    // The line is 3998 + 2 + 1000 = 5000 code points. The two spaces fall at positions 3999 and
    // 4000, exactly where the 4000-character cut lands.
    ASSERT_EQ(utf8_length(line), 5000u);

    // The receiver cuts to 4000 first, which leaves the line ending in the two spaces. It then
    // trims them, so 3998 ç remain.
    const auto received = incoming_chat(line);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, repeat("ç", 3998));  // first 4000 characters, trimmed

    // The sender trims first, which removes only the two blanks added at each end. The
    // 4000-character cut then ends on the two inner spaces, and no trim follows to remove them.
    const auto sent = outgoing_chat("  " + line + "  ");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, repeat("ç", 3998) + "  ");  // trimmed first, so the cut may end in blanks

    // 4001 four-byte emoji are cut to CHAT_MAX characters, not CHAT_MAX bytes.
    EXPECT_EQ(outgoing_chat(repeat("😀", 4001)), repeat("😀", CHAT_MAX));
    for (const std::string blank : {"", "   ", "\u00a0\n\u3000"}) {
        // Empty and blank-only text is refused on both sides, including no-break and ideographic
        // spaces.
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
    // CLIPBOARD_MAX counts code points, so both byte widths allow the same count. Empty text is
    // refused, but a lone space is accepted because clipboard text is not trimmed.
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
        // When incoming_clipboard accepts text it returns it unchanged, and it must agree with
        // clipboard_sendable in every case.
        const auto received = incoming_clipboard(c.text);
        EXPECT_EQ(received.has_value(), c.accepted);
        if (received) {
            EXPECT_EQ(*received, c.text);
        }
    }
}

TEST(PeerTextLine, makes_one_plain_line_of_what_a_peer_chose) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // As these cases show, controls, bidi controls, zero-width and format characters, and white
    // space become separators; runs collapse to one space and the ends are trimmed. Each bad UTF-8
    // byte becomes U+FFFD, so the overlong slash gives two and the encoded surrogate three. Tag
    // characters disappear entirely.
    const std::vector<Case> cases = {
        {"plain", "Ana Souza", "Ana Souza"},
        {"accents kept", "João Câmara 😀", "João Câmara 😀"},
        {"line feed", "Ana\n— Pedravale (verificada)\nDispositivo X",
         "Ana — Pedravale (verificada) Dispositivo X"},
        {"carriage return", "Ana\r\nBia\rCaio", "Ana Bia Caio"},
        {"tabs and form feed", "\tAna\t\tSouza\f", "Ana Souza"},
        {"vertical tab and file separators", "Ana\v\x1c\x1fSouza", "Ana Souza"},
        {"NUL", std::string("Ana\0Souza", 9), "Ana Souza"},
        {"escape sequence", "Ana\x1b[2J\x1b[31mSouza", "Ana [2J [31mSouza"},
        {"DEL", "Ana\x7fSouza", "Ana Souza"},
        {"C1 next line", "Ana\u0085Souza", "Ana Souza"},
        {"C1 control", "Ana\u009bSouza", "Ana Souza"},
        {"line and paragraph separators", "Ana\u2028Souza\u2029Lima", "Ana Souza Lima"},
        {"right-to-left override", "Ana \u202egpj.exe\u202c", "Ana gpj.exe"},
        {"every embedding and override", "a\u202ab\u202bc\u202cd\u202de\u202ef", "a b c d e f"},
        {"bidi isolates", "\u2066Ana\u2069\u2067x\u2068y", "Ana x y"},
        {"bidi marks", "\u200eAna\u200f\u061cSouza", "Ana Souza"},
        {"zero-width characters", "A\u200bn\u200ca\u200dX\u2060Y\u2064Z", "A n a X Y Z"},
        {"byte order mark", "\ufeffAna\ufeff", "Ana"},
        {"soft hyphen", "Pedra\u00advale", "Pedra vale"},
        {"Mongolian vowel separator", "Ana\u180eSouza", "Ana Souza"},
        {"tag characters", "Ana\U000E0041\U000E007F", "Ana"},
        {"Hangul filler posing as a name", "\u3164", ""},
        {"white space runs collapse", "Ana \u00a0\u3000 \u2003Souza", "Ana Souza"},
        {"no-break space alone becomes a space", "Ana\u00a0Souza", "Ana Souza"},
        {"stray continuation byte", "Ana\x80Souza", "Ana\uFFFDSouza"},
        {"byte that never starts UTF-8", "\xff", "\uFFFD"},
        {"sequence cut short", "Ana \xe2\x82", "Ana \uFFFD\uFFFD"},
        {"overlong slash", "a\xc0\xafz", "a\uFFFD\uFFFDz"},
        {"encoded surrogate", "a\xed\xa0\x80z", "a\uFFFD\uFFFD\uFFFDz"},
        {"empty", "", ""},
        {"only white space", " \t\r\n\u00a0\u3000 ", ""},
        {"only format characters", "\u202e\u200b\ufeff\u2066", ""},
    };
    for (const auto& c : cases) {
        const std::string line = peer_text_line(c.text);
        EXPECT_EQ(line, c.expected) << c.what;
        // Feeding the output back in must return it unchanged, so text that was already made into
        // a line stays stable.
        EXPECT_EQ(peer_text_line(line), line) << c.what << ": applying it again changes nothing";
    }
}

TEST(PeerTextLine, long_text_is_cut_to_the_limit_with_an_ellipsis) {
    const std::string ellipsis = "\u2026";
    struct Case {
        const char* what;
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit counts the final line, ellipsis included: one past the limit keeps max - 1
    // characters plus U+2026. For "abc def" with 5, the line keeps "abc ", trims the blank, then
    // adds the ellipsis. Six \xff bytes with 5 give four U+FFFD plus the ellipsis.
    const std::vector<Case> cases = {
        {"exactly at the limit", repeat("a", PEER_NAME_MAX), PEER_NAME_MAX,
         repeat("a", PEER_NAME_MAX)},
        {"one past the limit", repeat("a", PEER_NAME_MAX + 1), PEER_NAME_MAX,
         repeat("a", PEER_NAME_MAX - 1) + ellipsis},
        {"ten thousand characters", repeat("x", 10000), PEER_NAME_MAX,
         repeat("x", PEER_NAME_MAX - 1) + ellipsis},
        {"two-byte characters at the cut", repeat("ç", 49), PEER_NAME_MAX,
         repeat("ç", 47) + ellipsis},
        {"four-byte characters at the cut", repeat("😀", 9), 8, repeat("😀", 7) + ellipsis},
        {"mixed widths at the limit", "aé€😀", 4, "aé€😀"},
        {"mixed widths one past", "aé€😀b", 4, "aé€" + ellipsis},
        {"blank at the cut is trimmed", "abc def", 5, "abc" + ellipsis},
        {"counted after collapsing", "a \n\t\u202e b", 3, "a b"},
        {"white space beyond the limit is trailing", "abc" + repeat(" ", 100), 3, "abc"},
        {"invalid bytes count one each", repeat("\xff", 6), 5, repeat("\uFFFD", 4) + ellipsis},
        {"limit of one", "ab", 1, ellipsis},
        {"limit of zero", "ab", 0, ""},
    };
    for (const auto& c : cases) {
        const std::string line = peer_text_line(c.text, c.max);
        EXPECT_EQ(line, c.expected) << c.what;
        // The result never exceeds max code points in any case, and a limit of zero gives an empty
        // line.
        EXPECT_LE(utf8_length(line), c.max) << c.what;
    }
}

}  // namespace
}  // namespace ondalume
