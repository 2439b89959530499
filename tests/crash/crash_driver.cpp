// The programs that scripts/crash_safety.sh kills. Each "work" mode runs the product's own code
// in a loop and prints one line once a step has returned (the step is then acknowledged); each
// "check" mode reads what a killed run left with the product's own loaders and says whether it
// is what the acknowledged lines promise. Output lines are flushed one by one, so a SIGKILL
// loses at most the line of the step it interrupted.
//
//   state KIND DIR            KIND: identity, known_peers, settings, recent, relay_config.
//                             Prints "start V" (the version found), then "saved V" after each
//                             rewrite with the next version's content.
//   check-state KIND DIR V    The file must load and hold version V or V + 1, and the start-up
//                             clean-up of the data folder must remove the writer's temporaries.
//   queue DIR                 Appends access-log events to DIR's queue; "ack ID" after each
//                             push returned, "delivered ID" before an item is taken off the head.
//   check-queue DIR LOG       Every ID acknowledged in LOG and not delivered is in the queue; the
//                             start-up clean-up removes the writer's temporaries.
//   relay-queue DIR CONFIG RUN  The application's relay client over DIR (CONFIG: the shipped
//                             relay configuration) records access-log events as fast as it can
//                             while it delivers them; "ack RUN N" once recording N returned.
//   relay-drain DIR CONFIG    Starts the relay client over DIR again and waits until it has
//                             delivered its whole queue.
//   host HOME                 A host on a virtual desktop that allows every access; "port N".
//   upload PORT FILE HOME     The technician's session engine sends FILE: "sending" once the
//                             session is up, "done MS" once the host confirmed the file whole.
//   download PORT PATH HOME   The same for fetching the host's PATH into HOME's received files.
//   check-files DIR SHA256    Every file in DIR that is not a transfer's temporary is whole.
//   relay-load PORT CA RUN [USER PASSWORD]
//                             Registers a computer with the relay ("registered ID KEY TOKEN")
//                             and sends it access-log events one by one; "ack RUN N" after the
//                             relay accepted event N. With a technician's account, every 25th
//                             step signs in instead: "login ID ACCESS_TOKEN".
//   relay-password PORT CA USER PROVISIONAL PASSWORD   Settles a new technician's password.
//   check-relay DB LOG        PRAGMA integrity_check is ok and every acknowledged event is there.
//   check-devices PORT CA LOG Every computer registered in LOG is still known by its token, and
//                             every access token in LOG still refreshes.
//
// Exit status: 0 when the check holds, 1 with one line on standard error when it does not,
// 2 for a bad command line.

#include <sqlite3.h>

#include <QCoreApplication>
#include <QSettings>
#include <QString>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/controller/engine/session_engine.hpp"
#include "app/controller/widgets/view_settings.hpp"
#include "app/core/files/file_rules.hpp"
#include "app/core/paths.hpp"
#include "app/host/host_service.hpp"
#include "app/ui/recents.hpp"
#include "bench/support/session_events.hpp"
#include "internet/control_line.hpp"
#include "internet/event_queue.hpp"
#include "internet/relay_client.hpp"
#include "internet/relay_config.hpp"
#include "internet/relay_wire.hpp"
#include "internet/tls_stream.hpp"
#include "platform/virtual/virtual_desktop.hpp"
#include "protocol/messages.hpp"
#include "security/atomic_file.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/identity.hpp"
#include "security/known_peers.hpp"
#include "security/secret_store.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* COMPUTER_ID = "123456789";
constexpr const char* CODE = "024680";
constexpr const char* PEER_ID = "target:987654321";

struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void say(const std::string& line) {
    std::cout << line << std::endl;  // endl: flushed before the next step begins
}

void require(bool condition, const std::string& what) {
    if (!condition) {
        throw CheckFailed(what);
    }
}

long version_after(const std::string& text, const std::string& prefix) {
    if (!text.starts_with(prefix)) {
        return -1;
    }
    std::size_t end = prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    return end == prefix.size() ? -1 : std::stol(text.substr(prefix.size(), end - prefix.size()));
}

