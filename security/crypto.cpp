// OpenSSL 3 implementations of the primitives declared in crypto.hpp.
//
// Keys live in EVP_PKEY objects; OpenSSL clears their secret bytes when they are freed. Raw
// private bytes that pass through our own buffers are wiped before those buffers go away.

#include "security/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace ondalume {

namespace {

// Every OpenSSL failure in this file ends here as std::runtime_error with the "OpenSSL: " prefix.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// EVP update calls take int lengths; frames stay far below this, but never assume it.
constexpr std::size_t MAX_EVP_CHUNK = 1U << 30;

// The deleters let unique_ptr free OpenSSL objects on every path, including when fail() throws
// halfway through a call.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The context is freed when this returns or throws; the caller owns the new key through the
// returned PkeyPtr.
PkeyPtr generate_key(int type) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) fail("keygen init");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1) fail("keygen");
    return PkeyPtr(key);
}

// Shared by the Ed25519 and X25519 keys. A null key or a length other than 32 throws rather than
// returning a partly filled array.
Key32 raw_public(EVP_PKEY* key) {
    Key32 out{};
    std::size_t len = out.size();
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 ||
        len != out.size()) {
        fail("raw public key");
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- random, comparison, wiping

void random_fill(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length, so large spans are filled in pieces. A failure throws and
    // may leave out partly filled. An empty span makes no call.
    while (!out.empty()) {
        const std::size_t n = std::min<std::size_t>(out.size(), MAX_EVP_CHUNK);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("RAND_bytes");
        out = out.subspan(n);
    }
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    random_fill(out);
    return out;
}

// Inclusive on both ends; low == high always returns low.
std::uint64_t random_uniform(std::uint64_t low, std::uint64_t high) {
    if (low > high) throw std::invalid_argument("random_uniform: low > high");
    const std::uint64_t span = high - low;
    // The whole 64-bit range has no partial block, and span + 1 would overflow to 0 below.
    if (span == std::numeric_limits<std::uint64_t>::max()) {
        std::uint64_t value = 0;
        random_fill({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
        return value;
    }
    // Example: range 3 gives max % 3 = 0, then (0 + 1) % 3 = 1, so limit = max - 1 and the 2^64 -
    // 1 accepted values split evenly into thirds. A power of two such as 4 gives (3 + 1) % 4 = 0
    // and rejects nothing.
    const std::uint64_t range = span + 1;
    // Reject the top partial block of the 64-bit space so every value is equally likely.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                (std::numeric_limits<std::uint64_t>::max() % range + 1) % range;
    for (;;) {
        std::uint64_t value = 0;
        random_fill({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
        if (value <= limit) return low + value % range;
    }
}

// Only the contents are compared in constant time; differing sizes return false at once.
// CRYPTO_memcmp is never called with zero length.
bool constant_time_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------- SHA-256

Digest32 sha256(ByteView data) {
    // Convenience one-shot over the streaming Sha256 below.
    Sha256 hasher;
    hasher.update(data);
    return hasher.finish();
}

struct Sha256::Impl {
    MdCtxPtr ctx{EVP_MD_CTX_new()};
};

// reset() performs the initial digest setup, so a new object can take update() straight away.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx) fail("EVP_MD_CTX_new");
    reset();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
    if (EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) fail("sha256 init");
}

void Sha256::update(ByteView data) {
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), MAX_EVP_CHUNK);
        if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), n) != 1) fail("sha256 update");
        data = data.subspan(n);
    }
}

// After finish the context must be set up again with reset() before hashing another message.
Digest32 Sha256::finish() {
    Digest32 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        fail("sha256 final");
    }
    return out;
}

// Two digits per byte, high nibble first: 0x9f gives "9f".
std::string hex_lower(ByteView data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0F]);
    }
    return out;
}

// ---------------------------------------------------------------- Ed25519

// The key is immutable once made, so copies share the EVP_PKEY by reference count.
struct Ed25519PrivateKey::Impl {
    // Copies hold their own unique_ptr to the one EVP_PKEY, each owning one reference, so each
    // free is matched by an up_ref.
    PkeyPtr key;
};

