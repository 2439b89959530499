/*
 * Encodes and decodes newline-terminated JSON control messages and moves them over a Stream.
 * send_control serialises an object and writes the whole line. recv_control feeds bytes one at a
 * time to a ControlLineReader until the line feed, then decodes the line, checking the nesting
 * depth before the JSON parser runs. key_proof_message builds the text a registering computer
 * signs.
 */
#include "internet/control_line.hpp"

#include <stdexcept>

#include <openssl/crypto.h>

#include "internet/relay_errors.hpp"
#include "protocol/errors.hpp"

namespace ondalume {

namespace {

// Depth of nested arrays/objects outside strings; stops counting once past the limit.
bool nesting_within(std::string_view text, std::size_t limit) {
    // Brackets inside strings are skipped, escaped quotes included, so a string such as "[[["
    // never counts; unmatched closers never take the depth below zero.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) {
                    return false;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

std::string encode_control_line(const nlohmann::json& object) {
    if (!object.is_object()) {
        throw std::invalid_argument("control line must be a JSON object");
    }
    // Indent -1 gives the compact form, and ensure_ascii false leaves non-ASCII characters
    // unescaped.
    std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

nlohmann::json decode_control_line(std::string_view line) {
    if (!nesting_within(line, MAX_CONTROL_DEPTH)) {
        throw RelayError(CONTROL_LINE_INVALID);
    }
    // With exceptions off, the parser returns a discarded value on any syntax error, so every
    // malformed line ends in the same RelayError.
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        throw RelayError(CONTROL_LINE_INVALID);
    }
    return value;
}

bool ControlLineReader::push(std::uint8_t byte) {
    if (byte == '\n') {
        return true;
    }
    // The +1 counts the pending line feed: with limit 65536, 65535 bytes fit, and a 65536th byte
    // that is not a line feed throws.
    if (buffer_.size() + 1 >= limit_) {
        throw RelayError(CONTROL_LINE_TOO_LONG);
    }
    buffer_.push_back(static_cast<char>(byte));
    return false;
}

void ControlLineReader::reset() {
    // Lines carry passwords and tokens: the bytes are wiped before the memory is released.
    if (!buffer_.empty()) {
        OPENSSL_cleanse(buffer_.data(), buffer_.size());
    }
    // Swapping with an empty string releases the capacity, which clear() would keep.
    std::string().swap(buffer_);
}

void send_control(Stream& stream, const nlohmann::json& object, std::mutex* send_mutex) {
    const std::string line = encode_control_line(object);
    const auto bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    // The line is encoded before the lock is taken, so only the write itself is serialised against
    // other senders.
    if (send_mutex != nullptr) {
        std::lock_guard lock(*send_mutex);
        stream.write_all(bytes);
    } else {
        stream.write_all(bytes);
    }
}

nlohmann::json recv_control(Stream& stream, std::size_t limit) {
    ControlLineReader reader(limit);
    std::uint8_t byte = 0;
    for (;;) {
        if (stream.read_some(std::span<std::uint8_t>(&byte, 1)) == 0) {
            throw ConnectionError(CONTROL_CONNECTION_CLOSED);
        }
        if (reader.push(byte)) {
            return decode_control_line(reader.line());
        }
    }
}

std::string key_proof_message(std::string_view id, std::string_view public_key,
                              std::string_view challenge) {
    std::string text = "ondalume-relay-registro-v1\n";
    text.append(id).append("\n").append(public_key).append("\n").append(challenge);
    return text;
}

}  // namespace ondalume