// ---- state files ----

// Every kind: the version the folder holds now (0: nothing yet), a rewrite to a version, and a
// check that the folder holds exactly the content of a version (returned), throwing otherwise.
class StateFile {
public:
    virtual ~StateFile() = default;
    virtual long current() = 0;
    virtual void save(long version) = 0;
    // Loads with the product's loader and returns the version; throws CheckFailed.
    virtual long check() = 0;
};

std::string padding(long version, std::size_t modulus, char fill) {
    return std::string(static_cast<std::size_t>(version) % modulus, fill);
}

class IdentityFile final : public StateFile {
public:
    explicit IdentityFile(fs::path dir)
        : dir_(std::move(dir)), secrets_(make_key_file_store(dir_ / "keys" / "data.key")) {}

    static std::string token(const std::string& device_id, long version) {
        return "v" + std::to_string(version) + "-" + device_id + "-" + padding(version, 200, 't');
    }

    long current() override {
        identity_ = load_or_create_identity(dir_, secrets_);
        return std::max(0L, version_after(identity_.device_token, "v"));
    }
    void save(long version) override {
        identity_.set_device_token(token(identity_.device_id, version));
    }
    long check() override {
        const bool existed = fs::exists(dir_ / "identity.json");
        DeviceIdentity loaded;
        try {
            loaded = load_or_create_identity(dir_, secrets_);
        } catch (const std::exception& error) {
            throw CheckFailed(std::string("identity.json não carrega: ") + error.what());
        }
        if (!existed) {
            return 0;
        }
        const long version = std::max(0L, version_after(loaded.device_token, "v"));
        require(version == 0 || loaded.device_token == token(loaded.device_id, version),
                "identity.json: device_token mistura versões");
        return version;
    }

private:
    fs::path dir_;
    std::shared_ptr<SecretKeyStore> secrets_;
    DeviceIdentity identity_;
};

class KnownPeersFile final : public StateFile {
public:
    explicit KnownPeersFile(fs::path dir) : dir_(std::move(dir)) {}

    static std::string key() { return base64url_encode(Bytes(32, 0x5a)); }
    static std::string label(long version) {
        return "versão " + std::to_string(version) + " " + padding(version, 100, 'k');
    }

    long current() override {
        peers_ = load_known_peers(dir_);
        return version_of(*peers_);
    }
    void save(long version) override { peers_->remember(PEER_ID, key(), label(version)); }
    long check() override {
        std::shared_ptr<KnownPeers> loaded;
        try {
            loaded = load_known_peers(dir_);
        } catch (const std::exception& error) {
            throw CheckFailed(std::string("known_peers.json não carrega: ") + error.what());
        }
        return version_of(*loaded);
    }

private:
    static long version_of(const KnownPeers& peers) {
        const auto record = peers.record(PEER_ID);
        if (!record) {
            return 0;
        }
        const long version = version_after(record->label, "versão ");
        require(version > 0 && record->label == label(version) && record->public_key == key(),
                "known_peers.json: registro mistura versões");
        return version;
    }

    fs::path dir_;
    std::shared_ptr<KnownPeers> peers_;
};

class RecentFile final : public StateFile {
public:
    explicit RecentFile(fs::path dir) : file_(recents_file(dir)) {}

    static std::string id(long version) { return std::to_string(100000000 + version % 900000000); }
    static std::vector<RecentEntry> content(long version) {
        std::vector<RecentEntry> items;
        for (long v = std::max(1L, version - 20); v <= version; ++v) {
            items = with_access(std::move(items), id(v), "Computador " + std::to_string(v),
                                "14/03/2024 09:05");
        }
        return items;
    }

    long current() override { return check(); }
    void save(long version) override { save_recents(file_, content(version)); }
    long check() override {
        const auto items = load_recents(file_);
        if (items.empty()) {
            require(!fs::exists(file_), "recent.json existe e carrega vazio");
            return 0;
        }
        const long version = std::stol(items.front().id) - 100000000;
        require(items == content(version), "recent.json mistura versões");
        return version;
    }

private:
    fs::path file_;
};

