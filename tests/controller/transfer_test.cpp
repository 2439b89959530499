// File transfer between the session engine and a real HostService on 127.0.0.1: upload
// batches, downloads chosen through folder listings, and the checks on what arrives.

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/controller/engine/remote_paths.hpp"
#include "app/controller/engine/session_engine.hpp"
#include "tests/controller/controller_support.hpp"
#include "tests/host/host_harness.hpp"

namespace ondalume::test {
namespace {

namespace fs = std::filesystem;

// Fills the string eight bytes per 64-bit draw, lowest byte first, so the same size and seed
// always give the same bytes; e.g. size 10 takes all eight bytes of the first draw and the two low
// bytes of the second.
std::string random_content(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = generator();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
            out[i + k] = static_cast<char>((word >> (8 * k)) & 0xFF);
        }
    }
    return out;
}

// Where received files land under a given home: the tests use it with the host's home for uploads
// and with the technician's home for downloads.
fs::path received_in(const fs::path& home) {
    return home / "Downloads" / "Ondalume Recebidos";
}

// Sorted so comparisons do not depend on directory order; the throwing iterator is used, so a
// missing folder fails the test with an exception.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// How far this process has read the file through a descriptor it holds open on it; nullopt
// when no descriptor is open on it.
std::optional<std::uint64_t> read_position(const fs::path& file) {
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code link_error;
        if (fs::read_symlink(it->path(), link_error) != file || link_error) {
            // The link target is compared with the path exactly as given, so callers pass a
            // canonical path; a link that cannot be read is skipped rather than ending the scan.
            continue;
        }
        // Each fdinfo line is read as a key and an unsigned integer; reading stops at the first
        // value that does not parse as one, and then the next descriptor is tried, so only a
        // "pos:" line that comes before such a value is found.
        std::ifstream info("/proc/self/fdinfo/" + it->path().filename().string());
        std::string key;
        std::uint64_t value = 0;
        while (info >> key >> value) {
            if (key == "pos:") {
                return value;
            }
        }
    }
    return std::nullopt;
}

// Polls every 5 ms for up to 20 s, then checks once more after the deadline, so a condition that
// became true during the last sleep still counts as met.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A connected engine whose downloads go to its own home folder.
struct Transfer {
    HostFixture host;
    TempDir home;  // the technician's home
    TempDir local;
    ManualClock clock;  // resume pauses; uploads use the real clock for their short linger
    RecordingSessionEvents events;
    EngineLog log;
    std::unique_ptr<SessionEngine> engine;

    // The engine is built but not started, so a test can call send_files before connect() and see
    // the not-connected result; the reconnector never offers a peer, and the manual clock is
    // handed over only when asked for.
    explicit Transfer(bool manual_clock = false) {
        PeerRecord peer;
        peer.name = "recepcao";
        peer.ip = "127.0.0.1";
        peer.port = host.port();
        SessionCallbacks callbacks;
        callbacks.event_callback = log.callback();
        callbacks.reconnector = [](const std::string&, const CancelSignal&) {
            return std::optional<PeerRecord>();
        };
        SessionOptions options;
        options.home = home.path();
        options.clock = manual_clock ? &clock : nullptr;
        engine =
            std::make_unique<SessionEngine>(std::move(peer), host.id(), host.pin(), test_identity(),
                                            "Ana", &events, callbacks, options);
    }
    // ASSERT_TRUE inside a helper only returns from the helper, so a missing "frame" event marks
    // the test failed but does not stop the caller's remaining steps.
    void connect() {
        engine->start();
        ASSERT_TRUE(events.wait_for_name("frame"));
    }
    // Guarded because the hashing test destroys the engine itself and leaves the pointer empty.
    ~Transfer() {
        if (engine) {
            engine->disconnect();
        }
    }

    // Pairs each logged file_transfer entry's "direction/phase" with the JSON dump of its size, so
    // sizes compare as text such as "600000".
    std::vector<std::pair<std::string, std::string>> file_steps() const {
        std::vector<std::pair<std::string, std::string>> steps;
        for (const auto& entry : log.named("file_transfer")) {
            steps.emplace_back(entry.detail["direction"].get<std::string>() + "/" +
                                   entry.detail["phase"].get<std::string>(),
                               entry.detail["size"].dump());
        }
        return steps;
    }
};

