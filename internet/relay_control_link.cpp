/*
 * Keeps one registered control connection to the relay open and reconnects after each failure with
 * a growing delay. _control_loop repeats _control_attempt until stop_event_ is set. Each attempt
 * may first fetch a signed key proof through _key_proof, then registers and stores any device
 * token the relay returns. It then marks the client ready and reads notices, spawning
 * _accept_internet_session for every "incoming" line. A separate thread runs _keepalive_loop on
 * the same ControlConnection: the reader rings its doorbell on every line, and the wind-up calls
 * end() and joins that thread before the stream is closed.
 */
#include "internet/relay_client.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "internet/control_line.hpp"
#include "internet/relay_client_internal.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/errors.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/identity.hpp"
#include "security/secret_store.hpp"

namespace ondalume {

using namespace relay_client_detail;

// The control connection: registration (with the key proof), keep-alive, incoming notices.

void RelayClient::_control_loop() {
    // Seconds to wait between attempts. _control_attempt takes it by reference and resets it to 1
    // once registration succeeds; after each attempt it grows by CONTROL_DELAY_FACTOR, capped at
    // CONTROL_MAX_DELAY.
    double delay = 1.0;
    while (!stop_event_.is_set()) {
        _control_attempt(delay);
        if (stop_event_.is_set()) {
            break;
        }
        // A true result means stop_event_ was set during the wait, so a stop ends the loop without
        // waiting out the delay.
        if (clock_.wait_for(stop_event_, seconds_duration(delay))) {
            break;
        }
        delay = std::min(CONTROL_MAX_DELAY, delay * CONTROL_DELAY_FACTOR);
    }
}

void RelayClient::_control_attempt(double& delay) {
    std::shared_ptr<ControlConnection> connection;
    std::thread keepalive;
    bool failed = false;
    try {
        _status(RELAY_STATUS_CONNECTING, false);
        // Asked before the control connection opens, so that it does not wait in silence.
        const json proof = device_token().empty() ? _key_proof() : json::object();
        connection = std::make_shared<ControlConnection>();
        connection->stream = _open_server_socket(CONTROL_TIMEOUT);
        {
            // The stop check and the publication share control_sock_mutex_, so no connection is
            // published after stop is seen here. The throw winds the connection up through the
            // normal cleanup at the end.
            std::lock_guard lock(control_sock_mutex_);
            if (stop_event_.is_set()) {
                throw ConnectionError(CONTROL_CONNECTION_CLOSED);
            }
            control_sock_ = connection;
        }

        std::string code;
        {
            std::lock_guard lock(config_mutex_);
            code = text_field(config_, "enrollment_token");
        }
        relay_wire::Registration registration{session_id_,
                                              options_.device_name,
                                              role_,
                                              app_version_,
                                              identity_.public_key(),
                                              device_token(),
                                              code,
                                              text_field(proof, field::CHALLENGE),
                                              text_field(proof, field::KEY_PROOF)};
        send_control(*connection->stream, relay_wire::control_line(registration), &control_lock_);
        // The Registration's copies of the secrets are wiped once sent. The reply is read only
        // after that.
        OPENSSL_cleanse(registration.device_token.data(), registration.device_token.size());
        OPENSSL_cleanse(registration.enrollment_token.data(), registration.enrollment_token.size());
        const json reply = recv_control(*connection->stream);
        // Any reply whose ok is not a boolean true is a refusal. refusal_error keeps the relay's
        // text and code, falling back to RELAY_REGISTRATION_REFUSED.
        if (!reply_ok(reply)) {
            throw refusal_error(reply, RELAY_REGISTRATION_REFUSED);
        }

        const std::string token = text_field(reply, field::DEVICE_TOKEN);
        // A token in the reply is stored with the identity and the enrollment code is blanked in
        // config_, so it is not presented again. The file is saved from a copy, outside
        // config_mutex_.
        if (!token.empty()) {
            {
                std::lock_guard lock(identity_mutex_);
                identity_.set_device_token(token);
            }
            RelayConfig copy;
            {
                std::lock_guard lock(config_mutex_);
                config_["enrollment_token"] = "";
                copy = config_;
            }
            try {
                // Without a secret store nothing is written; only the in-memory code is blank.
                if (secrets_) {
                    save_relay_config(copy, options_.writable_config, *secrets_);
                }
            } catch (const std::exception&) {
                // The token is stored with the identity and the code is blank in memory; the
                // file may still hold the used code, which the next start presents again.
            }
        }

        // Once registered, the reader blocks with no time limit; silence is detected by the
        // keepalive thread instead.
        connection->stream->set_timeout(std::nullopt);
        ready_event_.set();
        {
            std::lock_guard lock(last_error_mutex_);
            last_error_.clear();
        }
        _status(RELAY_STATUS_READY, true);
        queue_wake_.set();
        delay = 1.0;

        // The thread captures its own shared_ptr, so the ControlConnection outlives this frame's
        // copy until the join.
        keepalive = std::thread([this, connection] { _keepalive_loop(connection); });
        while (!stop_event_.is_set()) {
            const json message = recv_control(*connection->stream);
            // Every line, pongs included, rings the doorbell, so the keepalive counts silence from
            // the last line received.
            connection->doorbell.set();
            if (text_field(message, field::TYPE) != relay_wire::line_type::INCOMING) {
                continue;  // "pong" and anything this version does not know
            }
            const std::string session = text_field(message, field::SESSION);
            if (session.empty()) {
                continue;
            }
            std::string technician = text_field(message, field::CONTROLLER);
            if (technician.empty()) {
                technician = DEFAULT_TECHNICIAN;
            }
            const std::string technician_key = text_field(message, field::CONTROLLER_KEY);
            const std::string technician_id = text_field(message, field::CONTROLLER_ID);
            // Each session runs on its own task so the reader keeps reading. Its strings are
            // captured by value because the loop's locals end each turn.
            _spawn([this, session, technician, technician_id, technician_key] {
                _accept_internet_session(session, technician, technician_id, technician_key);
            });
        }
    } catch (const std::exception& error) {
        // Every failure lands here, including the reader's exception when the stream ends or is
        // shut down by the keepalive.
        std::lock_guard lock(last_error_mutex_);
        last_error_ = error.what();
        failed = true;
    }
    // Readiness is cleared before the wind-up. The keepalive thread is joined before the stream is
    // closed, and control_sock_ is reset only when it still points at this connection.
    ready_event_.clear();
    if (connection) {
        connection->end();
        if (keepalive.joinable()) {
            keepalive.join();
        }
        if (connection->stream) {
            connection->stream->close();
        }
        std::lock_guard lock(control_sock_mutex_);
        if (control_sock_ == connection) {
            control_sock_.reset();
        }
    }
    // Reported once the attempt is wound up: whoever hears "offline" finds is_ready() false.
    if (failed && !stop_event_.is_set()) {
        _status(RELAY_STATUS_OFFLINE, false);
    }
}

// Asks the relay for a challenge on a separate exchange, then signs key_proof_message(session id,
// public key, challenge) with the identity's private key and returns the challenge with the
// signature in base64url. A refusal, an empty challenge or one over 256 characters yields an empty
// object, so registration goes on without proof. Exceptions from _exchange reach _control_attempt.
json RelayClient::_key_proof() {
    const json reply = _exchange(relay_wire::challenge_line(session_id_), CONTROL_TIMEOUT);
    const std::string challenge = text_field(reply, field::CHALLENGE);
    if (!reply_ok(reply) || challenge.empty() || challenge.size() > 256) {
        return json::object();
    }
    const std::string text = key_proof_message(session_id_, identity_.public_key(), challenge);
    const Signature64 signature = identity_.private_key.sign(as_bytes(text));
    return json{{field::CHALLENGE, challenge}, {field::KEY_PROOF, base64url_encode(signature)}};
}

// After KEEPALIVE_SILENCE without a line it sends a ping, then waits PONG_WAIT for any line. When
// none comes, it shuts the stream down so the reader's recv fails and the attempt winds up. It
// returns as soon as done is seen.
void RelayClient::_keepalive_loop(const std::shared_ptr<ControlConnection>& connection) {
    while (!connection->done.load()) {
        const bool rung = clock_.wait_for(connection->doorbell, KEEPALIVE_SILENCE);
        if (connection->done.load()) {
            return;
        }
        if (rung) {
            connection->doorbell.clear();
            continue;  // a line arrived: the silence starts again (done is re-checked above)
        }
        try {
            send_control(*connection->stream, relay_wire::ping_line(), &control_lock_);
        } catch (const std::exception&) {
            // The reader sees the end of the connection and the loop reconnects.
            connection->stream->shutdown();
            return;
        }
        // The answer leaves the doorbell rung for the wait above, which then starts the next
        // silence.
        if (!clock_.wait_for(connection->doorbell, PONG_WAIT)) {
            if (!connection->done.load()) {
                connection->stream->shutdown();
            }
            return;
        }
    }
}

}  // namespace ondalume