class RelayConfigFile final : public StateFile {
public:
    explicit RelayConfigFile(fs::path dir)
        : dir_(std::move(dir)), secrets_(make_key_file_store(dir_ / "keys" / "data.key")) {}

    long current() override {
        config_ = load();
        return check();
    }
    void save(long version) override {
        config_["host"] = "relay" + std::to_string(version) + ".exemplo.com.br";
        config_["port"] = 1000 + version % 60000;
        config_["enrollment_token"] = "cadastro-" + std::to_string(version);
        config_["observacao"] = padding(version, 300, 'r');
        save_relay_config(config_, dir_ / RELAY_CONFIG_FILE, *secrets_);
    }
    long check() override {
        const bool existed = fs::exists(dir_ / RELAY_CONFIG_FILE);
        const RelayConfig loaded = load();
        const std::string host = loaded.value("host", std::string());
        const long version = version_after(host, "relay");
        if (!existed) {
            return 0;
        }
        require(version > 0, "relay_config.json não carrega: host '" + host + "'");
        require(loaded.value("port", 0L) == 1000 + version % 60000 &&
                    loaded.value("enrollment_token", std::string()) ==
                        "cadastro-" + std::to_string(version) &&
                    loaded.value("observacao", std::string()) == padding(version, 300, 'r'),
                "relay_config.json mistura versões");
        return version;
    }

private:
    RelayConfig load() {
        return load_relay_config(dir_ / "shipped" / RELAY_CONFIG_FILE, dir_ / RELAY_CONFIG_FILE,
                                 secrets_.get());
    }

    fs::path dir_;
    std::shared_ptr<SecretKeyStore> secrets_;
    RelayConfig config_;
};

// The session panel's choices in the per-user settings store (XDG_CONFIG_HOME decides where).
// Nine combinations: a version is known modulo nine, enough to tell two neighbours apart.
class SettingsFile final : public StateFile {
public:
    static std::pair<QString, QString> content(long version) {
        const auto modes = view_choices();
        const auto presets = quality_choices();
        return {modes[static_cast<int>(version % 3)].key,
                presets[static_cast<int>((version / 3) % 3)].key};
    }

    // The stored pair as a version 0..8 (no pair stored reads as the defaults, version 0).
    long current() override {
        check();
        for (long version = 0; version < 9; ++version) {
            if (loaded_ == content(version)) {
                return version;
            }
        }
        return 0;
    }
    void save(long version) override {
        const auto [mode, preset] = content(version);
        store_view_mode(mode);
        store_quality_preset(preset);
    }
    long check() override {
        QSettings raw(QSettings::NativeFormat, QSettings::UserScope, "Pedravale", "Ondalume");
        require(raw.status() == QSettings::NoError, "configurações não carregam");
        loaded_ = {load_view_mode(), load_quality_preset()};
        if (!raw.contains("view/mode")) {
            require(!fs::exists(raw.fileName().toStdString()) || raw.allKeys().isEmpty(),
                    "configurações sem view/mode");
            return 0;
        }
        return 1;  // some pair is stored; matches() says whether it is the right one
    }
    // The first store of a step done, the second not.
    bool matches(long version) const {
        const auto now = content(version);
        const auto next = content(version + 1);
        return loaded_ == now || loaded_ == next ||
               loaded_ == std::pair<QString, QString>{next.first, now.second};
    }

private:
    std::pair<QString, QString> loaded_;
};

std::unique_ptr<StateFile> state_file(const std::string& kind, const fs::path& dir) {
    if (kind == "identity") return std::make_unique<IdentityFile>(dir);
    if (kind == "known_peers") return std::make_unique<KnownPeersFile>(dir);
    if (kind == "recent") return std::make_unique<RecentFile>(dir);
    if (kind == "relay_config") return std::make_unique<RelayConfigFile>(dir);
    if (kind == "settings") return std::make_unique<SettingsFile>();
    throw std::invalid_argument("tipo de arquivo desconhecido: " + kind);
}

