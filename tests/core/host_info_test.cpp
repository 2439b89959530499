/*
 * Tests for host helpers: the local IPv4 address in general and towards a given target, the
 * display name for each build role, and six-digit random PINs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/core/host_info.hpp"
#include "app/core/random_pin.hpp"

namespace ondalume {
namespace {

bool is_dotted_quad(const std::string& text) {
    in_addr address{};
    // inet_pton returns 1 only for valid dotted IPv4 text.
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

TEST(LocalIp, answers_a_dotted_quad) {
    EXPECT_TRUE(is_dotted_quad(local_ip())) << local_ip();
}

TEST(LocalIp, reads_the_local_address_of_the_route) {
    // The route to loopback leaves from loopback; text that is not an address, or a null target,
    // gives nullopt.
    EXPECT_EQ(local_ip_towards("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(local_ip_towards("not an address"), std::nullopt);
    EXPECT_EQ(local_ip_towards(nullptr), std::nullopt);
}

TEST(HostDisplayName, technician_shows_console_name_client_shows_host_name) {
    EXPECT_EQ(host_display_name(BuildRole::technician), "Console técnico");
    EXPECT_EQ(host_display_name(BuildRole::client), host_name());
    EXPECT_FALSE(host_name().empty());
}

TEST(RandomPin, draws_six_digit_codes_including_leading_zeros) {
    constexpr int DRAWS = 300;
    std::set<std::string> seen;
    bool leading_zero = false;
    for (int i = 0; i < DRAWS; ++i) {
        const std::string pin = random_pin();
        ASSERT_EQ(pin.size(), 6U) << pin;
        ASSERT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
        leading_zero = leading_zero || pin[0] == '0';
        seen.insert(pin);
    }
    // A uniform draw over a million codes starts with 0 one time in ten and almost never
    // repeats within a few hundred draws.
    EXPECT_TRUE(leading_zero);
    // Up to five repeats among 300 draws are tolerated.
    EXPECT_GE(seen.size(), DRAWS - 5U);
}

}  // namespace
}  // namespace ondalume
