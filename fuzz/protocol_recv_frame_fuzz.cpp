// Reads frames from arbitrary bytes with short reads until the input runs out. Every outcome
// must be a frame within its kind's limit, ProtocolError or ConnectionError; never a crash or
// an allocation beyond the announced, checked length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/memory_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondalume;
    if (size == 0) return 0;
    // The first byte picks the read size, so frames arrive split in many ways.
    const std::size_t chunk = 1 + data[0] % 64;
    MemoryStream stream(Bytes(data + 1, data + size), chunk);
    PlainFrames io(stream);
    Frame frame;
    try {
        for (;;) {
            recv_frame(io, frame);
            const auto limit = max_frame_size(frame.kind);
            if (!limit || frame.payload.size() > *limit) std::abort();
        }
    } catch (const ConnectionError&) {
        // ProtocolError derives from ConnectionError: both end the connection.
    }
    return 0;
}
