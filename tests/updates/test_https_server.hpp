#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the update client's tests: real sockets, real TLS with
// a throw-away certificate authority made by the openssl command, exact bodies and statuses.
//
// One background thread accepts and answers one request per connection, then closes it. Paths
// without a route answer 404. The thread is joined by the destructor.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ondalume::test {

// ca.pem, server.pem and server.key (for 127.0.0.1 and localhost) in folder, made with the
// openssl command. Throws std::runtime_error when a command fails.
struct TestPki {
    std::filesystem::path ca_file;
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};
TestPki make_test_pki(const std::filesystem::path& folder);

class TestHttpServer {
public:
    struct Request {
        std::string path;
        std::string user_agent;
    };

    // TLS with the PKI's certificate; a default-constructed TestPki means plain HTTP.
    explicit TestHttpServer(const TestPki& pki = {});
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    void serve(const std::string& path, std::string body, int status = 200);
    // "https://127.0.0.1:<port>" (or http) followed by path.
    std::string url(std::string_view path = {}) const;
    std::vector<Request> requests() const;
    void clear_requests();

private:
    void _run();
    void _answer(int client);

    struct Route {
        int status;
        std::string body;
    };

    bool tls_;
    void* ssl_context_ = nullptr;  // SSL_CTX*, kept opaque so tests need no OpenSSL headers
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace ondalume::test
