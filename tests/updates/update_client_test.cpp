// The update client against real HTTPS servers on 127.0.0.1 with a throw-away authority.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "tests/support/temp_dir.hpp"
#include "tests/updates/test_https_server.hpp"
#include "tests/updates/test_signing.hpp"
#include "updates/installer.hpp"
#include "updates/update_check.hpp"

namespace ondalume {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The path every test serves its manifest at under a base URL; the first test checks that the
// client requests exactly this path.
const std::string MANIFEST_PATH = "/manifests/technician-linux.json";

// Returns the message of any std::exception thrown by body, or an empty string. A gtest ASSERT
// inside body returns without throwing, so it shows as a test failure rather than as a message.
std::string error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// Sorted file names; a missing folder yields an empty list because the error code is ignored,
// which lets tests assert that nothing was created.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Waits (bounded) for a file that a started process writes.
bool wait_for_file(const fs::path& file) {
    // Polls every 10 ms for up to 10 seconds, since the installer runs as its own process and
    // finishes at an unknown time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A stand-in installer: records its arguments and whether descriptor 37 (left open without
// close-on-exec by the test) reached it, then exits. Padding after "exit" is never read.
std::string installer_script(const fs::path& record, std::size_t padding = 0) {
    // Writing to a .tmp name and renaming it means wait_for_file only ever sees a complete record.
    // Each argument goes on its own line, followed by leak=yes or leak=no.
    std::string script =
        "#!/bin/sh\nif [ -e /proc/$$/fd/37 ]; then leak=yes; else leak=no; fi\n"
        "printf '%s\\n' \"$@\" \"leak=$leak\" > '" +
        record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
        "'\nexit 0\n";
    // Padding after exit lets a test make the file span several download chunks without changing
    // what the shell runs.
    script += std::string(padding, '#');
    return script;
}

// Starts an installer through start with descriptor 37 open and returns what the installer saw.
std::string run_installer(const fs::path& record, const std::function<void()>& start) {
    // The copy at 37 is the only open descriptor for the file; closing 37 after start returns
    // leaves the record to show whether the launched installer inherited it.
    const int spare = ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(::dup2(spare, 37), 37);  // dup2 leaves close-on-exec off
    ::close(spare);
    start();
    ::close(37);
    // A readable message instead of an empty string makes a failed launch obvious in the EXPECT_EQ
    // output.
    if (!wait_for_file(record)) return "installer did not run";
    return test::read_file(record);
}

// The three switches apply_update and apply_rollback are expected to pass, one per line, and then
// proof that descriptor 37 was not inherited.
const std::string EXPECTED_INSTALLER_RUN =
    "/SILENT\n/CLOSEAPPLICATIONS\n/RESTARTAPPLICATIONS\nleak=no\n";

// The PKI is made once per suite so openssl runs only once; each test gets a new signing key, two
// TLS servers on their own ports and an empty data folder.
class UpdateClient : public ::testing::Test {
protected:
    // Runs before any fixture object is built, so pki_ is filled in by the time primary_ and
    // fallback_ are initialised from it.
    static void SetUpTestSuite() {
        pki_dir_ = new test::TempDir();
        pki_ = test::make_test_pki(pki_dir_->path());
    }
    static void TearDownTestSuite() {
        delete pki_dir_;
        pki_dir_ = nullptr;
    }

    // Removes proxy variables from the environment so they cannot affect connections to the
    // loopback servers. It then pins only this test's key, clears the default base URL and trusts
    // the test authority's certificate.
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
        options_.pinned_keys = {test::public_key_text(key_)};
        options_.default_base_url = "";
        options_.ca_file = pki_.ca_file;
    }

    // Size and lower-case SHA-256 describe body, and the installer URL points at the primary
    // server. Tests edit these fields before signing them with published.
    json manifest(const std::string& version, const std::string& body = "installer") const {
        return {{"version", version},
                {"size", body.size()},
                {"sha256", hex_lower(sha256(as_bytes(body)))},
                {"installer_url", primary_.url("/dl/Ondalume_Setup.exe")},
                {"platform", "linux"},
                {"role", "technician"}};
    }
    // Signs the canonical form with the pinned key and returns the serialized JSON that a server
    // would publish.
    std::string published(const json& fields) const {
        return test::signed_copy(fields, key_).dump();
    }
    // base_url ends in a slash while fallback_base_url does not, so the client is exercised with
    // both forms.
    json settings() const {
        return {{"base_url", primary_.url("/")}, {"fallback_base_url", fallback_.url()}};
    }
    // The installed version defaults to 2.2.0, the version the newer-or-not cases compare against.
    std::optional<json> check(const json& update_settings, const char* current = "2.2.0") {
        return check_for_update(update_settings, current, "linux", "technician", options_);
    }

    static test::TempDir* pki_dir_;
    static test::TestPki pki_;

    Ed25519PrivateKey key_ = Ed25519PrivateKey::generate();
    UpdateClientOptions options_;
    // Member initialisers read the static pki_, which SetUpTestSuite has already filled in.
    test::TestHttpServer primary_{pki_};
    test::TestHttpServer fallback_{pki_};
    test::TempDir data_;
};

// Static members are defined here and filled in by SetUpTestSuite.
test::TempDir* UpdateClient::pki_dir_ = nullptr;
test::TestPki UpdateClient::pki_;

TEST_F(UpdateClient, returns_only_a_newer_signed_manifest) {
    const std::pair<const char*, bool> cases[] = {
        {"2.3.0", true}, {"2.10", true}, {"2.2", false}, {"2.2.0.0", false}, {"2.1.9", false}};
    for (const auto& [version, newer] : cases) {
        const auto fields = manifest(version);
        primary_.serve(MANIFEST_PATH, published(fields));
        const auto found = check(settings());
        ASSERT_EQ(found.has_value(), newer) << version;
        if (newer) {
            EXPECT_EQ(found->at("version"), version);
        }
    }
    // The log holds requests from all five checks; the first must carry the manifest path and the
    // client's User-Agent, and the fallback must never be asked because every primary answer was
    // valid.
    const auto requests = primary_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().path, MANIFEST_PATH);
    EXPECT_EQ(requests.front().user_agent, "Ondalume-Updater/1");
    EXPECT_TRUE(fallback_.requests().empty());
}

