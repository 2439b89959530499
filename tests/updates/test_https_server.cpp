/*
 * Builds a short-lived certificate authority and server certificate by running the openssl
 * command, and runs a loopback HTTP/1.1 server that answers from a route table. One background
 * thread accepts connections one at a time and optionally completes a TLS handshake. It then reads
 * the request head, logs the path and User-Agent, and writes a single response before closing. The
 * route table and request log are shared between the test thread and the server thread under one
 * mutex. The only other shared flag is stop_, which the thread rechecks every 50 ms so the
 * destructor can join it. Routes are looked up per connection, so serve takes effect for the next
 * request, and an unrouted path gets 404.
 */
#include "tests/updates/test_https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace ondalume::test {

namespace {

// Output is discarded, and any nonzero result from std::system becomes a runtime_error naming the
// command without the redirection.
void _run_command(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

// Single quotes make the shell pass a path containing spaces as one argument.
std::string _quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// Statuses other than these three get a generic reason phrase; only the number in the status line
// varies.
const char* _reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// One connection, plain or TLS.
class Connection {
public:
    // Takes ownership of the descriptor and of the SSL object, which is null for plain HTTP; the
    // destructor releases both, so each accepted socket must be wrapped once.
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Sends a TLS close_notify before freeing the session, then closes the socket, so any early
    // return from _answer still ends the connection.
    ~Connection() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Positive means bytes read; zero or negative covers orderly close, error and the receive
    // timeout, and callers treat all of these as the end of input.
    long read(char* buffer, int size) {
        return ssl_ != nullptr ? SSL_read(ssl_, buffer, size) : ::recv(fd_, buffer, size, 0);
    }
    // Loops because send and SSL_write may take fewer bytes than offered; chunks are capped at 64
    // KiB so the length fits the int these calls take.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 65536));
            const long sent = ssl_ != nullptr ? SSL_write(ssl_, data.data(), chunk)
                                              : ::send(fd_, data.data(), chunk, MSG_NOSIGNAL);
            // A zero or negative result, including a send timeout, abandons the rest and reports
            // false.
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
};

}  // namespace

// Three openssl runs: a self-signed P-256 CA valid for two days, a server key with a signing
// request, and the server certificate signed by that CA using the extension file. The CA key,
// request, extension file and serial file are left in folder beside the three returned files.
TestPki make_test_pki(const std::filesystem::path& folder) {
    TestPki pki{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    const auto ca_key = folder / "ca.key";
    const auto request = folder / "server.csr";
    const auto extensions = folder / "server.ext";
    {
        FILE* file = std::fopen(extensions.c_str(), "w");
        if (file == nullptr) throw std::runtime_error("cannot write " + extensions.string());
        std::fputs(
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n",
            file);
        std::fclose(file);
    }
    // The CA certificate carries critical CA:TRUE and keyCertSign, which a verifier needs before
    // accepting it as the issuer of the server certificate.
    _run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj '/CN=Ondalume Test CA' -keyout " +
        _quoted(ca_key) + " -out " + _quoted(pki.ca_file) +
        " -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    _run_command(
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -subj '/CN=127.0.0.1' -keyout " +
        _quoted(pki.private_key) + " -out " + _quoted(request));
    _run_command("openssl x509 -req -days 2 -in " + _quoted(request) + " -CA " +
                 _quoted(pki.ca_file) + " -CAkey " + _quoted(ca_key) + " -CAcreateserial -out " +
                 _quoted(pki.certificate) + " -extfile " + _quoted(extensions));
    return pki;
}

// An empty certificate path selects plain HTTP; in that case the key path is never read.
TestHttpServer::TestHttpServer(const TestPki& pki) : tls_(!pki.certificate.empty()) {
    // A client that stops reading early must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls_) {
        // On any setup failure the context is freed before throwing, because a throwing
        // constructor never runs the destructor; SSL_CTX_free accepts null.
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr ||
            SSL_CTX_use_certificate_chain_file(context, pki.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, pki.private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(context);
            throw std::runtime_error("cannot set up the test TLS server");
        }
        ssl_context_ = context;
    }
    // Port 0 makes the kernel pick a free port, and getsockname reads it back, so several servers
    // in one test never collide.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot open the test server socket");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, once listener_, port_ and the TLS context are all set.
    thread_ = std::thread([this] { _run(); });
}

// The thread notices stop_ within one 50 ms poll, but a connection in progress finishes first,
// bounded by the 5 s socket timeouts. The listener is closed only after the join so the thread
// never polls a closed descriptor.
TestHttpServer::~TestHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_context_));
}

// Replaces any route for the exact same path; the lookup in _answer matches the whole request
// path, query included.
void TestHttpServer::serve(const std::string& path, std::string body, int status) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{status, std::move(body)};
}

// Always the numeric loopback address, which the certificate names; path is appended as given, so
// the default yields no trailing slash.
std::string TestHttpServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

// Returns a copy taken under the lock, so the caller can inspect it while the thread keeps
// appending.
std::vector<TestHttpServer::Request> TestHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestHttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Connections are handled sequentially on this thread; a poll timeout or failed accept just loops
// back to recheck stop_.
void TestHttpServer::_run() {
    while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // These timeouts bound how long a silent or stalled client can hold the only server
        // thread, and so how long the destructor may wait.
        timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        _answer(client);
    }
}

void TestHttpServer::_answer(int client) {
    SSL* ssl = nullptr;
    // A failed handshake clears OpenSSL's per-thread error queue so it cannot affect later calls,
    // and the request is not logged.
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ssl_context_));
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            ::close(client);
            return;
        }
    }
    // From here every return closes the socket and frees the TLS session through the Connection
    // destructor.
    Connection connection(client, ssl);
    std::string head;
    char buffer[4096];
    // Reads until the blank line ending the head or until 64 KiB are held; any request body is
    // ignored, and a closed or failed read drops the request unlogged.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const long got = connection.read(buffer, sizeof(buffer));
        if (got <= 0) return;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    Request request;
    // The path is the text between the first two spaces, e.g. "GET /m.json HTTP/1.1" gives
    // "/m.json".
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    request.path = head.substr(first_space + 1, second_space - first_space - 1);
    // Matching is case-sensitive; 14 is the length of the CRLF plus "User-Agent: ".
    const auto agent = head.find("\r\nUser-Agent: ");
    if (agent != std::string::npos) {
        const auto start = agent + 14;
        request.user_agent = head.substr(start, head.find("\r\n", start) - start);
    }
    Route route{404, "not found"};
    {
        std::lock_guard lock(mutex_);
        // Every parsed request is logged, routed or not, before the reply is written, so a client
        // that has received its answer can rely on seeing it in requests().
        requests_.push_back(request);
        if (auto it = routes_.find(request.path); it != routes_.end()) route = it->second;
    }
    // An exact Content-Length plus Connection: close tells the client where the body ends; no
    // second request is read on this connection.
    const std::string header = "HTTP/1.1 " + std::to_string(route.status) + " " +
                               _reason(route.status) +
                               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
    // The body is skipped if the header could not be fully written.
    if (connection.write_all(header)) connection.write_all(route.body);
}

}  // namespace ondalume::test
