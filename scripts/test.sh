#!/usr/bin/env bash
# Sets up a fresh machine, builds everything (tests, benchmarks, fuzz targets) and runs the tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh

# Compiler cache hits across checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

# Fuzz targets (clang + libFuzzer): a short smoke run of each.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz

cmake --preset ci
cmake --build --preset ci
ctest --preset ci
