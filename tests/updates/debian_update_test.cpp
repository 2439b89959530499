// Applying an update on a Debian-family system: a real .deb made by dpkg-deb, served with its
// signed manifest by a real HTTPS server with a throw-away authority, downloaded, checked again,
// handed to the privilege prompt, kept, and rolled back. Only pkexec is a stand-in: a script that
// records what it was asked to run (and what the file held at that moment) and answers as told.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "security/crypto.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/updates/test_https_server.hpp"
#include "tests/updates/test_signing.hpp"
#include "updates/debian_update.hpp"
#include "updates/installer.hpp"

namespace ondalume {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The manifest is served only at this path, so check_and_download with just a base_url must find
// it there.
const std::string MANIFEST_PATH = "/manifests/client-linux.json";
// Every refused or failed install message shown below ends with this suffix, saying nothing was
// changed.
const char* const UNCHANGED = "; a versão instalada continua a mesma";

// Returns what() of any std::exception, or an empty string when body returns normally; other
// exception types pass through.
std::string error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// Wraps a path in single quotes for /bin/sh; the paths used here hold no single quote.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // Decodes std::system's wait status into the exit code, giving -1 when the shell did not exit
    // normally, for example when killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A real Debian package, built with dpkg-deb.
std::string make_deb(const fs::path& folder, const std::string& package,
                     const std::string& version) {
    // Stages DEBIAN/control and a VERSION file under folder/package-version, then builds
    // folder/package_version.deb; --root-owner-group makes the packaged files root-owned. An empty
    // string comes back when dpkg-deb fails or is absent, which SetUp reports.
    const fs::path root = folder / (package + "-" + version);
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "usr/share/doc" / package);
    test::write_file(root / "DEBIAN/control", "Package: " + package + "\nVersion: " + version +
                                                  "\nArchitecture: " + debian_architecture() +
                                                  "\nMaintainer: Teste <teste@example.invalid>\n"
                                                  "Description: pacote de teste\n versao " +
                                                  version + "\n");
    test::write_file(root / "usr/share/doc" / package / "VERSION", version + "\n");
    const fs::path deb = folder / (package + "_" + version + ".deb");
    if (shell("dpkg-deb --root-owner-group --build " + quoted(root) + " " + quoted(deb) +
              " >/dev/null 2>&1") != 0) {
        return {};
    }
    return test::read_file(deb);
}

std::string sha_of(const std::string& bytes) {
    // Lower-case hex, the form the helper accepts; the upper-case case in InstallHelper is
    // refused.
    return hex_lower(sha256(as_bytes(bytes)));
}

class DebianUpdate : public ::testing::Test {
protected:
    // The authority and the three packages are built once for the whole suite; the folders are
    // heap-allocated so they live until TearDownTestSuite removes them.
    static void SetUpTestSuite() {
        pki_dir_ = new test::TempDir();
        pki_ = test::make_test_pki(pki_dir_->path());
        packages_ = new test::TempDir();
        deb_30_ = make_deb(packages_->path(), "ondalume-client", "3.0");
        deb_31_ = make_deb(packages_->path(), "ondalume-client", "3.1");
        deb_other_ = make_deb(packages_->path(), "outro-programa", "1.0");
    }
    static void TearDownTestSuite() {
        delete pki_dir_;
        delete packages_;
    }

    void SetUp() override {
        // An empty 3.0 package means dpkg-deb could not run, and every test stops here.
        ASSERT_FALSE(deb_30_.empty()) << "dpkg-deb could not build the test packages";
        // Proxy settings are cleared so downloads go straight to the local HTTPS server.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        // The client trusts only this test's key and the throw-away authority's CA file, and
        // records history in the test's data folder.
        client_.pinned_keys = {test::public_key_text(key_)};
        client_.default_base_url = "";
        client_.ca_file = pki_.ca_file;
        client_.history_file = data_ / UPDATE_HISTORY_FILE;
        // pkexec points at the recording script that answer_with writes, and state_dir is where
        // installed, previous and pending copies are kept.
        options_.pkexec = data_ / "pkexec";
        // The helper as it ships; the stand-in prompt runs it only where a case asks for that.
        options_.helper = test::source_dir() / "packaging" / "linux" / "ondalume-install-update";
        options_.state_dir = data_ / "updates";
        options_.pinned_keys = client_.pinned_keys;
        options_.role = "client";
        // By default the prompt answers success without running anything.
        answer_with(0);
    }

