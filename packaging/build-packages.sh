#!/bin/sh
# Builds every Debian package of Ondalume from one Release build of the "package" preset
# (CMAKE_INSTALL_PREFIX=/usr, ONDALUME_PACKAGED=ON) and writes the .deb files to build/packages/:
# ondalume-client, ondalume-technician, ondalume-relay and ondalume-sign.
#
#   packaging/build-packages.sh [component ...]
#
# Components: client, technician, relay, tools (default: all that the build has).
# Environment: BUILD_DIR (default build/package), OUTPUT_DIR (default build/packages),
# JOBS (parallel compile jobs, default 2).
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-"$source_dir/build/package"}
output_dir=${OUTPUT_DIR:-"$source_dir/build/packages"}
jobs=${JOBS:-2}

cmake -S "$source_dir" --preset package -B "$build_dir"
cmake --build "$build_dir" -j "$jobs"

mkdir -p "$output_dir"
if [ "$#" -gt 0 ]; then
    components=$(printf '%s;' "$@")
    components=${components%;}
    (cd "$build_dir" && cpack -G DEB -B "$output_dir" -D "CPACK_COMPONENTS_ALL=$components")
else
    (cd "$build_dir" && cpack -G DEB -B "$output_dir")
fi
rm -rf "$output_dir/_CPack_Packages"

for package in "$output_dir"/*.deb; do
    echo "$package"
done
