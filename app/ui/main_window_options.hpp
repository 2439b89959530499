#pragma once
// (The port defaults are spelled out rather than taken from app/core/constants.hpp, which cannot
// share a translation unit with protocol/messages.hpp; main_window_options.cpp checks them.)
// What MainWindow needs from its surroundings: where state lives, which ports the services take,
// which desktop backends they drive. The defaults are the production values; tests fill in
// temporary folders, port 0 and a virtual desktop, so a test never touches the real home folder,
// the fixed ports or the real desktop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/build_role.hpp"
#include "app/core/clock.hpp"
#include "app/core/env.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_capture.hpp"
#include "security/identity_protection.hpp"
#include "security/secret_store.hpp"

namespace ondalume {

// The fixed ports of a normal run (TCP_PORT and DISCOVERY_PORT).
inline constexpr std::uint16_t DEFAULT_SESSION_PORT = 45888;
inline constexpr std::uint16_t DEFAULT_DISCOVERY_PORT = 45889;

struct MainWindowOptions {
    // The per-user data folder; empty: app_data_dir().
    std::filesystem::path data_dir;
    // Protects the identity's secrets; null: the desktop's keyring, else the default key file,
    // with the person asked what to do when the keyring that holds the identity's key does not
    // answer (security/identity_protection.hpp).
    std::shared_ptr<SecretKeyStore> secrets;
    // Where the key file of a keyring-less desktop lives; empty: default_key_file_path().
    std::filesystem::path key_file;
    // Asks the person when the keyring does not answer; empty: the keyring box (KeyringPrompt).
    std::function<KeyringChoice(bool retried)> keyring_prompt;
    // The host's received-files folder and browser places start here; empty: the home folder.
    std::filesystem::path home;
    // Null: the role of this process (build_role()).
    std::optional<BuildRole> role;

    // Session listener; port 0 picks a free port.
    std::string bind_address = "0.0.0.0";
    std::uint16_t tcp_port = DEFAULT_SESSION_PORT;

    // LAN discovery: listens and announces on this port; 0 listens on a free port (announcements
    // then reach nobody, which is what tests want).
    bool discovery = true;
    std::string discovery_bind_address = "0.0.0.0";
    std::string broadcast_address = "255.255.255.255";
    std::uint16_t discovery_port = DEFAULT_DISCOVERY_PORT;

    // Desktop backends; empty: the platform's own (X11). A desktop that cannot be reached leaves
    // the host without capture or input, which it reports to controllers as a blank screen.
    std::function<std::unique_ptr<ScreenCapture>()> capture_factory;
    std::shared_ptr<InputInjector> input;

    // Time rules of the host's admission (consent limit, attempt windows); null: system time.
    Clock* host_clock = nullptr;

    // The shipped relay configuration; empty: relay_config.json in the resource folder.
    std::filesystem::path shipped_relay_config;
    // The writable relay configuration; empty: relay_config.json in the data folder.
    std::filesystem::path writable_relay_config;

    // Whether a tray icon may be built (it also needs a system tray on the desktop).
    bool tray = true;
    // Whether the tray offers "Iniciar com o sistema"; null: only in an installed package.
    std::optional<bool> offer_autostart;
    // Where the autostart entry goes; empty: the desktop's autostart folder.
    std::filesystem::path autostart_folder;
    // The program the autostart entry starts; empty: this executable.
    std::filesystem::path executable;

    // The first automatic update check runs this long after start.
    std::chrono::milliseconds first_update_check{90000};
    // An automatic check due while an access is in progress is retried after this long.
    std::chrono::milliseconds update_retry{1800000};
};

// Production options, plus two aids for development and test runs only, which no installed
// program sets: ONDALUME_TCP_PORT (session listener) and ONDALUME_DISCOVERY_PORT (discovery),
// so that a test can run the real program beside another copy without the fixed ports.
// A value that is not a port number is ignored.
MainWindowOptions main_window_options_from_environment(const EnvLookup& env = process_env);

}  // namespace ondalume
