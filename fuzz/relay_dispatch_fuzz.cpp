// Feeds arbitrary bytes to the relay as the first lines of connections and runs each line
// through the server's own decisions: the mode table, challenges handed out and used up, and
// every decide_* against a real SQLite store (a throw-away file in memory-backed storage) with a
// registered computer and a technician in it. Every reply must be an object whose "ok" is a
// truth value, and every refusal must carry both its text and its code from the catalogue.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "internet/control_line.hpp"
#include "internet/relay_errors.hpp"
#include "internet/relay_wire.hpp"
#include "security/crypto.hpp"
#include "server/relay_log.hpp"
#include "server/relay_server_impl.hpp"
#include "server/secrets.hpp"

namespace {

using namespace ondalume;
namespace fs = std::filesystem;

// Lines taken from one input; more say nothing new and slow every run down.
constexpr int MAX_LINES_PER_INPUT = 8;
// The access log grows with every decision; it is emptied now and then so that a long run
// measures decisions, not an ever larger table.
constexpr unsigned PURGE_EVERY = 20000;
constexpr const char* SOURCE_ADDRESS = "203.0.113.7";

struct Relay {
    fs::path folder;
    RelayManualClock clock{1'700'000'000};
    std::unique_ptr<RelayServer::Impl> impl;
    unsigned runs = 0;
};

Relay* relay = nullptr;

void fail_setup(const char* what) {
    std::fprintf(stderr, "relay_dispatch_fuzz: %s\n", what);
    std::abort();
}

// The throw-away folder goes when the run ends (libFuzzer leaves through exit()).
void remove_folder() {
    std::error_code ignored;
    fs::remove_all(relay->folder, ignored);
}

void check_reply(const Json& reply) {
    if (!reply.is_object()) {
        __builtin_trap();
    }
    const auto ok = reply.find(relay_wire::field::OK);
    if (ok == reply.end() || !ok->is_boolean()) {
        __builtin_trap();
    }
    if (ok->get<bool>()) {
        return;
    }
    const auto error = reply.find(relay_wire::field::ERROR);
    const auto code = reply.find(relay_wire::field::CODE);
    if (error == reply.end() || !error->is_string() || error->get<std::string>().empty() ||
        code == reply.end() || !code->is_string() || code->get<std::string>().empty()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_relay_log_enabled(false);
    // Memory-backed when the system has it: the store syncs every commit, which a disk would
    // make the slowest part of a run.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "ondalume-relay-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail_setup("no temporary folder");
    }
    relay = new Relay;
    relay->folder = pattern;
    std::atexit(remove_folder);
    const fs::path cert = relay->folder / "relay.crt";
    const fs::path key = relay->folder / "relay.key";
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=relay.test -keyout '" + key.string() + "' -out '" + cert.string() +
        "' >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) {
        fail_setup("openssl could not make the throw-away certificate");
    }
    ServerConfig config;
    config.cert_file = cert;
    config.key_file = key;
    config.db_path = relay->folder / "relay.db";
    // Sign-in failures are blocked at once, so that a run hashes a password only now and then.
    config.limits.login_failures_per_user = 1;
    config.limits.login_failures_per_address = 1;
    relay->impl = std::make_unique<RelayServer::Impl>(config, relay->clock);
    // A computer that registered (so requests and key look-ups find it) and a technician.
    const Ed25519PrivateKey device_key = Ed25519PrivateKey::generate();
    Json registration = relay_wire::control_line(
        {"123456789", "PC", "client", "2.2.0", base64url_encode(device_key.public_raw()), "", "",
         "", ""});
    const RelayDecision registered =
        relay->impl->decide(relay_wire::mode::CONTROL, registration, SOURCE_ADDRESS, "");
    if (!registered.accepted) {
        fail_setup("the seed computer was refused");
    }
    relay->impl->accounts.add_technician("ana", "Ana", false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RelayServer::Impl& impl = *relay->impl;
    // One second per 64 inputs: the per-minute limits fill up and empty again during a run,
    // while blocked sign-ins stay blocked long enough that few runs pay for a password hash.
    if (++relay->runs % 64 == 0) {
        relay->clock.advance(1);
    }
    if (relay->runs % PURGE_EVERY == 0) {
        impl.store.purge_audit(relay->clock.now() + 1);
    }
    ControlLineReader reader(MAX_CONTROL_LINE);
    int lines = 0;
    for (std::size_t i = 0; i < size && lines < MAX_LINES_PER_INPUT; ++i) {
        Json message;
        try {
            if (!reader.push(data[i])) {
                continue;
            }
            message = decode_control_line(reader.line());
        } catch (const RelayError&) {
            reader.reset();
            continue;  // the connection would be closed without a reply
        }
        reader.reset();
        ++lines;
        // The network thread's part, as dispatch does it.
        const std::string line_mode = text_field(message, relay_wire::field::MODE);
        std::string challenge;
        if (line_mode == relay_wire::mode::CHALLENGE) {
            check_reply(impl.issue_challenge(message));
            continue;
        }
        if (line_mode == relay_wire::mode::CONTROL) {
            challenge = impl.take_challenge(message);
        }
        const RelayDecision decision =
            impl.decide(line_mode, std::move(message), SOURCE_ADDRESS, challenge);
        check_reply(decision.reply.is_null() && decision.accepted ? relay_wire::accepted_reply()
                                                                  : decision.reply);
        if (decision.accepted && line_mode != relay_wire::mode::CONTROL &&
            line_mode != relay_wire::mode::REQUEST && line_mode != relay_wire::mode::HOST_TUNNEL) {
            __builtin_trap();  // only the three connection modes accept through `accepted`
        }
    }
    return 0;
}
