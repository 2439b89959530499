/*
 * Runs the relay's administrative commands, one function per command, each returning a process
 * exit code. Every command goes through guarded, which turns any std::exception into its message
 * on context.err and exit code 1. Each command opens its own Store on context.db_path and puts an
 * AccountService or DeviceService on top where account or device rules apply. Text chosen by
 * computers or technicians passes through field before it reaches the terminal. parse_log_time
 * turns the operator's time arguments into UTC seconds for admin_show_log.
 */
#include "server/admin.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "protocol/text.hpp"
#include "security/atomic_file.hpp"
#include "security/crypto.hpp"
#include "server/accounts.hpp"
#include "server/devices.hpp"
#include "server/secrets.hpp"
#include "server/server_config.hpp"
#include "server/store.hpp"

namespace ondalume {

namespace {

// What a computer or a technician chose (names, versions, sessions, event details) reaches the
// operator's terminal as one field of plain text: no escape sequence can move the cursor, retitle
// the window, fake a line or a column.
constexpr std::size_t MAX_FIELD_CHARS = 8192;
std::string field(std::string_view text) {
    return peer_text_line(text, MAX_FIELD_CHARS);
}

}  // namespace

namespace {

// The action returns the exit code itself, so a command can report a refusal with 1 without
// throwing. Only exceptions derived from std::exception are caught, and their message is written
// unchanged, followed by a newline.
template <class Action>
int guarded(const AdminContext& context, Action action) {
    try {
        return action();
    } catch (const std::exception& error) {
        context.err << error.what() << "\n";
        return 1;
    }
}

// With MFA, the secret is printed twice: inside the otpauth URI and again as base32 text for
// entering it by hand.
void print_credentials(std::ostream& out, const IssuedCredentials& issued) {
    out << "Senha provisória: " << issued.password << "\n";
    if (!issued.otpauth_uri.empty()) {
        out << "MFA (TOTP): " << issued.otpauth_uri << "\n";
        out << "Segredo MFA: " << base32_encode(issued.totp_secret) << "\n";
    }
    out << "A senha provisória deve ser trocada no primeiro login.\n";
}

}  // namespace

// Converts Unix seconds with gmtime_r, so the output is UTC whatever the local time zone.
std::string format_utc(std::int64_t seconds) {
    const auto when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    // The 32-byte buffer holds the 23 characters the format yields for a four-digit year.
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Default ServerLimits are enough here, because adding, resetting, revoking, disabling and
// deleting read none of the token limits.
int admin_add_technician(const AdminContext& context, const std::string& username,
                         const std::string& display_name, bool mfa) {
    return guarded(context, [&] {
        Store store(context.db_path);
        AccountService accounts(store, context.clock, ServerLimits{});
        IssuedCredentials issued = accounts.add_technician(username, display_name, mfa);
        context.out << "Técnico criado: " << issued.username << "\n";
        print_credentials(context.out, issued);
        // Only the local copy is wiped; the password has already been written to the output
        // stream.
        wipe_text(issued.password);
        return 0;
    });
}

int admin_reset_password(const AdminContext& context, const std::string& username, bool new_mfa) {
    return guarded(context, [&] {
        Store store(context.db_path);
        AccountService accounts(store, context.clock, ServerLimits{});
        IssuedCredentials issued = accounts.reset_password(username, new_mfa);
        context.out << "Senha redefinida: " << issued.username << "\n";
        print_credentials(context.out, issued);
        wipe_text(issued.password);
        return 0;
    });
}

// Prints one tab-separated line per technician. User-chosen names go through field, while the
// fixed status labels are written directly.
int admin_list_technicians(const AdminContext& context) {
    return guarded(context, [&] {
        Store store(context.db_path);
        for (const Technician& t : store.technicians()) {
            context.out << field(t.username) << "\t" << field(t.display_name) << "\t"
                        << (t.totp_secret.empty() ? "sem MFA" : "MFA") << "\t"
                        << (t.must_change_password ? "senha provisória" : "senha definida")
                        << (t.disabled ? "\tdesativado" : "") << "\n";
        }
        return 0;
    });
}

// A validity under one hour is refused before the database is opened. The reference printed is the
// first ENROLLMENT_REFERENCE_DIGITS hex digits of the digest of the normalized code, which the
// list and revoke commands work with.
int admin_make_enrollment_code(const AdminContext& context, std::int64_t valid_hours) {
    return guarded(context, [&] {
        if (valid_hours < 1) {
            context.err << "A validade precisa ser de pelo menos 1 hora.\n";
            return 1;
        }
        Store store(context.db_path);
        DeviceService devices(store, context.clock, false);
        std::string code = devices.make_enrollment_code(valid_hours);
        context.out << "Código de cadastro: " << code << "\n";
        context.out << "Referência: "
                    << hex_lower(digest_token(normalize_enrollment_code(code)))
                           .substr(0, ENROLLMENT_REFERENCE_DIGITS)
                    << " (para list-enrollment-codes e revoke-enrollment-code)\n";
        // The printed expiry is recomputed from the clock here, not read back from the store.
        context.out << "Válido até: " << format_utc(context.clock.now() + valid_hours * 3600)
                    << " (uso único)\n";
        // Wipes the local copy of the code after both lines that need it have been printed.
        wipe_text(code);
        return 0;
    });
}

int admin_revoke_tokens(const AdminContext& context, const std::string& username) {
    return guarded(context, [&] {
        Store store(context.db_path);
        AccountService accounts(store, context.clock, ServerLimits{});
        context.out << "Sessões encerradas: " << field(accounts.revoke_tokens(username)) << "\n";
        return 0;
    });
}

int admin_set_technician_disabled(const AdminContext& context, const std::string& username,
                                  bool disabled) {
    return guarded(context, [&] {
        Store store(context.db_path);
        AccountService accounts(store, context.clock, ServerLimits{});
        const std::string name = field(accounts.set_disabled(username, disabled));
        context.out << (disabled ? "Técnico desativado (sessões encerradas): "
                                 : "Técnico reativado: ")
                    << name << "\n";
        return 0;
    });
}

int admin_delete_technician(const AdminContext& context, const std::string& username) {
    return guarded(context, [&] {
        Store store(context.db_path);
        AccountService accounts(store, context.clock, ServerLimits{});
        context.out << "Técnico removido (sessões encerradas): "
                    << field(accounts.delete_technician(username)) << "\n";
        return 0;
    });
}

int admin_list_enrollment_codes(const AdminContext& context) {
    return guarded(context, [&] {
        Store store(context.db_path);
        const std::int64_t now = context.clock.now();
        const auto codes = store.enrollment_codes();
        for (const EnrollmentCodeRecord& record : codes) {
            const EnrollmentCode& code = record.code;
            std::string state;
            // A used code is reported as used even after its expiry. An unused code counts as
            // expired once expires_at is at or before now.
            if (code.used_at) {
                state = "usado por " + field(code.used_by) + " em " + format_utc(*code.used_at);
            } else if (code.expires_at <= now) {
                state = "expirado em " + format_utc(code.expires_at);
            } else {
                state = "válido até " + format_utc(code.expires_at);
            }
            context.out << record.reference << "\tcriado " << format_utc(code.created_at) << "\t"
                        << state << "\n";
        }
        context.out << codes.size() << " código(s)\n";
        return 0;
    });
}

// The store returns how many unused codes match the trimmed reference. Only exactly one match
// counts as success; zero and several both exit with 1, each with its own hint.
int admin_revoke_enrollment_code(const AdminContext& context, const std::string& reference) {
    return guarded(context, [&] {
        Store store(context.db_path);
        const std::string wanted = trim(reference);
        const int matched = store.revoke_enrollment_code(wanted, context.clock.now());
        if (matched == 1) {
            context.out << "Código " << field(wanted) << " revogado.\n";
            return 0;
        }
        context.err << (matched == 0 ? "Nenhum código não usado com a referência "
                                     : "Mais de um código começa com ")
                    << field(wanted)
                    << (matched == 0 ? " (use pelo menos 6 dígitos de list-enrollment-codes).\n"
                                     : "; informe mais dígitos.\n");
        return 1;
    });
}

// The id is checked for device-id form before the database is opened. After that check it is
// printed without field.
int admin_remove_device(const AdminContext& context, const std::string& id) {
    return guarded(context, [&] {
        if (!is_device_id(id)) {
            context.err << "ID de computador inválido: " << field(id) << "\n";
            return 1;
        }
        Store store(context.db_path);
        if (!store.delete_device(id)) {
            context.err << "Computador " << id << " não encontrado.\n";
            return 1;
        }
        context.out << "Computador " << id
                    << " removido: o token dele deixou de valer e o ID precisa se registrar de "
                       "novo.\n";
        return 0;
    });
}

// backup_to writes the copy. Any failure it throws is reported by guarded, so the success line is
// printed only when the copy was written.
int admin_backup(const AdminContext& context, const std::filesystem::path& to) {
    return guarded(context, [&] {
        Store store(context.db_path);
        store.backup_to(to);
        context.out << "Cópia do banco de dados gravada em " << field(to.string()) << "\n";
        return 0;
    });
}

// Validates, rewrites and validates the configuration again, then, when MFA becomes required, ends
// the sign-ins the new policy would refuse.
int admin_require_mfa(const AdminContext& context, const std::filesystem::path& config_file,
                      bool required) {
    return guarded(context, [&] {
        // The file is parsed whole first, so a broken configuration is never rewritten.
        load_server_config(config_file);
        std::ifstream in(config_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // The file is parsed into ordered_json, so the rewritten file keeps its keys in their
        // original order and only require_mfa changes.
        nlohmann::ordered_json document = nlohmann::ordered_json::parse(text.str());
        document["require_mfa"] = required;
        // The new file keeps the old one's permissions, owner and group (the service reads it
        // under its own user).
        struct stat before {};
        // The old file's mode and owner are read before the atomic write replaces it.
        if (::stat(config_file.c_str(), &before) != 0) {
            throw std::runtime_error("Não foi possível ler " + config_file.string() + ".");
        }
        write_file_atomically(config_file, document.dump(2) + "\n",
                              static_cast<std::filesystem::perms>(before.st_mode & 07777));
        // A failed chown is only a warning, because the new file is already in place.
        if (::chown(config_file.c_str(), before.st_uid, before.st_gid) != 0) {
            context.err << "Aviso: não foi possível manter o dono de " << config_file.string()
                        << ".\n";
        }
        // Loading the written file again both checks the result and provides the db_path to open.
        const ServerConfig config = load_server_config(config_file);
        context.out << (required ? "MFA exigido para todos os técnicos.\n"
                                 : "MFA deixou de ser exigido.\n");
        if (required) {
            Store store(config.db_path);
            for (const Technician& t : store.technicians()) {
                // Each technician without a TOTP secret loses every token at once. Their password
                // and account are left as they are.
                if (t.totp_secret.empty()) {
                    store.revoke_technician_tokens(t.id, context.clock.now());
                    context.out << "Sem MFA (sessões encerradas; use reset-password --new-mfa): "
                                << field(t.username) << "\n";
                }
            }
        }
        // Writing the file alone does not change a running server; it has to reload its
        // configuration.
        context.out << "Um servidor em execução aplica a mudança ao receber SIGHUP "
                       "(systemctl reload ondalume-relay).\n";
        return 0;
    });
}

int admin_list_devices(const AdminContext& context) {
    return guarded(context, [&] {
        Store store(context.db_path);
        const auto devices = store.devices();
        for (const Device& d : devices) {
            // Every user-chosen column goes through field, and the public key is cut to its first
            // 12 characters.
            context.out << field(d.id) << "\t" << field(d.name) << "\t" << field(d.role) << "\t"
                        << field(d.version) << "\t"
                        << "visto " << format_utc(d.last_seen) << " de " << field(d.last_address)
                        << "\tchave " << d.public_key.substr(0, 12) << "…"
                        << (d.key_reset ? "\ttroca de chave liberada" : "") << "\n";
        }
        context.out << devices.size() << " computador(es)\n";
        return 0;
    });
}

// Accepts "12h" or "7d" counted back from now, with up to six digits, so at most 999999 days. It
// also accepts a date alone, meaning its midnight UTC, or a date followed by HH:MM or HH:MM:SS
// after a space or a T. Example: "12h" with now = 100000 gives 100000 − 43200 = 56800.
std::int64_t parse_log_time(const std::string& text, std::int64_t now) {
    const std::string value = trim(text);
    const auto bad = [&]() -> std::runtime_error {
        return std::runtime_error("Data inválida: " + field(value) +
                                  ". Use AAAA-MM-DD, \"AAAA-MM-DD HH:MM\" (UTC), 12h ou 7d.");
    };
    // A one-character value such as "h" skips this branch and then fails the date patterns below.
    if (value.size() >= 2 && (value.back() == 'h' || value.back() == 'd')) {
        const std::string digits = value.substr(0, value.size() - 1);
        if (digits.empty() || digits.size() > 6 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw bad();
        }
        const std::int64_t amount = std::stoll(digits);
        return now - amount * (value.back() == 'h' ? 3600 : 86400);
    }
    std::tm parts{};
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    char tail = 0;
    // The trailing %c catches anything left over: with extra text, sscanf returns one more field
    // than the expected count, so the branch is skipped. Each pattern below uses the same check,
    // so only exact forms match.
    const int date_fields = std::sscanf(value.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail);
    if (date_fields == 3) {
        // a date alone: its midnight, UTC
    } else if (std::sscanf(value.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour,
                           &minute, &second, &tail) == 6 ||
               std::sscanf(value.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day,
                           &hour, &minute, &second, &tail) == 6) {
    } else if (std::sscanf(value.c_str(), "%4d-%2d-%2d %2d:%2d%c", &year, &month, &day, &hour,
                           &minute, &tail) == 5) {
        second = 0;
    } else {
        throw bad();
    }
    // Ranges are checked before timegm. Day 31 passes here for every month and is caught by the
    // round trip below.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0) {
        throw bad();
    }
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm normalizes out-of-range days; for example, a 29 February in a common year becomes 1
    // March. gmtime_r on the result exposes the changed day or month.
    const std::time_t seconds = ::timegm(&parts);
    std::tm back{};
    ::gmtime_r(&seconds, &back);
    if (back.tm_mday != day || back.tm_mon != month - 1) {
        throw bad();  // 31 of a 30-day month, 29 February of a common year
    }
    return seconds;
}

// since and until are parsed against the same now. The technician filter is lowercased the way
// user names are stored, the device and session filters are trimmed, and the limit is passed on
// unchanged.
int admin_show_log(const AdminContext& context, const LogQuery& query) {
    return guarded(context, [&] {
        AuditFilter filter;
        const std::int64_t now = context.clock.now();
        if (!query.since.empty()) {
            filter.since = parse_log_time(query.since, now);
        }
        if (!query.until.empty()) {
            filter.until = parse_log_time(query.until, now);
        }
        filter.technician = lower_ascii(trim(query.technician));
        filter.device_id = trim(query.device_id);
        filter.session = trim(query.session);
        filter.limit = query.limit;
        Store store(context.db_path);
        for (const AuditEntry& e : store.audit_entries(filter)) {
            if (query.json) {
                // With exceptions off, invalid JSON yields a discarded value. In that case the
                // detail is emitted as a plain JSON string instead.
                nlohmann::json detail = nlohmann::json::parse(e.detail, nullptr, false);
                if (detail.is_discarded()) {
                    detail = e.detail;
                }
                const nlohmann::json line = {{"time", format_utc(e.received_at)},
                                             {"received_at", e.received_at},
                                             {"device", e.device_id},
                                             {"event", e.event},
                                             {"session", e.session},
                                             {"technician", e.technician},
                                             {"address", e.source_address},
                                             {"detail", detail}};
                // ASCII only: every control character and every character beyond ASCII is
                // written as an escape, so nothing in the line acts on a terminal.
                context.out << line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
                            << "\n";
            } else {
                // In text mode every stored field except the formatted time goes through field,
                // and a missing technician prints as "-".
                context.out << format_utc(e.received_at) << "\t" << field(e.device_id) << "\t"
                            << field(e.event) << "\t" << field(e.session) << "\t"
                            << (e.technician.empty() ? "-" : field(e.technician)) << "\t"
                            << field(e.detail) << "\n";
            }
        }
        return 0;
    });
}

int admin_reset_device(const AdminContext& context, const std::string& id) {
    return guarded(context, [&] {
        Store store(context.db_path);
        DeviceService devices(store, context.clock, false);
        // reset_device returns false only when the computer is unknown, and that case exits with
        // 1.
        if (!devices.reset_device(id)) {
            context.err << "Computador " << id << " não encontrado.\n";
            return 1;
        }
        context.out << "Troca de chave liberada para " << id
                    << ": o próximo registro desse computador define a nova chave.\n";
        return 0;
    });
}

}  // namespace ondalume