int run_state(const std::string& kind, const fs::path& dir) {
    create_private_folder(dir);
    auto file = state_file(kind, dir);
    long version = file->current();
    say("start " + std::to_string(version));
    for (;;) {
        file->save(++version);
        say("saved " + std::to_string(version));
    }
}

// What the application does first at start-up (prepare_data_dir) must take away every temporary
// the killed writer left, and leave nothing that could be taken for a state file.
void require_clean_start(const fs::path& dir) {
    prepare_data_dir(dir);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        require(!is_temporary_name(name) && !name.ends_with(".tmp"),
                "temporário deixado pelo processo morto ficou após o início: " + name);
    }
}

int check_state(const std::string& kind, const fs::path& dir, long acknowledged) {
    auto file = state_file(kind, dir);
    const long found = file->check();
    if (kind == "settings") {
        // Qt's own store, outside the data folder: no start-up clean-up of ours applies.
        auto* settings = static_cast<SettingsFile*>(file.get());
        require(
            found == 0 ? acknowledged == 0 : settings->matches(acknowledged),
            "configurações não são a versão " + std::to_string(acknowledged) + " nem a seguinte");
        return 0;
    }
    require_clean_start(dir);
    require(found == acknowledged || found == acknowledged + 1,
            kind + ": versão " + std::to_string(found) + ", confirmada " +
                std::to_string(acknowledged));
    return 0;
}

// ---- access-log queue ----

int run_queue(const fs::path& dir) {
    create_private_folder(dir);
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    EventQueue queue(dir, now());
    say("start " + std::to_string(queue.size()));
    for (long n = 1;; ++n) {
        EventItem item = make_event_item("carga", "", json{{"n", n}}, now());
        const std::string id = item.id;
        queue.push(std::move(item));
        say("ack " + id);
        // A relay takes the oldest now and then, as the delivery loop does, so the file
        // stays short and removals are killed too.
        if (queue.size() > 64) {
            const auto head = queue.head();
            say("delivered " + head->id);
            queue.remove_head(head->id);
        }
    }
}

