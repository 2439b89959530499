/*
 * Decides, on the worker pool, what each first line a connection sends should get in reply, and
 * hands the network thread a RelayDecision or a plain reply to apply. decide picks a decide_*
 * method or an accounts call by mode; each reads the account and device stores, may check
 * signatures or passwords, and applies the shared rate limiters before it accepts. Secret fields
 * are copied out of the parsed line, their copies in the line are overwritten, and the local
 * copies are wiped once used. relay_event builds access-log entries; log_event_now writes one at
 * once, while log_event queues it on the pool with a bound on pending writes.
 */
#include "server/relay_server_impl.hpp"

#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "internet/control_line.hpp"
#include "security/crypto.hpp"
#include "internet/relay_wire.hpp"
#include "server/relay_log.hpp"
#include "server/secrets.hpp"

namespace ondalume {

namespace {

namespace field = relay_wire::field;
namespace mode = relay_wire::mode;

// The relay's own access-log entries waiting for the worker pool; beyond this (a disk far
// slower than the network) they are left out with a line in the journal.
constexpr std::size_t MAX_PENDING_LOG_WRITES = 4096;

// Overwrites a secret field of a parsed line once it has been used.
void wipe_field(Json& message, const char* key) {
    // Only a string field is overwritten, in place and at its current length; a missing or
    // non-string field is left alone.
    const auto found = message.find(key);
    if (found != message.end() && found->is_string()) {
        auto& text = found->get_ref<std::string&>();
        OPENSSL_cleanse(text.data(), text.size());
    }
}

}  // namespace

// The worker pool's side of every first line: each decide_* reads the store (and may hash a
// password), and returns what the network thread then applies. None touches a connection.

RelayDecision RelayServer::Impl::decide(const std::string& line_mode, Json message,
                                        const std::string& address, const std::string& challenge) {
    // Only these three modes fill the fuller RelayDecision (ids, session, keys, accepted); every
    // other mode sets only the reply.
    if (line_mode == mode::CONTROL) {
        return decide_control(std::move(message), address, challenge);
    }
    if (line_mode == mode::REQUEST) {
        return decide_request(std::move(message));
    }
    if (line_mode == mode::HOST_TUNNEL) {
        return decide_host_tunnel(std::move(message));
    }
    RelayDecision decision;
    if (line_mode == mode::PEER_KEY) {
        decision.reply = decide_peer_key(std::move(message), address);
    } else if (line_mode == mode::LOGIN) {
        decision.reply = decide_login(std::move(message), address);
    } else if (line_mode == mode::CHANGE_PASSWORD) {
        decision.reply = decide_change_password(std::move(message), address);
    } else if (line_mode == mode::REFRESH) {
        decision.reply = accounts.refresh(text_field(message, field::CONTROLLER_ID),
                                          text_field(message, field::ACCESS_TOKEN));
    } else if (line_mode == mode::LOGOUT) {
        decision.reply = accounts.logout(text_field(message, field::CONTROLLER_ID),
                                         text_field(message, field::ACCESS_TOKEN));
    } else if (line_mode == mode::AUDIT) {
        decision.reply = decide_audit(std::move(message), address);
    } else {
        // Any mode not matched above, an empty one included, gets this refusal.
        decision.reply = refusal(relay_wire::refused::UNKNOWN_MODE);
    }
    return decision;
}

RelayDecision RelayServer::Impl::decide_control(Json message, const std::string& address,
                                                const std::string& challenge) {
    Registration registration;
    registration.id = text_field(message, field::ID);
    registration.name = text_field(message, field::NAME);
    registration.role = text_field(message, field::ROLE);
    registration.version = text_field(message, field::VERSION);
    registration.public_key = text_field(message, field::PUBLIC_KEY);
    registration.device_token = text_field(message, field::DEVICE_TOKEN);
    registration.enrollment_token = text_field(message, field::ENROLLMENT_TOKEN);
    registration.source_address = address;
    // The line's copies are wiped only after the registration has taken its own; those copies are
    // wiped after register_device, or before the early refusal below.
    wipe_field(message, field::DEVICE_TOKEN);
    wipe_field(message, field::ENROLLMENT_TOKEN);
    const std::string proof = text_field(message, field::KEY_PROOF);
    // The proof is optional: when the field reads empty, no signature is checked and
    // register_device alone decides.
    if (!proof.empty()) {
        const auto signature = parse_base64url(proof);
        const auto key = parse_base64url(registration.public_key);
        const std::string signed_text =
            key_proof_message(registration.id, registration.public_key, challenge);
        // All four must hold: a challenge was issued, both fields decode as base64url, and the
        // signature verifies over the id, key and challenge. An empty challenge fails even a valid
        // signature.
        registration.key_proven = !challenge.empty() && signature && key &&
                                  ed25519_verify(*key, as_bytes(signed_text), *signature);
        // A bad proof is refused before the store is touched, so the device is neither registered
        // nor updated.
        if (!registration.key_proven) {
            wipe_text(registration.device_token);
            wipe_text(registration.enrollment_token);
            RelayDecision refused;
            refused.reply = refusal(relay_wire::refused::KEY_PROOF_INVALID);
            relay_log("registro de " + registration.id + " (" + address +
                      ") recusado: prova da chave inválida");
            return refused;
        }
    }
    const RegistrationResult result = devices.register_device(registration);
    wipe_text(registration.device_token);
    wipe_text(registration.enrollment_token);

    RelayDecision decision;
    decision.device_id = registration.id;
    decision.accepted = result.ok;
    if (!result.ok) {
        // The c_str pointers stay valid because result outlives the refusal call that reads them.
        decision.reply = refusal(relay_wire::Refusal{result.code.c_str(), result.error.c_str()});
        relay_log("registro de " + registration.id + " (" + address +
                  ") recusado: " + result.error);
        return decision;
    }
    decision.reply = accepted();
    // The token goes back only when register_device issued a new one.
    if (!result.device_token.empty()) {
        decision.reply[field::DEVICE_TOKEN] = result.device_token;
    }
    relay_log("registro de " + registration.id + " (" + registration.role + ", " + address + ")" +
              (result.device_token.empty() ? "" : ": novo token do computador"));
    return decision;
}

RelayDecision RelayServer::Impl::decide_request(Json message) {
    RelayDecision decision;
    const std::string target = trim(text_field(message, field::TARGET));
    const std::string controller_id = text_field(message, field::CONTROLLER_ID);
    std::string token = text_field(message, field::ACCESS_TOKEN);
    wipe_field(message, field::ACCESS_TOKEN);
    // Both ids must be well formed before the access token is checked at all.
    if (!is_device_id(target) || !is_device_id(controller_id)) {
        decision.reply = refusal(relay_wire::refused::INVALID_MESSAGE);
        return decision;
    }
    // The token is checked before the rate limiters, so only an authenticated technician uses up a
    // share.
    const auto access = accounts.check_access(controller_id, token);
    wipe_text(token);
    if (!access) {
        decision.reply = refusal(relay_wire::refused::TOKEN_EXPIRED);
        return decision;
    }
    // Every request costs the target computer a notice and a tunnel connection, so a
    // technician, and all technicians together for one computer, may ask only so often.
    const std::int64_t now = clock.now();
    // The && stops at the first full limiter: a technician already at the limit costs the target
    // nothing, but when the technician's check passes and the target's fails, the technician's
    // event has still been counted.
    if (!requests_per_technician.allow(std::to_string(access->technician_id), now) ||
        !requests_per_target.allow(target, now)) {
        relay_log("pedido de " + controller_id + " (" + access->username + ") para " + target +
                  " recusado: muitos pedidos seguidos");
        decision.reply = refusal(relay_wire::refused::RATE_LIMITED);
        return decision;
    }
    // The controller must be a stored device; a target absent from the store is reported as
    // offline.
    const auto controller = store.device(controller_id);
    if (!controller) {
        decision.reply = refusal(relay_wire::refused::CONTROLLER_UNKNOWN);
        return decision;
    }
    const auto target_device = store.device(target);
    if (!target_device) {
        decision.reply = refusal(relay_wire::refused::TARGET_OFFLINE);
        return decision;
    }
    // An accepted request carries both keys and names so the network thread can notify the target
    // and pair the tunnel without touching the store.
    decision.accepted = true;
    decision.target_id = target;
    decision.target_name = target_device->name;
    decision.target_key = target_device->public_key;
    decision.controller = access->display_name;
    decision.controller_id = controller_id;
    decision.controller_key = controller->public_key;
    decision.technician = access->username;
    return decision;
}

Json RelayServer::Impl::decide_peer_key(Json message, const std::string& address) {
    const std::string target = trim(text_field(message, field::TARGET));
    const std::string controller_id = text_field(message, field::CONTROLLER_ID);
    std::string token = text_field(message, field::ACCESS_TOKEN);
    wipe_field(message, field::ACCESS_TOKEN);
    if (!is_device_id(target) || !is_device_id(controller_id)) {
        wipe_text(token);
        return refusal(relay_wire::refused::INVALID_MESSAGE);
    }
    const auto access = accounts.check_access(controller_id, token);
    wipe_text(token);
    if (!access) {
        return refusal(relay_wire::refused::TOKEN_EXPIRED);
    }
    // Key lookups have their own per-technician limiter, separate from tunnel requests.
    if (!key_lookups_per_technician.allow(std::to_string(access->technician_id), clock.now())) {
        relay_log("consulta de chave de " + controller_id + " (" + access->username +
                  ") recusada: muitos pedidos seguidos");
        return refusal(relay_wire::refused::RATE_LIMITED);
    }
    // Only a key the computer proved with its device token is vouched for; a key the
    // administrator allowed to be replaced says nothing about the computer any more.
    const auto device = store.device(target);
    // All four conditions are needed; for example, a stored key with key_reset set is answered as
    // unknown.
    const bool known = device && device->token_digest && !device->key_reset &&
                       !device->public_key.empty();
    // Written synchronously on this worker thread, for known and unknown targets alike.
    log_event_now(relay_event("relay_key_lookup", controller_id, "", access->username,
                              Json{{"target", target}, {"result", known ? "known" : "unknown"}},
                              address));
    if (!known) {
        return refusal(relay_wire::refused::KEY_UNKNOWN);
    }
    return Json{{field::OK, true}, {field::TARGET_KEY, device->public_key}, {field::TARGET_NAME, device->name}};
}

RelayDecision RelayServer::Impl::decide_host_tunnel(Json message) {
    RelayDecision decision;
    decision.device_id = text_field(message, field::ID);
    decision.session = text_field(message, field::SESSION);
    // The session is passed on as sent; only the computer's id, key and token are checked here.
    const bool authenticated = devices.authenticate(
        decision.device_id, text_field(message, field::PUBLIC_KEY), text_field(message, field::DEVICE_TOKEN));
    wipe_field(message, field::DEVICE_TOKEN);
    if (!authenticated) {
        decision.reply = refusal(relay_wire::refused::DEVICE_NOT_AUTHENTICATED);
        return decision;
    }
    decision.accepted = true;
    return decision;
}

Json RelayServer::Impl::decide_login(Json message, const std::string& address) {
    Credentials credentials{text_field(message, field::CONTROLLER_ID), text_field(message, field::USERNAME),
                            text_field(message, field::PASSWORD), text_field(message, field::OTP), address};
    // The credentials already hold their own copy, so the line's copy can be wiped before login
    // runs.
    wipe_field(message, field::PASSWORD);
    Json reply = accounts.login(credentials);
    wipe_text(credentials.password);
    const bool ok = relay_wire::reply_ok(reply);
    // The access log gets the controller id only when it is well formed (otherwise empty) and the
    // username lowercased, trimmed and cut to MAX_USERNAME_BYTES; the journal line below keeps the
    // untruncated username.
    log_event_now(relay_event(
        "relay_login",
        is_device_id(credentials.controller_id) ? credentials.controller_id : std::string(), "",
        lower_ascii(trim(credentials.username)).substr(0, MAX_USERNAME_BYTES),
        ok ? Json{{"result", "aceito"}} : Json{{"result", reply.value(field::ERROR, std::string())}},
        address));
    relay_log(
        "login de " + lower_ascii(trim(credentials.username)) + " em " + credentials.controller_id +
        " (" + address + "): " +
        (relay_wire::reply_ok(reply) ? std::string("aceito") : reply.value(field::ERROR, std::string())));
    return reply;
}

Json RelayServer::Impl::decide_change_password(Json message, const std::string& address) {
    Credentials credentials{text_field(message, field::CONTROLLER_ID), text_field(message, field::USERNAME),
                            text_field(message, field::PASSWORD), text_field(message, field::OTP), address};
    std::string new_password = text_field(message, field::NEW_PASSWORD);
    // Both passwords are wiped from the line and from their local copies; this mode writes only a
    // journal line, no access-log entry.
    wipe_field(message, field::PASSWORD);
    wipe_field(message, field::NEW_PASSWORD);
    Json reply = accounts.change_password(credentials, new_password);
    wipe_text(credentials.password);
    wipe_text(new_password);
    relay_log(
        "troca de senha de " + lower_ascii(trim(credentials.username)) + " (" + address + "): " +
        (relay_wire::reply_ok(reply) ? std::string("aceita") : reply.value(field::ERROR, std::string())));
    return reply;
}

Json RelayServer::Impl::decide_audit(Json message, const std::string& address) {
    AuditReport report;
    report.id = text_field(message, field::ID);
    report.public_key = text_field(message, field::PUBLIC_KEY);
    report.device_token = text_field(message, field::DEVICE_TOKEN);
    report.session = text_field(message, field::SESSION);
    report.event = text_field(message, field::EVENT);
    const auto detail = message.find(field::DETAIL);
    // A detail that is missing or not an object is recorded as an empty object.
    report.detail = detail != message.end() && detail->is_object() ? *detail : Json::object();
    const std::string token = text_field(message, field::ACCESS_TOKEN);
    // The technician is taken from whoever owns the access token, if any; an unknown or empty
    // token leaves it unset.
    if (!token.empty()) {
        if (const auto owner = accounts.token_owner(token)) {
            report.technician = owner->username;
        }
    }
    report.source_address = address;
    wipe_field(message, field::DEVICE_TOKEN);
    wipe_field(message, field::ACCESS_TOKEN);
    // Counted only for a computer that proved itself, so nobody else can use up its share.
    if (devices.authenticate(report.id, report.public_key, report.device_token) &&
        !audits_per_device.allow(report.id, clock.now())) {
        wipe_text(report.device_token);
        relay_log("registro de acesso de " + report.id + " recusado: muitos eventos seguidos");
        return refusal(relay_wire::refused::RATE_LIMITED);
    }
    Json reply = devices.record_audit(report);
    wipe_text(report.device_token);
    return reply;
}

AuditEntry RelayServer::Impl::relay_event(std::string event, std::string device_id,
                                          std::string session, std::string technician,
                                          const Json& detail, std::string address) {
    AuditEntry entry;
    entry.received_at = clock.now();
    entry.device_id = std::move(device_id);
    entry.session = std::move(session);
    entry.event = std::move(event);
    // Compact output (no indentation), with invalid UTF-8 replaced so the dump does not throw on
    // bad text.
    entry.detail = detail.dump(-1, ' ', false, Json::error_handler_t::replace);
    entry.technician = std::move(technician);
    entry.source_address = std::move(address);
    return entry;
}

void RelayServer::Impl::log_event_now(const AuditEntry& entry) {
    // A store failure is reported in the journal and not thrown, so a failed log write never
    // changes a reply.
    try {
        store.add_audit(entry);
    } catch (const std::exception& error) {
        relay_log("registro de acesso do relay não gravado (" + entry.event + "): " + error.what());
    }
}

void RelayServer::Impl::log_event(AuditEntry entry) {
    if (stopping || !workers) {
        // Without a running pool the write happens synchronously on the calling thread.
        log_event_now(entry);  // closing down: the pool may already be joining
        return;
    }
    // Example: with 4096 writes pending, the entry is dropped with a journal line instead of
    // queued.
    if (pending_log_writes.load() >= MAX_PENDING_LOG_WRITES) {
        relay_log("registro de acesso do relay descartado (" + entry.event + "): fila cheia");
        return;
    }
    // Counted before posting so the bound sees the write at once; the count drops after the write
    // even when it failed, since log_event_now catches the error.
    ++pending_log_writes;
    asio::post(*workers, [this, entry = std::move(entry)] {
        log_event_now(entry);
        --pending_log_writes;
    });
}

}  // namespace ondalume