    // The stand-in prompt: records its arguments, then the SHA-256 of the package (the fourth
    // argument) as it is at that moment, and exits with `status`. With `run_helper` it runs the
    // command it was given instead, as the real pkexec would after authentication.
    void answer_with(int status, bool run_helper = false) {
        // The script writes each argument on its own line, then appends the SHA-256 of $3, the
        // package path, as it is at that moment. Records thus read: helper, action, package path,
        // digest passed in, digest of the file; a matching pair shows the file was unchanged when
        // the prompt ran.
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quoted(record_) +
                             "\nsha256sum \"$3\" | cut -d ' ' -f 1 >> " + quoted(record_) + "\n";
        // With run_helper the script execs its arguments, running the real helper without root
        // instead of exiting with `status`.
        script += run_helper ? "exec \"$@\"\n" : "exit " + std::to_string(status) + "\n";
        test::write_file(options_.pkexec, script);
        // owner_all makes the script executable. Removing the old record means a record exists
        // afterwards only if the prompt was reached.
        fs::permissions(options_.pkexec, fs::perms::owner_all);
        fs::remove(record_);
    }

    // The fields stay unsigned here; `file` sets the download path, and its .deb suffix is what
    // the "not a .deb" case replaces.
    json manifest(const std::string& version, const std::string& deb,
                  const std::string& file = "ondalume-client.deb") const {
        return {{"version", version},
                {"size", deb.size()},
                {"sha256", sha_of(deb)},
                {"installer_url", server_.url("/dl/" + file)},
                {"platform", "linux"},
                {"role", "client"},
                {"architecture", debian_architecture()}};
    }

    // Publishes version with its package and runs a check and download as the application does.
    DownloadedUpdate publish_and_download(const std::string& version, const std::string& deb) {
        // The manifest and package are published under matching names, then checked against
        // running version 2.2.0 so 3.x counts as newer. A missing update records a failure and
        // returns an empty DownloadedUpdate.
        const auto fields = manifest(version, deb, "ondalume-client_" + version + ".deb");
        server_.serve(MANIFEST_PATH, test::signed_copy(fields, key_).dump());
        server_.serve("/dl/ondalume-client_" + version + ".deb", deb);
        auto update = check_and_download(json{{"base_url", server_.url()}}, "2.2.0", data_.path(),
                                         {}, "linux", "client", client_);
        EXPECT_TRUE(update.has_value()) << version;
        return update ? *update : DownloadedUpdate{};
    }

    // Returns an empty list when the prompt never wrote a record.
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path kept(const char* which) const { return options_.state_dir / which / "package.deb"; }

    static test::TempDir* pki_dir_;
    static test::TestPki pki_;
    static test::TempDir* packages_;
    static std::string deb_30_, deb_31_, deb_other_;

    // Each test signs with its own new key, so manifests from other tests never verify.
    Ed25519PrivateKey key_ = Ed25519PrivateKey::generate();
    test::TestHttpServer server_{pki_};
    test::TempDir data_;
    // record_ is declared after data_, so data_ is already built when this initializer runs.
    fs::path record_ = data_ / "pkexec-record.txt";
    UpdateClientOptions client_;
    DebianUpdateOptions options_;
};

// Out-of-class definitions for the static members shared across the suite.
test::TempDir* DebianUpdate::pki_dir_ = nullptr;
test::TestPki DebianUpdate::pki_;
test::TempDir* DebianUpdate::packages_ = nullptr;
std::string DebianUpdate::deb_30_;
std::string DebianUpdate::deb_31_;
std::string DebianUpdate::deb_other_;

