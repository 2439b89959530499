/*
 * Runs the relay server and other programs as child processes for the relay client tests, and
 * drives them through pipes and the server's administrator subcommands. ChildProgram forks and
 * execs a program, writes lines to its input, reads lines from its output under a deadline, and
 * reaps it on kill or destruction. RelayServerProcess writes a JSON configuration, starts the
 * server, learns its port from the first output line, and then writes that port into the
 * configuration so a restart reuses it; admin runs separate processes against the same database.
 * Technician computes six-digit TOTP codes from its otpauth secret. RecordingRelayEvents keeps
 * status and notice calls under a mutex for waiting threads, and Installation assembles one
 * device's folders, identity and lazily built relay client.
 */
#include "tests/internet/relay_fixture.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "security/secret_store.hpp"

namespace ondalume::test {

namespace {

// Starts a program with pipes on its standard input and output.
int spawn(const std::vector<std::string>& arguments, int& in_fd, int& out_fd) {
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the executed program; dup2 in the child clears
    // that flag on the new standard descriptors, so only stdin and stdout stay open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // argv is built before fork, so the child only has to call dup2 and execvp; the pointers stay
    // valid because `arguments` outlives the call.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const int pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    // The caller writes to in_fd, which feeds the child's standard input, and reads from out_fd,
    // which carries its standard output.
    in_fd = in_pipe[1];
    ::close(out_pipe[1]);
    out_fd = out_pipe[0];
    return pid;
}

int wait_exit(int pid) {
    int status = 0;
    // Retries when a signal interrupts waitpid, so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its code; death by signal gives 128 plus the signal number, for example
    // SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Decodes in any letter case and skips every character outside A-Z, a-z and 2-7, such as '='
// padding. Each character adds 5 bits, and a byte is emitted as soon as 8 are buffered. For "ME":
// 12<<5|4 = 388 and bits = 10, so it emits (388>>2)&0xFF = 97 and keeps 2 bits.
std::vector<std::uint8_t> base32_decode(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a';
        } else if (c >= '2' && c <= '7') {
            value = c - '2' + 26;
        } else {
            continue;  // padding
        }
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            // Only the low `bits` bits are still pending; older bits shifted out of the 32-bit
            // buffer are no longer used.
            out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

}  // namespace

// The TempDir is declared first, so it is created before the PKI and destroyed after it. C++ makes
// first-use initialisation of these statics thread-safe.
const RelayPki& shared_relay_pki() {
    static TempDir dir;
    static const RelayPki pki = make_test_pki(dir.path());
    return pki;
}

// ---- ChildProgram ----

ChildProgram::ChildProgram(const std::vector<std::string>& arguments) {
    // Its standard error stays the test's, so ctest shows it with a failure.
    pid_ = spawn(arguments, in_fd_, out_fd_);
}

// A program that is still running is killed outright, so a failed test never leaves a child
// behind.
ChildProgram::~ChildProgram() {
    if (pid_ > 0) {
        kill_and_wait(SIGKILL);
    }
}

void ChildProgram::write_line(const std::string& line) {
    // Partial writes are looped over until the whole line, newline included, is in the pipe.
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
        if (n <= 0) {
            throw std::runtime_error("the program no longer reads its input");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Bytes read past the first newline stay in pending_ for the next call. For example, reading
// "a\nb\n" returns "a" and keeps "b\n". The remaining time is recomputed on each pass, so
// `timeout` bounds the whole call, not each read.
std::string ChildProgram::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd entry{out_fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            throw std::runtime_error("no line from the program in time");
        }
        char buffer[512];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        // Zero means the child closed its output (end of file), so no further line can arrive.
        if (n <= 0) {
            throw std::runtime_error("the program ended");
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Returns -1 once the child has been reaped. Setting pid_ to -1 makes later calls and the
// destructor do nothing.
int ChildProgram::kill_and_wait(int signal) {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, signal);
    const int status = wait_exit(pid_);
    pid_ = -1;
    ::close(in_fd_);
    ::close(out_fd_);
    return status;
}

// ---- RelayServerProcess ----

RelayServerProcess::RelayServerProcess(const std::filesystem::path& dir, const RelayPki& pki,
                                       const nlohmann::json& extra_config)
    : config_file_(dir / "relay.json"), db_(dir / "relay.db") {
    // Port 0 lets the server choose a free port. Keys in extra_config replace these defaults
    // through update.
    nlohmann::json config = {{"listen_address", "127.0.0.1"},
                             {"port", 0},
                             {"cert_file", pki.cert_file.string()},
                             {"key_file", pki.key_file.string()},
                             {"db_path", db_.string()}};
    config.update(extra_config);
    write_file(config_file_, config.dump(2));
    _start();
    // From now on the server comes back on the same port.
    config["port"] = port_;
    write_file(config_file_, config.dump(2));
}

RelayServerProcess::~RelayServerProcess() {
    stop();
}

void RelayServerProcess::_start() {
    program_ = std::make_unique<ChildProgram>(std::vector<std::string>{
        ONDALUME_RELAY_BINARY, "serve", "--config", config_file_.string()});
    const std::string line = program_->read_line(30s);
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) {
        throw std::runtime_error("unexpected first line from ondalume-relay: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

void RelayServerProcess::stop() {
    if (program_) {
        program_->kill_and_wait(SIGTERM);
        program_.reset();
    }
}

void RelayServerProcess::restart() {
    stop();
    // The port was just released by this same server; give a lingering socket a moment.
    for (int attempt = 0;; ++attempt) {
        try {
            _start();
            return;
        } catch (const std::exception&) {
            program_.reset();
            if (attempt == 20) {
                throw;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
}

CommandResult RelayServerProcess::admin(std::vector<std::string> arguments) const {
    // The subcommand must come first (arguments must not be empty). {"show-log","--limit","1000"}
    // becomes {binary,"show-log","--db",db,"--limit","1000"}.
    arguments.insert(arguments.begin() + 1, {"--db", db_.string()});
    arguments.insert(arguments.begin(), ONDALUME_RELAY_BINARY);
    return run_command(arguments);
}

std::string RelayServerProcess::make_enrollment_code() const {
    const auto made = admin({"make-enrollment-code", "--expires-hours", "2"});
    const std::string code = line_value(made.out, "Código de cadastro: ");
    // Fails when the command exits non-zero or no output line carries the code's label.
    if (made.exit_code != 0 || code.empty()) {
        throw std::runtime_error("make-enrollment-code failed: " + made.err);
    }
    return code;
}

std::vector<RelayServerProcess::LogEntry> RelayServerProcess::access_log() const {
    const auto shown = admin({"show-log", "--limit", "1000"});
    if (shown.exit_code != 0) {
        throw std::runtime_error("show-log failed: " + shown.err);
    }
    std::vector<LogEntry> entries;
    std::size_t start = 0;
    while (start < shown.out.size()) {
        std::size_t end = shown.out.find('\n', start);
        if (end == std::string::npos) {
            end = shown.out.size();
        }
        const std::string line = shown.out.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> fields;
        std::size_t from = 0;
        // Only the first five tab-separated fields are split off. The rest of the line, tabs
        // included, is parsed as the JSON detail, and field 0 is not kept.
        for (int i = 0; i < 5; ++i) {
            const std::size_t tab = line.find('\t', from);
            if (tab == std::string::npos) {
                break;
            }
            fields.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        // Lines with fewer than five tabs, such as headers or the empty text after a final
        // newline, are skipped.
        if (fields.size() != 5 || fields[2].starts_with("relay_")) {
            continue;  // the relay's own entries are not what the computers sent
        }
        entries.push_back({fields[1], fields[2], fields[3], fields[4],
                           nlohmann::json::parse(line.substr(from), nullptr, false)});
    }
    std::reverse(entries.begin(), entries.end());  // the command lists the newest first
    return entries;
}

// ---- Technician ----

std::string Technician::otp(std::int64_t unix_time) const {
    // Without a "secret=" parameter, as for a technician made without MFA, the code is empty.
    const auto at = otpauth.find("secret=");
    if (at == std::string::npos) {
        return {};
    }
    const auto end = otpauth.find('&', at);
    const auto secret = base32_decode(
        otpauth.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
    // The 30-second step number is written big-endian into 8 bytes; a time of 59 gives counter 1,
    // so the message is 00 00 00 00 00 00 00 01.
    std::uint64_t counter = static_cast<std::uint64_t>(unix_time / 30);
    std::uint8_t message[8];
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<std::uint8_t>(counter & 0xFF);
        counter >>= 8;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message, sizeof message,
         digest, &length);
    // The low 4 bits of the last HMAC byte choose where 4 bytes are read, and masking the top bit
    // with 0x7F gives a 31-bit number.
    const int offset = digest[length - 1] & 0x0F;
    const std::uint32_t binary =
        ((digest[offset] & 0x7Fu) << 24) | (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
        (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
    std::string code = std::to_string(binary % 1000000);
    // Left-pads to six digits: 4321 becomes "004321".
    return std::string(6 - code.size(), '0') + code;
}

std::string Technician::otp_now() const {
    return otp(std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count());
}

Technician add_technician(const RelayServerProcess& relay, const std::string& username,
                          const std::string& display_name, bool mfa) {
    std::vector<std::string> arguments{"add-technician", "--username", username, "--display-name",
                                       display_name};
    if (mfa) {
        arguments.push_back("--mfa");
    }
    const auto created = relay.admin(arguments);
    Technician technician{username, line_value(created.out, "Senha provisória: "),
                          line_value(created.out, "MFA (TOTP): ")};
    // With MFA requested, a missing otpauth line is also a failure. The message carries both
    // stdout and stderr.
    if (created.exit_code != 0 || technician.provisional_password.empty() ||
        (mfa && technician.otpauth.empty())) {
        throw std::runtime_error("add-technician failed: " + created.out + created.err);
    }
    return technician;
}

// ---- RecordingRelayEvents ----

void RecordingRelayEvents::internet_status(const std::string& text, bool online) {
    {
        std::lock_guard lock(mutex_);
        // Online statuses are stored with " [online]" appended, so wait_for and count must be
        // given that full text.
        statuses_.push_back(text + (online ? " [online]" : ""));
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    changed_.notify_all();
}

void RecordingRelayEvents::notify(const std::string& title, const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        notices_.emplace_back(title, message);
    }
    changed_.notify_all();
}

std::vector<std::string> RecordingRelayEvents::statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
}

std::vector<std::pair<std::string, std::string>> RecordingRelayEvents::notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

std::size_t RecordingRelayEvents::count(const std::string& status) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(statuses_.begin(), statuses_.end(), status));
}

bool RecordingRelayEvents::wait_for(const std::string& status, std::size_t n,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts every matching status recorded so far, including ones from before the call. Returns
    // false if n is not reached before the timeout.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count(statuses_.begin(), statuses_.end(), status)) >=
               n;
    });
}

bool RecordingRelayEvents::wait_for_notice(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !notices_.empty(); });
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the deadline, so a condition that already holds returns true
    // at once. After that it is rechecked every 5 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- Installation ----

Installation::Installation(const nlohmann::json& shipped, std::string role_name)
    : shipped_config(resources.path() / "relay_config.json"),
      writable_config(data.path() / "relay_config.json"),
      identity(load_or_create_identity(data.path(),
                                       make_key_file_store(data.path() / "keys" / "data.key"))),
      role(std::move(role_name)) {
    // Only the shipped copy is written here. writable_config names a file in the data folder that
    // the relay client is given as its writable configuration.
    write_file(shipped_config, shipped.dump(2));
}

// Built only on the first call; a handler passed on later calls is ignored until destroy_client().
RelayClient& Installation::client(RelayClient::TunnelHandler handler) {
    if (!client_) {
        RelayClientOptions options;
        options.queue_dir = data.path();
        options.writable_config = writable_config;
        options.clock = &clock;
        // Tests expect a peer's name to be exactly "PC " followed by its device ID.
        options.device_name = "PC " + identity.device_id;
        client_ =
            std::make_unique<RelayClient>(identity.device_id, identity, std::move(handler), events,
                                          shipped_config, "2.2.0", role, std::move(options));
    }
    return *client_;
}

nlohmann::json Installation::relay_config(std::uint16_t port, const std::filesystem::path& ca_file,
                                          const nlohmann::json& extra) {
    nlohmann::json config = {{"enabled", true},
                             {"host", "127.0.0.1"},
                             {"port", port},
                             {"server_name", "localhost"},
                             {"ca_file", ca_file.string()}};
    // Keys in `extra` replace the defaults above.
    config.update(extra);
    return config;
}

}  // namespace ondalume::test
