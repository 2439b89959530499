// The end-to-end handshake: hello validation, key derivation and transcript, and real
// handshakes between peers over TCP on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/fingerprint.hpp"
#include "security/handshake.hpp"
#include "security/secure_channel.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

using nlohmann::json;

// Each TCP stream and the listener's accept are bounded by this limit, so a peer that stalls makes
// the test fail instead of hanging it.
constexpr auto IO_LIMIT = std::chrono::seconds(10);

// Each instance holds a freshly generated Ed25519 identity. public_text is its 32-byte public key
// as unpadded base64url: (32*4+2)/3 gives 43 characters.
struct Device {
    Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    std::string public_text() const { return base64url_encode(key.public_raw()); }
};

// A hello whose texts are chosen by the test and signed correctly over them, so that only the
// property under test is wrong.
json signed_hello(const std::string& role, const Ed25519PrivateKey& signer,
                  const std::string& static_key, const std::string& ephemeral_key,
                  const std::string& nonce) {
    // The signature covers exactly the strings passed in. A hello with a wrong-length key or nonce
    // still carries a signature that matches its own text, so any refusal must come from the
    // length or decoding checks.
    const Signature64 signature =
        signer.sign(as_bytes(hello_signed_text(role, static_key, ephemeral_key, nonce)));
    // nlohmann::json keeps object members sorted, so the order written here does not affect
    // dump(). version is an integer, not a string or a float.
    return json{{"version", 1},
                {"role", role},
                {"static_key", static_key},
                {"ephemeral_key", ephemeral_key},
                {"nonce", nonce},
                {"signature", base64url_encode(signature)}};
}

// n random bytes give (n*4+2)/3 characters. For example, 32 bytes give 43, 24 bytes give 32, 23
// bytes give 31 and 31 bytes give 42.
std::string random_text(std::size_t bytes) {
    return base64url_encode(random_bytes(bytes));
}

// Only ProtocolError is caught. Any other exception type propagates and fails the test, so a case
// cannot pass by throwing the wrong kind of error.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ProtocolError& e) {
        return e.what();
    }
    return "<no error>";
}

// ------------------------------------------------------------------- pure cores

