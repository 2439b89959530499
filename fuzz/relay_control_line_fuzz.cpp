// Feeds arbitrary bytes to the relay's control-line reader as a connection would deliver them,
// decodes every complete line, and drives the relay's per-key limiters with keys and times
// taken from those lines. Refusals must be RelayError; an accepted line must encode and decode
// to the same object; the limiters must never hold more keys than their bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internet/control_line.hpp"
#include "internet/relay_errors.hpp"
#include "server/login_limiter.hpp"
#include "server/rate_limiter.hpp"

namespace {

std::string text_of(const nlohmann::json& line, const char* key) {
    const auto found = line.find(key);
    return found != line.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondalume;
    // A small limit so that over-long lines are reached often.
    ControlLineReader reader(size > 0 ? 64 + data[0] * 4U : 64);
    LoginLimiter logins(2, 3, 300);
    RateLimiter requests(2, 60);
    std::int64_t now = 1'700'000'000;
    for (std::size_t i = 0; i < size; ++i) {
        bool complete = false;
        try {
            complete = reader.push(data[i]);
        } catch (const RelayError&) {
            reader.reset();
            continue;
        }
        if (!complete) {
            continue;
        }
        nlohmann::json line;
        try {
            line = decode_control_line(reader.line());
        } catch (const RelayError&) {
            reader.reset();
            continue;
        }
        reader.reset();
        const std::string encoded = encode_control_line(line);
        if (encoded.empty() || encoded.back() != '\n' ||
            decode_control_line(std::string_view(encoded).substr(0, encoded.size() - 1)) != line) {
            __builtin_trap();
        }
        const std::string user = text_of(line, "username");
        const std::string address = text_of(line, "address");
        now += static_cast<std::int64_t>(data[i] % 7);
        if (!logins.blocked(user, address, now)) {
            logins.record_failure(user, address, now);
        }
        if (logins.wait_seconds(user, address, now) > 300) {
            __builtin_trap();  // never longer than the window
        }
        requests.allow(text_of(line, "target"), now);
        if (text_of(line, "mode") == "login") {
            logins.record_success(user, address);
        }
    }
    return 0;
}
