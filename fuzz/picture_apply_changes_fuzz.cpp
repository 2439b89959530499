// Arbitrary bytes as a `C` payload, as the technician's session applies it: the first two
// bytes choose the size of a key picture that came before (1 … 256 a side), whose rectangle
// also set a two-colour palette, so moves and rows packed against the palette are reachable.
// A `C` either applies whole or is refused with the picture left exactly as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/controller/engine/remote_picture.hpp"
#include "imaging/image.hpp"
#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"

namespace {

using namespace ondalume;

// A key `R` of width x height: one packed rectangle of white and black stripes.
Bytes key_picture(int width, int height) {
    Bytes data{1, 255, 255, 255, 0, 0, 0};
    const std::size_t row = (std::size_t(width) + 7) / 8;
    for (int y = 0; y < height; ++y) {
        for (std::size_t i = 0; i < row; ++i) {
            data.push_back(static_cast<std::uint8_t>(0x5A ^ (y * 37)));
        }
    }
    Bytes out;
    start_regions(out, {std::uint32_t(width), std::uint32_t(height), std::uint32_t(width),
                        std::uint32_t(height), REGIONS_FLAG_KEY});
    append_region(out, 0, 0, std::uint16_t(width), std::uint16_t(height), RegionCoding::packed,
                  data);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int width = data[0] + 1;
    const int height = data[1] + 1;
    RemotePicture picture;
    Frame frame;
    frame.kind = 'R';
    frame.payload = key_picture(width, height);
    if (picture.apply(frame) != RemotePicture::Outcome::changed) std::abort();
    const Image before = *picture.canvas();

    frame.kind = 'C';
    frame.payload.assign(data + 2, data + size);
    bool refused = false;
    try {
        picture.apply(frame);
    } catch (const ProtocolError&) {
        refused = true;
    } catch (const ImagingError&) {
        refused = true;
    }
    const Image* after = picture.canvas();
    if (after == nullptr || after->width() != width || after->height() != height) std::abort();
    if (refused && std::memcmp(after->data(), before.data(), before.byte_size()) != 0) {
        std::abort();  // a refused `C` changed the picture
    }
    return 0;
}
