/*
 * Implements DeviceService's registration policy, credential check and access-log writes on top of
 * the Store. register_device checks the request's shape, then, holding registration_mutex_ and a
 * store transaction, reads the known device, applies any enrollment code, decides whether to
 * refuse or issue a device token, and saves the updated record. authenticate compares the key and
 * token digest and marks a freshly issued token as confirmed; record_audit requires it before
 * writing an event. Device tokens and enrollment codes are looked up only through digest_token.
 */
#include "server/devices.hpp"

#include <algorithm>

#include "server/accounts.hpp"
#include "internet/relay_wire.hpp"
#include "server/secrets.hpp"

namespace ondalume {

namespace {

// Keeps at most `limit` bytes without cutting a UTF-8 sequence in half.
std::string clip_utf8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // Steps back while the byte at end is a UTF-8 continuation byte (10xxxxxx), so the cut falls
    // before the lead byte of a sequence; e.g. "ab", a 2-byte character, then "c", with limit 3:
    // text[3] is a continuation byte, end becomes 2, and the result is "ab".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return text.substr(0, end);
}

// Accepts 1 to MAX_EVENT_NAME_BYTES bytes of lowercase ASCII letters, digits and underscores only.
bool valid_event_name(const std::string& event) {
    return !event.empty() && event.size() <= MAX_EVENT_NAME_BYTES &&
           std::all_of(event.begin(), event.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

}  // namespace

DeviceService::DeviceService(Store& store, const RelayClock& clock, bool require_enrollment,
                             bool require_key_proof)
    : store_(store),
      clock_(clock),
      require_enrollment_(require_enrollment),
      require_key_proof_(require_key_proof) {
    init_secrets();
}

RegistrationResult DeviceService::register_device(const Registration& r) {
    RegistrationResult result;
    // Malformed IDs or keys and any role other than "client" or "technician" are refused before
    // the lock is taken or the store is read.
    if (!is_device_id(r.id) || !is_public_key(r.public_key) ||
        (r.role != "client" && r.role != "technician")) {
        result.refuse(relay_wire::refused::INVALID_DEVICE);
        return result;
    }
    const std::int64_t now = clock_.now();
    // The mutex and the transaction keep the read of the device, the use of the code and the save
    // together, so concurrent registrations of one ID do not interleave between the read and the
    // save.
    std::lock_guard serial(registration_mutex_);
    Store::Transaction transaction(store_);
    const std::optional<Device> known = store_.device(r.id);

    // What the enrollment code (if any) allows.
    bool code_accepted = false;
    bool code_already_applied = false;
    const std::string code = normalize_enrollment_code(r.enrollment_token);
    if (!code.empty()) {
        const TokenDigest digest = digest_token(code);
        // When the store does not accept the code, it is still tolerated if it was already used by
        // this same ID, so a retried registration is not refused; any other code is refused.
        if (store_.use_enrollment_code(digest, r.id, now)) {
            code_accepted = true;
        } else {
            const auto previous = store_.enrollment_code(digest);
            code_already_applied = previous && previous->used_at && previous->used_by == r.id;
            if (!code_already_applied) {
                result.refuse(relay_wire::refused::ENROLLMENT_INVALID);
                return result;
            }
        }
    }

    bool issue_token = code_accepted || code_already_applied;
    if (!code_accepted) {
        if (!known) {
            if (require_enrollment_) {
                result.refuse(relay_wire::refused::ENROLLMENT_REQUIRED);
                return result;
            }
            issue_token = true;
        } else if (!same_text(known->public_key, r.public_key)) {
            if (!known->key_reset) {
                result.refuse(relay_wire::refused::KEY_MISMATCH);
                return result;
            }
            issue_token = true;
        } else {
            // A known device with its registered key passes with a matching token, after
            // reset-device, or when its last token was never confirmed and none is presented; only
            // a matching token avoids issuing a new one.
            const bool token_ok = known->token_digest && !r.device_token.empty() &&
                                  same_digest(*known->token_digest, digest_token(r.device_token));
            const bool token_never_delivered = !known->token_confirmed && r.device_token.empty();
            if (!token_ok && !known->key_reset && !token_never_delivered) {
                result.refuse(relay_wire::refused::DEVICE_TOKEN_INVALID);
                return result;
            }
            issue_token = issue_token || !token_ok;
        }
    }

    // Key proof is demanded only when a token is about to be issued, so a computer that presents
    // its valid token skips it.
    if (issue_token && require_key_proof_ && !r.key_proven) {
        result.refuse(relay_wire::refused::KEY_PROOF_REQUIRED);
        return result;
    }

    // Starting from the stored record keeps fields such as first_seen; clearing key_reset means a
    // reset allows a key change only at the next registration.
    Device device = known.value_or(Device{});
    if (!known) {
        device.id = r.id;
        device.first_seen = now;
    }
    device.name = clip_utf8(trim(r.name), MAX_DEVICE_NAME_BYTES);
    device.role = r.role;
    device.version = clip_utf8(r.version, MAX_VERSION_BYTES);
    device.public_key = r.public_key;
    device.key_reset = false;
    device.last_seen = now;
    device.last_address = r.source_address;
    // A new token stays unconfirmed until authenticate sees it; presenting a valid token here
    // confirms it instead.
    if (issue_token) {
        result.device_token = random_token();
        device.token_digest = digest_token(result.device_token);
        device.token_confirmed = false;
    } else {
        device.token_confirmed = true;
    }
    store_.save_device(device);
    transaction.commit();
    result.ok = true;
    return result;
}

bool DeviceService::authenticate(const std::string& id, const std::string& public_key,
                                 const std::string& device_token) {
    // Empty tokens and tokens over 256 bytes are refused before any hashing or store read.
    if (!is_device_id(id) || device_token.empty() || device_token.size() > 256) {
        return false;
    }
    const auto device = store_.device(id);
    if (!device || !device->token_digest) {
        return false;
    }
    const bool key_ok = same_text(device->public_key, public_key);
    const bool token_ok = same_digest(*device->token_digest, digest_token(device_token));
    if (!key_ok || !token_ok) {
        return false;
    }
    // Once confirmed, register_device no longer accepts a tokenless registration with the right
    // key unless the device was reset.
    if (!device->token_confirmed) {
        store_.confirm_device_token(id);
    }
    return true;
}

nlohmann::json DeviceService::record_audit(const AuditReport& report) {
    if (!authenticate(report.id, report.public_key, report.device_token)) {
        return refusal(relay_wire::refused::DEVICE_NOT_AUTHENTICATED);
    }
    if (!valid_event_name(report.event) || report.session.size() > MAX_SESSION_BYTES ||
        report.event.starts_with(RELAY_EVENT_PREFIX)) {
        return refusal(relay_wire::refused::INVALID_MESSAGE);
    }
    // A session has two ends. Once two computers wrote into it (for a relayed session, the
    // relay itself names both when it pairs them), nobody else may.
    Store::Transaction transaction(store_);
    // Returning before commit leaves the transaction uncommitted, so a refused report writes
    // nothing.
    if (!report.session.empty()) {
        const auto writers = store_.session_writers(report.session, 3);
        const bool took_part =
            std::find(writers.begin(), writers.end(), report.id) != writers.end();
        if (!took_part && writers.size() >= 2) {
            return refusal(relay_wire::refused::SESSION_NOT_YOURS);
        }
    }
    AuditEntry entry;
    entry.received_at = clock_.now();
    entry.device_id = report.id;
    entry.session = report.session;
    entry.event = report.event;
    // Anything but a JSON object is stored as "{}"; invalid UTF-8 is replaced during the compact
    // dump rather than throwing.
    entry.detail =
        report.detail.is_object()
            ? report.detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            : "{}";
    entry.technician = report.technician;
    entry.source_address = report.source_address;
    store_.add_audit(entry);
    transaction.commit();
    return accepted();
}

std::string DeviceService::make_enrollment_code(std::int64_t valid_hours) {
    const std::int64_t now = clock_.now();
    std::string code = ::ondalume::make_enrollment_code();
    EnrollmentCode record;
    record.created_at = now;
    // valid_hours below 1 is raised to 1: with 0 or -5 the code expires 3600 seconds after now,
    // with 24 after 86400.
    record.expires_at = now + std::max<std::int64_t>(1, valid_hours) * 3600;
    // The stored digest is of the normalized code, the same form register_device digests when it
    // looks a presented code up.
    store_.add_enrollment_code(digest_token(normalize_enrollment_code(code)), record);
    return code;
}

bool DeviceService::reset_device(const std::string& id) {
    return is_device_id(id) && store_.allow_key_reset(id);
}

}  // namespace ondalume
