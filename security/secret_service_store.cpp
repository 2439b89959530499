// The "secretservice" data key, kept in the desktop keyring through libsecret, and the desktop
// store that prefers it over the key file.
//
// Every libsecret call here is synchronous and runs on the caller's thread. The keyring may ask
// the person to unlock it, so calls get a generous time limit; the service itself is probed
// first with a short one, so a session without a keyring costs at most that probe.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <libsecret/secret.h>

#include "security/secret_store.hpp"

namespace ondalume {
namespace {

const char* const CANNOT_OPEN = "Não foi possível abrir a identidade protegida";

const char* const DATA_KEY_SCHEMA_NAME = "org.pedravale.Ondalume.DataKey";
const char* const DATA_KEY_LABEL = "Ondalume data key";
const char* const DATA_KEY_ATTRIBUTE = "purpose";
const char* const DATA_KEY_ATTRIBUTE_VALUE = "data-key";

// How long the session bus may take to show that a Secret Service answers.
constexpr int SECRET_SERVICE_PROBE_TIMEOUT_MS = 3000;
// How long one keyring lookup or store may take, unlock prompt included.
constexpr std::chrono::seconds SECRET_SERVICE_CALL_TIMEOUT{60};

const SecretSchema& _data_key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = DATA_KEY_SCHEMA_NAME;
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0].name = DATA_KEY_ATTRIBUTE;
        value.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return value;
    }();
    return schema;
}

// A GCancellable that cancels itself when the time limit passes. The watcher thread belongs to
// this object and is joined by its destructor.
class CancelAfter {
public:
    explicit CancelAfter(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), watcher_([this, limit] { _watch(limit); }) {}
    ~CancelAfter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    CancelAfter(const CancelAfter&) = delete;
    CancelAfter& operator=(const CancelAfter&) = delete;

    GCancellable* get() const { return cancellable_; }

private:
    void _watch(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
            g_cancellable_cancel(cancellable_);
        }
    }

    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watcher_;
};

// True when DBUS_SESSION_BUS_ADDRESS names a bus and a running Secret Service answers on it.
// Nothing is launched: without the variable GLib would autolaunch a bus of its own, and a
// keyring started by bus activation in a session that did not start one has no unlocked login
// collection and would greet the person with a prompt to create a keyring.
bool _secret_service_answers() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == 0) {
        return false;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // The shared session connection would otherwise end the whole process when the bus goes
    // away; losing the keyring must only make its secrets unreachable.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
        "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, SECRET_SERVICE_PROBE_TIMEOUT_MS,
        nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// The data key in the keyring: looked up once, then held in memory (wiped on destruction).
class SecretServiceKey {
public:
    SecretServiceKey() = default;
    ~SecretServiceKey() {
        if (key_) {
            wipe(*key_);
        }
    }
    SecretServiceKey(const SecretServiceKey&) = delete;
    SecretServiceKey& operator=(const SecretServiceKey&) = delete;

    // Throws CANNOT_OPEN when the keyring cannot give a key (none stored and !create, locked,
    // timed out, or a stored value of the wrong size, which is never replaced).
    Key32 get(bool create) {
        std::lock_guard lock(mutex_);
        if (!key_) {
            key_ = _lookup();
            if (!key_ && create) {
                _store_new_key();
                // Read back what the keyring holds: another process may have stored its key
                // under the same attributes at the same moment, and the keyring keeps one.
                key_ = _lookup();
            }
            if (!key_) {
                throw std::runtime_error(CANNOT_OPEN);
            }
        }
        return *key_;
    }

private:
    static std::optional<Key32> _lookup() {
        CancelAfter limit(SECRET_SERVICE_CALL_TIMEOUT);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(&_data_key_schema(), limit.get(),
                                                                &error, DATA_KEY_ATTRIBUTE,
                                                                DATA_KEY_ATTRIBUTE_VALUE, nullptr);
        if (error != nullptr) {
            g_clear_error(&error);
            if (value != nullptr) {
                secret_value_unref(value);
            }
            throw std::runtime_error(CANNOT_OPEN);
        }
        if (value == nullptr) {
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        if (bytes == nullptr || length != sizeof(Key32)) {
            secret_value_unref(value);
            throw std::runtime_error(CANNOT_OPEN);
        }
        Key32 key{};
        std::memcpy(key.data(), bytes, key.size());
        secret_value_unref(value);  // libsecret keeps secret values in wiped memory
        return key;
    }

    static void _store_new_key() {
        Key32 key{};
        random_fill(key);
        SecretValue* value =
            secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                             static_cast<gssize>(key.size()), "application/octet-stream");
        wipe(key);
        CancelAfter limit(SECRET_SERVICE_CALL_TIMEOUT);
        GError* error = nullptr;
        const gboolean stored = secret_password_store_binary_sync(
            &_data_key_schema(), SECRET_COLLECTION_DEFAULT, DATA_KEY_LABEL, value, limit.get(),
            &error, DATA_KEY_ATTRIBUTE, DATA_KEY_ATTRIBUTE_VALUE, nullptr);
        secret_value_unref(value);
        if (!stored || error != nullptr) {
            g_clear_error(&error);
            throw std::runtime_error(CANNOT_OPEN);
        }
    }

    std::mutex mutex_;
    std::optional<Key32> key_;
};

// Protects with the keyring when one is usable, else with the key file; reads both schemes.
// Which one protects is settled on first use: the keyring must both answer and hand out (or
// accept) the data key, so a keyring that is present but refuses leads to the key file rather
// than to an identity that cannot be saved.
class DesktopStore final : public SecretKeyStore {
public:
    DesktopStore(std::shared_ptr<SecretKeyStore> key_file,
                 std::unique_ptr<SecretServiceKey> service)
        : key_file_(std::move(key_file)), service_(std::move(service)) {}

    std::string scheme() const override {
        std::lock_guard lock(mutex_);
        if (!scheme_) {
            scheme_ = std::string(_service_usable() ? SCHEME_SECRET_SERVICE : SCHEME_KEY_FILE);
        }
        return *scheme_;
    }

    Key32 data_key(std::string_view scheme, bool create) override {
        if (scheme == SCHEME_KEY_FILE) {
            return key_file_->data_key(scheme, create);
        }
        if (scheme == SCHEME_SECRET_SERVICE && service_) {
            return service_->get(create);
        }
        throw std::runtime_error(CANNOT_OPEN);
    }

private:
    bool _service_usable() const {
        if (!service_) {
            return false;
        }
        try {
            Key32 key = service_->get(true);
            wipe(key);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    std::shared_ptr<SecretKeyStore> key_file_;
    std::unique_ptr<SecretServiceKey> service_;
    mutable std::mutex mutex_;
    mutable std::optional<std::string> scheme_;
};

}  // namespace

std::shared_ptr<SecretKeyStore> make_default_secret_store(std::filesystem::path key_file) {
    // libsecret keeps one service connection per process, with a session opened on the keyring
    // that answered then; a keyring restarted since does not know that session.
    secret_service_disconnect();
    auto service = _secret_service_answers() ? std::make_unique<SecretServiceKey>() : nullptr;
    return std::make_shared<DesktopStore>(make_key_file_store(std::move(key_file)),
                                          std::move(service));
}

}  // namespace ondalume
