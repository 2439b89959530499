/*
 * Runs the relay's health check in a fixed order. It loads the configuration, then reads the
 * certificate's end of validity through the server's own context builder. Unless offline, it then
 * reads the database's schema version read-only and sends a health request over TLS to the
 * server's port. Each step reports one line and adds to a failure count instead of stopping the
 * rest. The exception is a configuration that fails to load, which ends the check at once because
 * every later step reads it.
 */
#include "server/health_check.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "server/admin.hpp"
#include "server/relay_server_impl.hpp"
#include "server/server_config.hpp"
#include "server/store.hpp"

namespace ondalume {

namespace {

// One budget for the whole probe: connect, handshake, send and every read share a single deadline
// computed from it, so the probe ends within about 5 s however many steps must wait.
constexpr int PROBE_TIMEOUT_MS = 5000;
// Upper bound on the reply buffer while no newline has arrived; each read adds up to 512 bytes, so
// the buffer can end a little past this.
constexpr std::size_t MAX_ANSWER_BYTES = 4096;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The certificate's end of validity (seconds since the epoch), after loading the chain and the
// key exactly as the server does.
std::int64_t certificate_end(const ServerConfig& config) {
    const auto context = make_server_context(config);
    X509* certificate = SSL_CTX_get0_certificate(context.get());
    std::tm end{};
    if (certificate == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) != 1) {
        throw std::runtime_error("certificado sem data de validade legível");
    }
    // timegm reads the broken-down time as UTC, which is how ASN1_TIME_to_tm fills it, so the
    // local time zone does not shift the result.
    return ::timegm(&end);
}

// Waits until the descriptor is ready for `events`; false when the time ran out.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Under 1 ms left truncates to 0 and counts as timed out, so poll is never called with 0,
    // which returns at once, or a negative value, which waits forever.
    if (left.count() <= 0) {
        return false;
    }
    pollfd descriptor{fd, events, 0};
    // poll also returns 1 when only an error or hang-up is flagged; the caller's next call
    // (getsockopt or the SSL operation) then reports it.
    return ::poll(&descriptor, 1, static_cast<int>(left.count())) == 1;
}

// Connects to the server's own port, speaks TLS (the certificate is the one just checked, so it
// is not verified again here), sends {"mode":"health"} and expects {"ok":true}.
void probe(const ServerConfig& config, std::uint16_t port) {
    std::string host = config.listen_address;
    // When the server listens on every address, the probe connects to the loopback address of the
    // same family, where that listener also accepts.
    if (host == "0.0.0.0") {
        host = "127.0.0.1";
    } else if (host == "::") {
        host = "::1";
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(PROBE_TIMEOUT_MS);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: no name lookup happens, so a host name in listen_address fails here as
    // invalid; only the first result is tried.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        throw std::runtime_error("endereço de escuta inválido: " + host);
    }
    // Non-blocking so that connect and TLS are bounded by poll against the deadline instead of the
    // kernel's own timeouts.
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    // Closes the descriptor on every exit; declared before the SSL objects, it is destroyed after
    // them, so SSL_free never runs on a closed descriptor.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const int connected = ::connect(fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    const std::string where = host + ":" + std::to_string(port);
    if (connected != 0 && errno != EINPROGRESS) {
        throw std::runtime_error("o servidor não aceita conexões em " + where + ": " +
                                 std::strerror(errno));
    }
    int socket_error = 0;
    socklen_t length = sizeof socket_error;
    // Writable means the connect finished; SO_ERROR tells whether it succeeded, e.g. a refused
    // connection shows up there rather than from connect.
    if (!wait_ready(fd, POLLOUT, deadline) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &length) != 0 || socket_error != 0) {
        throw std::runtime_error("o servidor não aceita conexões em " + where +
                                 (socket_error != 0 ? std::string(": ") +
                                                          std::strerror(socket_error)
                                                    : std::string()));
    }
    std::unique_ptr<SSL_CTX, RelayContextDeleter> context(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<SSL, SslFree> ssl(context ? SSL_new(context.get()) : nullptr);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        throw std::runtime_error("OpenSSL: não foi possível preparar a conexão.");
    }
    // Retries one SSL call until it returns a positive count. WANT_READ or WANT_WRITE waits on the
    // socket under the shared deadline, while any other outcome, a closed connection included,
    // fails with the step's name. The positive result is returned, so the read loop gets its byte
    // count from it.
    const auto step = [&](auto operation, const char* what) {
        for (;;) {
            const int result = operation();
            if (result > 0) {
                return result;
            }
            const int reason = SSL_get_error(ssl.get(), result);
            const short events = reason == SSL_ERROR_WANT_READ    ? POLLIN
                                 : reason == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                                  : 0;
            if (events == 0) {
                ERR_clear_error();
                throw std::runtime_error(std::string(what) + " falhou com " + where);
            }
            if (!wait_ready(fd, events, deadline)) {
                throw std::runtime_error(std::string(what) + ": o servidor não respondeu a tempo");
            }
        }
    };
    step([&] { return SSL_connect(ssl.get()); }, "TLS");
    const std::string line = "{\"mode\":\"health\"}\n";
    step([&] { return SSL_write(ssl.get(), line.data(), static_cast<int>(line.size())); },
         "envio");
    std::string answer;
    // E.g. 4000 bytes without a newline allow one more read, which can bring the total to 4511
    // before the loop stops.
    while (answer.find('\n') == std::string::npos && answer.size() < MAX_ANSWER_BYTES) {
        char buffer[512];
        const int got = step([&] { return SSL_read(ssl.get(), buffer, sizeof buffer); }, "resposta");
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    // Only the text before the first newline is parsed (all of it when none came); parsing without
    // exceptions yields a non-object on bad JSON, which fails the check below.
    const auto reply = nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) {
        throw std::runtime_error("o servidor em " + where + " respondeu sem estar pronto");
    }
}

