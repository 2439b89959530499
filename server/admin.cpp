#include "server/admin.hpp"

#include <ctime>
#include <exception>

#include "protocol/text.hpp"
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

template <class Action>
int guarded(const AdminContext& context, Action action) {
    try {
        return action();
    } catch (const std::exception& error) {
        context.err << error.what() << "\n";
        return 1;
    }
}

void print_credentials(std::ostream& out, const IssuedCredentials& issued) {
    out << "Senha provisória: " << issued.password << "\n";
    if (!issued.otpauth_uri.empty()) {
        out << "MFA (TOTP): " << issued.otpauth_uri << "\n";
        out << "Segredo MFA: " << base32_encode(issued.totp_secret) << "\n";
    }
    out << "A senha provisória deve ser trocada no primeiro login.\n";
}

}  // namespace

std::string format_utc(std::int64_t seconds) {
    const auto when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

int admin_add_technician(const AdminContext& context, const std::string& username,
                         const std::string& display_name, bool mfa) {
    return guarded(context, [&] {
        Store store(context.db_path);
        AccountService accounts(store, context.clock, ServerLimits{});
        IssuedCredentials issued = accounts.add_technician(username, display_name, mfa);
        context.out << "Técnico criado: " << issued.username << "\n";
        print_credentials(context.out, issued);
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
        context.out << "Válido até: " << format_utc(context.clock.now() + valid_hours * 3600)
                    << " (uso único)\n";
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

int admin_list_devices(const AdminContext& context) {
    return guarded(context, [&] {
        Store store(context.db_path);
        const auto devices = store.devices();
        for (const Device& d : devices) {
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

int admin_show_log(const AdminContext& context, std::size_t limit) {
    return guarded(context, [&] {
        Store store(context.db_path);
        for (const AuditEntry& e : store.recent_audit(limit)) {
            context.out << format_utc(e.received_at) << "\t" << field(e.device_id) << "\t"
                        << field(e.event) << "\t" << field(e.session) << "\t"
                        << (e.technician.empty() ? "-" : field(e.technician)) << "\t"
                        << field(e.detail) << "\n";
        }
        return 0;
    });
}

int admin_reset_device(const AdminContext& context, const std::string& id) {
    return guarded(context, [&] {
        Store store(context.db_path);
        DeviceService devices(store, context.clock, false);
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