// Transport and parse failures (no route, 500, non-JSON, invalid UTF-8, refused connection) move
// on to the fallback's signed 3.0 manifest. A readable manifest that is refused (bad signature,
// wrong platform, too large) raises its error without asking the fallback.
TEST_F(UpdateClient, falls_back_only_after_transport_failures) {
    struct Case {
        const char* name;
        std::function<void(test::TestHttpServer&)> first_base;
        bool first_reachable;
        const char* expected_error;  // "" when the fallback's manifest is returned
    };
    // Builds a case setup that routes MANIFEST_PATH to body with status; both are captured by
    // value so the lambda stays valid in the cases array.
    const auto serve = [](std::string body, int status = 200) {
        return [body, status](test::TestHttpServer& server) {
            server.serve(MANIFEST_PATH, body, status);
        };
    };
    // A key that is not pinned gives a well-formed but untrusted signature.
    auto other_key = Ed25519PrivateKey::generate();
    const Case cases[] = {
        {"not_found", [](test::TestHttpServer&) {}, true, ""},
        {"server_error", serve("oops", 500), true, ""},
        {"not_json", serve("<html>"), true, ""},
        {"not_utf8", serve("{\"a\":\"\xFF\"}"), true, ""},
        {"connection_refused", [](test::TestHttpServer&) {}, false, ""},
        {"bad_signature", serve(test::signed_copy(manifest("9.0"), other_key).dump()), true,
         "Assinatura da atualização é inválida"},
        {"other_platform", serve(published([&] {
             // Only the platform is changed, and the result is signed with the pinned key, so the
             // platform check alone can refuse it.
             auto m = manifest("9.0");
             m["platform"] = "macos";
             return m;
         }())),
         true, "Esta atualização não é para este sistema"},
        {"too_large", serve(std::string(MAX_MANIFEST_SIZE + 1, ' ')), true,
         "Manifesto de atualização muito grande"},
    };
    fallback_.serve(MANIFEST_PATH, published(manifest("3.0")));
    for (const auto& c : cases) {
        // A fresh server per case starts with no routes and an empty log.
        test::TestHttpServer first(pki_);
        c.first_base(first);
        // Clears the shared fallback's log so the count checked below belongs to this case alone.
        fallback_.clear_requests();
        auto update_settings = settings();
        // Port 1 on loopback has no listener in the test setup, so the connection is refused.
        update_settings["base_url"] =
            c.first_reachable ? first.url() : std::string("https://127.0.0.1:1");
        const auto error = error_of([&] {
            const auto found = check(update_settings);
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->at("version"), "3.0");
        });
        EXPECT_EQ(error, c.expected_error) << c.name;
        // An expected error means the fallback must not have been contacted; otherwise exactly one
        // request went to it.
        EXPECT_EQ(fallback_.requests().size(), c.expected_error[0] == '\0' ? 1u : 0u) << c.name;
    }
}

