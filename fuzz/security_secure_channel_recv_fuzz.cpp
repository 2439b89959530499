// Bytes from a hostile stream into a SecureChannel with fixed keys: frames are read until the
// channel refuses one or the input ends. Only ProtocolError and ConnectionError may come out.
//
// Input layout: byte 0 - read chunk size (short reads); byte 1 - how many correctly sealed
// frames (0-3) precede the rest, so later counters and the kind table of opened frames are
// reached; byte 2 onwards - the inner payload of the first sealed frame, then the raw bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/memory_stream.hpp"
#include "security/base64url.hpp"
#include "security/secure_channel.hpp"

namespace {

using namespace ondalume;

const Bytes SEND_KEY(32, 0x44);
const Bytes RECEIVE_KEY(32, 0x55);
const std::string PEER_KEY = base64url_encode(Bytes(32, 0x66));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t chunk = 1 + data[0];
    const std::size_t sealed_frames = data[1] % 4;
    const ByteView rest(data + 2, size - 2);

    Bytes input;
    if (sealed_frames > 0) {
        MemoryStream recorder;
        SecureChannel sealer(recorder, RECEIVE_KEY, SEND_KEY, PEER_KEY);
        const std::size_t split = rest.empty() ? 0 : rest[0] % (rest.size() + 1);
        // The first frame's inner kind and payload come from the input; the others are empty J.
        const char kind = rest.empty() ? 'J' : static_cast<char>(rest[0]);
        if (kind != 'E') sealer.write_frame(kind, rest.first(split), nullptr);
        for (std::size_t i = 1; i < sealed_frames; ++i) sealer.write_frame('J', {}, nullptr);
        input = recorder.written();
        input.insert(input.end(), rest.begin() + static_cast<std::ptrdiff_t>(split), rest.end());
    } else {
        input.assign(rest.begin(), rest.end());
    }

    MemoryStream stream(std::move(input), chunk);
    SecureChannel channel(stream, SEND_KEY, RECEIVE_KEY, PEER_KEY);
    Frame frame;
    try {
        for (;;) recv_frame(channel, frame);
    } catch (const ProtocolError&) {
    } catch (const ConnectionError&) {
    }
    return 0;
}
