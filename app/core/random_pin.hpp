#pragma once
// Temporary access codes.

#include <string>

namespace ondalume {

// A fresh temporary code: an integer drawn uniformly from 0..999999 by the cryptographically
// secure random source, written as exactly 6 digits with leading zeros.
std::string random_pin();

}  // namespace ondalume
