// Splits arbitrary bytes as `T` and `S` payloads; a tile that unpacks must pack back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/errors.hpp"
#include "protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondalume;
    const ByteView payload(data, size);
    try {
        const TileView tile = unpack_tile(payload);
        const Bytes again = pack_tile(tile.header, tile.jpeg);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    } catch (const ProtocolError&) {
        if (size >= TILE_HEADER_SIZE) std::abort();
    }
    const auto screen = unpack_screen_frame(payload);
    if (screen.has_value() != (size >= SCREEN_HEADER_SIZE)) std::abort();
    if (screen && screen->jpeg.size() != size - SCREEN_HEADER_SIZE) std::abort();
    return 0;
}
