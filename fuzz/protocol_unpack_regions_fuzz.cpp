// Arbitrary bytes as an `R` payload, as the controller reads it: the layout is checked, then
// every rectangle in a lossless coding is decoded into a picture of its claimed size. A
// rectangle that decodes must encode back to a coding that decodes to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imaging/image.hpp"
#include "imaging/indexed.hpp"
#include "protocol/errors.hpp"
#include "protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondalume;
    static RegionsView view;
    static Image picture;
    static Image again;
    static IndexedScratch scratch;
    static std::vector<std::uint8_t> coded;
    try {
        unpack_regions(ByteView(data, size), view);
    } catch (const ProtocolError&) {
        return 0;
    }
    std::uint64_t area = 0;
    for (const RegionView& region : view.regions) {
        if (region.x + region.width > view.header.frame_width ||
            region.y + region.height > view.header.frame_height) {
            std::abort();  // the layout check let a rectangle outside the frame through
        }
        area += std::uint64_t{region.width} * region.height;
        if (region.coding == RegionCoding::jpeg ||
            std::uint64_t{region.width} * region.height > (1u << 20)) {
            continue;  // JPEG has its own fuzzing upstream; huge pictures only cost memory here
        }
        picture.resize(region.width, region.height);
        try {
            if (region.coding == RegionCoding::indexed) {
                decode_indexed(region.data, picture.mutable_view());
            } else {
                decode_packed(region.data, picture.mutable_view());
            }
        } catch (const ImagingError&) {
            continue;
        }
        coded.clear();
        const auto form = encode_indexed(picture, INDEXED_MAX_PALETTE, SIZE_MAX, scratch, coded);
        if (!form) std::abort();
        again.resize(region.width, region.height);
        if (*form == IndexedForm::runs) {
            decode_indexed(coded, again.mutable_view());
        } else {
            decode_packed(coded, again.mutable_view());
        }
        if (std::memcmp(picture.data(), again.data(), picture.byte_size()) != 0) std::abort();
    }
    if (area > 2 * std::uint64_t{view.header.frame_width} * view.header.frame_height) std::abort();
    return 0;
}