// Quitting while an upload still hashes a file of gigabytes: the engine's cancel signal stops
// the hash between two pieces, so destroying the engine (which joins its upload worker) stays
// within the 3 s that quitting may take, and nothing of the file reaches the host.
TEST(SessionTransfer, destroying_the_engine_stops_an_upload_still_hashing_a_large_file) {
    Transfer t;
    const fs::path big = t.local / "imagem-do-disco.img";
    { std::ofstream create(big); }
    fs::resize_file(big, std::uintmax_t{8} << 30);  // 8 GiB, sparse: no disk space taken
    // Canonicalized after the file exists so it matches the targets of the /proc/self/fd links
    // that read_position compares against.
    const fs::path file = fs::canonical(big);
    t.connect();

    ASSERT_EQ(t.engine->send_files({big}), SendFilesResult::started);
    // A read position above zero shows that the upload worker has opened the file and started
    // reading it for the hash.
    ASSERT_TRUE(eventually([&] {
        const auto position = read_position(file);
        return position && *position > 0;
    })) << "the upload worker is hashing the file";
    // No status yet starts with "Enviando", so sending had not begun when the engine is destroyed.
    for (const auto& status : t.events.texts("status")) {
        EXPECT_NE(status.rfind("Enviando", 0), 0U) << "the hash had not finished";
    }

    // Only the engine's destruction is timed, which includes joining its upload worker.
    const auto stopping = std::chrono::steady_clock::now();
    t.engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
    EXPECT_FALSE(read_position(file)) << "the worker is gone and the file closed";
    for (const auto& [step, size] : t.file_steps()) {
        EXPECT_NE(step, "to_client/started") << "no file_start went out";
    }
    EXPECT_FALSE(fs::exists(received_in(t.host.home.path()) / "imagem-do-disco.img"));
}

TEST(SessionTransfer, upload_batch_arrives_with_names_and_digests) {
    Transfer t;
    const std::string a = random_content(600000, 1);
    const std::string report = random_content(300000, 2);
    write_file(t.local / "a.bin", a);
    write_file(t.local / "vazio.txt", "");
    write_file(t.local / "relatorio.pdf", report);
    fs::create_directories(t.local / "pasta");
    fs::create_directories(received_in(t.host.home.path()));
    // An older file with the same name on the host checks that the upload is saved under a free
    // name and leaves the existing file untouched.
    write_file(received_in(t.host.home.path()) / "relatorio.pdf", "antigo");

    EXPECT_EQ(t.engine->send_files({t.local / "a.bin"}), SendFilesResult::not_connected);
    t.connect();
    // A folder and a path that does not exist give nothing to send, so no batch starts.
    EXPECT_EQ(t.engine->send_files({t.local / "pasta", t.local / "nada.bin"}),
              SendFilesResult::nothing);
    // The folder in the list is skipped, which is why the batch counts three files, not four.
    ASSERT_EQ(t.engine->send_files({t.local / "a.bin", t.local / "pasta", t.local / "vazio.txt",
                                    t.local / "relatorio.pdf"}),
              SendFilesResult::started);
    ASSERT_TRUE(t.events.wait_for({"status", {"3 arquivo(s) enviado(s)."}}));
    ASSERT_TRUE(t.events.wait_for({"status", {"Arquivo enviado: relatorio.pdf"}}));
    ASSERT_TRUE(t.events.wait_for({"progress", {"-1"}}));
    ASSERT_TRUE(t.log.wait_for("file_transfer", 6));

    const fs::path folder = received_in(t.host.home.path());
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"a.bin", "relatorio (1).pdf",
                                                              "relatorio.pdf", "vazio.txt"}));
    EXPECT_EQ(read_file(folder / "a.bin"), a);
    EXPECT_EQ(read_file(folder / "relatorio (1).pdf"), report);
    EXPECT_EQ(read_file(folder / "relatorio.pdf"), "antigo");
    EXPECT_EQ(fs::file_size(folder / "vazio.txt"), 0u);

    // The texts in order, and the empty file's progress jumping to 100.
    std::vector<std::string> upload_texts;
    // Keeps progress values and every status except the "Arquivo enviado" ones, so the list holds
    // the "Enviando" lines, the batch total and the progress steps in order.
    for (const auto& record : t.events.records()) {
        if (record.name == "progress" ||
            (record.name == "status" && record.args[0].rfind("Arquivo enviado", 0) != 0)) {
            upload_texts.push_back(record.args[0]);
        }
    }
    const auto second =
        std::find(upload_texts.begin(), upload_texts.end(), "Enviando vazio.txt (2/3)…");
    ASSERT_NE(second, upload_texts.end());
    EXPECT_EQ(upload_texts.front(), "Enviando a.bin (1/3)…");
    // The empty file reports progress 0 and then jumps straight to 100 before the next file
    // starts.
    EXPECT_EQ(std::vector<std::string>(second, second + 4),
              (std::vector<std::string>{"Enviando vazio.txt (2/3)…", "0", "100",
                                        "Enviando relatorio.pdf (3/3)…"}));
    // The batch ends with its total, a final 100, and then -1, which is the last progress value.
    EXPECT_EQ(std::vector<std::string>(upload_texts.end() - 3, upload_texts.end()),
              (std::vector<std::string>{"3 arquivo(s) enviado(s).", "100", "-1"}));

    using Step = std::pair<std::string, std::string>;
    EXPECT_EQ(t.file_steps(), (std::vector<Step>{{"to_client/started", "600000"},
                                                 {"to_client/finished", "600000"},
                                                 {"to_client/started", "0"},
                                                 {"to_client/finished", "0"},
                                                 {"to_client/started", "300000"},
                                                 {"to_client/finished", "300000"}}));
}