int check_queue(const fs::path& dir, const fs::path& log) {
    std::ifstream in(log);
    std::set<std::string> waiting;
    std::string word;
    std::string id;
    while (in >> word >> id) {
        if (word == "ack") {
            waiting.insert(id);
        } else if (word == "delivered") {
            waiting.erase(id);
        }
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Every line of the file must be an item: a torn line would be skipped by the loader.
    std::ifstream file(dir / EVENT_QUEUE_FILE, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string content = text.str();
    require(content.empty() || content.back() == '\n', "fila termina no meio de uma linha");
    const auto lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    EventQueue queue(dir, now);
    require(queue.size() == lines, "fila com linhas que não carregam");
    std::set<std::string> present;
    for (const auto& item : queue.items()) {
        present.insert(item.id);
    }
    std::size_t lost = 0;
    for (const auto& acknowledged : waiting) {
        lost += present.count(acknowledged) == 0 ? 1 : 0;
    }
    require(lost == 0, std::to_string(lost) + " de " + std::to_string(waiting.size()) +
                           " eventos confirmados faltam na fila");
    require_clean_start(dir);
    return 0;
}

// The application's own path: RelayClient records into the queue and delivers to the relay.
class QuietRelayEvents final : public RelayEvents {
public:
    void internet_status(const std::string&, bool) override {}
    void notify(const std::string&, const std::string&) override {}
};

int run_relay_queue(const fs::path& dir, const fs::path& shipped, const std::string& run,
                    bool record) {
    create_private_folder(dir);
    DeviceIdentity identity =
        load_or_create_identity(dir, make_key_file_store(dir / "keys" / "data.key"));
    QuietRelayEvents events;
    RelayClientOptions options;
    options.queue_dir = dir;
    options.writable_config = dir / RELAY_CONFIG_FILE;
    RelayClient client(identity.device_id, identity, {}, events, shipped, "2.2.0", "client",
                       options);
    client.start();
    say("start " + std::to_string(client.pending_events()));
    if (!record) {
        const bool empty = client.flush_events(std::chrono::seconds(60));
        say("flushed " + std::to_string(client.pending_events()));
        client.stop();
        require(empty, "a fila não foi entregue ao relay");
        return 0;
    }
    for (long n = 1;; ++n) {
        client.record_event("carga", "", json{{"run", std::stol(run)}, {"n", n}});
        say("ack " + run + " " + std::to_string(n));
    }
}

// ---- transfers ----

int run_host(const fs::path& home) {
    create_private_folder(home);
    AllowingHostEvents events;
    auto desktop = VirtualDesktop::create({{0, 0, 640, 480, true}}, {20, 30, 40});
    HostOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    options.display_name = "bancada";
    options.home = home;
    options.capture_factory = [desktop] { return desktop->make_capture(); };
    options.input = desktop;
    options.new_pin = [] { return std::string(CODE); };
    HostService host(COMPUTER_ID, CODE, Ed25519PrivateKey::generate(), load_known_peers(home),
                     events, options);
    host.start();
    say("port " + std::to_string(host.port()));
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    host.stop();
    return 0;
}

DeviceIdentity technician_identity(const fs::path& folder) {
    DeviceIdentity identity;
    identity.path = folder / "identity.json";
    identity.private_key = Ed25519PrivateKey::generate();
    std::uint64_t number = 0;
    for (const std::uint8_t b : random_bytes(8)) {
        number = (number << 8) | b;
    }
    identity.device_id = std::to_string(100'000'000 + number % 900'000'000);
    return identity;
}

int run_transfer(std::uint16_t port, const fs::path& home, bool upload, const std::string& path) {
    create_private_folder(home);
    PeerRecord peer;
    peer.name = "bancada";
    peer.ip = "127.0.0.1";
    peer.port = port;
    SessionOptions options;
    options.home = home;
    WaitingEvents watch;
    SessionEngine engine(std::move(peer), COMPUTER_ID, CODE, technician_identity(home), "bancada",
                         &watch, {}, options);
    engine.start();
    int status = 0;
    try {
        require(watch.wait_frames(1, std::chrono::seconds(30)), "sem sessão: " + watch.failure());
        say("sending");
        const auto began = std::chrono::steady_clock::now();
        if (upload) {
            require(engine.send_files({path}) == SendFilesResult::started, "envio não começou");
            require(watch.wait_status(STATUS_FILE_SENT + fs::path(path).filename().string(),
                                      std::chrono::seconds(120)),
                    "envio não confirmado: " + watch.failure());
        } else {
            require(engine.request_download(path), "pedido de arquivo não enviado");
            require(watch.wait_notes(1, std::chrono::seconds(120)),
                    "arquivo não recebido: " + watch.failure());
        }
        say("done " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - began)
                                         .count()));
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        status = 1;
    }
    engine.detach_events();
    engine.disconnect();
    engine.join();
    return status;
}

