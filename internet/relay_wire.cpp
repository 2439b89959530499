/*
 * Builds the JSON first lines and replies of the relay protocol and reads its refusals. Builders
 * copy their arguments under fixed field names and check nothing. Readers decide by the refusal
 * code when one is present; otherwise they search the lowercased text for a word older relays
 * used.
 */
#include "internet/relay_wire.hpp"

#include <algorithm>
#include <array>

namespace ondalume::relay_wire {

namespace {

using nlohmann::json;

// Lowers ASCII letters only; the bytes of multi-byte UTF-8 characters lie outside A–Z and stay as
// they are. For example, "Sessão EXPIRADA" becomes "sessão expirada".
std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// A substring match, not a whole-word match, so lower_word must already be lowercase. For example,
// "mfa" matches "código MFA inválido".
bool contains_word(std::string_view text, std::string_view lower_word) {
    return lower_ascii(text).find(lower_word) != std::string::npos;
}

// The login refusals after which a code typed into the MFA field can change the answer.
constexpr std::array<const char*, 3> MFA_CODE_REFUSALS = {
    refused::BAD_CREDENTIALS.code, refused::MFA_REUSED.code, refused::MFA_POLICY.code};

}  // namespace

json accepted_reply() {
    return json{{field::OK, true}};
}

json refusal_reply(const Refusal& refusal) {
    return json{{field::OK, false}, {field::ERROR, refusal.text}, {field::CODE, refusal.code}};
}

// A missing field, the string "true" or the number 1 all count as not ok.
bool reply_ok(const json& reply) {
    const auto found = reply.find(field::OK);
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

// A non-string error is kept as its JSON text; for example, 5 becomes "5". A missing, null or
// empty error takes the fallback, and the code is kept only when it is a string.
ReceivedRefusal read_refusal(const json& reply, std::string_view fallback) {
    ReceivedRefusal refusal;
    const auto error = reply.find(field::ERROR);
    if (error != reply.end() && !error->is_null()) {
        refusal.text = error->is_string() ? error->get<std::string>() : error->dump();
    }
    if (refusal.text.empty()) {
        refusal.text = std::string(fallback);
    }
    const auto code = reply.find(field::CODE);
    if (code != reply.end() && code->is_string()) {
        refusal.code = code->get<std::string>();
    }
    return refusal;
}

// A present code decides alone. For example, code "rate_limited" gives false even when the text
// contains "expirada".
bool means_sign_in_expired(std::string_view code, std::string_view text) {
    if (!code.empty()) {
        return code == refused::TOKEN_EXPIRED.code;
    }
    return contains_word(text, "expirada");
}

// By code, only bad_credentials, mfa_reused and mfa_policy qualify; MFA_REQUIRED and MFA_INVALID
// share the bad_credentials code.
bool asks_for_mfa_code(std::string_view code, std::string_view text) {
    if (!code.empty()) {
        return std::find(MFA_CODE_REFUSALS.begin(), MFA_CODE_REFUSALS.end(), code) !=
               MFA_CODE_REFUSALS.end();
    }
    return contains_word(text, "mfa");
}

json control_line(const Registration& registration) {
    json line = {{field::MODE, mode::CONTROL},
                 {field::ID, registration.id},
                 {field::NAME, registration.name},
                 {field::ROLE, registration.role},
                 {field::VERSION, registration.version},
                 {field::PUBLIC_KEY, registration.public_key},
                 {field::DEVICE_TOKEN, registration.device_token},
                 {field::ENROLLMENT_TOKEN, registration.enrollment_token}};
    // The proof pair is sent only with a non-empty key_proof. The device and enrollment tokens are
    // always present, even when empty.
    if (!registration.key_proof.empty()) {
        line[field::CHALLENGE] = registration.challenge;
        line[field::KEY_PROOF] = registration.key_proof;
    }
    return line;
}

json challenge_line(std::string_view id) {
    return json{{field::MODE, mode::CHALLENGE}, {field::ID, id}};
}

json host_tunnel_line(std::string_view session, std::string_view id, std::string_view public_key,
                      std::string_view device_token) {
    return json{{field::MODE, mode::HOST_TUNNEL},
                {field::SESSION, session},
                {field::ID, id},
                {field::PUBLIC_KEY, public_key},
                {field::DEVICE_TOKEN, device_token}};
}

json target_line(const char* line_mode, std::string_view target, std::string_view controller_id,
                 std::string_view access_token, std::string_view version) {
    return json{{field::MODE, line_mode},
                {field::TARGET, target},
                {field::CONTROLLER_ID, controller_id},
                {field::ACCESS_TOKEN, access_token},
                {field::VERSION, version}};
}

json login_line(std::string_view controller_id, std::string_view username,
                std::string_view password, std::string_view otp) {
    return json{{field::MODE, mode::LOGIN},
                {field::CONTROLLER_ID, controller_id},
                {field::USERNAME, username},
                {field::PASSWORD, password},
                {field::OTP, otp}};
}

json change_password_line(std::string_view controller_id, std::string_view username,
                          std::string_view password, std::string_view otp,
                          std::string_view new_password) {
    json line = login_line(controller_id, username, password, otp);
    // Reuses every login field, then replaces the mode and adds the new password.
    line[field::MODE] = mode::CHANGE_PASSWORD;
    line[field::NEW_PASSWORD] = new_password;
    return line;
}

json token_line(const char* line_mode, std::string_view controller_id,
                std::string_view access_token) {
    return json{{field::MODE, line_mode},
                {field::CONTROLLER_ID, controller_id},
                {field::ACCESS_TOKEN, access_token}};
}

json audit_line(std::string_view id, std::string_view public_key, std::string_view device_token,
                std::string_view session, std::string_view event, const json& detail,
                std::string_view access_token) {
    // A detail that is not an object, such as an array, is sent as {}.
    json line = {{field::MODE, mode::AUDIT},
                 {field::ID, id},
                 {field::PUBLIC_KEY, public_key},
                 {field::DEVICE_TOKEN, device_token},
                 {field::SESSION, session},
                 {field::EVENT, event},
                 {field::DETAIL, detail.is_object() ? detail : json::object()}};
    if (!access_token.empty()) {
        line[field::ACCESS_TOKEN] = access_token;
    }
    return line;
}

json ping_line() {
    return json{{field::TYPE, line_type::PING}};
}

json pong_line() {
    return json{{field::TYPE, line_type::PONG}};
}

}  // namespace ondalume::relay_wire
