/*
 * Runs external programs for the relay tests and collects their output, builds a throw-away CA and
 * server certificate by running the openssl tool three times, writes a relay JSON config, and
 * drives a background `ondalume-relay serve` whose listening port comes from the first line it
 * prints on stdout. spawn and wait_exit underlie both run_command and RelayProcess.
 * RelayClientForTest then opens TLS connections to a given port, checking the server against the
 * generated CA, so a RelayProcess must have read its port before a client can be built.
 */
#include "tests/server/relay_test_support.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internet/control_line.hpp"
#include "server/secrets.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {

namespace {

// Starts a program with stdout on a pipe, and stderr on another pipe or (err_fd == nullptr)
// shared with the test; returns the pid.
int spawn(const std::vector<std::string>& arguments, int& out_fd, int* err_fd) {
    int out_pipe[2];
    int err_pipe[2] = {-1, -1};
    // Both pipes are close-on-exec so no extra copies survive into the exec'd program; dup2 in the
    // child gives fresh descriptors without that flag. err_pipe stays {-1, -1} when stderr is
    // shared.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        (err_fd != nullptr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    // argv points into `arguments`, which must stay alive until the exec; execvp needs the
    // terminating null pointer.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const int pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child, exit code 127 is what the caller sees when the program cannot be exec'd, for
    // example when it is not in PATH.
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        if (err_fd != nullptr) {
            ::dup2(err_pipe[1], STDERR_FILENO);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    // With the write end closed just above, reading out_fd reaches end of file once every copy on
    // the child side is closed.
    out_fd = out_pipe[0];
    if (err_fd != nullptr) {
        ::close(err_pipe[1]);
        *err_fd = err_pipe[0];
    }
    return pid;
}

int wait_exit(int pid) {
    int status = 0;
    // Retries only when waitpid is interrupted by a signal; the loop body is empty.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal maps to 128 plus its number, as shells report it: SIGTERM (15)
    // gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& arguments) {
    int out_fd = -1;
    int err_fd = -1;
    const int pid = spawn(arguments, out_fd, &err_fd);
    CommandResult result;
    // Both pipes are drained together, so a child that fills one pipe never blocks while the other
    // is being read.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished stream is marked -1; revents is non-zero for readable data as well as
            // hangup or error.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // A read of 0 is end of file; an error is handled the same way and ends that stream.
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // The child is reaped only after both streams have ended, so all of its output is captured.
    result.exit_code = wait_exit(pid);
    return result;
}

CommandResult run_relay(const std::vector<std::string>& arguments) {
    std::vector<std::string> full{ONDALUME_RELAY_BINARY};
    full.insert(full.end(), arguments.begin(), arguments.end());
    return run_command(full);
}

std::string line_value(const std::string& text, const std::string& prefix) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        // A prefix test: rfind from position 0 can match only at the start, so for the line "port:
        // 5" and the prefix "port: " it returns "5". A last line without a line feed is still
        // checked.
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
        start = end + 1;
    }
    return {};
}

TestPki make_test_pki(const std::filesystem::path& dir) {
    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = (dir / "ca.key").string();
    const auto csr = (dir / "server.csr").string();
    const auto extensions = dir / "server.ext";
    write_file(extensions,
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
               "basicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    // A self-signed P-256 CA, then a server key with a CSR for CN=localhost, then the CA signing
    // that CSR with the extension file so the certificate covers localhost and 127.0.0.1. Each
    // step reads files that the one before it wrote.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", pki.ca_file.string(), "-days", "2", "-subj",
         "/CN=Ondalume Test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", pki.key_file.string(), "-out", csr, "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", csr, "-CA", pki.ca_file.string(), "-CAkey", ca_key,
         "-CAcreateserial", "-out", pki.cert_file.string(), "-days", "2", "-extfile",
         extensions.string()},
    };
    for (const auto& step : steps) {
        const CommandResult result = run_command(step);
        if (result.exit_code != 0) {
            // The tool's stderr goes into the exception so a failing test shows the reason.
            throw std::runtime_error("openssl failed: " + result.err);
        }
    }
    return pki;
}

std::filesystem::path write_relay_config(const std::filesystem::path& dir, const TestPki& pki,
                                         const nlohmann::json& extra) {
    // Port 0 leaves the choice of port to the relay; RelayProcess learns the chosen port from the
    // relay's first output line.
    nlohmann::json config = {{"listen_address", "127.0.0.1"},
                             {"port", 0},
                             {"cert_file", pki.cert_file.string()},
                             {"key_file", pki.key_file.string()},
                             {"db_path", (dir / "relay.db").string()}};
    // update replaces top-level keys, so `extra` can override any default here, db_path for
    // example.
    config.update(extra);
    const auto file = dir / "relay.json";
    write_file(file, config.dump(2));
    return file;
}

namespace {

// One line of the program's output, read byte by byte so nothing behind it is taken.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    // Reading one byte at a time leaves any later lines in the pipe for the next call, such as the
    // line that signal waits for.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each poll waits only for what remains of the overall deadline, so output that arrives
        // one byte at a time still fails once the timeout has passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            throw std::runtime_error("ondalume-relay printed no line in time");
        }
        char c = 0;
        // A read of 0 means end of file on the program's stdout.
        if (::read(fd, &c, 1) != 1) {
            throw std::runtime_error("ondalume-relay ended");
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

}  // namespace

RelayProcess::RelayProcess(const std::filesystem::path& config_file) {
    // The server's log goes to the test's own stderr, so ctest shows it with a failure.
    pid_ =
        spawn({ONDALUME_RELAY_BINARY, "serve", "--config", config_file.string()}, out_fd_, nullptr);

    try {
        const std::string line = read_line(out_fd_, std::chrono::seconds(30));
        const auto colon = line.rfind(':');
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    } catch (...) {
        // A throwing constructor runs no destructor, so the child is killed and reaped here before
        // the exception is passed on.
        stop();
        throw;
    }
}

std::string RelayProcess::signal(int number, std::chrono::milliseconds timeout) {
    ::kill(pid_, number);
    // The result is the next line printed after the signal is sent, read byte by byte like the
    // first one.
    return read_line(out_fd_, timeout);
}

RelayProcess::~RelayProcess() {
    stop();
}

int RelayProcess::stop() {
    // With pid_ at -1, a second stop, such as the destructor's after an explicit call, does
    // nothing and returns -1.
    if (pid_ < 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    const int status = wait_exit(pid_);
    pid_ = -1;
    ::close(out_fd_);
    return status;
}

std::unique_ptr<TlsStream> RelayClientForTest::connect() const {
    // The server certificate is checked against the test CA for the name localhost.
    return TlsStream::connect("127.0.0.1", port_, ca_file_, std::chrono::seconds(10), "localhost");
}

nlohmann::json RelayClientForTest::exchange(const nlohmann::json& line) const {
    // Each exchange uses a fresh TLS connection.
    auto stream = connect();
    send_control(*stream, line);
    auto reply = recv_control(*stream);
    stream->close();
    return reply;
}

std::string random_public_key() {
    return base64url_encode(random_bytes_for_test(32));
}

Bytes random_bytes_for_test(std::size_t size) {
    Bytes out(size);
    // RAND_bytes reports success as 1.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return out;
}

std::string sha256_hex(ByteView data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, then low, so the byte 0xab becomes "ab"; a SHA-256 digest gives 64
        // characters.
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 15]);
    }
    return out;
}

}  // namespace ondalume::test
