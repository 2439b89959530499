// The maker's tool, run as a program: its signatures must be the ones the application accepts.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "updates/manifest.hpp"

namespace ondalume {
namespace {

using nlohmann::json;

// Result of one run of the signing tool: its exit status and what it printed on standard output.
struct ToolRun {
    int exit_code;
    std::string output;  // standard output only
};

ToolRun run_tool(const std::string& arguments) {
    // The tool path is single-quoted and standard error is discarded, so output holds only what
    // the tool prints as its result, such as the public key.
    const std::string command =
        std::string("'") + ONDALUME_SIGN_TOOL + "' " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    // A failed popen or a run that did not exit normally (for example one killed by a signal) is
    // reported as exit code -1, which every test treats as failure.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Wraps a path in single quotes so spaces in the temporary folder survive the shell.
std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// A change to one member of any JSON type that keeps every other check passing.
void change(json& value) {
    // The change must keep each member valid on its own so that only the signature can fail. A
    // string's last character swaps between '0' and '1', which keeps a hex digest hex and turns
    // "2.3.0" into "2.3.1". Integers gain one, floats double, booleans flip, arrays grow and
    // objects get an extra member.
    if (value.is_string()) {
        auto text = value.get<std::string>();
        text.back() = text.back() == '0' ? '1' : '0';
        value = text;
    } else if (value.is_number_integer()) {
        value = value.get<std::int64_t>() + 1;
    } else if (value.is_number_float()) {
        value = value.get<double>() * 2;
    } else if (value.is_boolean()) {
        value = !value.get<bool>();
    } else if (value.is_array()) {
        value.push_back(nullptr);
    } else if (value.is_object()) {
        value["extra"] = nullptr;
    }
}

class SignTool : public ::testing::Test {
protected:
    // Every test starts by generating a key file in its own temporary folder. The public key the
    // tool prints, with blanks trimmed, is what the application would be configured with.
    void SetUp() override {
        const auto generated = run_tool("keygen --private-key " + quoted(key_file_));
        ASSERT_EQ(generated.exit_code, 0);
        ASSERT_FALSE(generated.output.empty());
        public_key_ = std::string(trim_blanks(generated.output));
    }

    test::TempDir folder_;
    std::filesystem::path key_file_ = folder_ / "update-signing.key";
    std::string public_key_;
};

TEST_F(SignTool, keygen_creates_a_private_file_once) {
    struct stat info {};
    ASSERT_EQ(::stat(key_file_.c_str(), &info), 0);
    // The private key file must be readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The printed public key has a fixed length of 43 characters.
    EXPECT_EQ(public_key_.size(), 43u);

    const auto original = test::read_file(key_file_);
    // A second keygen on the same path must fail and leave the existing key byte-for-byte intact.
    EXPECT_NE(run_tool("keygen --private-key " + quoted(key_file_)).exit_code, 0);
    EXPECT_EQ(test::read_file(key_file_), original);
}

TEST_F(SignTool, signed_manifest_verifies_and_any_changed_member_breaks_it) {
    const auto manifest_file = folder_ / "technician-windows.json";
    // The draft covers every JSON type, including nested ones, and carries a stale signature that
    // signing must replace rather than keep.
    test::write_file(manifest_file, R"({
        "version": "2.3.0",
        "size": 73400320,
        "sha256": "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
        "installer_url": "https://updates.example/dl/Ondalume_Setup_2.3.0.exe",
        "platform": "windows",
        "role": "technician",
        "notes": "Correções de conexão",
        "published": {"at": 1717000000, "ratio": 0.75, "mirrors": ["a", "b"], "beta": false},
        "signature": "left over from an earlier signing"
    })");
    const auto signed_file = folder_ / "signed.json";
    ASSERT_EQ(run_tool("sign --private-key " + quoted(key_file_) + " " + quoted(manifest_file) +
                       " -o " + quoted(signed_file))
                  .exit_code,
              0);
    const auto manifest = json::parse(test::read_file(signed_file));
    EXPECT_NO_THROW(verify_manifest(manifest, {public_key_}, "windows", "technician"));
    // The tool's own verify command must agree with the application's verify_manifest, accepting
    // the matching platform and role and refusing a different platform.
    EXPECT_EQ(run_tool("verify --public-key " + public_key_ + " " + quoted(signed_file) +
                       " --platform windows --role technician")
                  .exit_code,
              0);
    EXPECT_NE(run_tool("verify --public-key " + public_key_ + " " + quoted(signed_file) +
                       " --platform macos")
                  .exit_code,
              0);

    // Each member except the signature is changed in turn. Platform and role are not passed, so
    // the signature is the only check that can fail, and the exact message is required.
    for (const auto& [member, value] : manifest.items()) {
        if (member == "signature") continue;
        json changed = manifest;
        change(changed[member]);
        try {
            verify_manifest(changed, {public_key_});
            ADD_FAILURE() << "change of " << member << " still verifies";
        } catch (const UpdateError& error) {
            EXPECT_STREQ(error.what(), "Assinatura da atualização é inválida") << member;
        }
    }
    // A change deep inside a nested array must also break the signature, so the whole nested value
    // is covered.
    json nested = manifest;
    change(nested["published"]["mirrors"][1]);
    EXPECT_THROW(verify_manifest(nested, {public_key_}), UpdateError);

    // The tool must also refuse a file whose size was altered after signing.
    const auto tampered_file = folder_ / "tampered.json";
    json tampered = manifest;
    tampered["size"] = 73400321;
    test::write_file(tampered_file, tampered.dump());
    EXPECT_NE(
        run_tool("verify --public-key " + public_key_ + " " + quoted(tampered_file)).exit_code, 0);
}

TEST_F(SignTool, signs_in_place_and_refuses_what_the_application_would_refuse) {
    const auto manifest_file = folder_ / "client-linux.json";
    const json fields = {{"version", "3.0"},
                         {"size", 10},
                         {"sha256", std::string(64, '0')},
                         {"installer_url", "https://updates.example/dl/setup"},
                         {"platform", "linux"},
                         {"role", "client"}};
    test::write_file(manifest_file, fields.dump());
    // Without -o, the tool writes the signed manifest back over its input file.
    ASSERT_EQ(
        run_tool("sign --private-key " + quoted(key_file_) + " " + quoted(manifest_file)).exit_code,
        0);
    EXPECT_NO_THROW(verify_manifest(json::parse(test::read_file(manifest_file)), {public_key_},
                                    "linux", "client"));

    // Each value is one that verify_manifest would refuse: a version with a suffix, a zero size
    // and a short digest.
    const std::pair<const char*, json> refused[] = {
        {"version", "3.0-beta"}, {"size", 0}, {"sha256", "abc"}};
    for (const auto& [member, value] : refused) {
        json bad = fields;
        bad[member] = value;
        test::write_file(manifest_file, bad.dump());
        EXPECT_NE(run_tool("sign --private-key " + quoted(key_file_) + " " + quoted(manifest_file))
                      .exit_code,
                  0)
            << member;
        // A refused signing must leave the draft file exactly as it was written.
        EXPECT_EQ(test::read_file(manifest_file), bad.dump()) << member;
    }
}

// Current Unix time in whole seconds, used to bracket when the tool signed.
std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(SignTool, signing_dates_the_manifest_and_may_give_it_an_expiry) {
    const auto manifest_file = folder_ / "client-linux.json";
    const json fields = {{"version", "3.0"},
                         {"size", 10},
                         {"sha256", std::string(64, '0')},
                         {"installer_url", "https://updates.example/dl/ondalume-client.deb"},
                         {"platform", "linux"},
                         {"role", "client"},
                         {"issued_at", 5},  // a date from the draft is replaced
                         {"expires_at", 6}};
    const struct {
        const char* extra;
        std::optional<std::int64_t> days;
    } cases[] = {{"", std::nullopt}, {" --expires-in-days 30", 30}, {" --expires-in-days 1", 1}};
    for (const auto& c : cases) {
        test::write_file(manifest_file, fields.dump());
        const auto before = seconds_now();
        // Each case rewrites the draft first, since a successful signing replaced the previous one
        // in place.
        ASSERT_EQ(run_tool("sign --private-key " + quoted(key_file_) + " " + quoted(manifest_file) +
                           c.extra)
                      .exit_code,
                  0)
            << c.extra;
        const auto after = seconds_now();
        const auto manifest = json::parse(test::read_file(manifest_file));
        EXPECT_NO_THROW(verify_manifest(manifest, {public_key_}, "linux", "client"));
        const auto issued_at = manifest_time(manifest, "issued_at");
        ASSERT_TRUE(issued_at) << c.extra;
        // issued_at must fall between the clock readings taken just before and after the run.
        EXPECT_GE(*issued_at, before);
        EXPECT_LE(*issued_at, after);
        if (c.days) {
            // The expiry is issued_at plus the requested days at 86400 seconds each.
            EXPECT_EQ(manifest_time(manifest, "expires_at"), *issued_at + *c.days * 86400);
        } else {
            // The draft's own expires_at must be removed when no expiry is requested.
            EXPECT_FALSE(manifest.contains("expires_at")) << "no expiry unless asked";
        }
        struct stat info {};
        ASSERT_EQ(::stat(manifest_file.c_str(), &info), 0);
        // Signed manifests are written readable by everyone, unlike the key file.
        EXPECT_EQ(info.st_mode & 0777, 0644u) << "a manifest is made to be published";
    }
    // Zero, negative, above 3650 and non-numeric day counts are refused, while 1 and 30 were
    // accepted above.
    for (const char* days : {"0", "-1", "3651", "trinta"}) {
        test::write_file(manifest_file, fields.dump());
        EXPECT_NE(run_tool("sign --private-key " + quoted(key_file_) + " " + quoted(manifest_file) +
                           " --expires-in-days " + days)
                      .exit_code,
                  0)
            << days;
        // A refused expiry must leave the draft untouched.
        EXPECT_EQ(test::read_file(manifest_file), fields.dump()) << days;
    }
}

}  // namespace
}  // namespace ondalume