TEST(SessionTransfer, file_over_the_limit_stops_the_batch_after_the_files_before_it) {
    Transfer t;
    write_file(t.local / "antes.txt", "primeiro");
    { std::ofstream(t.local / "enorme.bin").put('x'); }
    // The size is one byte past MAX_FILE_SIZE; the file is sparse, so it takes no real disk space.
    fs::resize_file(t.local / "enorme.bin", static_cast<std::uintmax_t>(MAX_FILE_SIZE) + 1);
    write_file(t.local / "depois.txt", "nunca");
    t.connect();
    ASSERT_EQ(t.engine->send_files(
                  {t.local / "antes.txt", t.local / "enorme.bin", t.local / "depois.txt"}),
              SendFilesResult::started);
    ASSERT_TRUE(
        t.events.wait_for({"status", {"Falha no envio: enorme.bin excede o limite de 10 GB"}}));
    ASSERT_TRUE(t.events.wait_for({"status", {"Arquivo enviado: antes.txt"}}));
    EXPECT_EQ(t.events.named("progress").back(), (SessionRecord{"progress", {"-1"}}));
    // Only the file before the oversized one arrives; the one after it is never sent.
    EXPECT_EQ(folder_names(received_in(t.host.home.path())), std::vector<std::string>{"antes.txt"});
    // The failure is logged with a size of "0", since none of the oversized file was sent.
    EXPECT_EQ(t.file_steps().back(),
              (std::pair<std::string, std::string>{"to_client/failed", "0"}));
}

TEST(SessionTransfer, downloads_chosen_in_a_listing_arrive_under_free_names) {
    Transfer t;
    const fs::path documents = t.host.home / "Documents";
    fs::create_directories(documents);
    const std::string report = random_content(700000, 3);
    write_file(documents / "relatorio.pdf", report);
    write_file(documents / "Notas.txt", "lembrar");
    fs::create_directories(documents / "Fotos");
    fs::create_directories(received_in(t.home.path()));
    write_file(received_in(t.home.path()) / "relatorio.pdf", "antigo");
    t.connect();
    ASSERT_TRUE(t.engine->host_offers("filebrowser"));

    // An empty path yields the list of places rather than the contents of a folder, and a place
    // labelled "Documentos" must be among them.
    ASSERT_TRUE(t.engine->list_dir(""));
    ASSERT_TRUE(t.events.wait_for({"dir_listing", {""}}));
    const auto places = t.events.listings().front().places;
    auto place = std::find_if(places.begin(), places.end(),
                              [](const PlaceRecord& p) { return p.label == "Documentos"; });
    ASSERT_NE(place, places.end());
    EXPECT_EQ(listing_status(t.events.listings().front()),
              "Escolha uma pasta do computador remoto na lista acima.");

    ASSERT_TRUE(t.engine->list_dir(place->path));
    ASSERT_TRUE(t.events.wait_for({"dir_listing", {place->path}}));
    const DirListing listing = t.events.listings().back();
    ASSERT_EQ(listing.entries.size(), 3u);
    // The folder sorts first and has size 0; the two files follow it.
    EXPECT_EQ(listing.entries[0], (EntryRecord{"Fotos", true, 0}));
    EXPECT_EQ(listing_status(listing),
              "3 item(ns). Dois cliques abrem a pasta ou recebem o arquivo.");

    std::vector<std::string> wanted;
    // Only file entries are requested, in listing order, so relatorio.pdf is asked for last.
    for (const auto& entry : listing.entries) {
        if (!entry.dir) {
            wanted.push_back(join_remote_path(listing.path, entry.name));
            ASSERT_TRUE(t.engine->request_download(wanted.back()));
        }
    }
    EXPECT_EQ(wanted.back(), (documents / "relatorio.pdf").string());
    // Each finished download raises one notify, so two notifies mean both files have arrived.
    ASSERT_TRUE(t.events.wait_for_name("notify", 2));
    ASSERT_TRUE(t.log.wait_for("file_transfer", 4));

    const fs::path folder = received_in(t.home.path());
    EXPECT_EQ(folder_names(folder),
              (std::vector<std::string>{"Notas.txt", "relatorio (1).pdf", "relatorio.pdf"}));
    EXPECT_EQ(read_file(folder / "relatorio (1).pdf"), report);
    EXPECT_EQ(read_file(folder / "Notas.txt"), "lembrar");
    EXPECT_EQ(read_file(folder / "relatorio.pdf"), "antigo");
    EXPECT_TRUE(t.events.has({"status", {"Recebendo relatorio.pdf…"}}));      // asked for
    EXPECT_TRUE(t.events.has({"status", {"Recebendo relatorio (1).pdf…"}}));  // saved as
    EXPECT_TRUE(t.events.has(
        {"notify", {"Arquivo recebido", "Salvo em:\n" + (folder / "relatorio (1).pdf").string()}}));
    auto steps = t.file_steps();
    // Sorted because the two downloads may run at the same time and log their steps interleaved;
    // "7" is the size of Notas.txt, whose content is seven bytes.
    std::sort(steps.begin(), steps.end());
    using Step = std::pair<std::string, std::string>;
    EXPECT_EQ(steps, (std::vector<Step>{{"to_technician/finished", "7"},
                                        {"to_technician/finished", "700000"},
                                        {"to_technician/started", "7"},
                                        {"to_technician/started", "700000"}}));
}

