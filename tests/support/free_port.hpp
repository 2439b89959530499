#pragma once
// A loopback port nobody uses right now (taken and given back at once), for tests that start
// real services on their own ports. type: SOCK_STREAM or SOCK_DGRAM.

#include <cstdint>

namespace ondalume::test {

std::uint16_t free_port(int type);

}  // namespace ondalume::test