// The schema version, read without writing anything: the check may run as another user than the
// service, and must leave no file of its own beside the database.
int read_schema_version(const std::filesystem::path& db_path) {
    sqlite3* db = nullptr;
    // mode=ro in the URI together with the read-only flag keeps SQLite from creating the file or
    // writing anything.
    const std::string uri = "file:" + db_path.string() + "?mode=ro";
    const int opened = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                       nullptr);
    std::string failure;
    int version = -1;
    if (opened != SQLITE_OK) {
        // SQLite may return a handle even when the open fails, carrying the message; a null handle
        // means none could be allocated.
        failure = db != nullptr ? sqlite3_errmsg(db) : "sem memória";
    } else {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &query, nullptr) !=
                SQLITE_OK ||
            sqlite3_step(query) != SQLITE_ROW) {
            failure = sqlite3_errmsg(db);
        } else {
            version = sqlite3_column_int(query, 0);
        }
        // finalize and close accept null, so they run on every path; the error text is copied into
        // failure before the handle goes away.
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    if (!failure.empty()) {
        throw std::runtime_error("não foi possível ler o banco de dados " + db_path.string() +
                                 ": " + failure);
    }
    // An older or equal version passes and is reported; only a schema newer than this program
    // knows is a failure.
    if (version > STORE_SCHEMA_VERSION) {
        throw std::runtime_error("o banco de dados usa o esquema " + std::to_string(version) +
                                 ", mais novo que este programa");
    }
    return version;
}

}  // namespace

int check_relay_service(const std::filesystem::path& config_file, bool offline,
                        std::ostream& out, std::ostream& err) {
    ServerConfig config;
    try {
        config = load_server_config(config_file);
        out << "ok: configuração " << config_file.string() << "\n";
    } catch (const std::exception& error) {
        err << "falha: " << error.what() << "\n";
        return 1;
    }
    int failures = 0;
    try {
        const std::int64_t end = certificate_end(config);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // Whole days, truncated: 1,209,599 s left gives 13 days, below CERTIFICATE_WARNING_DAYS,
        // so the line says aviso although the certificate is still valid.
        const std::int64_t days = (end - now) / 86400;
        if (end <= now) {
            err << "falha: o certificado venceu em " << format_utc(end) << "\n";
            ++failures;
        } else {
            out << (days < CERTIFICATE_WARNING_DAYS ? "aviso" : "ok")
                << ": certificado e chave; válido até " << format_utc(end) << " (" << days
                << " dia(s))\n";
        }
    } catch (const std::exception& error) {
        err << "falha: " << error.what() << "\n";
        ++failures;
    }
    // Offline stops before the database and the probe, which need a deployed, running service.
    if (offline) {
        return failures == 0 ? 0 : 1;
    }
    try {
        if (!std::filesystem::exists(config.db_path)) {
            throw std::runtime_error("o banco de dados " + config.db_path.string() +
                                     " não existe (o servidor o cria ao iniciar)");
        }
        out << "ok: banco de dados " << config.db_path.string() << " (esquema "
            << read_schema_version(config.db_path) << ")\n";
    } catch (const std::exception& error) {
        err << "falha: " << error.what() << "\n";
        ++failures;
    }
    // Port 0 lets the system pick the port when the server starts, so the configuration cannot
    // tell where to probe.
    if (config.port == 0) {
        err << "falha: a porta 0 é escolhida ao iniciar; não há como perguntar ao servidor\n";
        ++failures;
    } else {
        try {
            probe(config, config.port);
            out << "ok: o servidor respondeu na porta " << config.port << "\n";
        } catch (const std::exception& error) {
            err << "falha: " << error.what() << "\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace ondalume