TEST(HandshakeHello, built_hello_has_the_documented_members_and_validates) {
    // A fresh identity and ephemeral X25519 key, plus a random 24-byte nonce, produce a hello that
    // should pass its own validation.
    Device device;
    const auto ephemeral = X25519PrivateKey::generate();
    HelloNonce nonce{};
    random_fill(nonce);
    const json hello = build_hello(ROLE_CONTROLLER, device.key, ephemeral, nonce);

    // Exactly six members are expected: version, role, static_key, ephemeral_key, nonce and
    // signature.
    EXPECT_EQ(hello.size(), 6U);
    EXPECT_EQ(hello.at("version"), 1);
    EXPECT_EQ(hello.at("role"), "controller");
    EXPECT_EQ(hello.at("static_key"), device.public_text());
    // 43 characters is the unpadded base64url length of a 32-byte key.
    EXPECT_EQ(hello.at("static_key").get<std::string>().size(), 43U);
    EXPECT_EQ(hello.at("ephemeral_key"), base64url_encode(ephemeral.public_raw()));
    EXPECT_EQ(hello.at("nonce"), base64url_encode(nonce));
    // 24 nonce bytes encode to exactly 32 characters, with no partial group.
    EXPECT_EQ(hello.at("nonce").get<std::string>().size(), 32U);
    // A 64-byte signature encodes to (64*4+2)/3 = 86 characters.
    EXPECT_EQ(hello.at("signature").get<std::string>().size(), 86U);
    // Compact text, members sorted.
    EXPECT_EQ(hello.dump().rfind(R"({"ephemeral_key":")", 0), 0U);
    // A dump without indentation has no separator spaces, and none of these values contain spaces.
    EXPECT_EQ(hello.dump().find(' '), std::string::npos);

    // The pin here is the device's own key text, so validation must accept the hello and return
    // the decoded ephemeral key.
    const ValidatedHello valid = validate_hello(hello, ROLE_CONTROLLER, device.public_text());
    EXPECT_EQ(valid.static_key, device.public_text());
    EXPECT_EQ(valid.ephemeral_key, ephemeral.public_raw());
    // The signed text joins the label, role, static key, ephemeral key and nonce with "|", in that
    // order.
    EXPECT_EQ(hello_signed_text("host", "S", "E", "N"), "ONDALUME-E2E-V1|host|S|E|N");
}

// One table row per validation outcome. make turns a device pair into the hello under test, and
// the row's message is what message_of must return.
struct HelloCase {
    const char* name;
    // Turns a valid controller hello of `device` into the case's hello.
    std::function<json(const Device& device, const Device& other)> make;
    // The pin passed to validation: 0 none, 1 the device's own key, 2 another key, 3 "".
    int pin;
    // nullptr makes the expectation "<no error>".
    const char* message;  // nullptr: accepted
};

// The key and nonce lengths are the ones validation accepts: 32 random bytes for the ephemeral key
// and 24 for the nonce.
json valid_controller_hello(const Device& d) {
    return signed_hello("controller", d.key, d.public_text(), random_text(32), random_text(24));
}

// Several rows combine two faults, which pins down the order of checks: version and role are
// checked before the pin, and the pin before the signature. Bad lengths and undecodable text
// report the same message as a bad signature.
const HelloCase HELLO_CASES[] = {
    {"valid without pin", [](auto& d, auto&) { return valid_controller_hello(d); }, 0, nullptr},
    {"valid with its pin", [](auto& d, auto&) { return valid_controller_hello(d); }, 1, nullptr},
    {"empty pin counts as none", [](auto& d, auto&) { return valid_controller_hello(d); }, 3,
     nullptr},
    {"unknown extra member",
     [](auto& d, auto&) {
         json h = valid_controller_hello(d);
         // An unknown member, even one with non-ASCII text, does not cause a refusal.
         h["agent"] = "Ondalume 2.2 — técnico";
         return h;
     },
     1, nullptr},
    {"version 2",
     [](auto& d, auto&) {
         json h = valid_controller_hello(d);
         h["version"] = 2;
         return h;
     },
     0, "Handshake E2E incompatível"},
    {"version as text",
     [](auto& d, auto&) {
         json h = valid_controller_hello(d);
         // The number 1 written as a string is refused, so the check depends on the JSON type and
         // not only the value.
         h["version"] = "1";
         return h;
     },
     0, "Handshake E2E incompatível"},
    {"version missing",
     [](auto& d, auto&) {
         json h = valid_controller_hello(d);
         h.erase("version");
         return h;
     },
     0, "Handshake E2E incompatível"},
    {"role host arriving at the host",
     [](auto& d, auto&) {
         // Validation here expects the controller role, so a correctly signed host hello is
         // refused as incompatible.
         return signed_hello("host", d.key, d.public_text(), random_text(32), random_text(24));
     },
     0, "Handshake E2E incompatível"},
    {"not an object",
     [](auto&, auto&) {
         // A JSON array has no members to read and is refused at the first check.
         return json::array({1, 2});
     },
     0, "Handshake E2E incompatível"},
    {"version 2 checked before the pin",
     [](auto& d, auto&) {
         // Combined with the wrong pin, this still reports incompatibility, which shows the
         // version is checked first.
         json h = valid_controller_hello(d);
         h["version"] = 2;
         return h;
     },
     2, "Handshake E2E incompatível"},
    {"pin of another device", [](auto& d, auto&) { return valid_controller_hello(d); }, 2,
     "A identidade do computador remoto não corresponde ao relay"},
    {"pin checked before the signature",
     [](auto& d, auto&) {
         json h = valid_controller_hello(d);
         // A random signature combined with a wrong pin reports the identity mismatch, so the pin
         // is compared before any signature check.
         h["signature"] = random_text(64);
         return h;
     },
     2, "A identidade do computador remoto não corresponde ao relay"},
    {"nonce of 23 bytes",
     [](auto& d, auto&) {
         // 23 bytes give 31 characters that decode cleanly but have the wrong length. The hello is
         // correctly signed, yet it is refused with the signature message.
         return signed_hello("controller", d.key, d.public_text(), random_text(32),
                             random_text(23));
     },
     1, "Assinatura do handshake E2E inválida"},
    {"ephemeral key of 31 bytes",
     [](auto& d, auto&) {
         return signed_hello("controller", d.key, d.public_text(), random_text(31),
                             random_text(24));
     },
     0, "Assinatura do handshake E2E inválida"},
    {"nonce that is not base64url",
     [](auto& d, auto&) {
         // Appending "A" to 32 characters leaves 33 alphabet characters. That is one character
         // left over, which base64url_decode refuses, and the refusal surfaces as the signature
         // message.
         return signed_hello("controller", d.key, d.public_text(), random_text(32),
                             random_text(24) + "A");
     },
     0, "Assinatura do handshake E2E inválida"},
    {"flipped signature bit",
     [](auto& d, auto&) {
         json h = valid_controller_hello(d);
         Bytes sig = base64url_decode(h["signature"].get<std::string>());
         // Flipping one bit of one signature byte keeps the length valid, so only the verification
         // step can catch it.
         sig[10] ^= 0x02;
         h["signature"] = base64url_encode(sig);
         return h;
     },
     0, "Assinatura do handshake E2E inválida"},
    {"signed by another device",
     [](auto& d, auto& other) {
         // The hello claims d's static key but is signed by other's private key, so verification
         // against the claimed key fails.
         return signed_hello("controller", other.key, d.public_text(), random_text(32),
                             random_text(24));
     },
     1, "Assinatura do handshake E2E inválida"},
    {"member changed after signing",
     [](auto& d, auto&) {
         json h = valid_controller_hello(d);
         // The signature was made over the original ephemeral key, so replacing it afterwards
         // breaks verification.
         h["ephemeral_key"] = random_text(32);
         return h;
     },
     0, "Assinatura do handshake E2E inválida"},
    {"static key not a string",
     [](auto& d, auto&) {
         json h = valid_controller_hello(d);
         // A number where a string is expected is reported with the signature message, not as
         // incompatibility.
         h["static_key"] = 42;
         return h;
     },
     0, "Assinatura do handshake E2E inválida"},
    {"signature missing",
     [](auto& d, auto&) {
         json h = valid_controller_hello(d);
         // A missing signature is reported the same way as an invalid one.
         h.erase("signature");
         return h;
     },
     0, "Assinatura do handshake E2E inválida"},
};

// Each row is run against the same two devices. The row's pin code selects which text, if any, is
// passed as the expected static key.
TEST(HandshakeHello, validation_refuses_in_the_documented_order) {
    const Device device;
    const Device other;
    for (const HelloCase& c : HELLO_CASES) {
        const json hello = c.make(device, other);
        std::optional<std::string> pin;
        if (c.pin == 1) pin = device.public_text();
        if (c.pin == 2) pin = other.public_text();
        // An empty string pin must behave like no pin at all, as the "empty pin counts as none"
        // row requires.
        if (c.pin == 3) pin = std::string();
        // The role is given as the literal "controller", so the check relies on the text value and
        // not only on the ROLE_CONTROLLER name.
        const std::string got = message_of([&] { validate_hello(hello, "controller", pin); });
        EXPECT_EQ(got, c.message ? c.message : "<no error>") << c.name;
    }
}

// Both ends must reach the same two direction keys from opposite halves of the X25519 exchange,
// and the keys must depend on every byte of both hellos.
TEST(HandshakeKeys, both_sides_derive_the_same_keys_and_any_change_separates_them) {
    const Device controller_device;
    const Device host_device;
    const auto controller_eph = X25519PrivateKey::generate();
    const auto host_eph = X25519PrivateKey::generate();
    HelloNonce nonce{};
    random_fill(nonce);
    // The nonce buffer is refilled before the host hello is built, so the two hellos carry
    // different nonces.
    const json c_hello = build_hello(ROLE_CONTROLLER, controller_device.key, controller_eph, nonce);
    random_fill(nonce);
    const json h_hello = build_hello(ROLE_HOST, host_device.key, host_eph, nonce);

    // The controller combines its own ephemeral private key with the host's public key, and the
    // host does the reverse. X25519 gives both the same secret, and both pass the hellos in the
    // same controller-then-host order.
    const SessionKeys at_controller =
        derive_session_keys(controller_eph, host_eph.public_raw(), c_hello, h_hello);
    const SessionKeys at_host =
        derive_session_keys(host_eph, controller_eph.public_raw(), c_hello, h_hello);
    EXPECT_EQ(at_controller.controller_to_host, at_host.controller_to_host);
    EXPECT_EQ(at_controller.host_to_controller, at_host.host_to_controller);
    // Each direction gets its own key, so a frame sealed for one direction cannot be accepted in
    // the other.
    EXPECT_NE(at_controller.controller_to_host, at_controller.host_to_controller);

    // The layout: HKDF over the X25519 secret, salted with SHA-256 of the transcript.
    const Key32 shared = controller_eph.derive(host_eph.public_raw());
    // The salt is SHA-256 of the transcript text, which ties the keys to the exact bytes of both
    // hellos.
    const Digest32 salt = sha256(as_bytes(handshake_transcript(c_hello, h_hello)));
    // Of the 64 bytes of HKDF output, the first 32 form controller_to_host and the last 32 form
    // host_to_controller.
    const Bytes okm = hkdf_sha256(shared, salt, as_bytes("ONDALUME-E2E-V1"), 64);
    EXPECT_EQ(Bytes(okm.begin(), okm.begin() + 32),
              Bytes(at_host.controller_to_host.begin(), at_host.controller_to_host.end()));
    EXPECT_EQ(Bytes(okm.begin() + 32, okm.end()),
              Bytes(at_host.host_to_controller.begin(), at_host.host_to_controller.end()));

    // Any member of either hello, changed or added, gives other keys.
    for (const bool change_host : {false, true}) {
        for (const char* member :
             {"version", "role", "static_key", "ephemeral_key", "nonce", "signature", "extra"}) {
            json c = c_hello;
            json h = h_hello;
            json& target = change_host ? h : c;
            // version becomes the float 1.0. It is numerically equal to 1 but serializes
            // differently in the transcript, so even this change must separate the keys.
            target[member] = std::string(member) == "version" ? json(1.0) : json("changed");
            const SessionKeys changed =
                derive_session_keys(controller_eph, host_eph.public_raw(), c, h);
            EXPECT_NE(changed.controller_to_host, at_controller.controller_to_host) << member;
            EXPECT_NE(changed.host_to_controller, at_controller.host_to_controller) << member;
        }
    }
    // A peer point of low order gives no secret.
    EXPECT_EQ(
        message_of([&] { derive_session_keys(controller_eph, Bytes(32, 0), c_hello, h_hello); }),
        "Handshake E2E incompatível");
}

// Runs python3 on a script with arguments; returns its standard output.
std::string run_python(const test::TempDir& dir, const std::string& script, const std::string& args,
                       int* status = nullptr) {
    // The script is written to a file in the test's temporary directory, so each call overwrites
    // the previous script.
    const auto path = dir / "script.py";
    test::write_file(path, script);
    // The path is single-quoted for the shell. args are passed through as given, so callers quote
    // their own arguments.
    const std::string command = "python3 '" + path.string() + "' " + args;
    FILE* pipe = ::popen(command.c_str(), "r");
    // If popen fails, the function returns empty output and leaves *status unchanged. A caller
    // that preset status to -1 then sees a failure.
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    // The loop reads until fread returns 0 at end of stream, so the whole standard output is
    // collected before pclose.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // pclose returns the child's wait status, which is 0 only when python3 exited normally with
    // code 0.
    const int rc = ::pclose(pipe);
    if (status != nullptr) *status = rc;
    return out;
}

// Python's json.dumps with sort_keys, compact separators and ensure_ascii acts as an independent
// reference for the transcript text that an independent peer would compute.
TEST(HandshakeTranscript, matches_python_json_dumps_sorted_compact_ascii) {
    // Hellos as a peer might send them: unknown members with non-ASCII text in both planes,
    // control characters, nested values and member names that sort differently by case.
    const std::string input = R"JSON({
      "controller": {"version": 1, "role": "controller", "static_key": "c2s", "nonce": "bm9uY2U",
        "ephemeral_key": "ZXBo", "signature": "c2ln",
        "agent": "Técnico ✓ — 😀 \u007f tab\t quote\" slash/ back\\ nul\u0000 \u2028",
        "Zeta": [1, -2, 2.5, 0.1, 1e100, true, false, null, {"b": "ü", "a": ["日本", {}]}],
        "ünïcode-nome": {"z": "z", "Z": "Z", "é": "e"}},
      "host": {"version": 1, "role": "host", "static_key": "aG9zdA", "nonce": "bg",
        "ephemeral_key": "ZQ", "signature": "cw", "x": "\ud83d\ude00 ç"}
    })JSON";
    // The hellos are parsed from text, so each side serializes the same parsed values rather than
    // the same source bytes.
    const json parsed = json::parse(input);
    // Only the two hellos are passed, and the transcript wraps them under "controller" and "host".
    const std::string ours = handshake_transcript(parsed.at("controller"), parsed.at("host"));

    // The same input text is written to disk so the Python side parses exactly what nlohmann::json
    // parsed.
    test::TempDir dir;
    test::write_file(dir / "hellos.json", input);
    int status = -1;
    // The script rebuilds the two-member object and writes the bytes of json.dumps to stdout, so
    // no newline or locale encoding is added.
    const std::string python =
        run_python(dir,
                   "import json, sys\n"
                   "with open(sys.argv[1], encoding='utf-8') as f:\n"
                   "    d = json.load(f)\n"
                   "t = {'controller': d['controller'], 'host': d['host']}\n"
                   "out = json.dumps(t, sort_keys=True, separators=(',', ':'),"
                   " ensure_ascii=True)\n"
                   "sys.stdout.buffer.write(out.encode('utf-8'))\n",
                   "'" + (dir / "hellos.json").string() + "'", &status);
    // A nonzero status means python3 was missing or the script raised an error, and comparing its
    // output would be meaningless.
    ASSERT_EQ(status, 0) << "python3 failed";
    // The strings must match byte for byte, including float formatting, escapes of control
    // characters and non-ASCII text, and member order.
    EXPECT_EQ(ours, python);
    // Spot checks of the escaping rules themselves.
    EXPECT_NE(ours.find(R"(T\u00e9cnico \u2713 \u2014 \ud83d\ude00 \u007f tab\t)"),
              std::string::npos);
    // "Zeta" sorts before "agent" because uppercase letters precede lowercase ones in code point
    // order, so it is the first member of the controller hello.
    EXPECT_EQ(ours.rfind(R"({"controller":{"Zeta":)", 0), 0U);
}

