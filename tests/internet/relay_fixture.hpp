#pragma once
// The relay client's test bench: the real ondalume-relay program on 127.0.0.1 with a throw-away
// CA made by the openssl command-line tool, its administrator's commands, a TOTP code generator
// for technician MFA, and a sink that records what the relay client tells the interface.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/clock.hpp"
#include "internet/relay_client.hpp"
#include "internet/relay_events.hpp"
#include "security/identity.hpp"
#include "tests/server/relay_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {

using namespace std::chrono_literals;

// The relay server tests' throw-away CA (make_test_pki) and process runner (run_command).
using RelayPki = TestPki;
// One PKI for the whole test program, made on first use.
const RelayPki& shared_relay_pki();

// A program running in the background with pipes on its standard input and output.
class ChildProgram {
public:
    explicit ChildProgram(const std::vector<std::string>& arguments);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    void write_line(const std::string& line);
    // The next line of its output (without the line feed); throws when it ends or time runs out.
    std::string read_line(std::chrono::milliseconds timeout = 20s);
    // Sends the signal and returns the exit status (128 + signal for a signal).
    int kill_and_wait(int signal);
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string pending_;
};

// ondalume-relay serve on 127.0.0.1. The database and configuration live in `dir`; restart()
// brings the server back on the same port with the same database.
class RelayServerProcess {
public:
    RelayServerProcess(const std::filesystem::path& dir, const RelayPki& pki,
                       const nlohmann::json& extra_config = nlohmann::json::object());
    ~RelayServerProcess();

    std::uint16_t port() const { return port_; }
    bool running() const { return program_ != nullptr; }
    void stop();
    void restart();

    // An administrator's command against this server's database ("add-technician", …).
    CommandResult admin(std::vector<std::string> arguments) const;
    // A new enrollment code.
    std::string make_enrollment_code() const;
    // The access log as computers sent it (without the relay's own "relay_" entries), oldest
    // first: one entry per event with device, event, session, technician
    // ("-" for none) and detail.
    struct LogEntry {
        std::string device;
        std::string event;
        std::string session;
        std::string technician;
        nlohmann::json detail;
    };
    std::vector<LogEntry> access_log() const;

private:
    void _start();

    std::filesystem::path config_file_;
    std::filesystem::path db_;
    std::unique_ptr<ChildProgram> program_;
    std::uint16_t port_ = 0;
};

// A technician account made with the administrator's command.
struct Technician {
    std::string username;
    std::string provisional_password;
    std::string otpauth;  // empty without MFA
    // The TOTP code for a Unix time (the server uses real time).
    std::string otp(std::int64_t unix_time) const;
    std::string otp_now() const;
};
Technician add_technician(const RelayServerProcess& relay, const std::string& username,
                          const std::string& display_name, bool mfa);

// Records internet_status and notify calls.
class RecordingRelayEvents : public RelayEvents {
public:
    void internet_status(const std::string& text, bool online) override;
    void notify(const std::string& title, const std::string& message) override;

    std::vector<std::string> statuses() const;
    std::vector<std::pair<std::string, std::string>> notices() const;
    std::size_t count(const std::string& status) const;
    // Waits until `status` was reported at least n times.
    bool wait_for(const std::string& status, std::size_t n = 1,
                  std::chrono::milliseconds timeout = 20s) const;
    bool wait_for_notice(std::chrono::milliseconds timeout = 20s) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> statuses_;
    std::vector<std::pair<std::string, std::string>> notices_;
};

// Waits (real time, polling) until the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

// One installation of the application as the relay client sees it: a data folder with its
// identity, a resource folder with the shipped relay_config.json, a manual clock and a sink.
class Installation {
public:
    // shipped: the shipped configuration's content.
    explicit Installation(const nlohmann::json& shipped, std::string role = "client");

    // The relay client, built on first use with `handler` for incoming tunnels.
    RelayClient& client(RelayClient::TunnelHandler handler = {});
    void destroy_client() { client_.reset(); }

    // shipped configuration for the relay on 127.0.0.1:port, verified as "localhost" with the
    // CA file (extra keys merged in).
    static nlohmann::json relay_config(std::uint16_t port, const std::filesystem::path& ca_file,
                                       const nlohmann::json& extra = nlohmann::json::object());

    TempDir data;
    TempDir resources;
    std::filesystem::path shipped_config;
    std::filesystem::path writable_config;
    DeviceIdentity identity;
    ManualClock clock;
    RecordingRelayEvents events;
    std::string role;

private:
    std::unique_ptr<RelayClient> client_;
};

}  // namespace ondalume::test
