# Device identity, protected secrets, atomic state files and the known-peers store.
ondalume_test(NAME security_identity_tests
    SOURCES identity_test.cpp secret_store_test.cpp atomic_file_test.cpp known_peers_test.cpp
            identity_protection_test.cpp
    DEPS ondalume_security nlohmann_json::nlohmann_json)

# The Secret Service path against a real gnome-keyring on a private session bus.
ondalume_test(NAME security_keyring_tests
    SOURCES keyring_test.cpp
    DEPS ondalume_security nlohmann_json::nlohmann_json
    LABELS keyring)