// A plain layout check: every member is written with no whitespace, names are in alphabetical
// order and version is the bare integer 1.
TEST(HandshakeTranscript, lays_out_both_hellos_in_sorted_compact_form) {
    const Device a;
    const Device b;
    // Both hellos use the same value-initialized nonce. Only the transcript layout is under test
    // here.
    HelloNonce nonce{};
    const json c = build_hello(ROLE_CONTROLLER, a.key, X25519PrivateKey::generate(), nonce);
    const json h = build_hello(ROLE_HOST, b.key, X25519PrivateKey::generate(), nonce);
    // The expected text is assembled from the hellos' own values, so only the structure is
    // asserted: controller before host, members in alphabetical order, version unquoted.
    const std::string expected =
        R"({"controller":{"ephemeral_key":")" + c["ephemeral_key"].get<std::string>() +
        R"(","nonce":")" + c["nonce"].get<std::string>() +
        R"(","role":"controller","signature":")" + c["signature"].get<std::string>() +
        R"(","static_key":")" + a.public_text() + R"(","version":1},"host":{"ephemeral_key":")" +
        h["ephemeral_key"].get<std::string>() + R"(","nonce":")" + h["nonce"].get<std::string>() +
        R"(","role":"host","signature":")" + h["signature"].get<std::string>() +
        R"(","static_key":")" + b.public_text() + R"(","version":1}})";
    EXPECT_EQ(handshake_transcript(c, h), expected);
}

