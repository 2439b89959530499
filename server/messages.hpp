#pragma once
// The relay's replies to clients: Portuguese texts shown to the user unchanged. Clients look
// for a few words in them, so those words are part of the contract:
//   "expirada" (any case) in a "request" refusal means the access token is no longer valid;
//   "MFA" (any case) in a "login" refusal makes the client offer the one-time code field.
// No other refusal of "request" may contain "expirada". A wrong user name, a wrong password, a
// right password without its code and a wrong code all read the same, so a refusal never tells
// whether the password was right; that text mentions MFA so every client offers the code field.

namespace ondalume::relay_text {

inline constexpr const char* INVALID_MESSAGE = "Mensagem inválida.";
inline constexpr const char* UNKNOWN_MODE = "Operação desconhecida.";
inline constexpr const char* SERVER_ERROR = "Erro interno do servidor. Tente novamente.";
inline constexpr const char* SERVER_BUSY = "Servidor ocupado. Tente novamente.";
inline constexpr const char* RATE_LIMITED =
    "Muitos pedidos seguidos. Aguarde um pouco e tente de novo.";

// Accounts.
inline constexpr const char* BAD_CREDENTIALS =
    "Usuário, senha ou código MFA inválidos. Se a sua conta usa MFA, informe o código de 6 "
    "dígitos.";
inline constexpr const char* ACCOUNT_DISABLED = "Conta de técnico desativada.";
inline constexpr const char* MFA_REQUIRED = BAD_CREDENTIALS;
inline constexpr const char* MFA_INVALID = BAD_CREDENTIALS;
inline constexpr const char* MFA_REUSED = "Código MFA já utilizado. Aguarde o próximo código.";
inline constexpr const char* MUST_CHANGE_PASSWORD =
    "Senha provisória. Defina uma nova senha para continuar.";
inline constexpr const char* TOO_MANY_ATTEMPTS =
    "Muitas tentativas de login. Aguarde alguns minutos e tente de novo.";
inline constexpr const char* NEW_PASSWORD_TOO_SHORT =
    "A nova senha precisa ter pelo menos 12 caracteres.";
inline constexpr const char* NEW_PASSWORD_TOO_LONG = "A nova senha é longa demais.";
inline constexpr const char* NEW_PASSWORD_SAME = "A nova senha precisa ser diferente da atual.";
inline constexpr const char* MFA_POLICY =
    "Este relay exige MFA para todos os técnicos. Peça ao administrador um segredo MFA.";
inline constexpr const char* TOKEN_EXPIRED = "Sessão de técnico expirada. Entre novamente.";
inline constexpr const char* CONTROLLER_UNKNOWN = "Este computador não está registrado no relay.";

// Devices and enrollment.
inline constexpr const char* INVALID_DEVICE = "Identificação do computador inválida.";
inline constexpr const char* ENROLLMENT_INVALID = "Código de cadastro inválido ou expirado.";
inline constexpr const char* ENROLLMENT_REQUIRED =
    "Computador não cadastrado. Informe um código de cadastro.";
inline constexpr const char* KEY_MISMATCH =
    "A chave deste computador não confere com a registrada. Use um código de cadastro.";
inline constexpr const char* DEVICE_TOKEN_INVALID =
    "Token do computador inválido. Use um código de cadastro.";
inline constexpr const char* DEVICE_NOT_AUTHENTICATED = "Computador não autenticado no relay.";
inline constexpr const char* SESSION_NOT_YOURS = "Este computador não participou desta sessão.";
inline constexpr const char* KEY_PROOF_REQUIRED =
    "Este relay exige que o computador prove a posse da sua chave. Atualize o Ondalume.";
inline constexpr const char* KEY_PROOF_INVALID =
    "A prova da chave do computador não confere. Tente de novo.";

// Tunnels.
inline constexpr const char* TARGET_OFFLINE = "O computador remoto não está conectado ao relay.";
inline constexpr const char* TARGET_NO_ANSWER = "O computador remoto não respondeu a tempo.";
inline constexpr const char* KEY_UNKNOWN = "O relay não conhece a chave deste computador.";
inline constexpr const char* TUNNEL_UNKNOWN = "Sessão de túnel desconhecida ou já encerrada.";

}  // namespace ondalume::relay_text