TEST_F(DebianUpdate, installs_through_the_prompt_keeps_the_previous_package_and_goes_back) {
    // 3.0 arrives: downloaded, checked again, handed over, kept as the installed package.
    const auto first = publish_and_download("3.0", deb_30_);
    // The download is stored under data_/updates with the file name from installer_url.
    EXPECT_EQ(first.installer, data_ / "updates" / "ondalume-client_3.0.deb");
    install_debian_update(first.installer, first.manifest, options_);
    // The prompt ran the shipped helper with action install, the downloaded path and its digest,
    // and the file still matched that digest when asked.
    EXPECT_EQ(recorded(), (std::vector<std::string>{options_.helper.string(), "install",
                                                    first.installer.string(), sha_of(deb_30_),
                                                    sha_of(deb_30_)}));
    EXPECT_EQ(test::read_file(kept("installed")), deb_30_);
    // After the first install only an installed copy exists, so rollback is refused.
    EXPECT_FALSE(debian_rollback_available(options_)) << "nothing before 3.0 was kept";
    EXPECT_EQ(error_of([&] { rollback_debian_update(options_); }),
              "Nenhuma versão anterior está disponível");

    // 3.1 arrives: 3.0 becomes the previous package.
    const auto second = publish_and_download("3.1", deb_31_);
    install_debian_update(second.installer, second.manifest, options_);
    EXPECT_EQ(recorded().at(1), "install");
    EXPECT_EQ(recorded().at(3), sha_of(deb_31_));
    EXPECT_EQ(test::read_file(kept("installed")), deb_31_);
    // The second install moves the installed 3.0 to previous and keeps 3.1 as installed.
    EXPECT_EQ(test::read_file(kept("previous")), deb_30_);
    EXPECT_TRUE(debian_rollback_available(options_));
    for (const char* which : {"installed", "previous"}) {
        // Both kept packages must be readable and writable by their owner only (mode 0600).
        EXPECT_EQ(fs::status(kept(which)).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write)
            << which;
    }

    // "Reverter atualização": the kept 3.0 goes through the same prompt, allowed to go down.
    rollback_debian_update(options_);
    // Rollback hands the previous copy to the same helper with action rollback; afterwards the
    // installed and previous copies have swapped.
    EXPECT_EQ(recorded(), (std::vector<std::string>{options_.helper.string(), "rollback",
                                                    kept("previous").string(), sha_of(deb_30_),
                                                    sha_of(deb_30_)}));
    EXPECT_EQ(test::read_file(kept("installed")), deb_30_);
    EXPECT_EQ(test::read_file(kept("previous")), deb_31_);
}

TEST_F(DebianUpdate, a_package_changed_after_the_download_never_reaches_the_prompt) {
    const auto update = publish_and_download("3.0", deb_30_);
    std::string changed = deb_30_;
    // Flips the lowest bit of the middle byte, leaving the size unchanged.
    changed[changed.size() / 2] ^= 0x01;
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"one byte changed", [&] { test::write_file(update.installer, changed); }},
        {"one byte more", [&] { test::write_file(update.installer, deb_30_ + "x"); }},
        {"cut short", [&] { test::write_file(update.installer, deb_30_.substr(1)); }},
        {"gone", [&] { fs::remove(update.installer); }},
    };
    // The damages hit the same file in turn, each overwriting the last; removal comes last because
    // the writes before it recreate the file.
    for (const auto& c : cases) {
        c.damage();
        EXPECT_EQ(
            error_of([&] { install_debian_update(update.installer, update.manifest, options_); }),
            "Atualização incompleta ou com hash divergente")
            << c.name;
        EXPECT_FALSE(fs::exists(record_)) << c.name << ": the prompt was never shown";
        // No installed folder shows nothing was kept from a refused install.
        EXPECT_FALSE(fs::exists(options_.state_dir / "installed")) << c.name;
    }
}

TEST_F(DebianUpdate, refuses_a_manifest_for_another_system_before_anything_runs) {
    const auto update = publish_and_download("3.0", deb_30_);
    const std::pair<const char*, std::function<void(json&)>> cases[] = {
        {"another architecture", [](json& m) { m["architecture"] = "s390x-imaginario"; }},
        {"no architecture", [](json& m) { m.erase("architecture"); }},
        {"not a .deb",
         [&](json& m) { m["installer_url"] = server_.url("/dl/Ondalume_Setup.exe"); }},
    };
    // Each case edits a fresh copy of the downloaded manifest; every one is refused with the same
    // message and the prompt never runs.
    for (const auto& [name, edit] : cases) {
        json manifest = update.manifest;
        edit(manifest);
        EXPECT_EQ(error_of([&] { install_debian_update(update.installer, manifest, options_); }),
                  "Esta atualização não é para este sistema")
            << name;
        EXPECT_FALSE(fs::exists(record_)) << name;
    }
}