// ------------------------------------------------------------------- over TCP

struct Connection {
    // The controller's end of a loopback TCP connection.
    std::unique_ptr<TcpStream> controller_side;
    std::unique_ptr<TcpStream> host_side;
    Connection() {
        // tcp_loopback_pair gives two connected streams. The first is used as the controller's end
        // and the second as the host's.
        auto pair = tcp_loopback_pair();
        controller_side = std::move(pair.first);
        host_side = std::move(pair.second);
        // Timeouts on both ends turn a handshake that waits forever into an error.
        controller_side->set_timeout(IO_LIMIT);
        host_side->set_timeout(IO_LIMIT);
    }
};

// A full handshake over real sockets, followed by sealed frames in both directions.
TEST(HandshakeOverTcp, controller_and_host_open_a_channel_and_exchange_sealed_frames) {
    const Device controller_device;
    const Device host_device;
    Connection conn;
    // The host runs on another thread because each side blocks reading the other's hello. Running
    // both on one thread would deadlock.
    auto host_future = std::async(std::launch::async, [&] {
        // std::nullopt means the host accepts any correctly signed controller.
        return open_secure_host(*conn.host_side, host_device.key, std::nullopt);
    });
    // The controller pins the host's static key, which here is the correct one.
    auto controller = open_secure_controller(*conn.controller_side, controller_device.key,
                                             host_device.public_text());
    auto host = host_future.get();

    // Each channel reports the static key text it validated from its peer.
    EXPECT_EQ(controller->peer_public_key(), host_device.public_text());
    EXPECT_EQ(host->peer_public_key(), controller_device.public_text());
    EXPECT_EQ(host->peer_fingerprint(), fingerprint(controller_device.key.public_raw()));

    send_json(*controller, json{{"type", "hello"}, {"name", "Técnico"}});
    // The payload is 70000 bytes, more than fits in 16 bits, so large frames must survive sealing
    // and opening.
    send_frame(*controller, 'U', Bytes(70000, 0x5A));
    // Frames arrive in the order they were sent: the JSON frame first, then the U frame.
    Frame frame = recv_frame(*host);
    EXPECT_EQ(frame.kind, 'J');
    EXPECT_EQ(recv_json_payload(frame.payload).at("name"), "Técnico");
    frame = recv_frame(*host);
    EXPECT_EQ(frame.kind, 'U');
    EXPECT_EQ(frame.payload, Bytes(70000, 0x5A));

    send_json(*host, json{{"type", "hello_ok"}});
    frame = recv_frame(*controller);
    EXPECT_EQ(recv_json_payload(frame.payload).at("type"), "hello_ok");
    // The counters count sealed frames per direction. For example, the controller sent two and the
    // host received two.
    EXPECT_EQ(controller->send_count(), 2U);
    EXPECT_EQ(host->recv_count(), 2U);
    EXPECT_EQ(host->send_count(), 1U);
    EXPECT_EQ(controller->recv_count(), 1U);
}

