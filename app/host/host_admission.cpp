// Admission: the handshake, the hello, the pure decision of admission.hpp carried out (answers,
// the owner's consent, a new code, the take-over of a resumed session), the registration of an
// admitted session, and the clean-up that every connection runs at its end.

#include <algorithm>
#include <utility>

#include "app/core/random_pin.hpp"
#include "app/host/host_connection.hpp"
#include "app/host/host_service.hpp"
#include "protocol/deadline_stream.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "security/base64url.hpp"
#include "security/handshake.hpp"

namespace ondalume {
namespace {

std::string url_token() {
    return base64url_encode(random_bytes(24));
}

MonitorRecord monitor_record(const HostMonitor& monitor) {
    return {monitor.id,    monitor.label,  monitor.left,   monitor.top,
            monitor.width, monitor.height, monitor.primary};
}

}  // namespace

struct HostService::Admission {
    std::string session_token;
    std::string resume_token;
    bool relay = false;
    bool accepted = false;
};

void HostService::handle_tunneled_client(std::unique_ptr<Stream> tunnel, const std::string& origin,
                                         const std::optional<std::string>& expected_controller_key,
                                         const std::string& verified_name,
                                         const std::string& verified_controller_id,
                                         const std::string& relay_session_token) {
    _handle_connection(std::move(tunnel), origin, expected_controller_key, verified_name,
                       verified_controller_id, relay_session_token);
}

void HostService::_handle_connection(std::unique_ptr<Stream> stream, const std::string& origin,
                                     const std::optional<std::string>& expected_key,
                                     const std::string& verified_name,
                                     const std::string& verified_controller_id,
                                     const std::string& relay_session_token) {
    if (stopping_) {
        stream->close();
        return;
    }
    auto connection = std::make_shared<Connection>(options_.input.get());
    // One deadline for the handshake and the hello together, however the peer trickles bytes.
    auto admission_stream = std::make_unique<DeadlineStream>(
        std::move(stream), std::chrono::steady_clock::now() + options_.admission_timeout);
    DeadlineStream& admission_clock = *admission_stream;
    connection->stream = std::move(admission_stream);
    connection->origin = origin;

    Admission admission;
    admission.relay = !relay_session_token.empty();
    admission.session_token = admission.relay ? relay_session_token : "lan-" + url_token();
    std::shared_ptr<Connection> evicted;
    {
        // From here on stop() and the owner's end find this connection, admitted or not.
        std::lock_guard lock(registry_mutex_);
        const Places places = _count_places(origin);
        bool refused = stopping_ || places.pending_here >= options_.max_pending_per_origin;
        if (!refused && places.before_handshake >= _places_before_handshake()) {
            // Full of connections that have not even finished a handshake: the newcomer takes
            // the place of the oldest of them.
            evicted = places.oldest_before_handshake;
            refused = !evicted;
        }
        if (refused) {
            connection->stream->close();
            return;  // without a word
        }
        if (evicted) {
            evicted->evicted = true;
        }
        connection->token = admission.session_token;
        connections_.insert(connection);
    }
    if (evicted) {
        evicted->cut();
    }
    try {
        connection->channel =
            open_secure_host(*connection->stream, identity_key_,
                             expected_key && !expected_key->empty() ? expected_key : std::nullopt);
        connection->open_out(admission.session_token);
        if (!_claim_place_after_handshake(connection)) {
            connection->cut();
            throw ConnectionError("Sem lugar para mais conexões");
        }

        Frame first = recv_frame(*connection->channel);
        admission_clock.lift();
        if (first.kind != 'J') {
            throw ProtocolError("hello ausente");
        }
        auto hello = parse_hello(recv_json_payload(first.payload));
        if (!hello) {
            throw ProtocolError("hello ausente");
        }
        _admit(connection, admission, *hello, verified_name, verified_controller_id);
    } catch (const std::exception& error) {
        // Refusals were answered inside _admit; every other failure closes without a word.
        if (!connection->stop) {
            log_failure("host", admission.accepted ? admission.session_token : "", error.what());
        }
    }
    _clean_up(connection, admission);
}

void HostService::_admit(const std::shared_ptr<Connection>& connection, Admission& admission,
                         const HelloRequest& hello, const std::string& verified_name,
                         const std::string& verified_controller_id) {
    auto* channel = dynamic_cast<SecureChannel*>(connection->channel.get());
    Outbound& out = *connection->out();
    auto refuse = [&](std::string_view message) { send_json(out, make_hello_error(message)); };

    AdmissionFacts facts;
    facts.computer_id = computer_id_;
    facts.peer_key = channel->peer_public_key();
    facts.peer_fingerprint = channel->peer_fingerprint();
    facts.origin = connection->origin;
    facts.relay = admission.relay;
    facts.verified_name = verified_name;
    facts.verified_controller_id = verified_controller_id;
    const std::optional<std::string> pinned =
        known_peers_->expected(controller_peer_id(hello, facts));

    if (!hello.is_resumption()) {
        // Under a guessing attack codes are checked one at a time, host-wide.
        Clock::MonoTime turn;
        {
            std::lock_guard lock(registry_mutex_);
            turn = reserve_code_check(code_, clock_.monotonic_now());
        }
        if (turn > clock_.monotonic_now() && clock_.wait_until(connection->closed, turn)) {
            return;  // ended while it waited
        }
    }
    AdmissionDecision decision;
    std::vector<std::shared_ptr<Connection>> replaced;
    std::string new_pin;
    {
        std::lock_guard lock(registry_mutex_);
        decision =
            decide_admission(hello, facts, pinned, code_, resumables_, clock_.monotonic_now());
        connection->code_ok = decision.outcome != AdmissionDecision::Outcome::refuse;
        if (decision.code_redrawn) {
            log_failure("host", "", "muitos códigos errados: um novo código foi sorteado");
        }
        if (decision.code_used || decision.code_redrawn) {
            code_.pin = new_pin = _new_pin();
            events_.pin_changed(new_pin);  // queued to the GUI
        }
        if (decision.outcome == AdmissionDecision::Outcome::resume) {
            // The session continues on this connection: whatever still carries it (a link the
            // host has not seen drop yet, another resumption half-way) is closed first, so a
            // session never has two live sockets.
            admission.session_token = decision.session_token;
            connection->token = decision.session_token;
            for (const auto& other : connections_) {
                if (other != connection && other->token == decision.session_token) {
                    other->superseded = true;
                    replaced.push_back(other);
                }
            }
        }
    }
    for (const auto& old : replaced) {
        old->cut();
    }
    if (decision.outcome == AdmissionDecision::Outcome::refuse) {
        refuse(decision.refusal);
        return;
    }

    if (decision.outcome == AdmissionDecision::Outcome::ask_consent) {
        const bool accepted =
            _ask_accept(decision.label, connection->origin, admission.session_token);
        if (audit_callback_) {
            auto audit = audit_callback_;
            auto token = admission.session_token;
            _spawn([audit, token, accepted] {
                try {
                    audit(token, accepted);
                } catch (const std::exception& error) {
                    log_failure("host", token,
                                std::string("registro de consentimento: ") + error.what());
                }
            });
        }
        if (!accepted) {
            refuse(HELLO_ERROR_REFUSED);
            return;
        }
    }
    admission.accepted = true;

    known_peers_->remember(decision.peer_id, facts.peer_key, decision.pin_label);

    if (decision.outcome == AdmissionDecision::Outcome::ask_consent && !admission.relay) {
        _report("lan_session_started", admission.session_token,
                {{"controller_id", decision.controller_id}, {"transport", "lan"}});
    }

    auto monitors = available_monitors();
    HostMonitor first = monitors.front();
    for (const auto& monitor : monitors) {
        if (monitor.primary) {
            first = monitor;
            break;
        }
    }
    {
        std::lock_guard lock(connection->state->lock);
        connection->state->monitor_index = first.id;
        connection->state->monitors = monitors;
        connection->state->quality = "auto";
        connection->state->caps = std::set<std::string>(hello.caps.begin(), hello.caps.end());
    }
    if (has_cap(hello.caps, "resume")) {
        admission.resume_token = url_token();
    }

    int live = 0;
    {
        std::lock_guard lock(registry_mutex_);
        // Ended meanwhile (the owner, the application closing): it never goes live.
        if (connection->stop || stopping_) {
            return;
        }
        if (!admission.resume_token.empty()) {
            resumables_[admission.resume_token] =
                ResumableRecord{admission.session_token, facts.peer_key, decision.label};
        }
        connection->admitted = true;
        session_connections_[admission.session_token] = connection;
        live = static_cast<int>(session_connections_.size());
    }
    events_.host_connections(live);
    events_.host_session_started(admission.session_token, decision.label, connection->origin);

    HelloOk reply;
    reply.host = options_.display_name;
    reply.session = admission.session_token;
    reply.screen_width = first.width;
    reply.screen_height = first.height;
    for (const auto& monitor : monitors) {
        reply.monitors.push_back(monitor_record(monitor));
    }
    reply.selected_monitor = first.id;
    reply.resume = admission.resume_token;
    send_json(out, make_hello_ok(reply));

    _start_session_services(connection);
    _command_loop(connection);
}

HostService::Places HostService::_count_places(const std::string& origin) const {
    Places places;
    for (const auto& other : connections_) {
        if (other->evicted) {
            continue;
        }
        if (!other->handshake_done) {
            ++places.before_handshake;
            if (!places.oldest_before_handshake ||
                other->arrived < places.oldest_before_handshake->arrived) {
                places.oldest_before_handshake = other;
            }
        } else {
            ++places.after_handshake;
            if (!other->code_ok && (!places.oldest_without_code ||
                                    other->arrived < places.oldest_without_code->arrived)) {
                places.oldest_without_code = other;
            }
        }
        if (!other->code_ok && other->origin == origin) {
            ++places.pending_here;
        }
    }
    return places;
}

int HostService::_places_before_handshake() const {
    return options_.max_connections * 8;
}

bool HostService::_claim_place_after_handshake(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> evicted;
    {
        std::lock_guard lock(registry_mutex_);
        if (connection->evicted || stopping_) {
            return false;
        }
        const Places places = _count_places(connection->origin);
        if (places.after_handshake >= options_.max_connections) {
            // The places of a finished handshake are few: a newcomer takes that of the oldest
            // connection that has not presented a right code. Those waiting for consent and
            // admitted sessions are never displaced.
            // The place goes to the latest arrival: a connection whose handshake merely
            // finished late does not displace one that came after it.
            if (!places.oldest_without_code ||
                places.oldest_without_code->arrived > connection->arrived) {
                return false;
            }
            evicted = places.oldest_without_code;
            evicted->evicted = true;
        }
        connection->handshake_done = true;
    }
    if (evicted) {
        evicted->cut();
    }
    return true;
}

void HostService::_start_session_services(const std::shared_ptr<Connection>& connection) {
    const std::string token = connection->token;
    Outbound& out = *connection->out();
    connection->files = std::make_unique<SessionFiles>(SessionFiles::Deps{
        out.file_lane(), token, options_.home, *file_turn_,
        [this, token](const char* phase, std::int64_t size) {
            _report_file(token, "to_technician", phase, size);
        },
        [this](const std::string& title, const std::string& text) { events_.notify(title, text); },
        [this] { return _ask_file(); },
        [this](const std::shared_ptr<ResponseRecord>& record) { _forget_question(record); }, clock_,
        options_.file_pick_timeout});
    connection->sender = std::thread([this, connection] { _screen_sender(connection); });
}

void HostService::_clean_up(const std::shared_ptr<Connection>& connection, Admission& admission) {
    // A session still live when the application closes hears why, as best it can.
    if (stopping_ && admission.accepted) {
        if (auto out = connection->out()) {
            out->say_last(make_session_ended(SESSION_END_APP_CLOSED));
        }
    }
    connection->close_within(FAREWELL_LIMIT);
    if (connection->files) {
        connection->files->stop();
    }
    if (connection->sender.joinable()) {
        connection->sender.join();
    }
    // Nothing this connection pressed stays pressed, whether it ended, dropped or waits.
    connection->held.release_all();
    _abandon_upload(*connection);
    connection->release();

    const std::string& token = admission.session_token;
    bool clean = false;
    {
        std::lock_guard lock(connection->state->lock);
        clean = connection->state->clean_disconnect;
    }
    int live = 0;
    bool superseded = false;
    bool owner_end = false;
    bool waiting = false;
    {
        std::lock_guard lock(registry_mutex_);
        connections_.erase(connection);
        superseded = connection->superseded;
        auto it = session_connections_.find(token);
        if (it != session_connections_.end() && it->second == connection) {
            session_connections_.erase(it);
        }
        // A resumption took this session over on a newer connection: this end belongs to
        // nobody, and the newer connection's entries stay.
        if (!superseded && owner_ended_.erase(token) != 0) {
            owner_end = true;
        }
        live = static_cast<int>(session_connections_.size());
        // Whether the session waits for its technician is settled in the same breath as
        // "superseded": a resumption that lands between the two would otherwise find the
        // session reported ended (its panel closed) while it goes on under the technician.
        if (admission.accepted && !superseded) {
            clean = clean || owner_end;
            const bool resume_pending =
                !admission.resume_token.empty() && resumables_.count(admission.resume_token) != 0;
            waiting = resume_pending && !clean && !stopping_;
            if (waiting) {
                // Queued here so the panel hears "waiting" before a resumption's "started".
                events_.host_session_waiting(token);
            } else if (!admission.resume_token.empty()) {
                resumables_.erase(admission.resume_token);
            }
        }
    }
    events_.host_connections(live);

    if (admission.accepted && !superseded) {
        if (waiting) {
            // The panel stays on screen, so its place stays painted over for the resumption.
            _start_resume_expiry(admission.resume_token);
        } else {
            set_protected_region(token, std::nullopt);
            // The access log first: by the time the window hears of the end, it is recorded.
            if (owner_end) {
                _report_end(token, "client", "owner_end");
            } else if (clean) {
                _report_end(token, "technician", "disconnect");
            } else if (stopping_) {
                _report_end(token, "client", "app_closed");
            } else {
                _report_end(token, "drop", "connection_lost");
            }
            events_.host_session_ended(token);
        }
    }
}

void HostService::_start_resume_expiry(const std::string& resume_token) {
    _spawn([this, resume_token] {
        if (clock_.wait_for(stop_event_, options_.resume_window)) {
            return;  // the application is closing; nothing waits any more
        }
        std::string token;
        {
            std::lock_guard lock(registry_mutex_);
            auto it = resumables_.find(resume_token);
            if (it == resumables_.end()) {
                return;  // resumed, or ended by the owner meanwhile
            }
            token = it->second.session_token;
            resumables_.erase(it);
        }
        _report_end(token, "timeout", "resume_window_expired");
        set_protected_region(token, std::nullopt);
        events_.host_session_ended(token);
    });
}

bool HostService::_ask_accept(const std::string& label, const std::string& origin,
                              const std::string& token) {
    auto record = std::make_shared<ResponseRecord>();
    {
        std::lock_guard lock(pending_mutex_);
        if (stopping_) {
            return false;
        }
        pending_questions_.insert(record);
    }
    events_.ask_accept(label, origin, token, record);
    bool answered = record->wait_for(options_.consent_timeout, clock_);
    _forget_question(record);
    if (!answered) {
        events_.host_session_ended(token);  // closes the consent panel
        return false;
    }
    return record->ok() && !stopping_;
}

std::shared_ptr<ResponseRecord> HostService::_ask_file() {
    auto record = std::make_shared<ResponseRecord>();
    {
        std::lock_guard lock(pending_mutex_);
        if (stopping_) {
            return nullptr;
        }
        pending_questions_.insert(record);
    }
    events_.ask_file(record);
    return record;
}

void HostService::_forget_question(const std::shared_ptr<ResponseRecord>& record) {
    std::lock_guard lock(pending_mutex_);
    pending_questions_.erase(record);
}

std::string HostService::_new_pin() {
    return options_.new_pin ? options_.new_pin() : random_pin();
}

}  // namespace ondalume