TEST_F(DebianUpdate, every_failed_install_says_why_and_keeps_what_was_kept) {
    // With 3.0 installed, each case tries 3.1 under a different prompt outcome.
    const auto first = publish_and_download("3.0", deb_30_);
    install_debian_update(first.installer, first.manifest, options_);
    const auto second = publish_and_download("3.1", deb_31_);
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string message;
    } cases[] = {
        {"prompt dismissed", [&] { answer_with(PKEXEC_DISMISSED); },
         std::string("A instalação não foi autorizada") + UNCHANGED},
        {"not authorized", [&] { answer_with(PKEXEC_NOT_AUTHORIZED); },
         std::string("A instalação não foi autorizada") + UNCHANGED},
        {"helper refused", [&] { answer_with(HELPER_REFUSED); },
         std::string("O pacote da atualização foi recusado na verificação final") + UNCHANGED},
        {"apt-get failed", [&] { answer_with(100); },
         std::string("A instalação da atualização falhou (código 100)") + UNCHANGED +
             ". Detalhes em " + (options_.state_dir / "install.log").string()},
        {"the real helper: package not installed here", [&] { answer_with(0, true); },
         std::string("O pacote da atualização foi recusado na verificação final") + UNCHANGED},
        {"no pkexec", [&] { options_.pkexec = data_ / "missing" / "pkexec"; },
         std::string("O pkexec não está disponível neste computador; instale o pacote pkexec "
                     "para atualizar") +
             UNCHANGED},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_EQ(
            error_of([&] { install_debian_update(second.installer, second.manifest, options_); }),
            c.message)
            << c.name;
        // Every failure leaves 3.0 installed, no previous copy, and the downloaded 3.1 intact.
        EXPECT_EQ(test::read_file(kept("installed")), deb_30_) << c.name;
        EXPECT_FALSE(fs::exists(options_.state_dir / "previous")) << c.name;
        EXPECT_EQ(test::read_file(second.installer), deb_31_) << c.name << ": kept for a retry";
    }
}

TEST_F(DebianUpdate, a_kept_package_is_used_again_only_while_it_still_verifies) {
    const auto first = publish_and_download("3.0", deb_30_);
    install_debian_update(first.installer, first.manifest, options_);
    const auto second = publish_and_download("3.1", deb_31_);
    install_debian_update(second.installer, second.manifest, options_);
    ASSERT_TRUE(debian_rollback_available(options_));
    // The record from the installs is cleared so a later record would mean the rollback reached
    // the prompt.
    fs::remove(record_);

    const fs::path manifest_file = options_.state_dir / "previous" / "manifest.json";
    const std::string kept_manifest = test::read_file(manifest_file);
    const auto other_key = Ed25519PrivateKey::generate();
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"package changed", [&] { test::write_file(kept("previous"), deb_other_); }},
        {"package and digest changed, signature no longer matches",
         [&] {
             test::write_file(kept("previous"), deb_other_);
             auto manifest = json::parse(kept_manifest);
             manifest["sha256"] = sha_of(deb_other_);
             manifest["size"] = deb_other_.size();
             test::write_file(manifest_file, manifest.dump());
         }},
        {"signed by someone else",
         [&] {
             test::write_file(kept("previous"), deb_other_);
             auto manifest = json::parse(kept_manifest);
             manifest.erase("signature");
             manifest["sha256"] = sha_of(deb_other_);
             manifest["size"] = deb_other_.size();
             test::write_file(manifest_file, test::signed_copy(manifest, other_key).dump());
         }},
        {"manifest gone", [&] { fs::remove(manifest_file); }},
    };
    for (const auto& c : cases) {
        c.damage();
        EXPECT_FALSE(debian_rollback_available(options_)) << c.name;
        EXPECT_EQ(error_of([&] { rollback_debian_update(options_); }),
                  "Nenhuma versão anterior está disponível")
            << c.name;
        EXPECT_FALSE(fs::exists(record_)) << c.name;
        // The kept package and manifest are restored and checked valid again, so each case starts
        // from a working rollback.
        test::write_file(kept("previous"), deb_30_);
        test::write_file(manifest_file, kept_manifest);
        fs::remove(record_);
        ASSERT_TRUE(debian_rollback_available(options_)) << c.name << ": restored";
    }
}

