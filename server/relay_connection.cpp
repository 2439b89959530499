#include "server/relay_connection.hpp"

#include <chrono>
#include <utility>

#include "internet/relay_errors.hpp"
#include "internet/relay_wire.hpp"
#include "server/relay_log.hpp"

namespace ondalume {

namespace {

namespace field = relay_wire::field;

// Read size of each direction of a tunnel (several TLS records per read and write).
constexpr std::size_t TUNNEL_BUFFER_SIZE = 64 * 1024;
// Lines a registered computer may send on its control connection (pings) are short; a long one
// is a misbehaving client, refused before it can pin memory.
constexpr std::size_t MAX_KEEPALIVE_LINE = 1024;
// Control lines queued for a connection that are not yet written. A registered computer only
// gets pongs and notices; one that sends pings without reading the answers is dropped here
// instead of growing the relay's memory.
constexpr std::size_t MAX_QUEUED_OUTPUT = 64 * 1024;

std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
}

}  // namespace

RelayConnection::RelayConnection(RelayServer::Impl& server, tcp::socket socket, std::string peer_address)
    : address(std::move(peer_address)),
      server_(server),
      tls_(std::move(socket), server.tls.get()),
      timer_(server.io) {}

void RelayConnection::start() {
    _arm_timer(server_.config.limits.first_line_timeout, &RelayConnection::close_now);
    tls_.async_handshake([self = shared_from_this()](std::error_code ec) {
        if (ec) {
            self->close_now();
            return;
        }
        self->_read_lines();
    });
}

void RelayConnection::send_line(const Json& line, std::function<void(std::error_code)> done) {
    Outgoing item;
    item.owned = encode_control_line(line);
    item.done = std::move(done);
    queued_output_ += item.owned.size();
    if (queued_output_ > MAX_QUEUED_OUTPUT) {
        relay_log("conexão de " + address + (device_id.empty() ? "" : " (" + device_id + ")") +
                  " encerrada: não lê o que o relay envia");
        close_now();
        return;
    }
    outbox_.push_back(std::move(item));
    _write_next();
}

void RelayConnection::finish_with(const Json& reply) {
    if (phase == Phase::closed || phase == Phase::closing) {
        return;
    }
    phase = Phase::deciding;
    const auto ok = reply.find(field::OK);
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
        ++server_.refusals;
    }
    send_line(reply, [self = shared_from_this()](std::error_code) {
        self->tls_.shutdown_send();
        self->close_now();
    });
}

