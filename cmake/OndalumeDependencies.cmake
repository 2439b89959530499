# Every third-party library comes from Debian's packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
set_package_properties(OpenSSL PROPERTIES TYPE REQUIRED PURPOSE "Ed25519, X25519, HKDF, ChaCha20-Poly1305, SHA-256, TLS")
find_package(nlohmann_json 3.10 REQUIRED)
set_package_properties(nlohmann_json PROPERTIES TYPE REQUIRED PURPOSE "JSON")

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xrandr xtst xdamage xfixes)
# Wayland: the client library and xkbcommon for the backends, the scanner for the protocol code,
# and wayland-protocols for the protocol descriptions Debian ships.
pkg_check_modules(WAYLANDLIBS REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
pkg_check_modules(WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
# GDBus for the desktop portals (GNOME, KDE).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
# PipeWire for the picture those portals hand out as a video stream.
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)

# libyuv ships neither a pkg-config file nor a CMake package on Debian 12.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(ondalume_libyuv INTERFACE)
target_include_directories(ondalume_libyuv SYSTEM INTERFACE "${LIBYUV_INCLUDE_DIR}")
target_link_libraries(ondalume_libyuv INTERFACE "${LIBYUV_LIBRARY}")

# Standalone asio (header-only) for the relay server.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(ondalume_asio INTERFACE)
target_include_directories(ondalume_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(ondalume_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

find_package(CLI11 CONFIG REQUIRED)

if(ONDALUME_BUILD_APP)
    find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test)
    set_package_properties(Qt6 PROPERTIES TYPE REQUIRED PURPOSE "desktop application and widget tests")
endif()

if(ONDALUME_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(ONDALUME_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()
