#include "platform/disk_space.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

TEST(DiskSpace, reports_what_the_volume_offers_this_user) {
    test::TempDir dir;
    const auto free = free_bytes(dir.path());
    ASSERT_TRUE(free.has_value());
    // Compared with the standard library's own reading; other processes may write meanwhile.
    const std::uint64_t expected = std::filesystem::space(dir.path()).available;
    const std::uint64_t margin = 64ull << 20;
    EXPECT_LE(*free, expected + margin);
    EXPECT_GE(*free + margin, expected);
}

TEST(DiskSpace, reports_nothing_for_a_missing_path) {
    test::TempDir dir;
    EXPECT_EQ(free_bytes(dir / "missing" / "deeper"), std::nullopt);
}

}  // namespace
}  // namespace ondalume
