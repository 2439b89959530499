// relay_config.json: which copy is read, defaults, the updates block, the protected enrollment
// code, and the endpoint rules that refuse before any network activity.

#include <gtest/gtest.h>

#include "internet/relay_client.hpp"
#include "internet/relay_config.hpp"
#include "internet/relay_errors.hpp"
#include "security/atomic_file.hpp"
#include "security/secret_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets two fresh temporary folders. resources stands in for the folder the program ships
// with, and data for the per-user data folder. Loading and saving go through the same key-file
// store, so a code saved in one test step can be read back in the next.
class RelayConfigFiles : public ::testing::Test {
protected:
    fs::path shipped() const { return resources.path() / "relay_config.json"; }
    // The writable copy sits in an Ondalume subfolder of the data folder, and that subfolder does
    // not exist until write_writable or a save creates it.
    fs::path writable() const { return data.path() / "Ondalume" / "relay_config.json"; }
    void write_shipped(const json& value) { test::write_file(shipped(), value.dump()); }
    void write_writable(const std::string& text) {
        fs::create_directories(writable().parent_path());
        test::write_file(writable(), text);
    }

    test::TempDir resources;
    test::TempDir data;
    // The key file lives under data, beside the writable copy. A store made at any other path acts
    // as another account's key and cannot open codes protected with this one.
    std::shared_ptr<SecretKeyStore> secrets = make_key_file_store(data.path() / "key" / "k");
};

// The shipped file sets only three keys and no writable copy exists. Every other key, and the
// whole updates block, must come from the defaults.
TEST_F(RelayConfigFiles, shipped_file_gets_every_default_and_its_folder) {
    write_shipped({{"enabled", true}, {"host", "relay.example"}, {"port", "8443"}});
    const RelayConfig config = load_relay_config(shipped(), writable(), secrets.get());
    EXPECT_EQ(config["host"], "relay.example");
    EXPECT_EQ(config["port"], "8443") << "a key present keeps its value, whatever its type";
    EXPECT_EQ(config["tls"], true);
    EXPECT_EQ(config["server_name"], "");
    EXPECT_EQ(config["ca_file"], "");
    EXPECT_EQ(config["allow_insecure_dev"], false);
    EXPECT_EQ(config["enrollment_token"], "");
    // With no writable copy present, _config_dir is the shipped file's folder.
    EXPECT_EQ(config["_config_dir"], resources.path().string());
    EXPECT_EQ(config["updates"], json({{"base_url", ""},
                                       {"fallback_base_url", ""},
                                       {"manifest_url", ""},
                                       {"public_key", ""},
                                       {"allow_insecure_dev", false},
                                       {"auto_check_hours", 6}}));
    EXPECT_TRUE(relay_enabled(config));
    // The port was kept as the string "8443", yet the endpoint still parses it to the number 8443.
    EXPECT_EQ(relay_endpoint(config, shipped()).port, 8443);
}

// When both copies are valid, the top-level keys come only from the writable copy. The shipped
// updates block still replaces the writable one whenever the shipped file has it.
TEST_F(RelayConfigFiles, writable_copy_wins_except_for_the_shipped_updates_block) {
    write_shipped({{"enabled", true},
                   {"host", "shipped.example"},
                   {"allow_insecure_dev", true},
                   {"updates", {{"base_url", "https://updates.example"}}}});
    write_writable(json({{"enabled", true},
                         {"host", "mine.example"},
                         {"updates", {{"base_url", "https://mine.example"}}}})
                       .dump());
    RelayConfig config = load_relay_config(shipped(), writable(), secrets.get());
    EXPECT_EQ(config["host"], "mine.example");
    // _config_dir now names the writable copy's folder, which is later used to resolve a relative
    // ca_file.
    EXPECT_EQ(config["_config_dir"], writable().parent_path().string());
    EXPECT_EQ(config["updates"]["base_url"], "https://updates.example");
    // The shipped file sets allow_insecure_dev to true, but the writable copy that was read does
    // not set it, so updates gets false.
    EXPECT_EQ(config["updates"]["allow_insecure_dev"], false)
        << "the default follows the top level of the file that was read";

    // Without an updates block in the shipped file, the writable copy's own block is used.
    write_shipped({{"enabled", true}, {"host", "shipped.example"}});
    config = load_relay_config(shipped(), writable(), secrets.get());
    EXPECT_EQ(config["updates"]["base_url"], "https://mine.example");
}