void RelayConnection::become_control(const std::string& id, const Json& reply) {
    phase = Phase::control;
    device_id = id;
    reader_ = ControlLineReader(MAX_KEEPALIVE_LINE);
    send_line(reply);
    _arm_timer(server_.config.limits.control_idle_timeout, &RelayConnection::close_now);
    // Lines the client sent right behind its registration.
    const std::string rest = std::move(leftover);
    leftover.clear();
    _consume(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
}

void RelayConnection::wait_for_pair(const std::string& token) {
    phase = Phase::waiting_pair;
    session = token;
    _arm_timer(server_.config.limits.pairing_timeout, &RelayConnection::_pair_timed_out);
}

void RelayConnection::join(const std::shared_ptr<RelayConnection>& a,
                 const std::shared_ptr<RelayConnection>& b) {
    a->_disarm_timer();
    b->_disarm_timer();
    a->session.clear();
    a->phase = Phase::tunnel;
    b->phase = Phase::tunnel;
    a->tunnel_started_ = true;
    b->tunnel_started_ = true;
    a->server_.tunnel_ends += 2;
    a->peer_ = b;
    b->peer_ = a;
    if (!a->leftover.empty()) {
        b->_send_owned(std::exchange(a->leftover, {}));
    }
    if (!b->leftover.empty()) {
        a->_send_owned(std::exchange(b->leftover, {}));
    }
    a->_pump();
    b->_pump();
}

void RelayConnection::close_now() {
    if (phase == Phase::closed) {
        return;
    }
    auto self = shared_from_this();
    phase = Phase::closed;
    if (tunnel_started_) {
        --server_.tunnel_ends;
        server_.log_event(server_.relay_event("relay_tunnel_end", tunnel_device, tunnel_session,
                                              tunnel_technician,
                                              Json{{"bytes_sent", bytes_forwarded_}}, address));
        relay_log("túnel de " + tunnel_device + " encerrado, sessão " +
                  tunnel_session.substr(0, 8) + "… (" + tunnel_technician +
                  "): " + std::to_string(bytes_forwarded_) + " bytes enviados");
    }
    _disarm_timer();
    tls_.close();
    if (!writing_) {
        outbox_.clear();
    }
    server_.forget(*this);
    if (auto other = std::move(peer_)) {
        other->peer_.reset();
        other->_linger_close();
    }
}

void RelayConnection::_arm_timer(double limit, Expiry on_expiry) {
    const unsigned generation = ++timer_generation_;
    timer_.expires_after(seconds(limit));
    timer_.async_wait([self = shared_from_this(), generation, on_expiry](std::error_code ec) {
        if (ec || generation != self->timer_generation_ || self->phase == Phase::closed) {
            return;
        }
        (self.get()->*on_expiry)();
    });
}

void RelayConnection::_disarm_timer() {
    ++timer_generation_;
    timer_.cancel();
}

void RelayConnection::_read_lines() {
    tls_.async_read_some(asio::buffer(line_buffer_), [self = shared_from_this()](
                                                         std::error_code ec, std::size_t n) {
        if (self->phase != Phase::opening && self->phase != Phase::control) {
            return;
        }
        if (ec) {
            self->close_now();
            return;
        }
        self->_consume(self->line_buffer_.data(), n);
    });
}

void RelayConnection::_consume(const std::uint8_t* data, std::size_t size) {
    auto self = shared_from_this();
    for (std::size_t i = 0; i < size; ++i) {
        Json message;
        try {
            if (!reader_.push(data[i])) {
                continue;
            }
            message = decode_control_line(reader_.line());
        } catch (const RelayError&) {
            // Over-long or not a JSON object: a broken or hostile client.
            reader_.reset();
            close_now();
            return;
        }
        reader_.reset();
        if (phase == Phase::opening) {
            leftover.assign(reinterpret_cast<const char*>(data + i + 1), size - i - 1);
            phase = Phase::deciding;
            _disarm_timer();
            if (opening_counted) {
                opening_counted = false;
                server_.identified(address);
            }
            server_.dispatch(self, std::move(message));
            return;
        }
        if (phase != Phase::control) {
            return;
        }
        _arm_timer(server_.config.limits.control_idle_timeout, &RelayConnection::close_now);
        if (text_field(message, field::TYPE) == relay_wire::line_type::PING) {
            send_line(relay_wire::pong_line());
        }
    }
    if (phase == Phase::opening || phase == Phase::control) {
        _read_lines();
    }
}

void RelayConnection::_pair_timed_out() {
    if (phase != Phase::waiting_pair) {
        return;
    }
    auto self = shared_from_this();
    server_.forget(*this);  // leaves the table of pending tunnels
    session.clear();
    finish_with(refusal(relay_wire::refused::TARGET_NO_ANSWER));
}

void RelayConnection::_send_owned(std::string bytes) {
    Outgoing item;
    item.owned = std::move(bytes);
    outbox_.push_back(std::move(item));
    _write_next();
}

void RelayConnection::_send_view(asio::const_buffer bytes, std::function<void(std::error_code)> done) {
    Outgoing item;
    item.view = bytes;
    item.is_view = true;
    item.done = std::move(done);
    outbox_.push_back(std::move(item));
    _write_next();
}

void RelayConnection::_write_next() {
    if (writing_ || outbox_.empty() || phase == Phase::closed) {
        return;
    }
    writing_ = true;
    const Outgoing& front = outbox_.front();
    const asio::const_buffer bytes = front.is_view ? front.view : asio::buffer(front.owned);
    tls_.async_write(bytes, [self = shared_from_this()](std::error_code ec) {
        self->writing_ = false;
        if (self->outbox_.empty()) {
            return;
        }
        auto done = std::move(self->outbox_.front().done);
        self->queued_output_ -= self->outbox_.front().owned.size();
        self->outbox_.pop_front();
        if (done) {
            done(ec);
        } else if (ec) {
            self->close_now();
        }
        if (self->phase == Phase::closed) {
            if (!self->writing_) {
                self->outbox_.clear();
            }
            return;
        }
        if (ec && self->ending_output_) {
            self->outbox_.clear();  // the end is unreachable: nothing more goes out
        }
        if (self->ending_output_ && !self->writing_ && self->outbox_.empty()) {
            self->_output_flushed();
            return;
        }
        self->_write_next();
    });
}

// A tunnel carries two directions that end on their own, as TCP does. When an end stops
// sending (end of stream, or its connection broke), what the relay already took from it is
// still written to the other end, then close_notify and FIN follow; the other direction goes
// on until it ends too, or until the linger time runs out. When an end cannot be written to,
// what comes for it is read and dropped. Once nothing more can go out to either end, both
// wait for their peers to close (reading and dropping), so neither gets a reset that could
// discard bytes it has not read yet.
//
// One direction: read from this end, write to the peer, repeat. The next read starts only
// when the peer has taken the bytes, so a slow reader slows the writer down instead of
// filling the relay's memory.
void RelayConnection::_pump() {
    if (phase != Phase::tunnel || input_ended_) {
        return;
    }
    if (!tunnel_buffer_) {
        tunnel_buffer_ = std::make_unique<std::uint8_t[]>(TUNNEL_BUFFER_SIZE);
    }
    reading_ = true;
    tls_.async_read_some(asio::buffer(tunnel_buffer_.get(), TUNNEL_BUFFER_SIZE),
                         [self = shared_from_this()](std::error_code ec, std::size_t n) {
                             self->reading_ = false;
                             if (self->phase == Phase::closing) {
                                 self->_drain();  // the tunnel ended meanwhile
                                 return;
                             }
                             if (self->phase != Phase::tunnel) {
                                 return;
                             }
                             if (ec) {
                                 self->_input_ended();
                                 return;
                             }
                             const auto other = self->peer_;
                             if (!other || other->phase != Phase::tunnel ||
                                 other->output_ended_ || other->ending_output_) {
                                 self->_pump();  // nowhere to go: dropped
                                 return;
                             }
                             self->bytes_forwarded_ += n;
                             self->server_.tunnel_bytes += n;
                             other->_send_view(asio::buffer(self->tunnel_buffer_.get(), n),
                                               [self, other](std::error_code write_error) {
                                                   if (write_error) {
                                                       other->_output_failed();
                                                   }
                                                   if (self->phase == Phase::tunnel) {
                                                       self->_pump();
                                                   }
                                               });
                         });
}

// This end sent its last byte (or its connection broke): the peer gets what is queued for
// it, then the end of its stream.
void RelayConnection::_input_ended() {
    input_ended_ = true;
    _start_linger_clock();
    if (peer_) {
        peer_->_end_output();
    } else {
        _linger_close();
    }
}

void RelayConnection::_end_output() {
    if (output_ended_ || ending_output_ || phase == Phase::closed) {
        return;
    }
    ending_output_ = true;
    if (!writing_ && outbox_.empty()) {
        _output_flushed();
    }  // else the write completions flush the queue first
}

void RelayConnection::_output_flushed() {
    ending_output_ = false;
    output_ended_ = true;
    _send_shutdown();
    _maybe_finish();
}

// A write to this end failed: nothing more can reach it.
void RelayConnection::_output_failed() {
    if (output_ended_ || phase != Phase::tunnel) {
        return;
    }
    ending_output_ = false;
    output_ended_ = true;
    if (!writing_) {
        outbox_.clear();
    }
    _start_linger_clock();
    _maybe_finish();
}

void RelayConnection::_start_linger_clock() {
    if (linger_clock_started_) {
        return;
    }
    linger_clock_started_ = true;
    _arm_timer(server_.config.limits.tunnel_linger, &RelayConnection::close_now);
    if (peer_) {
        peer_->_start_linger_clock();
    }
}

// Both directions are over once nothing more can go out to either end.
void RelayConnection::_maybe_finish() {
    const auto other = peer_;
    if (!output_ended_ || (other && !other->output_ended_)) {
        return;
    }
    _linger_close();
    if (other) {
        other->_linger_close();
    }
}

void RelayConnection::_send_shutdown() {
    if (!shutdown_sent_) {
        shutdown_sent_ = true;
        tls_.shutdown_send();
    }
}

// Ends this side gently: the bytes already queued for it still go out, then close_notify
// and FIN; whatever its peer still sends is read and dropped until it closes (or the linger
// time passes), so it gets an orderly end instead of a reset that could discard bytes it has
// not read yet.
void RelayConnection::_linger_close() {
    if (phase == Phase::closed || phase == Phase::closing) {
        return;
    }
    phase = Phase::closing;
    if (auto other = std::move(peer_)) {
        other->peer_.reset();
    }
    _arm_timer(server_.config.limits.tunnel_linger, &RelayConnection::close_now);
    if (output_ended_) {
        outbox_.clear();
    } else {
        ending_output_ = true;
        if (!writing_) {
            outbox_.clear();
            _send_shutdown();
        }  // else the write completions flush the queue, then shut down
    }
    if (!reading_) {
        _drain();
    }  // else the tunnel read in flight turns into the drain when it completes
}

void RelayConnection::_drain() {
    tls_.socket().async_read_some(asio::buffer(line_buffer_),
                                  [self = shared_from_this()](std::error_code ec, std::size_t) {
                                      if (self->phase != Phase::closing) {
                                          return;
                                      }
                                      if (ec) {
                                          self->close_now();
                                          return;
                                      }
                                      self->_drain();
                                  });
}

}  // namespace ondalume