// A default-constructed or moved-from key has no Impl and fails valid().
Ed25519PrivateKey::Ed25519PrivateKey() = default;
Ed25519PrivateKey::~Ed25519PrivateKey() = default;
Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&&) noexcept = default;

// The reference count is raised before the second owner is made, so both destructors may free.
// Copying an empty key yields an empty key.
Ed25519PrivateKey::Ed25519PrivateKey(const Ed25519PrivateKey& other) {
    if (other.impl_) {
        if (EVP_PKEY_up_ref(other.impl_->key.get()) != 1) fail("EVP_PKEY_up_ref");
        impl_ = std::make_unique<Impl>();
        impl_->key.reset(other.impl_->key.get());
    }
}

// Builds the copy first and then moves it in, so a throwing up_ref leaves *this unchanged.
Ed25519PrivateKey& Ed25519PrivateKey::operator=(const Ed25519PrivateKey& other) {
    if (this != &other) {
        Ed25519PrivateKey copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
    Ed25519PrivateKey out;
    out.impl_ = std::make_unique<Impl>();
    out.impl_->key = generate_key(EVP_PKEY_ED25519);
    return out;
}

Ed25519PrivateKey Ed25519PrivateKey::from_raw(ByteView raw) {
    if (raw.size() != 32) throw std::invalid_argument("Ed25519 private key must be 32 bytes");
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) fail("Ed25519 private key");
    Ed25519PrivateKey out;
    out.impl_ = std::make_unique<Impl>();
    out.impl_->key = std::move(key);
    return out;
}

// The signing and export methods below throw std::logic_error when this is false.
bool Ed25519PrivateKey::valid() const noexcept {
    return impl_ && impl_->key;
}

// The returned array holds the secret seed in clear; nothing in this method wipes it once
// returned.
Key32 Ed25519PrivateKey::raw() const {
    if (!valid()) throw std::logic_error("empty Ed25519 key");
    Key32 out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_private_key(impl_->key.get(), out.data(), &len) != 1 ||
        len != out.size()) {
        wipe(out);
        fail("raw private key");
    }
    return out;
}

// Ed25519 is the only key type that throws logic_error for an empty key; X25519 checks only impl_.
Key32 Ed25519PrivateKey::public_raw() const {
    if (!valid()) throw std::logic_error("empty Ed25519 key");
    return raw_public(impl_->key.get());
}

// Ed25519 takes no separate digest (null type) and must sign the whole message in one
// EVP_DigestSign call, since it has no streaming update.
Signature64 Ed25519PrivateKey::sign(ByteView message) const {
    if (!valid()) throw std::logic_error("empty Ed25519 key");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1) {
        fail("Ed25519 sign init");
    }
    Signature64 out{};
    std::size_t len = out.size();
    if (EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1 ||
        len != out.size()) {
        fail("Ed25519 sign");
    }
    return out;
}

// Never throws: wrong sizes, a public key OpenSSL rejects, a context failure and a bad signature
// all return false.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                            public_key.size()));
    if (!key) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// ---------------------------------------------------------------- X25519

struct X25519PrivateKey::Impl {
    PkeyPtr key;
};

X25519PrivateKey::X25519PrivateKey() = default;
X25519PrivateKey::~X25519PrivateKey() = default;
X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&&) noexcept = default;

// Default-constructed and moved-from X25519 keys have no Impl; public_raw and derive throw
// logic_error for them.
X25519PrivateKey X25519PrivateKey::generate() {
    X25519PrivateKey out;
    out.impl_ = std::make_unique<Impl>();
    out.impl_->key = generate_key(EVP_PKEY_X25519);
    return out;
}

X25519PrivateKey X25519PrivateKey::from_raw(ByteView raw) {
    if (raw.size() != 32) throw std::invalid_argument("X25519 private key must be 32 bytes");
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) fail("X25519 private key");
    X25519PrivateKey out;
    out.impl_ = std::make_unique<Impl>();
    out.impl_->key = std::move(key);
    return out;
}

Key32 X25519PrivateKey::public_raw() const {
    if (!impl_) throw std::logic_error("empty X25519 key");
    return raw_public(impl_->key.get());
}

