#!/bin/sh
# Builds every Debian package of Ondalume from one Release build of the "package" preset
# (CMAKE_INSTALL_PREFIX=/usr, ONDALUME_PACKAGED=ON) and writes the .deb files to build/packages/:
# ondalume-client, ondalume-technician, ondalume-relay and ondalume-sign.
#
#   packaging/build-packages.sh --update-keys KEY[,KEY...] [component ...]
#   packaging/build-packages.sh --development [component ...]
#
# The update public keys (printed by `ondalume-sign keygen`) are built into the application: an
# installation accepts only update manifests signed with one of them. Packages built without
# keys refuse every update, so the script refuses to build them unless --development says they
# are only for development and testing.
#
# Options:
#   --update-keys KEYS   the keys, separated by "," ";" or blanks (or ONDALUME_UPDATE_PUBLIC_KEYS)
#   --development        allow packages without keys (or ONDALUME_DEVELOPMENT_BUILD=1)
#   --configure-only     check the keys and configure the build, without building
# Components: client, technician, relay, tools (default: all that the build has).
# Environment: BUILD_DIR (default build/package), OUTPUT_DIR (default build/packages),
# JOBS (parallel compile jobs, default 2).
set -eu

usage() {
    sed -n '7,8p' "$0" | sed 's/^#   /usage: /' >&2
    exit 2
}

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-"$source_dir/build/package"}
output_dir=${OUTPUT_DIR:-"$source_dir/build/packages"}
jobs=${JOBS:-2}
keys=${ONDALUME_UPDATE_PUBLIC_KEYS:-}
development=no
case "${ONDALUME_DEVELOPMENT_BUILD:-}" in
    1 | ON | on | yes | true) development=yes ;;
esac
configure_only=no

while [ "$#" -gt 0 ]; do
    case "$1" in
        --update-keys)
            [ "$#" -ge 2 ] || usage
            keys=$2
            shift 2
            ;;
        --update-keys=*)
            keys=${1#--update-keys=}
            shift
            ;;
        --development)
            development=yes
            shift
            ;;
        --configure-only)
            configure_only=yes
            shift
            ;;
        --help | -h)
            sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        -*)
            echo "build-packages: unknown option $1" >&2
            usage
            ;;
        *) break ;;
    esac
done

# Each key: the base64url text of a 32-byte Ed25519 public key, 43 characters (44 with "=").
key_list=""
set -f  # a key is never a file pattern
for key in $(printf '%s' "$keys" | tr ',;' '  '); do
    if ! printf '%s' "$key" | grep -Eq '^[A-Za-z0-9_-]{43}=?$'; then
        echo "build-packages: \"$key\" is not an update public key" \
            "(43 base64url characters, as printed by ondalume-sign keygen)" >&2
        exit 2
    fi
    key_list="$key_list${key_list:+;}${key%=}"
done
set +f

if [ -z "$key_list" ] && [ "$development" != yes ]; then
    cat >&2 <<'EOF'
build-packages: no update public keys given.
Packages built without them refuse every update and can only be replaced by hand.
Give the keys printed by `ondalume-sign keygen`:
    packaging/build-packages.sh --update-keys KEY[,KEY...]
or set ONDALUME_UPDATE_PUBLIC_KEYS. For packages meant only for development and testing:
    packaging/build-packages.sh --development
EOF
    exit 2
fi
if [ -z "$key_list" ]; then
    echo "build-packages: development packages without update keys; they refuse every update" >&2
    development_flag=ON
else
    development_flag=OFF
fi

# Both values are always passed, so that nothing from an earlier run lingers in the cache.
cmake -S "$source_dir" --preset package -B "$build_dir" \
    "-DONDALUME_UPDATE_PUBLIC_KEYS=$key_list" "-DONDALUME_DEVELOPMENT_BUILD=$development_flag"
if [ "$configure_only" = yes ]; then
    exit 0
fi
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
