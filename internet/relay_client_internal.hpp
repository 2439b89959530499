#pragma once
// Shared by RelayClient's source files only:
//   relay_client.cpp        the object: configuration, status, start/stop, its threads and time;
//   relay_control_link.cpp  the control connection: registration, keep-alive, incoming notices;
//   relay_tunnels.cpp       tunnels and the key look-up for a technician;
//   relay_accounts.cpp      technician sign-in, password change, refresh, logout, enrollment;
//   relay_access_log.cpp    the access-log sender.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internet/relay_client.hpp"
#include "internet/relay_errors.hpp"
#include "internet/relay_wire.hpp"
#include "protocol/errors.hpp"
#include "protocol/name_resolution.hpp"
#include "protocol/stream.hpp"
#include "security/base64url.hpp"

namespace ondalume::relay_client_detail {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr const char* INCOMING_PREFIX = "Não foi possível preparar a sessão de ";
inline constexpr const char* INTERNET_ORIGIN = "Internet • ";
inline constexpr const char* DEFAULT_TECHNICIAN = "Técnico";
inline constexpr const char* NO_HOST_SERVICE = "Este computador não está aceitando acessos.";
inline constexpr const char* NO_SECRET_STORE = "armazenamento protegido indisponível";

inline constexpr milliseconds CONTROL_TIMEOUT = seconds(12);
inline constexpr milliseconds HOST_TUNNEL_TIMEOUT = seconds(15);
inline constexpr milliseconds REVOKE_TIMEOUT = seconds(6);
inline constexpr milliseconds AUDIT_TIMEOUT = seconds(8);
inline constexpr Clock::Duration KEEPALIVE_SILENCE = seconds(15);
// The relay answers every ping at once; without a line within this time the path to it is taken
// for dead (a cable pulled, a NAT that forgot the connection) long before TCP would give up.
inline constexpr Clock::Duration PONG_WAIT = seconds(10);
inline constexpr double CONTROL_MAX_DELAY = 15.0;
inline constexpr double CONTROL_DELAY_FACTOR = 1.7;
inline constexpr double EVENT_MAX_DELAY = 30.0;
inline constexpr Clock::Duration EVENT_IDLE_WAIT = seconds(5);
inline constexpr Clock::Duration EVENT_NOT_READY_WAIT = seconds(3);
inline constexpr double REFRESH_MIN_WAIT = 15.0;
inline constexpr double REFRESH_MARGIN = 120.0;

// A raw Ed25519 public key in base64url: 43 characters of the URL-safe alphabet, 32 bytes.
inline bool is_public_key_text(const std::string& text) {
    constexpr std::size_t KEY_TEXT_SIZE = 43;
    constexpr std::size_t KEY_SIZE = 32;
    const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    return text.size() == KEY_TEXT_SIZE && alphabet && base64url_decode(text).size() == KEY_SIZE;
}

inline Clock::Duration seconds_duration(double value) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

// A reply field as text: strings as they are, absent or null as empty text, anything else in
// its JSON form.
inline std::string text_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    return found->dump();
}

namespace field = relay_wire::field;
using relay_wire::reply_ok;

// The relay's refusal as the error callers see: its text (fallback when it gave none) and code.
inline RelayError refusal_error(const json& reply, const char* fallback) {
    relay_wire::ReceivedRefusal refusal = relay_wire::read_refusal(reply, fallback);
    return RelayError(refusal.text, std::move(refusal.code));
}

inline std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

inline std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

inline std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// `expires_in` in whole seconds; DEFAULT_ACCESS_LIFETIME when missing, zero or unreadable.
inline std::int64_t lifetime_of(const json& reply) {
    const auto found = reply.find(field::EXPIRES_IN);
    std::int64_t value = 0;
    if (found != reply.end()) {
        if (found->is_number_integer() || found->is_number_unsigned()) {
            value = found->get<std::int64_t>();
        } else if (found->is_number_float() && std::isfinite(found->get<double>())) {
            value = static_cast<std::int64_t>(found->get<double>());
        } else if (found->is_string()) {
            try {
                value = std::stoll(found->get<std::string>());
            } catch (const std::exception&) {
                value = 0;
            }
        }
    }
    return value > 0 ? value : DEFAULT_ACCESS_LIFETIME;
}

// Shuts `stream` down when `cancel` (optional) fires, while the returned watch lives: a read
// or write in progress on another thread ends at once.
inline CancelSignal::Watch cut_on_cancel(const CancelSignal* cancel, Stream& stream) {
    if (cancel == nullptr) {
        return {};
    }
    return cancel->watch([&stream] { stream.shutdown(); });
}

}  // namespace ondalume::relay_client_detail

namespace ondalume {

// One registered control connection: the stream, and the doorbell of its keep-alive thread
// (rung for every line received and when the connection ends).
struct RelayClient::ControlConnection {
    std::shared_ptr<Stream> stream;
    Event doorbell;
    std::atomic<bool> done{false};

    void end() {
        done = true;
        doorbell.set();
    }
};

// Registers a stream for the length of one exchange, so that stop() can cut it.
class RelayClient::InFlight {
public:
    InFlight(RelayClient& client, Stream& stream) : client_(client), stream_(&stream) {
        std::lock_guard lock(client_.inflight_mutex_);
        client_.inflight_.insert(stream_);
        if (client_.stopped_.load()) {
            stream_->shutdown();  // stop() has already gone through the set
        }
    }
    ~InFlight() {
        std::lock_guard lock(client_.inflight_mutex_);
        client_.inflight_.erase(stream_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    RelayClient& client_;
    Stream* stream_;
};

}  // namespace ondalume