// A pin that does not match must stop the controller after the two hellos, before any sealed frame
// is sent.
TEST(HandshakeOverTcp, controller_with_a_wrong_pin_fails_before_sending_anything_else) {
    const Device controller_device;
    const Device host_device;
    const Device pinned;
    Connection conn;
    auto host_future = std::async(std::launch::async, [&] {
        // The host does not pin, so its side of the handshake succeeds, and it then waits for the
        // first sealed frame.
        auto channel = open_secure_host(*conn.host_side, host_device.key, std::nullopt);
        // The controller must close without a single sealed frame.
        std::string outcome;
        try {
            // A frame arriving here would mean the controller sent data after its pin check
            // failed.
            recv_frame(*channel);
            outcome = "received a frame";
        } catch (const ProtocolError& e) {
            outcome = std::string("protocol error: ") + e.what();
        } catch (const ConnectionError& e) {
            outcome = e.what();
        }
        return outcome;
    });
    // The controller sees a validly signed host hello whose static key differs from the pin.
    EXPECT_EQ(message_of([&] {
                  open_secure_controller(*conn.controller_side, controller_device.key,
                                         pinned.public_text());
              }),
              "A identidade do computador remoto não corresponde ao relay");
    // Closing the controller's stream gives the waiting host end-of-stream, which is reported as a
    // ConnectionError.
    conn.controller_side->close();
    EXPECT_EQ(host_future.get(), "Conexão encerrada");
}

// What a raw peer sends as the controller's first frame, and how the host refuses it.
struct FirstFrameCase {
    // Label used in assertion messages to identify the failing row.
    const char* name;
    // Builds the raw frame kind and payload text that a misbehaving peer sends, bypassing
    // build_hello.
    std::function<std::pair<char, std::string>(const Device&)> frame;
    const char* message;
};

