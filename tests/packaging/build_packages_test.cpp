// packaging/build-packages.sh, run as a contributor runs it: it refuses to make packages that
// would refuse every update, and hands the update keys to a real configuration of the
// installed-package build.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;

struct Run {
    int exit_code;
    std::string output;  // standard output and error together
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return out + "'";
}

// Runs a shell command line with a clean set of the variables the script reads.
Run run(const std::string& environment, const std::string& command) {
    const std::string line = "env -u ONDALUME_UPDATE_PUBLIC_KEYS -u ONDALUME_DEVELOPMENT_BUILD " +
                             environment + " " + command + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string script() {
    return quoted((test::source_dir() / "packaging" / "build-packages.sh").string());
}

// The value of a cache entry ("NAME:TYPE=value"), or "<missing>".
std::string cache_value(const fs::path& build_dir, const std::string& name) {
    std::ifstream in(build_dir / "CMakeCache.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return line.substr(line.find('=') + 1);
    }
    return "<missing>";
}

// Public keys as `ondalume-sign keygen` prints them (43 base64url characters).
const std::string KEY_A = "hbG2pXWm7Pq0rgJd4LmZ0x8QmJ1k3sZVJvYx6q9t-_A";
const std::string KEY_B = "Z9yQW3e1r2t3y4u5i6o7p8a9s0d1f2g3h4j5k6l7z8x";

TEST(BuildPackages, refuses_to_start_without_valid_update_keys) {
    const struct {
        const char* name;
        std::string environment;
        std::string arguments;
        const char* message;
    } cases[] = {
        {"nothing given", "", "", "no update public keys given"},
        {"empty option", "", "--update-keys ''", "no update public keys given"},
        {"blank variable", "ONDALUME_UPDATE_PUBLIC_KEYS='  ,; '", "",
         "no update public keys given"},
        {"development off", "ONDALUME_DEVELOPMENT_BUILD=0", "", "no update public keys given"},
        {"short key", "", "--update-keys abc", "\"abc\" is not an update public key"},
        {"key one too long", "", "--update-keys " + KEY_A + "x", "is not an update public key"},
        {"not base64url", "", "--update-keys " + KEY_A.substr(0, 42) + "+",
         "is not an update public key"},
        {"one good, one bad", "ONDALUME_UPDATE_PUBLIC_KEYS=" + KEY_A + ",*", "",
         "\"*\" is not an update public key"},
        {"unknown option", "", "--keys " + KEY_A, "unknown option --keys"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path build_dir = dir / "package";
        const auto result = run(c.environment + " BUILD_DIR=" + quoted(build_dir.string()) +
                                    " OUTPUT_DIR=" + quoted((dir / "out").string()),
                                "sh " + script() + " " + c.arguments);
        EXPECT_EQ(result.exit_code, 2) << c.name << "\n" << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << "\n"
                                                                    << result.output;
        EXPECT_FALSE(fs::exists(build_dir)) << c.name << ": refused before configuring";
        EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
    }
}

TEST(BuildPackages, hands_the_keys_to_the_package_build_and_clears_them_for_development) {
    test::TempDir dir;
    const fs::path build_dir = dir / "package";
    const std::string where = "BUILD_DIR=" + quoted(build_dir.string());

    // Keys with padding and mixed separators reach the build as a clean list.
    auto result = run(where, "sh " + script() + " --configure-only --update-keys " +
                                 quoted(KEY_A + "=, " + KEY_B));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(cache_value(build_dir, "ONDALUME_UPDATE_PUBLIC_KEYS"), KEY_A + ";" + KEY_B);
    EXPECT_EQ(cache_value(build_dir, "ONDALUME_DEVELOPMENT_BUILD"), "OFF");
    EXPECT_EQ(cache_value(build_dir, "ONDALUME_PACKAGED"), "ON");
    EXPECT_FALSE(fs::exists(build_dir / "app" / "ui" / "ondalume")) << "nothing was built";
    // Both desktop packages pull in the font the interface's marks are drawn from.
    const std::string cpack = test::read_file(build_dir / "CPackConfig.cmake");
    for (const char* role : {"CLIENT", "TECHNICIAN"}) {
        EXPECT_NE(cpack.find("set(CPACK_DEBIAN_" + std::string(role) +
                             "_PACKAGE_DEPENDS \"fonts-dejavu-core\")"),
                  std::string::npos)
            << role;
    }

    // A development build in the same folder keeps no key from before, and says what it makes.
    result = run(where + " ONDALUME_UPDATE_PUBLIC_KEYS=",
                 "sh " + script() + " --configure-only --development");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("they refuse every update"), std::string::npos) << result.output;
    EXPECT_EQ(cache_value(build_dir, "ONDALUME_UPDATE_PUBLIC_KEYS"), "");
    EXPECT_EQ(cache_value(build_dir, "ONDALUME_DEVELOPMENT_BUILD"), "ON");

    // The build itself refuses too, for whoever configures the package preset by hand.
    result = run("", "cmake -S " + quoted(test::source_dir().string()) + " -B " +
                         quoted(build_dir.string()) +
                         " -DONDALUME_UPDATE_PUBLIC_KEYS= -DONDALUME_DEVELOPMENT_BUILD=OFF");
    EXPECT_NE(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("An installed-package build needs the update public keys"),
              std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace ondalume
