/*
 * Checks the canonical text form of update manifests against hand-written bytes. Each
 * parameterized case parses JSON text, sends objects through canonical_manifest and anything else
 * through canonical_json, and compares the result byte for byte. The cases pin down member order
 * by code point with shorter keys first, dropped whitespace, removal of only the top-level
 * "signature" member, string escapes, plain integers and shortest round-trip fractions. A separate
 * test checks that non-objects and nesting past MAX_MANIFEST_DEPTH throw UpdateError instead of
 * crashing, while nesting at the limit is accepted.
 */
#include <gtest/gtest.h>

#include <string>

#include "updates/canonical_json.hpp"
#include "updates/update_error.hpp"

namespace ondalume {
namespace {

// The name becomes the generated test name, so it must hold only letters, digits and underscores
// as gtest requires.
struct CanonicalCase {
    const char* name;
    const char* input;  // JSON text as it might be published
    std::string expected;
};

// Expected bytes written out by hand from the canonical rules.
const CanonicalCase CANONICAL_CASES[] = {
    {"members_sorted_and_spacing_dropped", R"( { "b" : 1 ,
        "a" : [ 2 , 1 ] } )",
     R"({"a":[2,1],"b":1})"},
    {"shorter_key_first", R"({"ab":1,"a":2,"B":3})", R"({"B":3,"a":2,"ab":1})"},
    {"only_top_level_signature_dropped", R"({"signature":"x","z":{"signature":"y"}})",
     R"({"z":{"signature":"y"}})"},
    {"short_escapes", R"({"s":"q\"b\\s\/ \b\f\n\r\t"})", R"({"s":"q\"b\\s/ \b\f\n\r\t"})"},
    {"other_controls_as_lower_hex", R"({"c":"\u0000\u0001\u000B\u001F\u007f"})",
     std::string(R"({"c":"\u0000\u0001\u000b\u001f)") + "\x7f\"}"},
    {"integers_plain",
     R"({"i":[0,-1,42,9007199254740993,18446744073709551615,-9223372036854775808]})",
     R"({"i":[0,-1,42,9007199254740993,18446744073709551615,-9223372036854775808]})"},
    {"fractions_shortest_round_trip",
     R"([0.1,1.5,-2.25,0.30000000000000004,123456.789,1.0,100.0,1E2,1e-7,0.0001,0.001,1e21,
        5e-324,1.7976931348623157e308,-0.0])",
     "[0.1,1.5,-2.25,0.30000000000000004,123456.789,1,100,100,1e-07,1e-04,0.001,1e+21,"
     "5e-324,1.7976931348623157e+308,-0]"},
    {"nested_arrays_and_objects", R"({"o":{"b":[{"d":true,"c":null},[[]]],"a":{}},"e":[]})",
     R"({"e":[],"o":{"a":{},"b":[{"c":null,"d":true},[[]]]}})"},
    {"literals_and_empty_text", R"({"t":true,"f":false,"n":null,"s":""})",
     R"({"f":false,"n":null,"s":"","t":true})"},
    {"non_ascii_as_itself", R"({"\u00e9":"a\u00e7\u00e3o","z":"\ud83d\ude00 \u2028"})",
     "{\"z\":\"\xF0\x9F\x98\x80 \xE2\x80\xA8\",\"\xC3\xA9\":\"a\xC3\xA7\xC3\xA3o\"}"},
    // U+FF61 sorts before U+1F600 by code point, after it by UTF-16 code unit.
    {"code_point_order_not_utf16", R"({"\ud83d\ude00":1,"\uff61":2,"a":3})",
     "{\"a\":3,\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1}"},
};

// Lets gtest print a failing case by its name instead of dumping the raw struct.
void PrintTo(const CanonicalCase& c, std::ostream* out) {
    *out << c.name;
}

class CanonicalForm : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalForm, matches_hand_written_bytes) {
    const auto& c = GetParam();
    const auto parsed = nlohmann::json::parse(c.input);
    const std::string actual =
        parsed.is_object() ? canonical_manifest(parsed) : canonical_json(parsed);
    EXPECT_EQ(actual, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CanonicalForm, ::testing::ValuesIn(CANONICAL_CASES),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(CanonicalForm, refuses_non_objects_and_deep_nesting_without_crashing) {
    // A top-level array is refused by canonical_manifest with UpdateError.
    EXPECT_THROW(canonical_manifest(nlohmann::json::array()), UpdateError);
    // As received from a server: parsed in place, never copied (copies recurse).
    const auto manifest = nlohmann::json::parse("{\"deep\":" + std::string(200000, '[') +
                                                std::string(200000, ']') + "}");
    // 200000 levels must end in UpdateError with the invalid-manifest message instead of
    // exhausting the stack.
    try {
        canonical_manifest(manifest);
        FAIL() << "deep nesting accepted";
    } catch (const UpdateError& error) {
        EXPECT_STREQ(error.what(), "Manifesto de atualização inválido");
    }
    // The loop runs MAX_MANIFEST_DEPTH - 2 times over an empty array, giving MAX_MANIFEST_DEPTH -
    // 1 nested arrays; with the enclosing object that is exactly MAX_MANIFEST_DEPTH containers.
    // For a limit of 4: i = 1 and 2 wrap twice, three arrays plus the object make 4, which must be
    // accepted.
    nlohmann::json shallow = nlohmann::json::array();
    for (std::size_t i = 1; i + 1 < MAX_MANIFEST_DEPTH; ++i)
        shallow = nlohmann::json::array({shallow});
    EXPECT_NO_THROW(canonical_manifest(nlohmann::json{{"ok", shallow}}));
}

}  // namespace
}  // namespace ondalume
