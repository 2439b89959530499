/*
 * Tests the peer-pinning store from load_known_peers, which maps a peer id to one 32-byte public
 * key, a label and first and last seen times, kept as a JSON object in known_peers.json inside a
 * temporary folder. Each test pins or refreshes peers through remember and reads them back through
 * expected, matches, record and size, often through a second load to see what reached the disk.
 * The store reads the fixture's atomic clock through a lambda, so a test moves time by assigning
 * to it. Refused keys, unreadable files and failed writes must leave both the file and the
 * in-memory records as they were.
 */
#include "security/known_peers.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/errors.hpp"
#include "security/base64url.hpp"
#include "security/fingerprint.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Builds a base64url key from a deterministic byte pattern, so the same seed always gives the same
// key and different seeds differ. Byte i is seed * 31 + i cut to 8 bits: seed 1 gives 31, 32, 33,
// and seed 10 starts at 310 mod 256 = 54.
std::string key_of(std::uint8_t seed, std::size_t size = 32) {
    Bytes raw(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The multiplication happens in int and the cast wraps it into 0..255.
        raw[i] = static_cast<std::uint8_t>(seed * 31 + i);
    }
    return base64url_encode(raw);
}

// Counts code points by counting every byte that is not a UTF-8 continuation byte (10xxxxxx). "ç"
// is two bytes but counts once, and a stray invalid byte also counts once.
std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        count += (c & 0xC0) != 0x80;
    }
    return count;
}

class KnownPeersStore : public ::testing::Test {
protected:
    std::shared_ptr<KnownPeers> load() {
        // Every call reads the folder again into a fresh store, which is how tests check what was
        // actually written to disk.
        return load_known_peers(dir.path(), [this] { return now.load(); });
    }