// A transfer's temporary: "<final name>.<12 hex>.part".
bool is_transfer_temporary(const std::string& name) {
    if (!name.ends_with(".part") || name.size() < 19) {
        return false;
    }
    const std::string hex = name.substr(name.size() - 17, 12);
    return name[name.size() - 18] == '.' && std::all_of(hex.begin(), hex.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

int check_files(const fs::path& dir, const std::string& sha256) {
    if (!fs::exists(dir)) {
        return 0;
    }
    std::size_t whole = 0;
    std::size_t temporaries = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (is_transfer_temporary(name)) {
            ++temporaries;
            continue;
        }
        require(!name.ends_with(".part") && !name.ends_with(".tmp"),
                "temporário com nome de arquivo final: " + name);
        require(file_sha256(entry.path()) == sha256, "arquivo final incompleto: " + name);
        ++whole;
    }
    say("whole " + std::to_string(whole) + " temporaries " + std::to_string(temporaries));
    return 0;
}

// ---- relay database ----

json relay_exchange(std::uint16_t port, const fs::path& ca, const json& line) {
    auto stream = TlsStream::connect("127.0.0.1", port, ca, std::chrono::seconds(10), "localhost");
    send_control(*stream, line);
    json reply = recv_control(*stream);
    stream->close();
    return reply;
}

// With a user and password, every 25th step is a sign-in instead of an event (a sign-in costs a
// password hash, far more than an event).
int run_relay_load(std::uint16_t port, const fs::path& ca, const std::string& run,
                   const std::string& user, const std::string& password) {
    const std::string id = std::to_string(700000000 + std::stol(run) % 100000000);
    const std::string key = base64url_encode(Ed25519PrivateKey::generate().public_raw());
    const auto exchange = [&](const json& line) { return relay_exchange(port, ca, line); };
    relay_wire::Registration registration;
    registration.id = id;
    registration.name = "Carga";
    registration.role = "client";
    registration.version = "2.2.0";
    registration.public_key = key;
    const json registered = exchange(relay_wire::control_line(registration));
    const std::string token = registered.value("device_token", std::string());
    require(!token.empty(), "cadastro recusado: " + registered.dump());
    // The tokens are throw-away ones of a throw-away relay; the check signs in with them again.
    say("registered " + id + " " + key + " " + token);
    for (long n = 1;; ++n) {
        if (!user.empty() && n % 25 == 0) {
            const json reply = exchange(relay_wire::login_line(id, user, password, ""));
            const std::string access = reply.value("access_token", std::string());
            require(!access.empty(), "login recusado: " + reply.dump());
            say("login " + id + " " + access);
            continue;
        }
        const json reply = exchange(relay_wire::audit_line(
            id, key, token, "", "carga", json{{"run", std::stol(run)}, {"n", n}}, ""));
        require(reply.value("ok", false), "evento recusado: " + reply.dump());
        say("ack " + run + " " + std::to_string(n));
    }
}

// Replaces the provisional password that add-technician printed.
int run_relay_password(std::uint16_t port, const fs::path& ca, const std::string& user,
                       const std::string& provisional, const std::string& password) {
    // The relay takes sign-ins only from a computer it knows.
    relay_wire::Registration registration;
    registration.id = "700000000";
    registration.name = "Console";
    registration.role = "client";
    registration.version = "2.2.0";
    registration.public_key = base64url_encode(Ed25519PrivateKey::generate().public_raw());
    const json registered = relay_exchange(port, ca, relay_wire::control_line(registration));
    require(registered.value("ok", false), "cadastro recusado: " + registered.dump());
    const json reply = relay_exchange(
        port, ca, relay_wire::change_password_line("700000000", user, provisional, "", password));
    require(reply.value("ok", false), "troca de senha recusada: " + reply.dump());
    return 0;
}

int check_relay(const fs::path& db_file, const fs::path& log) {
    std::ifstream in(log);
    std::set<std::pair<long, long>> acknowledged;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        long run = 0;
        long n = 0;
        if (words >> word >> run >> n && word == "ack") {
            acknowledged.insert({run, n});
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw CheckFailed("banco do relay não abre");
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    sqlite3_busy_timeout(db, 5000);
    const auto rows = [&](const char* sql) {
        std::vector<std::string> out;
        sqlite3_stmt* statement = nullptr;
        require(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK,
                std::string("consulta falhou: ") + sqlite3_errmsg(db));
        int step = 0;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(statement);
        require(step == SQLITE_DONE, std::string("consulta falhou: ") + sqlite3_errmsg(db));
        return out;
    };
    const auto integrity = rows("PRAGMA integrity_check");
    require(integrity == std::vector<std::string>{"ok"},
            "integrity_check: " + (integrity.empty() ? std::string() : integrity.front()));
    std::set<std::pair<long, long>> stored;
    for (const auto& detail : rows("SELECT detail FROM audit_log WHERE event = 'carga'")) {
        const json value = json::parse(detail, nullptr, false);
        if (value.is_object()) {
            stored.insert({value.value("run", 0L), value.value("n", 0L)});
        }
    }
    std::size_t lost = 0;
    for (const auto& event : acknowledged) {
        lost += stored.count(event) == 0 ? 1 : 0;
    }
    require(lost == 0, std::to_string(lost) + " de " + std::to_string(acknowledged.size()) +
                           " eventos confirmados faltam no banco");
    say("stored " + std::to_string(stored.size()));
    return 0;
}

// Every computer the relay registered before a kill is still known by the token it was given, and
// every access token a sign-in returned still works.
int check_devices(std::uint16_t port, const fs::path& ca, const fs::path& log) {
    std::ifstream in(log);
    std::string line;
    std::size_t devices = 0;
    std::size_t logins = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        std::string id;
        std::string key;
        std::string token;
        if (!(words >> word >> id >> key)) {
            continue;
        }
        if (word == "login") {
            const json reply = relay_exchange(
                port, ca, relay_wire::token_line(relay_wire::mode::REFRESH, id, key));
            require(reply.value("ok", false),
                    "um login confirmado perdeu o token de acesso: " + reply.dump());
            ++logins;
            continue;
        }
        if (word != "registered" || !(words >> token)) {
            continue;
        }
        const json reply = relay_exchange(
            port, ca,
            relay_wire::audit_line(id, key, token, "", "verificacao", json::object(), ""));
        require(reply.value("ok", false),
                "o computador " + id + " perdeu o cadastro confirmado: " + reply.dump());
        ++devices;
    }
    say("devices " + std::to_string(devices) + " logins " + std::to_string(logins));
    return 0;
}

int run(const std::vector<std::string>& args) {
    const auto arg = [&](std::size_t i) -> const std::string& {
        if (i >= args.size()) {
            throw std::invalid_argument("faltam argumentos para " + args[0]);
        }
        return args[i];
    };
    const auto port = [&](std::size_t i) { return static_cast<std::uint16_t>(std::stoi(arg(i))); };
    const std::string& mode = arg(0);
    if (mode == "state") return run_state(arg(1), arg(2));
    if (mode == "check-state") return check_state(arg(1), arg(2), std::stol(arg(3)));
    if (mode == "queue") return run_queue(arg(1));
    if (mode == "check-queue") return check_queue(arg(1), arg(2));
    if (mode == "relay-queue") return run_relay_queue(arg(1), arg(2), arg(3), true);
    if (mode == "relay-drain") return run_relay_queue(arg(1), arg(2), "0", false);
    if (mode == "host") return run_host(arg(1));
    if (mode == "upload") return run_transfer(port(1), arg(3), true, arg(2));
    if (mode == "download") return run_transfer(port(1), arg(3), false, arg(2));
    if (mode == "check-files") return check_files(arg(1), arg(2));
    if (mode == "relay-load") {
        return run_relay_load(port(1), arg(2), arg(3), args.size() > 5 ? arg(4) : "",
                              args.size() > 5 ? arg(5) : "");
    }
    if (mode == "relay-password")
        return run_relay_password(port(1), arg(2), arg(3), arg(4), arg(5));
    if (mode == "check-relay") return check_relay(arg(1), arg(2));
    if (mode == "check-devices") return check_devices(port(1), arg(2), arg(3));
    throw std::invalid_argument("modo desconhecido: " + mode);
}

}  // namespace
}  // namespace ondalume

int main(int argc, char** argv) {
    // QSettings needs no event loop, but Qt wants an application object for its file paths.
    QCoreApplication application(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "uso: ondalume_crash_driver MODO ARGUMENTOS...\n";
        return 2;
    }
    try {
        return ondalume::run(args);
    } catch (const ondalume::CheckFailed& failure) {
        std::cerr << "FALHA: " << failure.what() << "\n";
        return 1;
    } catch (const std::invalid_argument& error) {
        std::cerr << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "FALHA: " << error.what() << "\n";
        return 1;
    }
}
