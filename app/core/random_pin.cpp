/*
 * Draws a six-digit code; "%06u" pads 42 to "000042", which fits the 8-byte buffer with its
 * terminator.
 */
#include "app/core/random_pin.hpp"

#include <cstdio>

#include "security/crypto.hpp"

namespace ondalume {

std::string random_pin() {
    const auto value = random_uniform(0, 999999);
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value));
    return text;
}

}  // namespace ondalume