    TempDir dir;
    fs::path file = dir / "known_peers.json";
    // Atomic because the concurrency test reads the clock from several threads while the main
    // thread may assign it.
    std::atomic<std::int64_t> now{1'700'000'000};
};

TEST_F(KnownPeersStore, missing_file_is_an_empty_store_that_matches_anything) {
    auto peers = load();
    EXPECT_EQ(peers->size(), 0u);
    EXPECT_FALSE(peers->expected("target:123456789"));
    // With no pin for an id, any key matches: only a pinned id can reject a key.
    EXPECT_TRUE(peers->matches("target:123456789", key_of(1)));
    // Loading and querying do not create the file; only a successful remember writes it.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(KnownPeersStore, pins_once_then_refreshes_keeping_first_seen) {
    auto peers = load();
    const std::string key = key_of(1);
    peers->remember("target:123456789", key, "Sala de reunião");

    // Pins the exact on-disk layout: two-space indent, field order public_key, fingerprint, label,
    // first_seen, last_seen, and a trailing newline.
    const std::string expected_text = "{\n  \"target:123456789\": {\n    \"public_key\": \"" + key +
                                      "\",\n    \"fingerprint\": \"" + fingerprint_of_text(key) +
                                      "\",\n    \"label\": \"Sala de reunião\",\n"
                                      "    \"first_seen\": 1700000000,\n"
                                      "    \"last_seen\": 1700000000\n  }\n}\n";
    EXPECT_EQ(read_file(file), expected_text);
    EXPECT_EQ(peers->expected("target:123456789"), key);
    EXPECT_TRUE(peers->matches("target:123456789", key));
    EXPECT_FALSE(peers->matches("target:123456789", key_of(2)));
    EXPECT_TRUE(peers->matches("target:999999999", key_of(2)));

    // Moves the clock by 500 seconds so a refresh can be told apart from the first sighting.
    now = 1'700'000'500;
    peers->remember("target:123456789", key, "Recepção");
    const auto refreshed = load()->record("target:123456789");  // as read back from the file
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->first_seen, 1'700'000'000);
    EXPECT_EQ(refreshed->last_seen, 1'700'000'500);
    EXPECT_EQ(refreshed->label, "Recepção");
    EXPECT_EQ(refreshed->public_key, key);
    // The write goes through known_peers.tmp, and a finished write must not leave that file
    // behind.
    EXPECT_FALSE(fs::exists(dir / "known_peers.tmp"));
}

TEST_F(KnownPeersStore, a_changed_key_is_refused_and_changes_nothing) {
    auto peers = load();
    peers->remember("controller:111222333", key_of(1), "Técnico");
    const std::string before = read_file(file);
    // Moves the clock so a refused remember that still touched last_seen would show up below.
    now += 60;
    try {
        peers->remember("controller:111222333", key_of(2), "Outro");
        FAIL() << "a different key was accepted";
    } catch (const ProtocolError& error) {
        EXPECT_STREQ(error.what(), "A identidade conhecida deste computador mudou");
    }
    // The refusal is raised before anything is written, so the file keeps its exact bytes.
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(peers->expected("controller:111222333"), key_of(1));
    // The in-memory record is untouched as well, not just the file.
    EXPECT_EQ(peers->record("controller:111222333")->last_seen, 1'700'000'000);
}

TEST_F(KnownPeersStore, labels_are_cut_to_120_characters_without_splitting_utf8) {
    std::string mixed;
    for (int i = 0; i < 100; ++i) {
        mixed += "aç🙂";  // 1, 2 and 4 bytes
    }
    // Each case gives a label and what must be kept. The mixed case repeats "aç🙂", three code
    // points in 7 bytes, so 120 code points end exactly after 40 repetitions, which is 280 bytes.
    // The two-byte case keeps 120 "ç", which is 240 bytes.
    const struct {
        const char* name;
        std::string label;
        std::string kept;
    } cases[] = {
        {"ascii", std::string(300, 'x'), std::string(120, 'x')},
        {"two-byte",
         [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "ç";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 120; ++i) s += "ç";
             return s;
         }()},
        {"mixed widths", mixed, mixed.substr(0, 40 * 7)},
        {"short", "Técnico", "Técnico"},
        {"invalid bytes", "ab\xC3\x28z\xFF", "ab\xC3\x28z\xFF"},
    };
    auto peers = load();
    // Each case pins its own id with its own key, so none of them collides with a pin made earlier
    // in the loop.
    std::uint8_t seed = 10;
    for (const auto& c : cases) {
        const std::string id = std::string("target:") + c.name;
        peers->remember(id, key_of(seed++), c.label);
        // The label is cut before it is stored, so the in-memory record already holds the
        // shortened text.
        EXPECT_EQ(peers->record(id)->label, c.kept) << c.name;
        // Checks the expectations themselves against the limit, counted in code points rather than
        // bytes.
        EXPECT_LE(code_points(c.kept), MAX_PEER_LABEL_CHARS);
    }
    // Written as raw UTF-8, not as \u escapes.
    EXPECT_NE(read_file(file).find("🙂"), std::string::npos);
    auto reloaded = load();
    // The cut survives a round trip through the file.
    EXPECT_EQ(reloaded->record("target:two-byte")->label, cases[1].kept);
    // Bytes that are not UTF-8 still leave a valid file; they come back as U+FFFD.
    EXPECT_EQ(reloaded->record("target:invalid bytes")->label, "ab\uFFFD(z\uFFFD");
}

TEST_F(KnownPeersStore, keys_that_are_not_32_bytes_are_refused) {
    auto peers = load();
    // Wrong byte lengths on both sides of 32, an empty text, a single character and a 64-byte key.
    const std::string keys[] = {key_of(1, 31), key_of(1, 33), "", "A", key_of(1, 64)};
    for (const auto& key : keys) {
        try {
            peers->remember("target:123456789", key, "x");
            ADD_FAILURE() << "accepted " << key;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Chave pública inválida");
        }
    }
    // A refused key leaves no record and creates no file.
    EXPECT_EQ(peers->size(), 0u);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(KnownPeersStore, unusable_files_are_refused) {
    // A file that is not JSON at all gets the first message, and JSON whose top level is not an
    // object gets the second.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "O arquivo de identidades conhecidas está corrompido"},
        {"{\"target:1\": ", "O arquivo de identidades conhecidas está corrompido"},
        {"[1, 2]", "O arquivo de identidades conhecidas é inválido"},
        {"\"texto\"", "O arquivo de identidades conhecidas é inválido"},
        {"null", "O arquivo de identidades conhecidas é inválido"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the file before loading it.
        write_file(file, c.text);
        try {
            load();
            ADD_FAILURE() << "loaded " << c.text;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message) << c.text;
        }
        // A refused file is left exactly as it was.
        EXPECT_EQ(read_file(file), c.text);
    }
}

TEST_F(KnownPeersStore, a_record_without_a_key_pins_nothing_until_remembered) {
    // A record without public_key, and a value that is not an object at all, both load without
    // error.
    write_file(file, R"({"target:1": {"label": "x"}, "target:2": 7})");
    auto peers = load();
    EXPECT_FALSE(peers->expected("target:1"));
    // Neither record pins a key, so any key matches for them.
    EXPECT_TRUE(peers->matches("target:2", key_of(3)));
    peers->remember("target:1", key_of(3), "agora");
    EXPECT_EQ(peers->expected("target:1"), key_of(3));
    // Pinning a keyless record counts as a first sighting, so first_seen is the current clock
    // time.
    EXPECT_EQ(peers->record("target:1")->first_seen, now.load());
}

TEST_F(KnownPeersStore, failed_write_leaves_the_store_unchanged) {
    auto peers = load();
    peers->remember("target:1", key_of(1), "um");
    // A non-empty folder where the file goes: the new file cannot be renamed into place.
    fs::remove(dir / "known_peers.json");
    // The first remember already wrote the file; it is swapped here for a non-empty folder so that
    // renaming the temporary file over it fails.
    fs::create_directory(dir / "known_peers.json");
    write_file(dir / "known_peers.json" / "inside", "x");
    now += 10;
    // A new id and a refresh of an existing id both fail with std::system_error.
    EXPECT_THROW(peers->remember("target:2", key_of(2), "dois"), std::system_error);
    EXPECT_THROW(peers->remember("target:1", key_of(1), "um de novo"), std::system_error);
    // Neither failed call changed memory: the new id is absent and the old record keeps its label
    // and last_seen.
    EXPECT_FALSE(peers->record("target:2"));
    EXPECT_EQ(peers->record("target:1")->label, "um");
    EXPECT_EQ(peers->record("target:1")->last_seen, 1'700'000'000);
}

TEST_F(KnownPeersStore, concurrent_pins_leave_a_complete_file) {
    constexpr int THREADS = 4;
    constexpr int PINS_PER_THREAD = 10;
    auto peers = load();
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < PINS_PER_THREAD; ++i) {
                const int n = t * PINS_PER_THREAD + i;
                // Each thread pins ten ids of its own, so all 40 ids are distinct, and n stays
                // below 256 for the key seed.
                peers->remember("target:" + std::to_string(n), key_of(static_cast<std::uint8_t>(n)),
                                "pc " + std::to_string(n));
                // Reads run between writes so that lookups interleave with saving.
                peers->matches("target:0", key_of(0));
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    const auto document = nlohmann::json::parse(read_file(file));
    // The saved file is whole, parses as JSON and holds all 40 entries, so no thread's write
    // dropped another's pin.
    EXPECT_EQ(document.size(), static_cast<std::size_t>(THREADS * PINS_PER_THREAD));
    auto reloaded = load();
    for (int n = 0; n < THREADS * PINS_PER_THREAD; ++n) {
        EXPECT_EQ(reloaded->expected("target:" + std::to_string(n)),
                  key_of(static_cast<std::uint8_t>(n)));
    }
    // No temporary file is left after writes that overlapped.
    EXPECT_FALSE(fs::exists(dir / "known_peers.tmp"));
}

}  // namespace
}  // namespace ondalume