// The peer key is checked for length only, then loaded into an EVP_PKEY and combined with this key
// through EVP_PKEY_derive.
Key32 X25519PrivateKey::derive(ByteView peer_public) const {
    if (!impl_) throw std::logic_error("empty X25519 key");
    if (peer_public.size() != 32) throw std::runtime_error("X25519 peer key must be 32 bytes");
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                             peer_public.size()));
    if (!peer) fail("X25519 peer key");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        fail("X25519 derive init");
    }
    Key32 out{};
    std::size_t len = out.size();
    // OpenSSL refuses a peer point that yields the all-zero secret; check it here as well so
    // the promise does not depend on the library version.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        wipe(out);
        throw std::runtime_error("X25519 key agreement failed");
    }
    // An all-zero result throws the same error as a failed derive, so callers see one failure for
    // both.
    static constexpr Key32 ZERO{};
    if (constant_time_equal(ByteView(out), ByteView(ZERO))) {
        throw std::runtime_error("X25519 key agreement failed");
    }
    return out;
}

// ---------------------------------------------------------------- HKDF

Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    // HKDF allows at most 255 output blocks of the 32-byte SHA-256 length, 8160 bytes; zero is
    // refused as well.
    if (length == 0 || length > 255 * 32) throw std::runtime_error("HKDF: bad output length");
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (kdf == nullptr) fail("HKDF fetch");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the fetched algorithm, so the fetch handle can go at
    // once.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) fail("HKDF ctx");

    // OSSL_PARAM wants non-const pointers and non-null buffers even for empty inputs.
    static std::uint8_t empty_byte = 0;
    auto buffer = [](ByteView view) {
        return view.empty() ? static_cast<void*>(&empty_byte)
                            : const_cast<std::uint8_t*>(view.data());
    };
    // A length of 0 in the constructor below makes OpenSSL take the string's length from its
    // terminating zero.
    char digest_name[] = "SHA256";
    // Digest, key, salt, optional info and the end marker: five slots at most.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, buffer(ikm), ikm.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, buffer(salt), salt.size());
    // An empty info is left out instead of being passed as a zero-length string; HKDF treats
    // absent info as empty.
    if (!info.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, buffer(info), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();

    Bytes out(length);
    // The context is freed before the result is checked, and a failure wipes whatever partial
    // output was written.
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) {
        wipe(out);
        fail("HKDF derive");
    }
    return out;
}

// ---------------------------------------------------------------- ChaCha20-Poly1305

// One cipher context per object. The key is loaded once in the constructor; each message only
// sets the direction and the nonce, so sealing a frame costs no key schedule or allocation.
struct ChaCha20Poly1305::Impl {
    // Raw pointer owned by Impl alone; a moved-from ChaCha20Poly1305 has no Impl at all.
    EVP_CIPHER_CTX* ctx = nullptr;
    ~Impl() { EVP_CIPHER_CTX_free(ctx); }  // also clears the key schedule

    void start(ByteView nonce, ByteView aad, int encrypt) {
        if (nonce.size() != NONCE_SIZE) throw std::runtime_error("ChaCha20-Poly1305: bad nonce");
        // Null cipher and key keep what the constructor loaded; only the nonce and the direction
        // change.
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt) != 1) {
            fail("ChaCha20-Poly1305 nonce");
        }
        // AAD goes in through updates with a null output, and it must all be fed before any
        // payload.
        while (!aad.empty()) {
            const std::size_t n = std::min(aad.size(), MAX_EVP_CHUNK);
            int ignored = 0;
            if (EVP_CipherUpdate(ctx, nullptr, &ignored, aad.data(), static_cast<int>(n)) != 1) {
                fail("ChaCha20-Poly1305 aad");
            }
            aad = aad.subspan(n);
        }
    }

    // Processes input into out (same length); out may be the input itself.
    void update(ByteView input, std::uint8_t* out) {
        // A stream cipher, so each update yields exactly as many bytes as it takes; any other
        // count is treated as a failure.
        while (!input.empty()) {
            const std::size_t n = std::min(input.size(), MAX_EVP_CHUNK);
            int written = 0;
            if (EVP_CipherUpdate(ctx, out, &written, input.data(), static_cast<int>(n)) != 1 ||
                static_cast<std::size_t>(written) != n) {
                fail("ChaCha20-Poly1305 update");
            }
            out += n;
            input = input.subspan(n);
        }
    }
};