TEST(SessionTransfer,
     a_file_that_changes_on_the_host_while_sent_is_called_off_and_the_session_stays) {
    // The manual clock is used here so the engine does not take its own time-based steps while the
    // test waits for the changed file.
    Transfer t(true);
    const fs::path documents = t.host.home / "Documents";
    fs::create_directories(documents);
    // 48 MiB is far more than the sockets can buffer, so most of the file is still unsent when the
    // hook edits it.
    const std::size_t size = 48u << 20;
    write_file(documents / "grande.bin", random_content(size, 4));
    // The file changes on the host after it was hashed: while the controller reads no further
    // (its reader is inside this status event) the host can have sent only what the sockets
    // buffer, a few MiB, so the tail it reads later is the changed one.
    // The first "Recebendo" is the request's own; the second is the host's download_start.
    int receiving = 0;
    // The hook runs on the controller's reader thread, so that thread reads nothing further until
    // the edit is done; a counter is used because the first "Recebendo" status comes from the
    // request itself.
    t.events.hook = [&](const SessionRecord& record) {
        if (record.name == "status" && record.args[0] == "Recebendo grande.bin…" &&
            ++receiving == 2) {
            std::fstream file(documents / "grande.bin", std::ios::in | std::ios::out);
            // The edit lands 4 MiB before the end of the file, in the part the host has not yet
            // sent.
            file.seekp(static_cast<std::streamoff>(size - (4u << 20)));
            file << "alterado depois do hash";
        }
    };
    t.connect();
    ASSERT_TRUE(t.engine->request_download((documents / "grande.bin").string()));
    // Up to 60 s is allowed, because the whole 48 MiB may have to be transferred before the
    // mismatch can be found.
    ASSERT_TRUE(t.events.wait_for({"status", {std::string(FILE_CHANGED_ON_HOST)}},
                                  std::chrono::seconds(60)));
    EXPECT_TRUE(folder_names(received_in(t.home.path())).empty()) << "a partial file stayed";
    EXPECT_TRUE(t.events.named("notify").empty());
    EXPECT_TRUE(t.events.named("reconnecting").empty()) << "the session was ended for it";
    const auto steps = t.file_steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0],
              (std::pair<std::string, std::string>{"to_technician/started", std::to_string(size)}));
    EXPECT_EQ(steps[1].first, "to_technician/failed");
    // The failure records how much had arrived, which can be at most the full size.
    EXPECT_LE(std::stoll(steps[1].second), static_cast<long long>(size));

    // The session goes on: the next file arrives whole.
    write_file(documents / "depois.txt", "ainda conectado");
    // A second download that completes shows that the session survived the failed one.
    ASSERT_TRUE(t.engine->request_download((documents / "depois.txt").string()));
    ASSERT_TRUE(t.events.wait_for_name("notify", 1));
    EXPECT_EQ(read_file(received_in(t.home.path()) / "depois.txt"), "ainda conectado");
}

}  // namespace
}  // namespace ondalume::test