TEST_F(DebianUpdate, a_download_waits_for_the_answer_with_its_verified_manifest) {
    const char* const NONE = "Nenhuma atualização baixada aguarda instalação";
    const auto update = publish_and_download("3.0", deb_30_);
    const fs::path pending = options_.state_dir / "pending.json";
    // Before keep_pending_manifest there is no pending.json, so even the real download is refused.
    EXPECT_EQ(error_of([&] { install_pending_update(update.installer, options_); }), NONE);

    keep_pending_manifest(update.manifest, options_);
    // The pending manifest is stored with mode 0600.
    EXPECT_EQ(fs::status(pending).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string kept_text = test::read_file(pending);
    const auto other_key = Ed25519PrivateKey::generate();
    const struct {
        const char* name;
        std::function<void()> change;
        fs::path package;
    } refused[] = {
        {"another file", [] {}, data_ / "updates" / "ondalume-client_3.1.deb"},
        {"signed by someone else",
         [&] {
             auto manifest = update.manifest;
             manifest.erase("signature");
             test::write_file(pending, test::signed_copy(manifest, other_key).dump());
         },
         update.installer},
        {"for another role",
         [&] {
             auto manifest = update.manifest;
             manifest.erase("signature");
             manifest["role"] = "technician";
             test::write_file(pending, test::signed_copy(manifest, key_).dump());
         },
         update.installer},
    };
    for (const auto& c : refused) {
        c.change();
        EXPECT_EQ(error_of([&] { install_pending_update(c.package, options_); }), NONE) << c.name;
        EXPECT_FALSE(fs::exists(record_)) << c.name;
        test::write_file(pending, kept_text);
    }

    // With the untouched pending manifest and its own package the install reaches the prompt and
    // pending.json is removed.
    install_pending_update(update.installer, options_);
    EXPECT_EQ(recorded().at(1), "install");
    EXPECT_EQ(recorded().at(2), update.installer.string());
    EXPECT_FALSE(fs::exists(pending)) << "answered";
    EXPECT_EQ(test::read_file(kept("installed")), deb_30_);
}

TEST_F(DebianUpdate, quitting_stops_the_wait_and_leaves_everything_kept_as_it_was) {
    const auto update = publish_and_download("3.0", deb_30_);
    auto cancel = std::make_shared<WaitCancel>();
    // The cancel is set before the install starts.
    cancel->cancel();
    options_.cancel = cancel;
    EXPECT_EQ(error_of([&] { install_debian_update(update.installer, update.manifest, options_); }),
              "O Ondalume foi fechado antes do fim da instalação");
    // Once cancelled, the prompt never runs, nothing is kept as installed, and the download stays
    // as it was.
    EXPECT_FALSE(fs::exists(record_)) << "nothing is started once quitting began";
    EXPECT_FALSE(fs::exists(options_.state_dir / "installed"));
    EXPECT_EQ(test::read_file(update.installer), deb_30_);
}

TEST(WaitForProgram, reports_how_the_program_ended_and_keeps_its_output) {
    test::TempDir folder;
    const fs::path output = folder / "output.log";
    const struct {
        const char* script;
        int status;
    } cases[] = {
        {"echo um", 0},
        {"echo dois; exit 3", 3},
        {"echo tres; kill -9 $$", 128 + 9},
    };
    WaitCancel cancel;
    for (const auto& c : cases) {
        // Both overloads are checked: without a cancel the status comes back directly, with one it
        // is wrapped in an optional.
        EXPECT_EQ(run_and_wait("/bin/sh", {"-c", c.script}, output), c.status) << c.script;
        EXPECT_EQ(run_and_wait("/bin/sh", {"-c", c.script}, output, cancel),
                  std::optional<int>(c.status))
            << c.script;
    }
    // Output is appended, not replaced: each script ran twice, so each word appears twice.
    EXPECT_EQ(test::read_file(output), "um\num\ndois\ndois\ntres\ntres\n");
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    // A program that cannot be started throws std::system_error.
    EXPECT_THROW(run_and_wait(folder / "missing", {}, output), std::system_error);
}

TEST(WaitForProgram, a_cancel_ends_the_wait_and_leaves_the_program_running) {
    test::TempDir folder;
    const fs::path started = folder / "started";
    WaitCancel cancel;
    // Starting at -1 means a nullopt afterwards can only come from run_and_wait returning on the
    // cancel.
    std::optional<int> result{-1};
    std::thread waiter([&] {
        result =
            run_and_wait("/bin/sh", {"-c", "echo $$ > '" + started.string() + "'; exec sleep 600"},
                         folder / "output.log", cancel);
    });
    // Bounded wait for the program to be under way.
    for (int i = 0; i < 1000 && test::read_file(started).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string pid_text = test::read_file(started);
    ASSERT_FALSE(pid_text.empty()) << "the program did not start";
    cancel.cancel();
    waiter.join();
    EXPECT_EQ(result, std::nullopt);
    // exec keeps the shell's pid for sleep, so kill with signal 0 shows the program is still alive
    // after the cancel; the test then kills and reaps it itself.
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    EXPECT_EQ(::kill(pid, 0), 0) << "the program was left to run";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    // Once cancelled, nothing more is started.
    EXPECT_EQ(run_and_wait("/bin/sh", {"-c", "touch '" + (folder / "second").string() + "'"},
                           folder / "output.log", cancel),
              std::nullopt);
    EXPECT_FALSE(fs::exists(folder / "second"));
}

// The helper itself, run directly: what it refuses before apt-get is ever started.
TEST(InstallHelper, refuses_anything_but_the_verified_installed_ondalume_package) {
    test::TempDir folder;
    // The helper is run directly with sh, without root, against packages built in a private
    // folder.
    const fs::path helper = test::source_dir() / "packaging" / "linux" / "ondalume-install-update";
    const std::string ours = make_deb(folder.path(), "ondalume-client", "3.0");
    const std::string other = make_deb(folder.path(), "outro-programa", "1.0");
    ASSERT_FALSE(ours.empty());
    const fs::path ours_file = folder / "ondalume-client_3.0.deb";
    const fs::path other_file = folder / "outro-programa_1.0.deb";
    const fs::path link = folder / "link.deb";
    // A symlink to our own package is refused as if the file did not exist.
    fs::create_symlink(ours_file, link);
    const struct {
        const char* name;
        std::string arguments;
        int status;
        const char* message;
    } cases[] = {
        {"no arguments", "", HELPER_USAGE, "usage"},
        {"unknown action", "remove " + quoted(ours_file) + " " + sha_of(ours), HELPER_USAGE,
         "unknown action"},
        {"wrong digest", "install " + quoted(ours_file) + " " + sha_of(other), HELPER_REFUSED,
         "the package changed after it was verified"},
        {"upper-case digest", "install " + quoted(ours_file) + " " + std::string(64, 'A'),
         HELPER_REFUSED, "not a SHA-256"},
        {"relative path", "install ondalume-client_3.0.deb " + sha_of(ours), HELPER_REFUSED,
         "not an absolute path"},
        {"a link", "install " + quoted(link) + " " + sha_of(ours), HELPER_REFUSED,
         "no such package file"},
        {"another package", "install " + quoted(other_file) + " " + sha_of(other), HELPER_REFUSED,
         "not an Ondalume application package: outro-programa"},
        {"ours, but not installed here", "rollback " + quoted(ours_file) + " " + sha_of(ours),
         HELPER_REFUSED, "ondalume-client is not the Ondalume package installed here"},
    };
    for (const auto& c : cases) {
        const fs::path output = folder / "output.txt";
        // stdout and stderr go to one file, so the phrase may appear on either stream.
        const int status =
            shell("sh " + quoted(helper) + " " + c.arguments + " > " + quoted(output) + " 2>&1");
        EXPECT_EQ(status, c.status) << c.name << "\n" << test::read_file(output);
        EXPECT_NE(test::read_file(output).find(c.message), std::string::npos)
            << c.name << "\n"
            << test::read_file(output);
    }
}

}  // namespace
}  // namespace ondalume
