#pragma once
// RelayConnection: one accepted connection of the relay, from its first line to its end (see
// relay_server.hpp for the modes). It reads control lines without reading ahead of the first,
// writes its queued output in order with a cap on what may wait, and, once paired, pumps tunnel
// bytes to its peer with back-pressure in both directions.
//
// Threads: every member runs on the server's network thread; the worker pool never touches a
// connection, it only posts decisions back. Ownership: shared by the server's tables, its own
// pending completions and, in a tunnel, its peer; the last of them frees it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <system_error>

#include "internet/control_line.hpp"
#include "server/relay_server_impl.hpp"
#include "server/tls_socket.hpp"

namespace ondalume {

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
public:
    enum class Phase { opening, deciding, control, waiting_pair, tunnel, closing, closed };

    RelayConnection(RelayServer::Impl& server, tcp::socket socket, std::string peer_address);

    // TLS handshake, then the first line within the configured limit.
    void start();
    // Sends one control line; done (optional) runs once it was written or failed. A connection
    // whose unwritten output passes the cap is closed instead.
    void send_line(const Json& line, std::function<void(std::error_code)> done = {});
    // Sends the reply, then ends the connection.
    void finish_with(const Json& reply);
    // A registered computer: the reply goes out, then pings are answered until it falls silent.
    void become_control(const std::string& id, const Json& reply);
    // A request waiting for its computer's host_tunnel, refused when that does not come in time.
    void wait_for_pair(const std::string& token);

    bool is_waiting_pair() const { return phase == Phase::waiting_pair; }
    bool is_closed() const { return phase == Phase::closed; }

    // Both ends of a new tunnel: replies are already queued; bytes read past the first line go
    // out first, then each side pumps into the other.
    static void join(const std::shared_ptr<RelayConnection>& a,
                     const std::shared_ptr<RelayConnection>& b);

    // Ends at once: no more reads or writes, descriptor released.
    void close_now();

    std::string address;
    bool opening_counted = false;  // counted among its address's connections without a first line
    std::string device_id;         // a registered control connection's computer
    std::string session;           // a request waiting for its host
    std::string leftover;          // bytes that arrived behind the first line
    // A tunnel end, for the access log: its computer, session and technician.
    std::string tunnel_device;
    std::string tunnel_session;
    std::string tunnel_technician;

private:
    struct Outgoing {
        std::string owned;        // a line or leftover bytes
        asio::const_buffer view;  // tunnel bytes in the peer's buffer
        bool is_view = false;
        std::function<void(std::error_code)> done;
    };

    using Expiry = void (RelayConnection::*)();

    // Read size while a connection speaks control lines; small, since an idle control
    // connection keeps it for its whole life.
    static constexpr std::size_t LINE_READ_SIZE = 512;

    void _arm_timer(double limit, Expiry on_expiry);
    void _disarm_timer();
    void _read_lines();
    void _consume(const std::uint8_t* data, std::size_t size);
    void _pair_timed_out();
    void _send_owned(std::string bytes);
    void _send_view(asio::const_buffer bytes, std::function<void(std::error_code)> done);
    void _write_next();
    void _pump();
    void _input_ended();
    void _end_output();
    void _output_flushed();
    void _output_failed();
    void _start_linger_clock();
    void _maybe_finish();
    void _send_shutdown();
    void _linger_close();
    void _drain();

    RelayServer::Impl& server_;
    TlsSocket tls_;
    asio::steady_timer timer_;
    unsigned timer_generation_ = 0;
    Phase phase = Phase::opening;
    ControlLineReader reader_{MAX_CONTROL_LINE};
    std::array<std::uint8_t, LINE_READ_SIZE> line_buffer_{};
    std::list<Outgoing> outbox_;
    std::size_t queued_output_ = 0;  // bytes of the owned items in outbox_
    bool writing_ = false;
    bool reading_ = false;        // a tunnel read is outstanding
    bool input_ended_ = false;    // this end will send nothing more
    bool ending_output_ = false;  // flushing the queue, then close_notify and FIN
    bool output_ended_ = false;   // nothing more goes out to this end
    bool shutdown_sent_ = false;
    bool linger_clock_started_ = false;
    bool tunnel_started_ = false;
    std::uint64_t bytes_forwarded_ = 0;  // read from this end and handed to the other
    std::shared_ptr<RelayConnection> peer_;
    std::unique_ptr<std::uint8_t[]> tunnel_buffer_;
};

}  // namespace ondalume
