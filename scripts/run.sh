#!/usr/bin/env bash
# Sets up a fresh machine, builds the application and starts it (technician build by default in a
# development run; ONDALUME_ROLE=client starts a client build).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh

# Compiler cache hits across checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset dev >/dev/null
cmake --build --preset dev --target ondalume
exec ./build/dev/app/ui/ondalume "$@"
