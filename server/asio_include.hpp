#pragma once
// Standalone asio for the relay's network code. GCC's optimiser reports -Wnull-dereference on
// paths inside asio's own scheduler that cannot occur; the warning is silenced for asio's code
// only, so warnings stay errors for ours.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop
