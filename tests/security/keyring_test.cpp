// The Secret Service path against a real gnome-keyring, on a private session bus started by the
// test, with HOME and the XDG folders inside a temporary folder so no real keyring is touched.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "security/identity.hpp"
#include "security/identity_protection.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::StartsWith;

std::string run_and_capture(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
            output += buffer.data();
        }
        ::pclose(pipe);
    }
    return output;
}

bool have_program(const char* name) {
    return !run_and_capture(std::string("command -v ") + name + " 2>/dev/null").empty();
}

// Whether a Secret Service owns its name on the current session bus. Asking the bus about the
// name does not activate a keyring daemon through its service file.
bool secret_service_running() {
    const std::string reply = run_and_capture(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null");
    return reply.find("boolean true") != std::string::npos;
}

// A session bus and (optionally) an unlocked gnome-keyring of its own, torn down in reverse order.
// The environment (HOME, XDG folders, bus address) points into root for the object's lifetime.
class PrivateKeyring {
public:
    PrivateKeyring(const fs::path& root, bool with_keyring) {
        const fs::path home = root / "home";
        const fs::path runtime = root / "run";
        fs::create_directories(home);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        _set_env("HOME", home.string());
        _set_env("XDG_RUNTIME_DIR", runtime.string());
        _set_env("XDG_CONFIG_HOME", (home / ".config").string());
        _set_env("XDG_DATA_HOME", (home / ".local" / "share").string());
        _set_env("XDG_CACHE_HOME", (home / ".cache").string());
        _clear_env("DISPLAY");  // no prompts, no X11 bus autolaunch

        try {
            _start_bus();
            if (with_keyring) {
                start_keyring();
            }
        } catch (...) {
            _stop();
            throw;
        }
    }

    ~PrivateKeyring() { _stop(); }

    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Starts the keyring (again: the login keyring kept in the private home is unlocked with the
    // same password) and waits until it owns its name on the bus.
    void start_keyring() {
        _start_keyring();
        if (!_wait_for_secret_service()) {
            throw std::runtime_error("gnome-keyring-daemon did not claim org.freedesktop.secrets");
        }
    }

    // Ends the keyring as a session that loses it would: the bus stays.
    void stop_keyring() {
        if (keyring_pid_ > 0) {
            ::kill(keyring_pid_, SIGTERM);
            ::waitpid(keyring_pid_, nullptr, 0);
            keyring_pid_ = -1;
        }
        for (int attempt = 0; attempt < 200 && secret_service_running(); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    void _stop() {
        stop_keyring();
        if (bus_pid_ > 0) {
            ::kill(bus_pid_, SIGTERM);
            ::waitpid(bus_pid_, nullptr, 0);
        }
        for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
        saved_env_.clear();
        keyring_pid_ = bus_pid_ = -1;
    }

    void _save_env(const char* name) {
        const char* old = std::getenv(name);
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    void _set_env(const char* name, const std::string& value) {
        _save_env(name);
        ::setenv(name, value.c_str(), 1);
    }
    void _clear_env(const char* name) {
        _save_env(name);
        ::unsetenv(name);
    }

    // Without --fork, so the bus is our child and is reaped; it prints its address on stdout
    // once it listens.
    void _start_bus() {
        int address_pipe[2];
        if (::pipe(address_pipe) != 0) {
            throw std::runtime_error("pipe failed");
        }
        bus_pid_ = ::fork();
        if (bus_pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (bus_pid_ == 0) {
            ::dup2(address_pipe[1], STDOUT_FILENO);
            ::close(address_pipe[0]);
            ::close(address_pipe[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(address_pipe[1]);
        std::string address;
        char c = 0;
        while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') {
            address += c;
        }
        ::close(address_pipe[0]);
        if (address.empty()) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        _set_env("DBUS_SESSION_BUS_ADDRESS", address);
    }

    // In the foreground so the test owns the process; --unlock reads a login password from stdin
    // and creates and unlocks the login keyring with it, which becomes the default collection.
    // The password must not be empty: with an empty one no login keyring is created and there
    // is no default collection to store into.
    void _start_keyring() {
        int password[2];
        if (::pipe(password) != 0) {
            throw std::runtime_error("pipe failed");
        }
        keyring_pid_ = ::fork();
        if (keyring_pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (keyring_pid_ == 0) {
            ::dup2(password[0], STDIN_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::close(password[0]);
            ::close(password[1]);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                     "--components=secrets", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(password[0]);
        const std::string_view throwaway = "ondalume-test";
        const bool sent = ::write(password[1], throwaway.data(), throwaway.size()) ==
                          static_cast<ssize_t>(throwaway.size());
        ::close(password[1]);
        if (!sent) {
            throw std::runtime_error("cannot pass the keyring password");
        }
    }

    // Waits until the keyring we started owns the name.
    static bool _wait_for_secret_service() {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (secret_service_running()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"}) {
            if (!have_program(program)) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
    }
    TempDir dir;
};

TEST_F(Keyring, identity_is_protected_with_the_secret_service_and_reloads) {
    PrivateKeyring keyring(dir.path(), /*with_keyring=*/true);
    const fs::path data = dir / "data";
    const fs::path key_file = dir / "home" / ".config" / "ondalume" / "data.key";

    DeviceIdentity created = load_or_create_identity(data, make_default_secret_store(key_file));
    created.set_device_token("token-do-relé");
    const auto document = nlohmann::json::parse(read_file(data / "identity.json"));
    EXPECT_THAT(document["private_key"].get<std::string>(), StartsWith("secretservice:"));
    EXPECT_THAT(document["device_token"].get<std::string>(), StartsWith("secretservice:"));
    EXPECT_FALSE(fs::exists(key_file)) << "the key file must not be used while a keyring answers";

    // A new store (as after a restart) fetches the data key from the keyring again.
    const DeviceIdentity reloaded =
        load_or_create_identity(data, make_default_secret_store(key_file));
    EXPECT_EQ(reloaded.device_id, created.device_id);
    EXPECT_EQ(reloaded.private_key.raw(), created.private_key.raw());
    EXPECT_EQ(reloaded.device_token, "token-do-relé");

    // Without the keyring's data key the identity cannot be opened.
    try {
        load_or_create_identity(data, make_key_file_store(key_file));
        ADD_FAILURE() << "opened without the keyring";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Não foi possível abrir a identidade protegida");
    }
}

// A session whose keyring is not running gets the key file, and no keyring daemon is started
// behind its back through bus activation (it would prompt to create a keyring).
TEST_F(Keyring, bus_without_a_running_keyring_uses_the_key_file_and_launches_nothing) {
    PrivateKeyring bus(dir.path(), /*with_keyring=*/false);
    const fs::path key_file = dir / "home" / ".config" / "ondalume" / "data.key";

    load_or_create_identity(dir / "data", make_default_secret_store(key_file));
    const auto document = nlohmann::json::parse(read_file(dir / "data" / "identity.json"));
    EXPECT_THAT(document["private_key"].get<std::string>(), StartsWith("keyfile:"));
    EXPECT_TRUE(fs::exists(key_file));
    EXPECT_FALSE(secret_service_running());
}

// The start-up flows of an identity whose data key is in the keyring, against the real keyring
// stopped and started again under the same private home.
class KeyringAbsence : public Keyring {
protected:
    ProtectedIdentityOptions options(std::function<KeyringChoice(bool)> ask) const {
        ProtectedIdentityOptions chosen;
        chosen.data_dir = data;
        chosen.key_file = key_file;
        chosen.other_sealed_files = {data / "relay_config.json"};
        chosen.ask = std::move(ask);
        return chosen;
    }
    static KeyringChoice never_asked(bool) {
        ADD_FAILURE() << "the person was asked although the identity could be opened";
        return KeyringChoice::cancel;
    }
    std::string scheme_of(const char* member) const {
        const auto text =
            nlohmann::json::parse(read_file(data / "identity.json"))[member].get<std::string>();
        return text.substr(0, text.find(':'));
    }
    void expect_same(const DeviceIdentity& opened, const DeviceIdentity& original) const {
        EXPECT_EQ(opened.device_id, original.device_id);
        EXPECT_EQ(opened.private_key.raw(), original.private_key.raw());
        EXPECT_EQ(opened.device_token, original.device_token);
    }

    fs::path data = dir / "data";
    fs::path key_file = dir / "home" / ".config" / "ondalume" / "data.key";
};

// Cancelling keeps every byte of identity.json and creates nothing; starting the keyring while
// the box is up opens the same identity, still sealed with the keyring.
TEST_F(KeyringAbsence, keyring_gone_at_start_asks_and_never_replaces_the_identity) {
    PrivateKeyring keyring(dir.path(), /*with_keyring=*/true);
    DeviceIdentity original = load_or_create_identity(data, make_default_secret_store(key_file));
    original.set_device_token("token-do-relé");
    const std::string sealed_text = read_file(data / "identity.json");
    keyring.stop_keyring();

    std::vector<bool> asked;
    const auto cancel = [&](bool retried) {
        asked.push_back(retried);
        return asked.size() == 1 ? KeyringChoice::wait : KeyringChoice::cancel;
    };
    try {
        open_protected_identity(options(cancel));
        ADD_FAILURE() << "opened without the keyring";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), KEYRING_UNAVAILABLE);
    }
    EXPECT_THAT(asked, ::testing::ElementsAre(false, true));
    EXPECT_EQ(read_file(data / "identity.json"), sealed_text);
    EXPECT_FALSE(fs::exists(key_file));

    asked.clear();
    const auto start_then_wait = [&](bool retried) {
        asked.push_back(retried);
        keyring.start_keyring();  // the person starts or unlocks the keyring
        return KeyringChoice::wait;
    };
    expect_same(open_protected_identity(options(start_then_wait)), original);
    EXPECT_THAT(asked, ::testing::ElementsAre(false));
    EXPECT_EQ(read_file(data / "identity.json"), sealed_text);
    EXPECT_FALSE(fs::exists(key_file));
}

// Moving needs the key, which only the keyring holds: the box comes back until the keyring
// answers once; then both secrets are sealed with the key file (0600), and the next start opens
// without any keyring and without asking.
TEST_F(KeyringAbsence, moving_to_the_key_file_takes_the_keyring_once_then_opens_without_it) {
    PrivateKeyring keyring(dir.path(), /*with_keyring=*/true);
    DeviceIdentity original = load_or_create_identity(data, make_default_secret_store(key_file));
    original.set_device_token("token-do-relé");
    keyring.stop_keyring();

    std::vector<bool> asked;
    const auto move = [&](bool retried) {
        asked.push_back(retried);
        if (retried) {
            keyring.start_keyring();
        }
        return KeyringChoice::move_to_key_file;
    };
    const DeviceIdentity moved = open_protected_identity(options(move));
    expect_same(moved, original);
    EXPECT_THAT(asked, ::testing::ElementsAre(false, true));
    EXPECT_EQ(scheme_of("private_key"), "keyfile");
    EXPECT_EQ(scheme_of("device_token"), "keyfile");
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(moved.secrets->scheme(), "keyfile") << "new secrets of this run follow the move";

    keyring.stop_keyring();
    expect_same(open_protected_identity(options(never_asked)), original);
    EXPECT_EQ(scheme_of("private_key"), "keyfile");
}

// A keyring that answers again takes the key back: the identity is sealed with it, reads back
// from a fresh store, and the key file goes, unless another state file still has a secret under
// it (then it stays, so that secret is not lost). One bus for both cases: GLib keeps the first
// session bus connection of a process, so a test program uses one bus per test.
TEST_F(KeyringAbsence, a_keyring_that_comes_back_is_used_again_and_the_key_file_goes) {
    struct Case {
        const char* name;
        bool relay_config_under_key_file;
    };
    PrivateKeyring keyring(dir.path(), /*with_keyring=*/false);
    for (const Case& c : {Case{"nothing else under the key file", false},
                          Case{"relay configuration still under it", true}}) {
        keyring.stop_keyring();
        data = dir / c.name / "data";
        key_file = dir / c.name / "data.key";
        DeviceIdentity original =
            load_or_create_identity(data, make_default_secret_store(key_file));
        original.set_device_token("token-do-relé");
        ASSERT_EQ(scheme_of("private_key"), "keyfile") << c.name;
        if (c.relay_config_under_key_file) {
            write_file(
                data / "relay_config.json",
                nlohmann::json{{"enrollment_token", protect_secret(as_bytes(std::string("123-456")),
                                                                   *make_key_file_store(key_file))}}
                    .dump());
        }

        keyring.start_keyring();
        expect_same(open_protected_identity(options(never_asked)), original);
        EXPECT_EQ(scheme_of("private_key"), "secretservice") << c.name;
        EXPECT_EQ(scheme_of("device_token"), "secretservice") << c.name;
        EXPECT_EQ(fs::exists(key_file), c.relay_config_under_key_file) << c.name;

        // The next start, with the keyring and whatever key file is left, opens the same
        // identity without moving anything.
        const std::string moved_text = read_file(data / "identity.json");
        expect_same(open_protected_identity(options(never_asked)), original);
        EXPECT_EQ(read_file(data / "identity.json"), moved_text) << c.name;
    }
}

}  // namespace
}  // namespace ondalume
