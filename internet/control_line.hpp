#pragma once
// The control line: the unit of every exchange with the relay, in both directions. One JSON
// object serialised compactly (no blank after "," or ":"), characters outside ASCII written as
// themselves, followed by one line feed, all UTF-8.
//
// Reading never consumes a byte past the line feed: on a tunnel the session stream starts right
// after the reply and belongs to the session code. recv_control therefore reads one byte at a
// time; the relay server, which owns its buffers, feeds ControlLineReader from them instead.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/stream.hpp"

namespace ondalume {

// Bytes that may be gathered for one incoming line, line feed included: a line of 65535 bytes
// and its line feed is accepted, 65536 bytes without a line feed are refused.
inline constexpr std::size_t MAX_CONTROL_LINE = 65536;
// Nesting of arrays and objects accepted in a line; deeper text is refused before parsing, so
// nothing recursive ever walks a hostile structure.
inline constexpr std::size_t MAX_CONTROL_DEPTH = 32;

inline constexpr const char* CONTROL_LINE_TOO_LONG = "Mensagem de controle muito grande.";
inline constexpr const char* CONTROL_LINE_INVALID = "Resposta inválida do servidor.";
inline constexpr const char* CONTROL_CONNECTION_CLOSED = "Conexão com o servidor encerrada.";

// The encoded line, line feed included. Throws std::invalid_argument unless object is a JSON
// object; strings that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
std::string encode_control_line(const nlohmann::json& object);

// Decodes the text of one line (without its line feed). Throws RelayError CONTROL_LINE_INVALID
// for text that is not UTF-8 JSON, is nested deeper than MAX_CONTROL_DEPTH, or whose top level
// is not an object.
nlohmann::json decode_control_line(std::string_view line);

// Gathers one line byte by byte, checking the limit as bytes arrive.
class ControlLineReader {
public:
    explicit ControlLineReader(std::size_t limit = MAX_CONTROL_LINE) : limit_(limit) {}

    // Feeds one byte. Returns true when it was the line feed: line() then holds the text before
    // it until reset(). Throws RelayError CONTROL_LINE_TOO_LONG once `limit` bytes have been
    // gathered without a line feed.
    bool push(std::uint8_t byte);

    std::string_view line() const { return buffer_; }
    // Wipes and forgets the gathered bytes and releases their memory (an idle reader costs
    // nothing).
    void reset();

private:
    std::size_t limit_;
    std::string buffer_;
};

// Writes the encoded object completely; under send_mutex for the whole line when given.
// Throws ConnectionError (TimeoutError) from the stream.
void send_control(Stream& stream, const nlohmann::json& object, std::mutex* send_mutex = nullptr);

// Reads one line and decodes it. Throws ConnectionError CONTROL_CONNECTION_CLOSED when the peer
// closes first, RelayError for an over-long or invalid line, TimeoutError from the stream's time
// limit (the bytes gathered so far are lost; the caller decides whether the stream is still
// usable).
nlohmann::json recv_control(Stream& stream, std::size_t limit = MAX_CONTROL_LINE);

// Proof that a registering computer holds the private key of the public key it presents: the
// relay hands out a one-time challenge ("challenge" mode) and the registration carries the
// computer's Ed25519 signature of this text under "key_proof". The leading label keeps the
// signature from serving any other purpose (a handshake hello, another relay's challenge).
std::string key_proof_message(std::string_view id, std::string_view public_key,
                              std::string_view challenge);

}  // namespace ondalume