// Each row is a first frame that the host must refuse with the given message, without sending
// anything back.
const FirstFrameCase HOST_REFUSALS[] = {
    {"a J frame instead of a hello",
     [](auto&) {
         // Only kind 'H' counts as a handshake frame, even if the payload looks like a valid
         // message.
         return std::pair<char, std::string>{'J', R"({"type":"hello"})"};
     },
     "Handshake E2E ausente"},
    {"version 2",
     [](auto& d) {
         json h = valid_controller_hello(d);
         h["version"] = 2;
         return std::pair<char, std::string>{'H', h.dump()};
     },
     "Handshake E2E incompatível"},
    {"role host",
     [](auto& d) {
         json h = signed_hello("host", d.key, d.public_text(), random_text(32), random_text(24));
         return std::pair<char, std::string>{'H', h.dump()};
     },
     "Handshake E2E incompatível"},
    {"nonce of 23 bytes",
     [](auto& d) {
         json h =
             signed_hello("controller", d.key, d.public_text(), random_text(32), random_text(23));
         return std::pair<char, std::string>{'H', h.dump()};
     },
     "Assinatura do handshake E2E inválida"},
    {"not JSON",
     [](auto&) {
         // Truncated JSON is reported as incompatibility, not as a parse error of another type.
         return std::pair<char, std::string>{'H', "{\"version\":1,"};
     },
     "Handshake E2E incompatível"},
    {"invalid UTF-8",
     [](auto&) {
         // A payload that is not valid UTF-8 is refused as incompatible.
         return std::pair<char, std::string>{'H', "{\"version\":\"\xC3\x28\"}"};
     },
     "Handshake E2E incompatível"},
};

// Each row gets a fresh connection because the host closes its stream after refusing.
TEST(HandshakeOverTcp, host_refuses_a_bad_first_frame_without_answering) {
    const Device controller_device;
    const Device host_device;
    for (const FirstFrameCase& c : HOST_REFUSALS) {
        Connection conn;
        auto host_future = std::async(std::launch::async, [&] {
            const std::string message = message_of(
                [&] { open_secure_host(*conn.host_side, host_device.key, std::nullopt); });
            // Without this close, the controller-side read below would block until the timeout
            // instead of seeing end-of-stream.
            conn.host_side->close();  // what the accept loop does after a failure
            return message;
        });
        const auto [kind, payload] = c.frame(controller_device);
        // The frame is written directly with send_frame, so the test controls its kind and bytes
        // exactly.
        send_frame(*conn.controller_side, kind, as_bytes(payload));
        EXPECT_EQ(host_future.get(), c.message) << c.name;
        std::uint8_t byte = 0;
        // read_some returning 0 means end-of-stream with no bytes first, so the host sent nothing,
        // not even its hello, before closing.
        EXPECT_EQ(conn.controller_side->read_some({&byte, 1}), 0U) << c.name << ": answered";
    }
}

// Each row is a reply from a fake host that the controller must refuse.
const FirstFrameCase CONTROLLER_REFUSALS[] = {
    {"a J frame instead of the host's hello",
     [](auto&) {
         return std::pair<char, std::string>{'J', R"({"type":"hello_ok"})"};
     },
     "Resposta de handshake E2E ausente"},
    {"role controller",
     [](auto& d) {
         // A reply carrying the controller role is refused as incompatible before its signature is
         // checked.
         return std::pair<char, std::string>{'H', valid_controller_hello(d).dump()};
     },
     "Handshake E2E incompatível"},
    {"signature over another role",
     [](auto& d) {
         // The hello is signed with role "controller" and the role is then changed to "host". The
         // role is part of the signed text, so verification fails.
         json h =
             signed_hello("controller", d.key, d.public_text(), random_text(32), random_text(24));
         h["role"] = "host";
         return std::pair<char, std::string>{'H', h.dump()};
     },
     "Assinatura do handshake E2E inválida"},
};

TEST(HandshakeOverTcp, controller_refuses_a_bad_answer) {
    const Device controller_device;
    const Device host_device;
    for (const FirstFrameCase& c : CONTROLLER_REFUSALS) {
        Connection conn;
        auto fake_host = std::async(std::launch::async, [&] {
            // The fake host first consumes the controller's hello, so the controller is already
            // waiting for an answer when the bad frame arrives.
            const Frame hello = recv_frame(*conn.host_side);
            const auto [kind, payload] = c.frame(host_device);
            send_frame(*conn.host_side, kind, as_bytes(payload));
            // Returning the kind lets the main thread confirm that the controller opened with an
            // 'H' frame.
            return hello.kind;
        });
        EXPECT_EQ(message_of([&] {
                      open_secure_controller(*conn.controller_side, controller_device.key,
                                             std::nullopt);
                  }),
                  c.message)
            << c.name;
        // get also rethrows any exception from the fake host's thread.
        EXPECT_EQ(fake_host.get(), 'H');
    }
}