// The key goes in with encrypt set, but start() sets the direction again for every message, so one
// object both seals and opens.
ChaCha20Poly1305::ChaCha20Poly1305(ByteView key) : impl_(std::make_unique<Impl>()) {
    if (key.size() != KEY_SIZE) throw std::runtime_error("ChaCha20-Poly1305: bad key size");
    impl_->ctx = EVP_CIPHER_CTX_new();
    if (impl_->ctx == nullptr) fail("EVP_CIPHER_CTX_new");
    if (EVP_CipherInit_ex(impl_->ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1) !=
        1) {
        fail("ChaCha20-Poly1305 key");
    }
}

ChaCha20Poly1305::~ChaCha20Poly1305() = default;
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;

// The parts are encrypted back to back as one message, so sealing several parts gives the same
// bytes as sealing their concatenation. out gets the ciphertext followed at once by the tag.
void ChaCha20Poly1305::seal_into(ByteView nonce, ByteView aad,
                                 std::span<const ByteView> plaintext_parts,
                                 std::span<std::uint8_t> out) {
    std::size_t total = 0;
    for (ByteView part : plaintext_parts) total += part.size();
    if (out.size() < total + TAG_SIZE) throw std::runtime_error("ChaCha20-Poly1305: short out");

    impl_->start(nonce, aad, 1);
    std::uint8_t* cursor = out.data();
    for (ByteView part : plaintext_parts) {
        impl_->update(part, cursor);
        cursor += part.size();
    }
    int tail = 0;
    // A stream cipher has nothing left to emit at the end, so a nonzero tail counts as failure.
    if (EVP_CipherFinal_ex(impl_->ctx, cursor, &tail) != 1 || tail != 0) {
        fail("ChaCha20-Poly1305 final");
    }
    if (EVP_CIPHER_CTX_ctrl(impl_->ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_SIZE),
                            cursor) != 1) {
        fail("ChaCha20-Poly1305 tag");
    }
}

// Allocates exactly ciphertext plus tag and seals a single part.
Bytes ChaCha20Poly1305::seal(ByteView nonce, ByteView aad, ByteView plaintext) {
    Bytes out(plaintext.size() + TAG_SIZE);
    const ByteView parts[] = {plaintext};
    seal_into(nonce, aad, parts, out);
    return out;
}

// A too-short input returns false, while a too-small out throws. Plaintext reaches out before the
// tag is checked, so on false out holds unauthenticated bytes the caller must discard.
bool ChaCha20Poly1305::open_into(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                                 std::span<std::uint8_t> out) {
    if (ciphertext_and_tag.size() < TAG_SIZE) return false;
    const std::size_t size = ciphertext_and_tag.size() - TAG_SIZE;
    if (out.size() < size) throw std::runtime_error("ChaCha20-Poly1305: short out");
    // Copy the tag first: out may alias the input and decrypting must not disturb it.
    std::uint8_t tag[TAG_SIZE];
    std::memcpy(tag, ciphertext_and_tag.data() + size, TAG_SIZE);

    impl_->start(nonce, aad, 0);
    impl_->update(ciphertext_and_tag.first(size), out.data());
    if (EVP_CIPHER_CTX_ctrl(impl_->ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_SIZE), tag) !=
        1) {
        fail("ChaCha20-Poly1305 set tag");
    }
    int tail = 0;
    // Only this final call checks the tag; it writes no bytes at out.data() + size.
    return EVP_CipherFinal_ex(impl_->ctx, out.data() + size, &tail) == 1;
}

std::optional<Bytes> ChaCha20Poly1305::open(ByteView nonce, ByteView aad,
                                            ByteView ciphertext_and_tag) {
    if (ciphertext_and_tag.size() < TAG_SIZE) return std::nullopt;
    Bytes out(ciphertext_and_tag.size() - TAG_SIZE);
    if (!open_into(nonce, aad, ciphertext_and_tag, out)) {
        // The unauthenticated plaintext is cleared before the buffer is freed.
        wipe(out);
        return std::nullopt;
    }
    return out;
}

}  // namespace ondalume
