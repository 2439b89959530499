#pragma once
// The relay control catalogue, shared by RelayClient and ondalume-relay: the modes of a first
// line, the names of their fields, the builders of the lines a client sends, and the refusals
// the relay answers with.
//
// A refusal is {"ok":false,"error":<text>,"code":<code>}. The text is the system's own
// Portuguese, shown to the person unchanged; the code is what a program decides on. Relays
// before codes sent the text alone, so a reply without "code" is still read by the few words
// clients have always looked for ("expirada" for an expired sign-in, "MFA" for the code field).
// A code a client does not know is only a refusal: it shows the text and decides nothing.
//
// Pure values and functions: no I/O, no threads; callable from any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondalume::relay_wire {

// The "mode" of a connection's first line.
namespace mode {
inline constexpr const char* CONTROL = "control";
inline constexpr const char* CHALLENGE = "challenge";
inline constexpr const char* REQUEST = "request";
inline constexpr const char* HOST_TUNNEL = "host_tunnel";
inline constexpr const char* PEER_KEY = "peer_key";
inline constexpr const char* LOGIN = "login";
inline constexpr const char* CHANGE_PASSWORD = "change_password";
inline constexpr const char* REFRESH = "refresh";
inline constexpr const char* LOGOUT = "logout";
inline constexpr const char* AUDIT = "audit";
inline constexpr const char* HEALTH = "health";
}  // namespace mode

// Field names, in first lines, replies and the lines of a control connection.
namespace field {
inline constexpr const char* MODE = "mode";
inline constexpr const char* OK = "ok";
inline constexpr const char* ERROR = "error";
inline constexpr const char* CODE = "code";
inline constexpr const char* TYPE = "type";
inline constexpr const char* ID = "id";
inline constexpr const char* NAME = "name";
inline constexpr const char* ROLE = "role";
inline constexpr const char* VERSION = "version";
inline constexpr const char* PUBLIC_KEY = "public_key";
inline constexpr const char* DEVICE_TOKEN = "device_token";
inline constexpr const char* ENROLLMENT_TOKEN = "enrollment_token";
inline constexpr const char* CHALLENGE = "challenge";
inline constexpr const char* KEY_PROOF = "key_proof";
inline constexpr const char* SESSION = "session";
inline constexpr const char* TARGET = "target";
inline constexpr const char* TARGET_NAME = "target_name";
inline constexpr const char* TARGET_KEY = "target_key";
inline constexpr const char* CONTROLLER = "controller";
inline constexpr const char* CONTROLLER_ID = "controller_id";
inline constexpr const char* CONTROLLER_KEY = "controller_key";
inline constexpr const char* ACCESS_TOKEN = "access_token";
inline constexpr const char* USERNAME = "username";
inline constexpr const char* PASSWORD = "password";
inline constexpr const char* OTP = "otp";
inline constexpr const char* NEW_PASSWORD = "new_password";
inline constexpr const char* DISPLAY_NAME = "display_name";
inline constexpr const char* EXPIRES_IN = "expires_in";
inline constexpr const char* MUST_CHANGE_PASSWORD = "must_change_password";
inline constexpr const char* EVENT = "event";
inline constexpr const char* DETAIL = "detail";
}  // namespace field

// The "type" of a line on a registered control connection.
namespace line_type {
inline constexpr const char* PING = "ping";
inline constexpr const char* PONG = "pong";
inline constexpr const char* INCOMING = "incoming";
}  // namespace line_type

// One refusal: the code programs decide on and the text people read.
struct Refusal {
    const char* code;
    const char* text;
};