// A relay between the two ends that rewrites one member of a hello on its way. Each side's
// hello still validates, but the transcripts differ, so the first sealed frame in each
// direction fails authentication.
TEST(HandshakeOverTcp, hello_rewritten_in_transit_makes_the_first_sealed_frame_fail) {
    // One man-in-the-middle change applied to exactly one hello.
    struct Rewrite {
        const char* name;
        bool controller_hello;
        std::function<void(json&)> apply;
    };
    // Every rewrite keeps the hello valid: signed members are untouched and 1.0 still passes the
    // version check. The transcript text changes, though.
    const Rewrite rewrites[] = {
        {"controller version 1 as 1.0", true, [](json& h) { h["version"] = 1.0; }},
        {"member added to the controller hello", true, [](json& h) { h["relay"] = "x"; }},
        {"member added to the host hello", false, [](json& h) { h["via"] = "relé"; }},
    };
    const Device controller_device;
    const Device host_device;
    for (const Rewrite& r : rewrites) {
        Connection controller_leg;
        Connection host_leg;
        // The relay forwards exactly four frames: the controller hello, the host hello, then the
        // first sealed frame in each direction.
        auto relay = std::async(std::launch::async, [&] {
            // Reads one frame, optionally parses, changes and re-serializes it, then sends it on
            // with the same kind.
            auto forward = [&](Stream& from, Stream& to, bool rewrite) {
                Frame f = recv_frame(from);
                if (rewrite) {
                    json h = json::parse(as_text(f.payload));
                    r.apply(h);
                    f.payload = to_bytes(h.dump());
                }
                send_frame(to, f.kind, f.payload);
            };
            // The controller's hello goes to the host, rewritten only for the controller-side
            // rows.
            forward(*controller_leg.host_side, *host_leg.controller_side, r.controller_hello);
            // The host's hello goes back to the controller, rewritten only for the host-side rows.
            forward(*host_leg.controller_side, *controller_leg.host_side, !r.controller_hello);
            // The host's hello_ok is relayed first, because the host sends it as soon as its
            // handshake finishes.
            forward(*host_leg.controller_side, *controller_leg.host_side, false);  // first E
            forward(*controller_leg.host_side, *host_leg.controller_side, false);  // first E
        });
        auto host = std::async(std::launch::async, [&] {
            // The host pins the controller's key, and the pin still matches after a rewrite.
            auto channel = open_secure_host(*host_leg.host_side, host_device.key,
                                            controller_device.public_text());
            send_json(*channel, json{{"type", "hello_ok"}});
            // The host then reads the controller's sealed frame, which was sealed with keys
            // derived from a different transcript.
            return message_of([&] { recv_frame(*channel); });
        });
        auto controller = open_secure_controller(*controller_leg.controller_side,
                                                 controller_device.key, host_device.public_text());
        send_json(*controller, json{{"type", "hello"}});
        // Each side derived its keys from the hellos as it saw them, so the host's first frame
        // fails authentication at the controller.
        EXPECT_EQ(message_of([&] { recv_frame(*controller); }), "Autenticação E2E do frame falhou")
            << r.name;
        EXPECT_EQ(host.get(), "Autenticação E2E do frame falhou") << r.name;
        // Waiting here keeps the relay from outliving the connections, and rethrows any error from
        // the relay thread.
        relay.get();
    }
}