TEST_F(UpdateClient, remembers_the_newest_manifest_and_refuses_a_replayed_older_one) {
    // A server (or whoever sits between it and this computer) serves manifests in turn; the
    // check remembers the newest one it accepted in the data folder.
    constexpr std::int64_t NOW = 1'800'000'000;
    options_.history_file = data_ / UPDATE_HISTORY_FILE;
    // A fixed clock makes the issued_at offsets and the future-skew limit exact.
    options_.now = [] { return NOW; };
    // An undated manifest simply omits issued_at.
    const auto dated = [&](const char* version, std::optional<std::int64_t> issued_at) {
        auto fields = manifest(version);
        if (issued_at) fields["issued_at"] = *issued_at;
        return published(fields);
    };
    const char* const OLDER = "Manifesto de atualização mais antigo que o último aceito";
    struct Step {
        const char* name;
        std::string served;
        const char* error;           // "" when accepted
        const char* offered;         // version offered, "" for none
        ManifestHistory remembered;  // after the step
    };
    // Undated 2.4 is remembered with no date, and undated 2.3 is refused by version. Dated 2.6
    // replaces it, and the same manifest again is accepted. Dated 2.5 from an hour earlier and
    // undated 2.4 are both refused. 2.2 issued at NOW is accepted and remembered because its date
    // is later, though it is not newer than 2.2.0. One dated more than MANIFEST_CLOCK_SKEW ahead
    // is refused.
    const Step steps[] = {
        {"an older server, undated", dated("2.4", std::nullopt), "", "2.4", {std::nullopt, "2.4"}},
        {"undated, lower version", dated("2.3", std::nullopt), OLDER, "", {std::nullopt, "2.4"}},
        {"dated", dated("2.6", NOW - 3600), "", "2.6", {NOW - 3600, "2.6"}},
        {"the same again", dated("2.6", NOW - 3600), "", "2.6", {NOW - 3600, "2.6"}},
        {"replay of an older dated one", dated("2.5", NOW - 7200), OLDER, "", {NOW - 3600, "2.6"}},
        {"replay of the undated one", dated("2.4", std::nullopt), OLDER, "", {NOW - 3600, "2.6"}},
        {"newer, nothing to install", dated("2.2", NOW), "", "", {NOW, "2.2"}},
        {"from the far future",
         dated("9.0", NOW + MANIFEST_CLOCK_SKEW + 60),
         "Manifesto de atualização emitido no futuro; confira o relógio do computador",
         "",
         {NOW, "2.2"}},
    };
    // Steps run in order and each relies on the history left by the one before.
    for (const auto& step : steps) {
        primary_.serve(MANIFEST_PATH, step.served);
        const auto error = error_of([&] {
            const auto found = check(settings());
            EXPECT_EQ(found ? found->at("version").get<std::string>() : "", step.offered)
                << step.name;
        });
        EXPECT_EQ(error, step.error) << step.name;
        EXPECT_EQ(load_manifest_history(options_.history_file), step.remembered) << step.name;
        EXPECT_TRUE(fallback_.requests().empty()) << step.name << ": a refusal is not a failure";
    }
    // The history file must be readable and writable by its owner only.
    EXPECT_EQ(fs::status(options_.history_file).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    // No temporary or extra files may remain in the data folder after saving.
    EXPECT_EQ(files_in(data_.path()), std::vector<std::string>{UPDATE_HISTORY_FILE});
}

TEST(ManifestHistoryFile, reads_only_what_it_wrote) {
    test::TempDir folder;
    const auto file = folder / UPDATE_HISTORY_FILE;
    EXPECT_EQ(load_manifest_history(file), ManifestHistory{}) << "missing";
    // Each saved history, including an empty one, must load back unchanged.
    const ManifestHistory written[] = {{1'800'000'000, "2.6.1"}, {std::nullopt, "2.4"}, {}};
    for (const auto& history : written) {
        save_manifest_history(file, history);
        EXPECT_EQ(load_manifest_history(file), history);
    }
    // A non-numeric or negative date, a version with a suffix, or a top-level array makes the
    // whole file load as empty. A null date and a missing version are kept as no date and an empty
    // version.
    const std::pair<const char*, ManifestHistory> hand_written[] = {
        {"", {}},
        {"[]", {}},
        {R"({"issued_at": "ontem", "version": "2.6"})", {}},
        {R"({"issued_at": 10, "version": "2.6-beta"})", {}},
        {R"({"issued_at": -5, "version": "2.6"})", {}},
        {R"({"issued_at": null, "version": "2.6"})", {std::nullopt, "2.6"}},
        {R"({"issued_at": 10})", {10, ""}},
    };
    for (const auto& [text, expected] : hand_written) {
        test::write_file(file, text);
        EXPECT_EQ(load_manifest_history(file), expected) << text;
    }
    // Content that would otherwise parse is refused by its size alone once padded past anything
    // save writes.
    test::write_file(file, R"({"issued_at": 10, "version": "2.6")" + std::string(5000, ' ') + "}");
    EXPECT_EQ(load_manifest_history(file), ManifestHistory{}) << "larger than any we write";
}

// With no routes both servers answer 404; each is asked once, and the reported status is that of
// the last server tried.
TEST_F(UpdateClient, reports_the_last_transport_failure_when_no_server_answers) {
    const auto error = error_of([&] { check(settings()); });
    EXPECT_EQ(error, "Não foi possível falar com o servidor de atualização: HTTP 404");
    EXPECT_EQ(primary_.requests().size(), 1u);
    EXPECT_EQ(fallback_.requests().size(), 1u);
}

// A public key in the settings does not replace pinned keys; with none pinned, the check fails
// before contacting any server.
TEST_F(UpdateClient, refuses_without_keys_before_any_request) {
    options_.pinned_keys = {};
    auto update_settings = settings();
    update_settings["public_key"] = test::public_key_text(key_);
    EXPECT_EQ(error_of([&] { check(update_settings); }),
              "Servidor de atualização ou chave pública não configurado");
    EXPECT_TRUE(primary_.requests().empty());
}

TEST_F(UpdateClient, enforces_the_manifest_size_limit_on_the_body) {
    const auto body = published(manifest("3.0"));
    const std::pair<std::size_t, const char*> cases[] = {
        {MAX_MANIFEST_SIZE, ""},
        {MAX_MANIFEST_SIZE + 1, "Manifesto de atualização muito grande"},
    };
    // Padding the same signed text to exactly MAX_MANIFEST_SIZE passes and one more byte fails;
    // this assumes the signed body is no longer than the limit.
    for (const auto& [size, expected] : cases) {
        // JSON allows trailing blanks, so the signed content stays the same.
        primary_.serve(MANIFEST_PATH, body + std::string(size - body.size(), ' '));
        EXPECT_EQ(error_of([&] { EXPECT_TRUE(check(settings()).has_value()); }), expected) << size;
    }
}

// A direct manifest_url over plain HTTP is refused before any request, and accepted once
// allow_insecure_dev is set.
TEST_F(UpdateClient, uses_plain_http_only_in_insecure_mode) {
    test::TestHttpServer plain;
    plain.serve("/m.json", published(manifest("3.0")));
    json update_settings = {{"manifest_url", plain.url("/m.json")}};
    EXPECT_EQ(error_of([&] { check(update_settings); }), "Atualizações exigem HTTPS");
    EXPECT_TRUE(plain.requests().empty());

    update_settings["allow_insecure_dev"] = true;
    const auto found = check(update_settings);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->at("version"), "3.0");
}

// With no CA file the handshake must fail, which surfaces as the connection error prefix; rfind at
// position 0 checks that the message starts with it.
TEST_F(UpdateClient, does_not_trust_a_server_outside_the_given_authority) {
    options_.ca_file = "";  // the system's store does not know the test authority
    primary_.serve(MANIFEST_PATH, published(manifest("3.0")));
    const auto error = error_of([&] { check(settings()); });
    EXPECT_EQ(error.rfind("Não foi possível falar com o servidor de atualização: ", 0), 0u)
        << error;
}

TEST_F(UpdateClient, keeps_only_an_installer_of_the_signed_size_and_digest) {
    const std::string good(1500, 'x');
    struct Case {
        const char* name;
        std::string served;
        const char* expected;
    };
    // Too many bytes and too few or wrong bytes give different errors; much_larger spans three
    // chunks, so the size limit must be applied while downloading, not only at the end.
    const Case cases[] = {
        {"one_byte_over", good + "x", "Download excedeu o tamanho assinado"},
        {"much_larger", std::string(3 * INSTALLER_CHUNK_SIZE, 'x'),
         "Download excedeu o tamanho assinado"},
        {"one_byte_short", good.substr(1), "Atualização incompleta ou com hash divergente"},
        {"other_digest", std::string(1500, 'y'), "Atualização incompleta ou com hash divergente"},
        {"not_found", "", "HTTP 404"},
    };
    const auto fields = manifest("3.0", good);
    for (const auto& c : cases) {
        // The empty case stands for a missing file and serves a 404 instead.
        if (c.served.empty()) {
            primary_.serve("/dl/Ondalume_Setup.exe", "gone", 404);
        } else {
            primary_.serve("/dl/Ondalume_Setup.exe", c.served);
        }
        EXPECT_EQ(
            error_of([&] { download_installer(fields, settings(), data_.path(), {}, options_); }),
            c.expected)
            << c.name;
        // After any failure nothing, not even a partial file, may remain in the updates folder.
        EXPECT_EQ(files_in(data_ / "updates"), std::vector<std::string>{}) << c.name;
    }
    auto insecure = fields;
    // An HTTP installer URL is refused even though the manifest itself arrived over HTTPS.
    insecure["installer_url"] = "http://127.0.0.1:1/dl/x.exe";
    EXPECT_EQ(
        error_of([&] { download_installer(insecure, settings(), data_.path(), {}, options_); }),
        "Atualizações exigem HTTPS");
}

TEST_F(UpdateClient, downloads_and_starts_an_installer_with_an_upper_case_digest) {
    const auto record = data_ / "installer-ran.txt";
    // Padding makes the body 2 chunks plus more than 12345 bytes, so the download takes three
    // reads.
    const std::string body = installer_script(record, 2 * INSTALLER_CHUNK_SIZE + 12345);
    auto fields = manifest("3.0", body);
    auto digest = fields["sha256"].get<std::string>();
    // The digest is upper-cased before signing, so the client must compare hex digits
    // case-insensitively.
    for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    fields["sha256"] = digest;
    primary_.serve(MANIFEST_PATH, published(fields));
    primary_.serve("/dl/Ondalume_Setup.exe", body);
    // An earlier complete installer of the same name is replaced.
    fs::create_directories(data_ / "updates");
    test::write_file(data_ / "updates" / "Ondalume_Setup.exe", "older");

    std::vector<int> progress;
    const auto update = check_and_download(
        settings(), "2.2.0", data_.path(), [&](int percent) { progress.push_back(percent); },
        "linux", "technician", options_);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->installer, data_ / "updates" / "Ondalume_Setup.exe");
    EXPECT_EQ(update->manifest.at("version"), "3.0");
    EXPECT_EQ(test::read_file(update->installer), body);
    EXPECT_EQ(files_in(data_ / "updates"), std::vector<std::string>{"Ondalume_Setup.exe"});
    const auto size = body.size();
    // With size just over two chunks, the reports are 100C/size truncated (below 50), 200C/size
    // truncated (below 100), then 100 after the short last chunk, where C is INSTALLER_CHUNK_SIZE.
    EXPECT_EQ(progress,
              (std::vector<int>{static_cast<int>(INSTALLER_CHUNK_SIZE * 100 / size),
                                static_cast<int>(2 * INSTALLER_CHUNK_SIZE * 100 / size), 100}));

    // Windows runs the installer here; on this system it is started the same way.
    fs::permissions(update->installer, fs::perms::owner_all);
    // apply_update must pass the three switches and must not let descriptor 37 reach the
    // installer.
    EXPECT_EQ(run_installer(record, [&] { apply_update(update->installer); }),
              EXPECTED_INSTALLER_RUN);

    // Once 3.0 is installed, the same manifest offers nothing.
    EXPECT_FALSE(
        check_and_download(settings(), "3.0", data_.path(), {}, "linux", "technician", options_)
            .has_value());
}

// Changes environment variables for one test and puts them back.
class ScopedEnv {
public:
    // Keeps name as a pointer, so it must outlive the object, as string literals do. Any old value
    // is copied before the change.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back the old value, or unsets the variable if there was none before.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// PROGRAMDATA takes precedence, and a role adds a subfolder. Without PROGRAMDATA the state lives
// under HOME/.ondalume.
TEST(InstallerState, lives_under_program_data_or_home_per_role) {
    test::TempDir program_data;
    test::TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    {
        // Restored at the end of this block, before the outer scope unsets the variable.
        ScopedEnv env("PROGRAMDATA", program_data.path().string());
        EXPECT_EQ(installer_state_dir("technician"),
                  program_data / "Ondalume" / "updates" / "technician");
        EXPECT_EQ(installer_state_dir(), program_data / "Ondalume" / "updates");
    }
    ScopedEnv env("PROGRAMDATA", std::nullopt);
    EXPECT_EQ(installer_state_dir("client"), home / ".ondalume" / "updates" / "client");
}

TEST(InstallerState, rolls_back_only_with_the_roles_previous_installer) {
    test::TempDir program_data;
    ScopedEnv env("PROGRAMDATA", program_data.path().string());
    EXPECT_FALSE(rollback_available("technician"));
    EXPECT_EQ(error_of([] { apply_rollback("technician"); }),
              "Nenhuma versão anterior está disponível");

    const auto folder = installer_state_dir("technician");
    // A directory with the installer's name does not count as an available rollback.
    fs::create_directories(folder / ROLLBACK_INSTALLER_NAME);  // a folder is not an installer
    EXPECT_FALSE(rollback_available("technician"));
    fs::remove(folder / ROLLBACK_INSTALLER_NAME);

    const auto record = program_data / "rollback-ran.txt";
    test::write_file(folder / ROLLBACK_INSTALLER_NAME, installer_script(record));
    fs::permissions(folder / ROLLBACK_INSTALLER_NAME, fs::perms::owner_all);
    EXPECT_TRUE(rollback_available("technician"));
    // Rollback state is kept per role, so another role sees nothing.
    EXPECT_FALSE(rollback_available("client"));
    EXPECT_EQ(run_installer(record, [] { apply_rollback("technician"); }), EXPECTED_INSTALLER_RUN);
}

TEST(InstallerState, reports_an_installer_that_cannot_start) {
    test::TempDir folder;
    // A file without execute permission must produce the start error rather than a silent success.
    test::write_file(folder / "setup.exe", "not executable");
    EXPECT_EQ(error_of([&] {
                  apply_update(folder / "setup.exe");
              }).rfind("Não foi possível iniciar o instalador", 0),
              0u);
}

}  // namespace
}  // namespace ondalume