// The writable copy is present but unusable: malformed JSON, a JSON array instead of an object, or
// bytes that are not JSON text. In each case the loader falls back to defaults rather than reading
// the shipped copy's host.
TEST_F(RelayConfigFiles, broken_writable_copy_disables_the_relay_instead_of_reading_shipped) {
    write_shipped(
        {{"enabled", true}, {"host", "shipped.example"}, {"updates", {{"auto_check_hours", 12}}}});
    for (const char* text : {"{not json", "[1, 2]", "\xff\xfe"}) {
        write_writable(text);
        const RelayConfig config = load_relay_config(shipped(), writable(), secrets.get());
        EXPECT_FALSE(relay_enabled(config)) << text;
        EXPECT_EQ(config["host"], "") << text;
        // Only the shipped updates block still applies, so auto_check_hours is 12 rather than the
        // default 6.
        EXPECT_EQ(config["updates"]["auto_check_hours"], 12) << text;
    }
}

TEST_F(RelayConfigFiles, save_protects_the_enrollment_code_and_leaves_out_private_keys) {
    write_shipped({{"enabled", true},
                   {"host", "relay.example"},
                   {"enrollment_token", "codigo-em-claro-no-arquivo-0001"},
                   {"updates", {{"base_url", "https://updates.example"}}}});
    RelayConfig config = load_relay_config(shipped(), writable(), secrets.get());
    EXPECT_EQ(config["enrollment_token"], "codigo-em-claro-no-arquivo-0001")
        << "a code in the clear is used as it is";

    // The code is changed in memory and then saved. The save must store a protected form, never
    // this plain text.
    config["enrollment_token"] = "novo-codigo-de-cadastro-0123456789";
    save_relay_config(config, writable(), *secrets);
    const json saved = json::parse(test::read_file(writable()));
    // The saved file leaves out _config_dir and updates. _config_dir is recomputed and updates
    // comes from the shipped file on every load.
    EXPECT_FALSE(saved.contains("_config_dir"));
    EXPECT_FALSE(saved.contains("updates"));
    const std::string stored = saved["enrollment_token"];
    // rfind with position 0 succeeds only at the start of the string, so this checks that the
    // stored value begins with the keyfile: prefix.
    EXPECT_EQ(stored.rfind("keyfile:", 0), 0U) << stored;
    EXPECT_EQ(stored.find("novo-codigo"), std::string::npos);
    EXPECT_NE(test::read_file(writable()).find("\n  \"host\": \"relay.example\""),
              std::string::npos)
        << "indented by two spaces";
    // The save must leave no temporary file in the folder once it is done.
    for (const auto& entry : fs::directory_iterator(writable().parent_path())) {
        EXPECT_FALSE(is_temporary_name(entry.path())) << entry.path() << " left behind";
    }

    // Reloading with the same store turns the stored value back into the plain code.
    const RelayConfig reloaded = load_relay_config(shipped(), writable(), secrets.get());
    EXPECT_EQ(reloaded["enrollment_token"], "novo-codigo-de-cadastro-0123456789");
    EXPECT_EQ(reloaded["updates"]["base_url"], "https://updates.example");

    // Another account's key cannot open it: the code reads as empty, the rest stays usable.
    auto stranger = make_key_file_store(data.path() / "other" / "k");
    // With a key that cannot open the code, the code reads as empty while the other keys still
    // load.
    const RelayConfig foreign = load_relay_config(shipped(), writable(), stranger.get());
    EXPECT_EQ(foreign["enrollment_token"], "");
    EXPECT_EQ(foreign["host"], "relay.example");
}

// writable_config_path reads environment variables through the function it is given. A non-empty
// LOCALAPPDATA yields LOCALAPPDATA/Ondalume; an empty one falls back to the home folder's
// .ondalume directory.
TEST(RelayConfigPaths, writable_copy_lives_in_the_data_folder) {
    const auto with_local = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "LOCALAPPDATA") {
            return "/dados/local";
        }
        return "/home/ana";
    };
    const auto without_local = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "LOCALAPPDATA") {
            return "";
        }
        return "/home/ana";
    };
    EXPECT_EQ(writable_config_path(with_local),
              fs::path("/dados/local/Ondalume/relay_config.json"));
    EXPECT_EQ(writable_config_path(without_local),
              fs::path("/home/ana/.ondalume/relay_config.json"));
}