// An independent peer written in Python with pyca/cryptography from the protocol's text acts
// as the controller against this host: it checks the host's signature, derives the keys from
// its own transcript and exchanges sealed frames both ways.
TEST(HandshakeOverTcp, interoperates_with_an_independent_python_controller) {
    // Import of the AEAD module only, as a check that the cryptography package is installed.
    test::TempDir dir;
    int status = -1;
    // A nonzero status from this one-line import means python3 or the cryptography package is
    // missing, and the test is skipped instead of failing.
    run_python(dir, "import cryptography.hazmat.primitives.ciphers.aead\n", "", &status);
    if (status != 0) GTEST_SKIP() << "python3 with the cryptography module is not available";

    // The script sends a controller hello with an extra member containing non-ASCII text. It
    // verifies the host's signature over label|host|keys|nonce, builds the transcript with sorted,
    // compact, ASCII-escaped json.dumps and derives 64 bytes with HKDF. It then seals frames as an
    // 8-byte big-endian counter followed by ChaCha20-Poly1305 output. The AEAD nonce is four zero
    // bytes plus the counter, the associated data is the label plus the counter, and the plaintext
    // is the kind byte followed by the payload.
    static const char* SCRIPT = R"PY(
import base64, hashlib, json, os, socket, struct, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"ONDALUME-E2E-V1"
def b64e(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def b64d(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def raw(pub): return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
def recv_exact(n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk: raise EOFError
        buf += chunk
    return buf
def recv_frame():
    kind, n = struct.unpack(">cI", recv_exact(5))
    return kind, recv_exact(n)
def send_frame(kind, payload): s.sendall(struct.pack(">cI", kind, len(payload)) + payload)

s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
ident, eph = Ed25519PrivateKey.generate(), X25519PrivateKey.generate()
static_key, eph_key = b64e(raw(ident.public_key())), b64e(raw(eph.public_key()))
nonce = b64e(os.urandom(24))
signed = b"|".join([LABEL, b"controller", static_key.encode(), eph_key.encode(), nonce.encode()])
hello = {"version": 1, "role": "controller", "static_key": static_key, "ephemeral_key": eph_key,
         "nonce": nonce, "signature": b64e(ident.sign(signed)),
         "Agente": ["t\u00e9cnico \U0001F600", {"z": 1, "a": 2.5}]}
send_frame(b"H", json.dumps(hello, separators=(",", ":")).encode())
kind, payload = recv_frame()
assert kind == b"H"
host = json.loads(payload.decode("utf-8"))
assert host["version"] == 1 and host["role"] == "host"
Ed25519PublicKey.from_public_bytes(b64d(host["static_key"])).verify(
    b64d(host["signature"]), b"|".join([LABEL, b"host", host["static_key"].encode(),
                                        host["ephemeral_key"].encode(), host["nonce"].encode()]))
shared = eph.exchange(X25519PublicKey.from_public_bytes(b64d(host["ephemeral_key"])))
transcript = json.dumps({"controller": hello, "host": host}, sort_keys=True,
                        separators=(",", ":"), ensure_ascii=True).encode("utf-8")
okm = HKDF(algorithm=hashes.SHA256(), length=64, salt=hashlib.sha256(transcript).digest(),
           info=LABEL).derive(shared)
to_host, to_controller = ChaCha20Poly1305(okm[:32]), ChaCha20Poly1305(okm[32:])
def seal(counter, kind, payload):
    c = struct.pack(">Q", counter)
    send_frame(b"E", c + to_host.encrypt(b"\0\0\0\0" + c, kind + payload, LABEL + c))
def unseal(counter):
    kind, payload = recv_frame()
    assert kind == b"E"
    c = payload[:8]
    assert struct.unpack(">Q", c)[0] == counter
    plain = to_controller.decrypt(b"\0\0\0\0" + c, payload[8:], LABEL + c)
    return plain[:1].decode(), plain[1:]
seal(0, b"J", json.dumps({"type": "ping", "text": "ol\u00e1"}, ensure_ascii=False).encode())
seal(1, b"U", b"")
k, p = unseal(0)
print("frame0", k, p.decode("utf-8"))
k, p = unseal(1)
print("frame1", k, len(p), p.hex())
print("static", static_key)
)PY";

    const Device host_device;
    // Port 0 lets the operating system choose a free port, which port() then reports to the
    // script.
    TcpListener listener("127.0.0.1", 0);
    std::string output;
    // The script runs on its own thread because run_python blocks until the script exits, while
    // this thread must accept its connection and answer it.
    std::thread python(
        [&] { output = run_python(dir, SCRIPT, std::to_string(listener.port()), &status); });
    // accept returns null if no connection arrives within the limit, for example when the script
    // fails before connecting.
    auto stream = listener.accept(IO_LIMIT);
    ASSERT_NE(stream, nullptr);
    stream->set_timeout(IO_LIMIT);
    std::unique_ptr<SecureChannel> host;
    try {
        // The host does not pin, so it accepts the script's freshly generated identity.
        host = open_secure_host(*stream, host_device.key, std::nullopt);
        Frame frame = recv_frame(*host);
        EXPECT_EQ(frame.kind, 'J');
        // The script sent this text with ensure_ascii=False, so the payload holds raw UTF-8 that
        // must decode to the same characters.
        EXPECT_EQ(recv_json_payload(frame.payload).at("text"), "olá");
        frame = recv_frame(*host);
        EXPECT_EQ(frame.kind, 'U');
        EXPECT_TRUE(frame.payload.empty());
        send_json(*host, json{{"type", "pong"}, {"text", "até"}});
        send_frame(*host, 'D', Bytes{1, 2, 3});
    } catch (const std::exception& e) {
        // After a failure, closing the stream gives the script end-of-stream, so it exits instead
        // of waiting out its own timeout.
        ADD_FAILURE() << e.what();
        stream->close();
    }
    // The thread must be joined before status and output are read, because both are written by it.
    python.join();
    ASSERT_EQ(status, 0) << output;
    // The script prints the decoded payload as received. The host's JSON must arrive compact, with
    // members sorted and "até" as UTF-8.
    EXPECT_NE(output.find("frame0 J {\"text\":\"até\",\"type\":\"pong\"}"), std::string::npos)
        << output;
    // The script prints the kind, the payload length and the payload in hex, so the 'D' frame's
    // three bytes must appear as 010203.
    EXPECT_NE(output.find("frame1 D 3 010203"), std::string::npos) << output;
    // host is null if the handshake threw, and in that case the next line would have nothing to
    // dereference.
    ASSERT_NE(host, nullptr);
    // The static key the host validated must be the one the script generated and printed.
    EXPECT_NE(output.find("static " + host->peer_public_key()), std::string::npos) << output;
}

}  // namespace
}  // namespace ondalume
