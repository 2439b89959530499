/*
 * Handles technician accounts against the relay: sign-in, provisional-password change, token
 * refresh, sign-out and revocation, and storing an enrollment code. Every exchange goes through
 * _exchange, which opens a fresh relay connection, sends one control line and reads one reply.
 * login_technician stores the token, names and expiry under login_mutex_ and starts the refresh
 * thread. That thread renews the token before expiry and calls _drop_login on a refusal, or when
 * the relay stays unreachable past expiry. on_logout is copied out and run only after the lock is
 * released.
 */
#include "internet/relay_client.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "internet/control_line.hpp"
#include "internet/relay_client_internal.hpp"
#include "protocol/diagnostic_log.hpp"
#include "security/secret_store.hpp"

namespace ondalume {

using namespace relay_client_detail;

// Technician accounts: sign-in, password change, refresh, logout and revocation, enrollment.

json RelayClient::_exchange(const json& line, milliseconds timeout, const CancelSignal* cancel) {
    std::unique_ptr<Stream> stream = _open_server_socket(timeout, cancel);
    try {
        const InFlight in_flight(*this, *stream);
        const CancelSignal::Watch cut = cut_on_cancel(cancel, *stream);
        send_control(*stream, line);
        json reply = recv_control(*stream);
        stream->close();
        return reply;
    } catch (...) {
        stream->close();
        // When the caller's cancel fired, any socket error is reported as ConnectionError
        // CONNECT_CANCELLED instead.
        if (cancel != nullptr && cancel->cancelled()) {
            throw ConnectionError(CONNECT_CANCELLED);
        }
        throw;
    }
}

std::string RelayClient::login_technician(const std::string& username, const std::string& password,
                                          const std::string& otp, milliseconds timeout) {
    if (!is_ready()) {
        throw RelayError(RELAY_DEVICE_NOT_READY);
    }
    const json reply =
        _exchange(relay_wire::login_line(session_id_, username, password, otp), timeout);
    if (!reply_ok(reply)) {
        // Only a boolean must_change_password that is true turns the refusal into
        // PasswordChangeRequired; any other refusal is a RelayError.
        const auto change = reply.find("must_change_password");
        if (change != reply.end() && change->is_boolean() && change->get<bool>()) {
            throw PasswordChangeRequired(relay_wire::read_refusal(reply, RELAY_SET_NEW_PASSWORD).text);
        }
        throw refusal_error(reply, RELAY_LOGIN_REFUSED);
    }
    std::string name = text_field(reply, field::DISPLAY_NAME);
    if (name.empty()) {
        name = username;
    }
    const double expires_at = _now_exact() + static_cast<double>(lifetime_of(reply));
    {
        std::lock_guard lock(login_mutex_);
        access_token_ = text_field(reply, field::ACCESS_TOKEN);
        technician_name_ = name;
        // The username is stored trimmed and lower-cased, while the display name falls back to the
        // username as typed.
        technician_username_ = lower_ascii(trim(username));
        access_expires_at_ = expires_at;
    }
    _start_refresh_thread();
    return name;
}

bool RelayClient::change_password(const std::string& username, const std::string& password,
                                  const std::string& otp, const std::string& new_password,
                                  milliseconds timeout) {
    if (!is_ready()) {
        throw RelayError(RELAY_DEVICE_NOT_READY);
    }
    const json reply = _exchange(
        relay_wire::change_password_line(session_id_, username, password, otp, new_password),
                                 timeout);
    if (!reply_ok(reply)) {
        throw refusal_error(reply, RELAY_PASSWORD_NOT_CHANGED);
    }
    return true;
}

double RelayClient::refresh_access(milliseconds timeout) {
    const std::string token = access_token();
    if (token.empty()) {
        throw RelayError(RELAY_NOBODY_LOGGED_IN);
    }
    const json reply = _exchange(
        relay_wire::token_line(relay_wire::mode::REFRESH, session_id_, token),
        timeout);
    if (!reply_ok(reply)) {
        throw refusal_error(reply, RELAY_REFRESH_REFUSED);
    }
    const double expires_at = _now_exact() + static_cast<double>(lifetime_of(reply));
    std::lock_guard lock(login_mutex_);
    // Only the token that was refreshed gets the new expiry; if a logout or new login replaced it
    // during the exchange, the newer state is left alone.
    if (access_token_ == token) {
        access_expires_at_ = expires_at;
    }
    return expires_at;
}

void RelayClient::_start_refresh_thread() {
    std::lock_guard lock(refresh_mutex_);
    // A new login while the loop runs reuses the running thread; after stop() no thread is
    // started.
    if (refresh_running_ || stopped_.load()) {
        return;
    }
    if (refresh_thread_.joinable()) {
        refresh_thread_.join();  // it has already decided to end (refresh_running_ is false)
    }
    refresh_running_ = true;
    refresh_thread_ = std::thread([this] { _refresh_loop(); });
}

void RelayClient::_refresh_loop() {
    for (;;) {
        {
            std::lock_guard lock(refresh_mutex_);
            if (stop_event_.is_set() || !is_logged_in()) {
                refresh_running_ = false;
                return;
            }
        }
        // Aims at REFRESH_MARGIN before expiry, capped at ACCESS_REFRESH_INTERVAL and floored at
        // REFRESH_MIN_WAIT; e.g. expiry 900 s away gives 300 s unless the margin exceeds 600 s,
        // and an expiry already past gives REFRESH_MIN_WAIT.
        const double left = access_expires_at() - _now_exact() - REFRESH_MARGIN;
        const double wait = std::max(REFRESH_MIN_WAIT,
                                     std::min(static_cast<double>(ACCESS_REFRESH_INTERVAL), left));
        if (clock_.wait_for(stop_event_, seconds_duration(wait))) {
            continue;  // stopping: the check above ends the loop
        }
        if (!is_logged_in()) {
            continue;
        }
        try {
            refresh_access();
        } catch (const RelayError& error) {
            _drop_login(error.what());
        } catch (const std::exception&) {
            if (_now_exact() >= access_expires_at()) {
                _drop_login(RELAY_NO_CONTACT);
            }
        }
    }
}

void RelayClient::_clear_login() {
    std::lock_guard lock(login_mutex_);
    _clear_login_locked();
}

void RelayClient::_clear_login_locked() {
    // The token's bytes are wiped before the string is emptied.
    if (!access_token_.empty()) {
        OPENSSL_cleanse(access_token_.data(), access_token_.size());
    }
    access_token_.clear();
    technician_name_.clear();
    technician_username_.clear();
    access_expires_at_ = 0;
}

void RelayClient::logout_technician(bool notify_relay) {
    std::string token;
    {
        std::lock_guard lock(login_mutex_);
        // Copied out and cleared under the lock, so the revocation below runs without login_mutex_
        // and on_logout is not called.
        token = access_token_;
        _clear_login_locked();
    }
    if (notify_relay) {
        revoke_token(token);
    }
}

void RelayClient::revoke_token(const std::string& token) {
    if (token.empty() || !is_ready()) {
        return;
    }
    try {
        _exchange(relay_wire::token_line(relay_wire::mode::LOGOUT, session_id_, token),
                  REVOKE_TIMEOUT);
    } catch (const std::exception&) {
        // Best effort: the relay's own expiry ends the token.
    }
}

void RelayClient::revoke_token_in_background(std::string token) {
    if (token.empty()) {
        return;
    }
    _spawn([this, token = std::move(token)] { revoke_token(token); });
}

void RelayClient::_drop_login(const std::string& reason) {
    LogoutCallback callback;
    {
        std::lock_guard lock(login_mutex_);
        // Already cleared by an earlier drop or logout, so on_logout fires at most once per login.
        if (access_token_.empty()) {
            return;
        }
        callback = on_logout_;
        _clear_login_locked();
    }
    if (callback) {
        try {
            callback(reason.empty() ? std::string(RELAY_LOGIN_ENDED) : reason);
        } catch (...) {
            // The interface's trouble is not the relay client's.
        }
    }
}

void RelayClient::set_enrollment_token(const std::string& code) {
    const std::string trimmed = trim(code);
    // Counted in UTF-8 characters, not bytes.
    if (utf8_length(trimmed) < MIN_ENROLLMENT_TOKEN) {
        throw RelayError(RELAY_ENROLLMENT_INVALID);
    }
    RelayConfig copy;
    {
        std::lock_guard lock(config_mutex_);
        // Set in memory before saving, so the code stays in memory even when saving fails.
        config_["enrollment_token"] = trimmed;
        copy = config_;
    }
    try {
        if (!secrets_) {
            throw std::runtime_error(NO_SECRET_STORE);
        }
        save_relay_config(copy, options_.writable_config, *secrets_);
    } catch (const std::exception& error) {
        throw RelayError(RELAY_ENROLLMENT_NOT_SAVED + std::string(error.what()));
    }
    std::shared_ptr<ControlConnection> connection;
    {
        std::lock_guard lock(control_sock_mutex_);
        connection = control_sock_;
    }
    // Shutting the current control stream makes the control connection reconnect and present the
    // new code.
    if (connection) {
        connection->stream->shutdown();
    }
}

bool RelayClient::is_logged_in() const {
    std::lock_guard lock(login_mutex_);
    return !access_token_.empty();
}

std::string RelayClient::access_token() const {
    std::lock_guard lock(login_mutex_);
    return access_token_;
}

std::string RelayClient::technician_name() const {
    std::lock_guard lock(login_mutex_);
    return technician_name_;
}

std::string RelayClient::technician_username() const {
    std::lock_guard lock(login_mutex_);
    return technician_username_;
}

double RelayClient::access_expires_at() const {
    std::lock_guard lock(login_mutex_);
    return access_expires_at_;
}

void RelayClient::set_on_logout(LogoutCallback callback) {
    std::lock_guard lock(login_mutex_);
    on_logout_ = std::move(callback);
}

}  // namespace ondalume
