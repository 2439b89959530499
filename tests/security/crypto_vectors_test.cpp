// Known-answer tests of the OpenSSL wrappers against the published vector files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/crypto.hpp"
#include "tests/security/vector_files.hpp"

namespace ondalume {
namespace {

using test::decode_value;
using test::read_blocks;
using test::read_lines;
using test::vectors_dir;

// Splits at every separator and keeps empty parts, so "a:b:" gives {"a", "b", ""}. When find
// returns npos, at - start is huge and substr takes the rest of the line.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = line.find(separator, start);
        parts.push_back(line.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

TEST(CryptoVectors, ed25519_signs_and_verifies_every_rfc8032_line) {
    const auto lines = read_lines(vectors_dir() / "asymmetric/Ed25519/sign.input");
    // More than 1000 lines guards against a missing or empty file; the exact count of 1024 is
    // checked at the end.
    ASSERT_GT(lines.size(), 1000U) << "vector file missing";
    std::size_t checked = 0;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        // secret||public : public : message : signature||message :
        const auto fields = split(line, ':');
        ASSERT_GE(fields.size(), 4U) << line;
        const Bytes secret_and_public = decode_value(fields[0]);
        const Bytes public_key = decode_value(fields[1]);
        const Bytes message = decode_value(fields[2]);
        const Bytes signature_and_message = decode_value(fields[3]);
        ASSERT_GE(signature_and_message.size(), 64U);
        // The fourth field holds the signature followed by the message, so its first 64 bytes are
        // the signature.
        const Bytes signature(signature_and_message.begin(), signature_and_message.begin() + 64);

        // Only the first 32 bytes of the first field are the secret seed. The public key is
        // derived from it and must match the second field.
        const auto key = Ed25519PrivateKey::from_raw(ByteView(secret_and_public).first(32));
        const Key32 derived_public = key.public_raw();
        ASSERT_EQ(Bytes(derived_public.begin(), derived_public.end()), public_key) << checked;
        const Signature64 made = key.sign(message);
        // Ed25519 signing is deterministic, so the signature made here must equal the vector byte
        // for byte.
        ASSERT_EQ(Bytes(made.begin(), made.end()), signature) << checked;
        ASSERT_TRUE(ed25519_verify(public_key, message, signature)) << checked;

        Bytes forged = signature;
        // checked % 64 flips a different signature byte on each line, so over the file every one
        // of the 64 positions is covered.
        forged[checked % 64] ^= 0x01;
        ASSERT_FALSE(ed25519_verify(public_key, message, forged)) << checked;
        // An empty message has no byte to alter, so that check is skipped for it.
        if (!message.empty()) {
            Bytes altered = message;
            altered[0] ^= 0x80;
            ASSERT_FALSE(ed25519_verify(public_key, altered, signature)) << checked;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 1024U);
}

TEST(CryptoVectors, ed25519_verify_refuses_wrong_sizes) {
    const auto key = Ed25519PrivateKey::generate();
    const Key32 pub = key.public_raw();
    const Signature64 sig = key.sign(as_bytes("x"));
    EXPECT_TRUE(ed25519_verify(pub, as_bytes("x"), sig));
    // A 31-byte public key or a 63-byte signature gives false rather than an exception. By
    // contrast, from_raw with 31 bytes throws invalid_argument.
    EXPECT_FALSE(ed25519_verify(ByteView(pub).first(31), as_bytes("x"), sig));
    EXPECT_FALSE(ed25519_verify(pub, as_bytes("x"), ByteView(sig).first(63)));
    EXPECT_THROW(Ed25519PrivateKey::from_raw(Bytes(31)), std::invalid_argument);
    // A default-constructed key holds no key and reports itself as not valid.
    EXPECT_FALSE(Ed25519PrivateKey().valid());
    // Copies share the same key.
    const Ed25519PrivateKey copy = key;
    EXPECT_EQ(copy.public_raw(), pub);
    EXPECT_EQ(copy.raw(), key.raw());
}

TEST(CryptoVectors, x25519_matches_rfc7748) {
    const auto blocks = read_blocks(vectors_dir() / "asymmetric/X25519/rfc7748.txt");
    ASSERT_EQ(blocks.size(), 3U) << "vector file missing";
    for (const auto& block : blocks) {
        const auto key = X25519PrivateKey::from_raw(decode_value(block.at("INPUT_SCALAR")));
        // derive multiplies the peer's u-coordinate INPUT_U by the private scalar, and the result
        // must equal OUTPUT_U.
        const Key32 shared = key.derive(decode_value(block.at("INPUT_U")));
        EXPECT_EQ(Bytes(shared.begin(), shared.end()), decode_value(block.at("OUTPUT_U")))
            << block.at("COUNT");
    }
}

TEST(CryptoVectors, x25519_agrees_both_ways_and_refuses_degenerate_peers) {
    const auto a = X25519PrivateKey::generate();
    const auto b = X25519PrivateKey::generate();
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(a.derive(b.public_raw()), b.derive(a.public_raw()));
    // The all-zero point gives the all-zero secret; a short key is not a key.
    EXPECT_THROW(a.derive(Bytes(32, 0)), std::runtime_error);
    EXPECT_THROW(a.derive(Bytes(31, 9)), std::runtime_error);
}

TEST(CryptoVectors, hkdf_sha256_matches_rfc5869) {
    const auto blocks = read_blocks(vectors_dir() / "KDF/rfc-5869-HKDF-SHA256.txt");
    ASSERT_EQ(blocks.size(), 3U) << "vector file missing";
    for (const auto& block : blocks) {
        const Bytes okm = decode_value(block.at("OKM"));
        const Bytes out = hkdf_sha256(decode_value(block.at("IKM")), decode_value(block.at("salt")),
                                      decode_value(block.at("info")), std::stoul(block.at("L")));
        EXPECT_EQ(out, okm) << block.at("COUNT");
    }
}

TEST(CryptoVectors, sha256_matches_nist_short_messages_one_shot_and_in_pieces) {
    const auto blocks = read_blocks(vectors_dir() / "hashes/SHA2/SHA256ShortMsg.rsp");
    ASSERT_GT(blocks.size(), 60U) << "vector file missing";
    // One Sha256 object is reused for every vector. reset must restore its initial state, or every
    // digest after the first would be wrong.
    Sha256 hasher;
    for (const auto& block : blocks) {
        Bytes message = decode_value(block.at("Msg"));
        message.resize(std::stoul(block.at("Len")) / 8);  // "Len = 0" carries a dummy "00"
        const Bytes expected = decode_value(block.at("MD"));

        const Digest32 once = sha256(message);
        EXPECT_EQ(Bytes(once.begin(), once.end()), expected) << block.at("Len");

        hasher.reset();
        // Splitting at half gives an empty first piece for zero- and one-byte messages, so empty
        // updates are covered too.
        const std::size_t half = message.size() / 2;
        hasher.update(ByteView(message).first(half));
        hasher.update(ByteView(message).subspan(half));
        const Digest32 pieces = hasher.finish();
        EXPECT_EQ(Bytes(pieces.begin(), pieces.end()), expected) << block.at("Len");
    }
    // hex_lower turns the bytes back into lower-case hex, keeping the leading zero byte.
    EXPECT_EQ(hex_lower(decode_value("00ff7a")), "00ff7a");
}

// One ChaCha20-Poly1305 vector, whichever file it came from.
struct AeadVector {
    std::string name;
    Bytes key, nonce, aad, plaintext, ciphertext, tag;
    // Set for vectors whose tag must be refused; for those, only open is checked.
    bool must_fail = false;
};

std::vector<AeadVector> load_aead_vectors(std::size_t& skipped) {
    std::vector<AeadVector> vectors;
    skipped = 0;
    const auto dir = vectors_dir() / "ciphers/ChaCha20Poly1305";
    // OpenSSL's suite: Key/IV/AAD/Tag/Plaintext/Ciphertext, "Result = CIPHERFINAL_ERROR" marks a
    // vector whose tag must be refused.
    for (const auto& block : read_blocks(dir / "openssl.txt")) {
        AeadVector v{"openssl " + block.at("COUNT"),      decode_value(block.at("Key")),
                     decode_value(block.at("IV")),        decode_value(block.at("AAD")),
                     decode_value(block.at("Plaintext")), decode_value(block.at("Ciphertext")),
                     decode_value(block.at("Tag")),       block.count("Result") > 0};
        vectors.push_back(std::move(v));
    }
    // BoringSSL's suite: KEY/NONCE/IN/AD/CT/TAG, quoted values are ASCII text.
    for (const auto& block : read_blocks(dir / "boringssl.txt")) {
        AeadVector v{"boringssl " + block.at("COUNT"), decode_value(block.at("KEY")),
                     decode_value(block.at("NONCE")),  decode_value(block.at("AD")),
                     decode_value(block.at("IN")),     decode_value(block.at("CT")),
                     decode_value(block.at("TAG")),    block.count("Result") > 0};
        vectors.push_back(std::move(v));
    }
    // The channel only ever uses 12-byte nonces (RFC 8439); the suites may carry vectors for
    // other nonce sizes (8-byte original ChaCha, 24-byte XChaCha), which do not apply here.
    std::erase_if(vectors, [&](const AeadVector& v) {
        // Vectors whose nonce is not NONCE_SIZE bytes are dropped and counted in skipped, so the
        // caller's presence check can still include them.
        const bool other_size = v.nonce.size() != ChaCha20Poly1305::NONCE_SIZE;
        skipped += other_size ? 1 : 0;
        return other_size;
    });
    return vectors;
}

TEST(CryptoVectors, chacha20_poly1305_matches_openssl_and_boringssl_suites) {
    std::size_t skipped = 0;
    const auto vectors = load_aead_vectors(skipped);
    // Kept plus skipped vectors must reach 71, so missing files fail the test however many vectors
    // were filtered out.
    ASSERT_GE(vectors.size() + skipped, 71U) << "vector files missing";
    std::size_t failing = 0;
    for (const AeadVector& v : vectors) {
        ChaCha20Poly1305 aead(v.key);
        Bytes sealed = v.ciphertext;
        // seal produces the ciphertext followed by the tag, so the expected sealed value is the
        // two joined.
        sealed.insert(sealed.end(), v.tag.begin(), v.tag.end());
        if (v.must_fail) {
            ++failing;
            EXPECT_FALSE(aead.open(v.nonce, v.aad, sealed).has_value()) << v.name;
            continue;
        }
        EXPECT_EQ(aead.seal(v.nonce, v.aad, v.plaintext), sealed) << v.name;
        const auto opened = aead.open(v.nonce, v.aad, sealed);
        ASSERT_TRUE(opened.has_value()) << v.name;
        EXPECT_EQ(*opened, v.plaintext) << v.name;

        // Any flipped bit of ciphertext, tag or associated data is refused.
        Bytes tampered = sealed;
        // The index size - 1 - (plaintext size % 16) always falls within the last 16 bytes, the
        // tag, and shifts with the plaintext length. For example, a 114-byte plaintext seals to
        // 130 bytes, and byte 130 - 1 - 2 = 127 is flipped.
        tampered[tampered.size() - 1 - (v.plaintext.size() % 16)] ^= 0x04;
        EXPECT_FALSE(aead.open(v.nonce, v.aad, tampered).has_value()) << v.name;
        Bytes other_aad = v.aad;
        // Appending a single zero byte to the associated data must also fail authentication.
        other_aad.push_back(0);
        EXPECT_FALSE(aead.open(v.nonce, other_aad, sealed).has_value()) << v.name;
    }
    // At least one must-fail vector has to be present, so the refusal path is really exercised.
    EXPECT_GE(failing, 1U);
}

TEST(CryptoVectors, chacha20_poly1305_seals_parts_and_opens_in_place) {
    std::size_t skipped = 0;
    const auto vectors = load_aead_vectors(skipped);
    ASSERT_FALSE(vectors.empty());
    const AeadVector& v = vectors.front();  // RFC-sized plaintext, several blocks long
    ASSERT_GT(v.plaintext.size(), 100U);
    ChaCha20Poly1305 aead(v.key);

    // Three parts split at odd places give the same bytes as one plaintext.
    const ByteView all(v.plaintext);
    // Parts of 1, 70 and the remaining bytes break the input at uneven places relative to the
    // 64-byte ChaCha20 blocks and the 16-byte Poly1305 blocks.
    const ByteView parts[] = {all.first(1), all.subspan(1, 70), all.subspan(71)};
    // out has room for the ciphertext plus the TAG_SIZE tag bytes that seal_into appends.
    Bytes out(v.plaintext.size() + ChaCha20Poly1305::TAG_SIZE);
    aead.seal_into(v.nonce, v.aad, parts, out);
    Bytes expected = v.ciphertext;
    expected.insert(expected.end(), v.tag.begin(), v.tag.end());
    EXPECT_EQ(out, expected);

    // Same object, other direction, output over its own input.
    ASSERT_TRUE(aead.open_into(v.nonce, v.aad, out, std::span<std::uint8_t>(out)));
    // After open_into, the first plaintext-size bytes of out hold the plaintext.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(v.plaintext.size())),
              v.plaintext);

    // Alternating directions keeps working on the one context.
    for (int round = 0; round < 3; ++round) {
        const Bytes sealed = aead.seal(v.nonce, v.aad, v.plaintext);
        EXPECT_EQ(sealed, expected);
        EXPECT_EQ(aead.open(v.nonce, v.aad, sealed), v.plaintext);
    }
    // Fifteen bytes is shorter than a tag, so open returns nothing rather than throwing.
    EXPECT_FALSE(aead.open(v.nonce, v.aad, Bytes(15)).has_value());
    // Unlike open's empty result, an 8-byte nonce and a 16-byte key both throw runtime_error.
    EXPECT_THROW(aead.seal(Bytes(8), v.aad, v.plaintext), std::runtime_error);
    EXPECT_THROW(ChaCha20Poly1305(Bytes(16)), std::runtime_error);
}

TEST(CryptoRandom, uniform_stays_in_range_and_reaches_both_ends) {
    bool low_seen = false;
    bool high_seen = false;
    for (int i = 0; i < 2000; ++i) {
        // Over 2000 draws from four values, never seeing one end has a chance of (3/4)^2000.
        const auto value = random_uniform(7, 10);
        ASSERT_GE(value, 7U);
        ASSERT_LE(value, 10U);
        low_seen |= value == 7;
        high_seen |= value == 10;
    }
    EXPECT_TRUE(low_seen && high_seen);
    EXPECT_EQ(random_uniform(5, 5), 5U);
    // A range holding a single value returns that value; a low bound above the high bound throws
    // invalid_argument.
    EXPECT_THROW(random_uniform(2, 1), std::invalid_argument);
    // Two 32-byte draws must differ, so the output is not a fixed value.
    EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(CryptoCompare, constant_time_equal_compares_content_and_length) {
    EXPECT_TRUE(constant_time_equal(std::string_view("abc"), std::string_view("abc")));
    EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abd")));
    // Inputs of different lengths compare unequal, and two empty views compare equal.
    EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("ab")));
    EXPECT_TRUE(constant_time_equal(std::string_view(), std::string_view()));
    Bytes secret{1, 2, 3};
    // wipe zeroes the bytes in place and keeps the size.
    wipe(secret);
    EXPECT_EQ(secret, Bytes(3, 0));
}

}  // namespace
}  // namespace ondalume
