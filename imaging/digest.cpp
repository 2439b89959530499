/*
 * Hashes a frame's pixel bytes with libsodium's generic hash (BLAKE2b) into a FrameDigest of
 * FRAME_DIGEST_SIZE bytes, feeding only each row's width of bytes so padding past the row never
 * counts.
 */
#include "imaging/digest.hpp"

#include <sodium.h>

namespace ondalume {

namespace {

// sodium_init() picks the SIMD BLAKE2b; it is idempotent and thread-safe, once is enough.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw ImagingError("Falha ao iniciar a biblioteca de resumo");
}

}  // namespace

FrameDigest frame_digest(ImageView frame) {
    ensure_sodium();
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, FRAME_DIGEST_SIZE);
    if (!frame.empty()) {
        const std::size_t row_bytes = std::size_t(frame.width) * BYTES_PER_PIXEL;
        if (std::size_t(frame.stride) == row_bytes) {
            // Contiguous rows go in one update; a streamed hash gives the same digest however its
            // input is split.
            crypto_generichash_update(&state, frame.data, row_bytes * std::size_t(frame.height));
        } else {
            // Rows with padding are fed one by one, skipping the bytes past each row's width.
            for (int y = 0; y < frame.height; ++y) {
                crypto_generichash_update(&state, frame.row(y), row_bytes);
            }
        }
    }
    FrameDigest digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

}  // namespace ondalume
