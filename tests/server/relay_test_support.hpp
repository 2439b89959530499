#pragma once
// Shared pieces of the relay tests: a throw-away PKI made with the openssl command-line tool,
// running programs (the real ondalume-relay among them), and a TLS client that speaks control
// lines to the relay.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internet/tls_stream.hpp"
#include "protocol/bytes.hpp"

namespace ondalume::test {

// A CA and a server certificate for "localhost" and 127.0.0.1, signed by that CA.
struct TestPki {
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};
TestPki make_test_pki(const std::filesystem::path& dir);

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs a program (looked up in PATH when the name has no slash) and waits for it.
CommandResult run_command(const std::vector<std::string>& arguments);

// ondalume-relay with the given subcommand arguments.
CommandResult run_relay(const std::vector<std::string>& arguments);

// The text after `prefix` on the first line that starts with it; empty when none does.
std::string line_value(const std::string& text, const std::string& prefix);

// `ondalume-relay serve --config FILE` running in the background. The port is read from the
// first line the program prints.
class RelayProcess {
public:
    explicit RelayProcess(const std::filesystem::path& config_file);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    std::uint16_t port() const { return port_; }
    // SIGTERM, then the exit status (0 for a clean stop).
    int stop();
    // Sends a signal and returns the next line the program prints (without the line feed).
    std::string signal(int number, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    int pid_ = -1;
    int out_fd_ = -1;
    std::uint16_t port_ = 0;
};

// Writes a relay configuration for 127.0.0.1 with a free port; `extra` keys are merged in.
std::filesystem::path write_relay_config(const std::filesystem::path& dir, const TestPki& pki,
                                         const nlohmann::json& extra = nlohmann::json::object());

// A client of the relay on 127.0.0.1:port that verifies the certificate for "localhost".
class RelayClientForTest {
public:
    RelayClientForTest(std::uint16_t port, std::filesystem::path ca_file)
        : port_(port), ca_file_(std::move(ca_file)) {}

    std::unique_ptr<TlsStream> connect() const;
    // One exchange: connect, send, read the reply, close.
    nlohmann::json exchange(const nlohmann::json& line) const;

private:
    std::uint16_t port_;
    std::filesystem::path ca_file_;
};

// A random base64url "public key" of 32 bytes, as a computer presents it.
std::string random_public_key();
std::string sha256_hex(ByteView data);
Bytes random_bytes_for_test(std::size_t size);

}  // namespace ondalume::test