// Every refusal the relay answers with. A wrong user name, a wrong password, a right password
// without its code and a wrong code all read the same (and carry the same code), so a refusal
// never tells whether the password was right; that text mentions MFA so that every client,
// old ones reading words included, offers the code field.
namespace refused {
inline constexpr Refusal INVALID_MESSAGE{"invalid_message", "Mensagem inválida."};
inline constexpr Refusal UNKNOWN_MODE{"unknown_mode", "Operação desconhecida."};
inline constexpr Refusal SERVER_ERROR{"server_error", "Erro interno do servidor. Tente novamente."};
inline constexpr Refusal SERVER_BUSY{"server_busy", "Servidor ocupado. Tente novamente."};
inline constexpr Refusal RATE_LIMITED{"rate_limited",
                                      "Muitos pedidos seguidos. Aguarde um pouco e tente de novo."};

// Accounts.
inline constexpr Refusal BAD_CREDENTIALS{
    "bad_credentials",
    "Usuário, senha ou código MFA inválidos. Se a sua conta usa MFA, informe o código de 6 "
    "dígitos."};
inline constexpr Refusal ACCOUNT_DISABLED{"account_disabled", "Conta de técnico desativada."};
inline constexpr Refusal MFA_REQUIRED = BAD_CREDENTIALS;
inline constexpr Refusal MFA_INVALID = BAD_CREDENTIALS;
inline constexpr Refusal MFA_REUSED{"mfa_reused",
                                    "Código MFA já utilizado. Aguarde o próximo código."};
inline constexpr Refusal MUST_CHANGE_PASSWORD{
    "must_change_password", "Senha provisória. Defina uma nova senha para continuar."};
inline constexpr Refusal TOO_MANY_ATTEMPTS{
    "too_many_attempts", "Muitas tentativas de login. Aguarde alguns minutos e tente de novo."};
inline constexpr Refusal NEW_PASSWORD_TOO_SHORT{
    "new_password_too_short", "A nova senha precisa ter pelo menos 12 caracteres."};
inline constexpr Refusal NEW_PASSWORD_TOO_LONG{"new_password_too_long",
                                               "A nova senha é longa demais."};
inline constexpr Refusal NEW_PASSWORD_SAME{"new_password_same",
                                           "A nova senha precisa ser diferente da atual."};
inline constexpr Refusal MFA_POLICY{
    "mfa_policy",
    "Este relay exige MFA para todos os técnicos. Peça ao administrador um segredo MFA."};
inline constexpr Refusal TOKEN_EXPIRED{"token_expired",
                                       "Sessão de técnico expirada. Entre novamente."};
inline constexpr Refusal CONTROLLER_UNKNOWN{"controller_unknown",
                                            "Este computador não está registrado no relay."};

// Devices and enrollment.
inline constexpr Refusal INVALID_DEVICE{"invalid_device", "Identificação do computador inválida."};
inline constexpr Refusal ENROLLMENT_INVALID{"enrollment_invalid",
                                            "Código de cadastro inválido ou expirado."};
inline constexpr Refusal ENROLLMENT_REQUIRED{
    "enrollment_required", "Computador não cadastrado. Informe um código de cadastro."};
inline constexpr Refusal KEY_MISMATCH{
    "key_mismatch",
    "A chave deste computador não confere com a registrada. Use um código de cadastro."};
inline constexpr Refusal DEVICE_TOKEN_INVALID{
    "device_token_invalid", "Token do computador inválido. Use um código de cadastro."};
inline constexpr Refusal DEVICE_NOT_AUTHENTICATED{"device_not_authenticated",
                                                  "Computador não autenticado no relay."};
inline constexpr Refusal SESSION_NOT_YOURS{"session_not_yours",
                                           "Este computador não participou desta sessão."};
inline constexpr Refusal KEY_PROOF_REQUIRED{
    "key_proof_required",
    "Este relay exige que o computador prove a posse da sua chave. Atualize o Ondalume."};
inline constexpr Refusal KEY_PROOF_INVALID{
    "key_proof_invalid", "A prova da chave do computador não confere. Tente de novo."};

// Tunnels.
inline constexpr Refusal TARGET_OFFLINE{"target_offline",
                                        "O computador remoto não está conectado ao relay."};
inline constexpr Refusal TARGET_NO_ANSWER{"target_no_answer",
                                          "O computador remoto não respondeu a tempo."};
inline constexpr Refusal KEY_UNKNOWN{"key_unknown",
                                     "O relay não conhece a chave deste computador."};
inline constexpr Refusal TUNNEL_UNKNOWN{"tunnel_unknown",
                                        "Sessão de túnel desconhecida ou já encerrada."};
}  // namespace refused

// Replies (relay side).
nlohmann::json accepted_reply();
nlohmann::json refusal_reply(const Refusal& refusal);

// Reading a reply (client side). ok only for a boolean true.
bool reply_ok(const nlohmann::json& reply);

// A refusal as a client received it: the text to show (fallback when the reply had none) and
// the code, empty from a relay that sends none (or sent something that is not text).
struct ReceivedRefusal {
    std::string text;
    std::string code;
};
ReceivedRefusal read_refusal(const nlohmann::json& reply, std::string_view fallback);

// The decisions clients take on a refusal: by code when there is one, else by the words older
// relays put in their texts.
// The technician's sign-in is over (a "request", "peer_key" or "refresh" refusal).
bool means_sign_in_expired(std::string_view code, std::string_view text);
// A "login" refusal after which the one-time code field is worth offering.
bool asks_for_mfa_code(std::string_view code, std::string_view text);

// First lines a client sends. Every argument is copied as text; nothing is checked here (the
// relay decides).
struct Registration {
    std::string id;
    std::string name;
    std::string role;
    std::string version;
    std::string public_key;
    std::string device_token;
    std::string enrollment_token;
    std::string challenge;  // with key_proof; both empty for a relay without challenges
    std::string key_proof;
};
nlohmann::json control_line(const Registration& registration);
nlohmann::json challenge_line(std::string_view id);
nlohmann::json host_tunnel_line(std::string_view session, std::string_view id,
                                std::string_view public_key, std::string_view device_token);
// "request" and "peer_key" carry the same fields.
nlohmann::json target_line(const char* line_mode, std::string_view target,
                           std::string_view controller_id, std::string_view access_token,
                           std::string_view version);
nlohmann::json login_line(std::string_view controller_id, std::string_view username,
                          std::string_view password, std::string_view otp);
nlohmann::json change_password_line(std::string_view controller_id, std::string_view username,
                                    std::string_view password, std::string_view otp,
                                    std::string_view new_password);
// "refresh" and "logout" carry the same fields.
nlohmann::json token_line(const char* line_mode, std::string_view controller_id,
                          std::string_view access_token);
// access_token empty: left out.
nlohmann::json audit_line(std::string_view id, std::string_view public_key,
                          std::string_view device_token, std::string_view session,
                          std::string_view event, const nlohmann::json& detail,
                          std::string_view access_token);
nlohmann::json ping_line();
nlohmann::json pong_line();

}  // namespace ondalume::relay_wire