// Each case sets only host, port or server_name. Every case must come out with tls on and no CA
// file.
TEST(RelayEndpoint, reads_host_port_name_and_tls_rules) {
    const fs::path shipped = "/opt/ondalume/relay_config.json";
    struct Case {
        json config;
        std::string host;
        std::uint16_t port;
        std::string server_name;
    };
    // Ports 0, missing and "" all become 443; a string or a whole float is accepted. The host is
    // trimmed, and server_name defaults to the host unless given, in which case it is trimmed as
    // well.
    const Case cases[] = {
        {{{"host", " relay.example "}, {"port", 0}}, "relay.example", 443, "relay.example"},
        {{{"host", "relay.example"}}, "relay.example", 443, "relay.example"},
        {{{"host", "relay.example"}, {"port", ""}}, "relay.example", 443, "relay.example"},
        {{{"host", "relay.example"}, {"port", "8443"}}, "relay.example", 8443, "relay.example"},
        {{{"host", "relay.example"}, {"port", 8443.0}}, "relay.example", 8443, "relay.example"},
        {{{"host", "10.0.0.5"}, {"port", 9000}, {"server_name", " relay.example "}},
         "10.0.0.5",
         9000,
         "relay.example"},
    };
    for (const auto& c : cases) {
        const RelayEndpoint endpoint = relay_endpoint(c.config, shipped);
        EXPECT_EQ(endpoint.host, c.host) << c.config.dump();
        EXPECT_EQ(endpoint.port, c.port) << c.config.dump();
        EXPECT_EQ(endpoint.server_name, c.server_name) << c.config.dump();
        EXPECT_TRUE(endpoint.tls);
        EXPECT_FALSE(endpoint.ca_file);
    }

    // Every rejected input gets the same message: an empty or blank host, a placeholder-style
    // host, a non-numeric port, a port above 65535, or a double far outside the port range.
    for (const json& bad :
         {json{{"host", ""}}, json{{"host", "   "}}, json{{"host", "SEU_SERVIDOR"}},
          json{{"host", "seu_relay.example"}}, json{{"host", "relay.example"}, {"port", "porta"}},
          json{{"host", "relay.example"}, {"port", 70000}},
          // Numbers no port can be, however a hand edit wrote them: refused, never converted.
          json{{"host", "relay.example"}, {"port", 1e300}},
          json{{"host", "relay.example"}, {"port", -1e300}},
          json{{"host", "relay.example"}, {"port", 9.3e18}}}) {
        try {
            relay_endpoint(bad, shipped);
            // This line runs only when relay_endpoint returned instead of throwing.
            ADD_FAILURE() << bad.dump();
        } catch (const RelayError& error) {
            EXPECT_STREQ(error.what(), RELAY_CONFIGURE_HOST);
        }
    }
}

// tls is false and allow_insecure_dev was never set, so the call must throw RELAY_TLS_BLOCKED. If
// instead it connected to port 9 on loopback, the test fails at the next line.
TEST(RelayEndpoint, plain_connections_need_the_laboratory_switch) {
    RelayEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = 9;
    endpoint.tls = false;
    try {
        open_relay_connection(endpoint, std::chrono::seconds(1));
        ADD_FAILURE() << "a plain connection was attempted";
    } catch (const RelayError& error) {
        EXPECT_STREQ(error.what(), RELAY_TLS_BLOCKED);
    }
}

// The relative ca_file is trimmed first. It is then tried beside _config_dir, then beside the
// shipped file; if neither file exists, the _config_dir candidate is returned.
TEST(RelayEndpoint, relative_ca_file_is_looked_for_beside_the_configuration_then_the_shipped_one) {
    test::TempDir config_dir;
    test::TempDir shipped_dir;
    const fs::path shipped = shipped_dir.path() / "relay_config.json";
    json config = {{"host", "relay.example"},
                   {"ca_file", " relay-ca.pem "},
                   {"_config_dir", config_dir.path().string()}};

    // Nowhere: the first candidate, so that TLS fails on it with a clear message.
    EXPECT_EQ(relay_endpoint(config, shipped).ca_file, config_dir.path() / "relay-ca.pem");
    // Only the shipped folder has the file, so that copy is chosen.
    test::write_file(shipped_dir.path() / "relay-ca.pem", "pem");
    EXPECT_EQ(relay_endpoint(config, shipped).ca_file, shipped_dir.path() / "relay-ca.pem");
    // Once both folders have the file, the copy beside the configuration wins.
    test::write_file(config_dir.path() / "relay-ca.pem", "pem");
    EXPECT_EQ(relay_endpoint(config, shipped).ca_file, config_dir.path() / "relay-ca.pem");

    // An absolute path is returned unchanged, even though no such file exists.
    config["ca_file"] = "/etc/ondalume/ca.pem";
    EXPECT_EQ(relay_endpoint(config, shipped).ca_file, fs::path("/etc/ondalume/ca.pem"));
}

// json_truthy treats false, numeric zeros, an empty string, null, an empty array and an empty
// object as false. The other listed values count as true.
TEST(RelayConfigValues, truth_values_follow_the_file) {
    for (const json& yes : {json(true), json(1), json("sim"), json({1})}) {
        EXPECT_TRUE(json_truthy(yes)) << yes.dump();
    }
    for (const json& no : {json(false), json(0), json(""), json(nullptr), json::array(),
                           json::object(), json(0.0)}) {
        EXPECT_FALSE(json_truthy(no)) << no.dump();
    }
}

}  // namespace
}  // namespace ondalume
