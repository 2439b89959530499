// ondalume-relay: the internet relay server and its administrator's commands.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include <pthread.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>

#include "server/admin.hpp"
#include "server/clock.hpp"
#include "server/health_check.hpp"
#include "server/relay_log.hpp"
#include "server/relay_server.hpp"
#include "server/server_config.hpp"

namespace {

// Thousands of idle control connections need as many descriptors: take the hard limit.
void raise_descriptor_limit() {
    // Raises only the soft limit up to the hard one, which needs no privilege; a failure of either
    // call is ignored and the server runs with the limit it had.
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) == 0 && limits.rlim_cur < limits.rlim_max) {
        limits.rlim_cur = limits.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limits);
    }
}

int serve(const std::string& config_file) {
    using namespace ondalume;
    // The signals are taken by sigwait below; blocked before any thread starts so that every
    // thread inherits the mask. SIGINT and SIGTERM stop, SIGHUP reloads the configuration
    // (certificate, key, MFA policy, log retention), SIGUSR1 prints the metrics line.
    sigset_t signals;
    // sigwait needs its signals blocked in every thread; otherwise one could be delivered to
    // another thread with its default action, which for these four ends the process.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        // Before the server starts, so all its threads and sockets work under the raised limit.
        raise_descriptor_limit();
        // An unreadable or invalid configuration at start throws into the catch below and exits
        // with 1.
        const ServerConfig config = load_server_config(config_file);
        RelaySystemClock clock;
        RelayServer server(config, clock);
        server.start();
        // Prints server.port() rather than the configured port: with port 0 the system picks the
        // port only at start.
        std::printf("ondalume-relay escutando em %s:%u\n", config.listen_address.c_str(),
                    static_cast<unsigned>(server.port()));
        // Flushed by hand because stdout is fully buffered when it is a pipe or a file, as under a
        // service manager.
        std::fflush(stdout);
        relay_log("servidor iniciado");
        // From here the main thread only waits for signals; the server works on its own threads.
        for (;;) {
            int received = 0;
            // When sigwait fails, nothing was received; waiting again keeps the server up.
            if (sigwait(&signals, &received) != 0) {
                continue;
            }
            if (received == SIGHUP) {
                try {
                    // The new configuration is loaded in full before reload gets it; if loading or
                    // reload throws, the running server keeps the previous one and the refusal is
                    // logged and printed.
                    server.reload(load_server_config(config_file));
                    std::printf("configuração recarregada\n");
                } catch (const std::exception& error) {
                    relay_log(std::string("recarga recusada, a configuração anterior continua: ") +
                              error.what());
                    std::printf("recarga recusada: %s\n", error.what());
                }
                std::fflush(stdout);
            } else if (received == SIGUSR1) {
                // SIGUSR1 sends the same metrics line to the relay log and to stdout.
                const std::string line = server.metrics_line();
                relay_log(line);
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            } else {
                // SIGINT or SIGTERM: leave the loop, then stop the server and return 0.
                break;
            }
        }
        relay_log("encerrando");
        server.stop();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ondalume-relay: %s\n", error.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Servidor relay do Ondalume e seus comandos de administração"};
    // Exactly one subcommand per run. The options below share variables such as db and username,
    // which works because only one subcommand fills them.
    app.require_subcommand(1);

    std::string config_file;
    auto* serve_command = app.add_subcommand("serve", "Atende clientes (TLS)");
    serve_command->add_option("--config", config_file, "arquivo de configuração JSON")->required();

    std::string db;
    std::string username;
    std::string display_name;
    bool mfa = false;
    auto* add_technician = app.add_subcommand("add-technician", "Cria uma conta de técnico");
    add_technician->add_option("--db", db, "banco de dados")->required();
    add_technician->add_option("--username", username, "usuário (ou e-mail)")->required();
    add_technician->add_option("--display-name", display_name, "nome exibido")->required();
    add_technician->add_flag("--mfa", mfa, "exige código TOTP no login");

    bool new_mfa = false;
    auto* reset_password =
        app.add_subcommand("reset-password", "Gera uma nova senha provisória para um técnico");
    reset_password->add_option("--db", db, "banco de dados")->required();
    reset_password->add_option("--username", username, "usuário")->required();
    reset_password->add_flag("--new-mfa", new_mfa, "gera também um novo segredo TOTP");

    auto* revoke_tokens = app.add_subcommand(
        "revoke-tokens", "Encerra todas as sessões de um técnico (tokens de acesso)");
    revoke_tokens->add_option("--db", db, "banco de dados")->required();
    revoke_tokens->add_option("--username", username, "usuário")->required();

    auto* disable_technician =
        app.add_subcommand("disable-technician", "Desativa um técnico e encerra as suas sessões");
    disable_technician->add_option("--db", db, "banco de dados")->required();
    disable_technician->add_option("--username", username, "usuário")->required();

    auto* enable_technician =
        app.add_subcommand("enable-technician", "Reativa um técnico desativado");
    enable_technician->add_option("--db", db, "banco de dados")->required();
    enable_technician->add_option("--username", username, "usuário")->required();

    auto* list_technicians = app.add_subcommand("list-technicians", "Lista os técnicos");
    list_technicians->add_option("--db", db, "banco de dados")->required();

    // 72 hours unless --expires-hours is given; capture_default_str shows that default in the
    // help.
    std::int64_t hours = 72;
    auto* make_code =
        app.add_subcommand("make-enrollment-code", "Gera um código de cadastro de uso único");
    make_code->add_option("--db", db, "banco de dados")->required();
    make_code->add_option("--expires-hours", hours, "validade em horas")->capture_default_str();

    auto* list_devices = app.add_subcommand("list-devices", "Lista os computadores registrados");
    list_devices->add_option("--db", db, "banco de dados")->required();

    auto* check_command = app.add_subcommand(
        "check", "Verifica a configuração, o certificado, o banco e se o servidor responde");
    check_command->add_option("--config", config_file, "arquivo de configuração JSON")->required();
    bool offline = false;
    check_command->add_flag("--offline", offline,
                            "só a configuração, o certificado e a chave (antes de iniciar)");

    auto* delete_technician =
        app.add_subcommand("delete-technician", "Remove um técnico e encerra as suas sessões");
    delete_technician->add_option("--db", db, "banco de dados")->required();
    delete_technician->add_option("--username", username, "usuário")->required();

    bool mfa_off = false;
    auto* require_mfa = app.add_subcommand(
        "require-mfa", "Exige MFA de todos os técnicos (política gravada na configuração)");
    require_mfa->add_option("--config", config_file, "arquivo de configuração JSON")->required();
    require_mfa->add_flag("--off", mfa_off, "deixa de exigir MFA");

    auto* list_codes =
        app.add_subcommand("list-enrollment-codes", "Lista os códigos de cadastro");
    list_codes->add_option("--db", db, "banco de dados")->required();

    std::string reference;
    auto* revoke_code = app.add_subcommand("revoke-enrollment-code",
                                           "Revoga um código de cadastro ainda não usado");
    revoke_code->add_option("--db", db, "banco de dados")->required();
    // A positional argument, not an option: the reference follows the subcommand directly.
    revoke_code->add_option("reference", reference, "referência (de list-enrollment-codes)")
        ->required();

    // show-log options write straight into the query's fields, so their defaults, such as limit,
    // are the ones LogQuery sets.
    ondalume::LogQuery log_query;
    auto* show_log = app.add_subcommand("show-log", "Mostra o registro de acessos");
    show_log->add_option("--db", db, "banco de dados")->required();
    show_log->add_option("--limit", log_query.limit, "quantidade de eventos")
        ->capture_default_str();
    show_log->add_option("--since", log_query.since,
                         "desde (AAAA-MM-DD, \"AAAA-MM-DD HH:MM\" UTC, 12h, 7d)");
    show_log->add_option("--until", log_query.until, "até, sem incluir (mesmas formas)");
    show_log->add_option("--technician", log_query.technician, "usuário do técnico");
    show_log->add_option("--computer", log_query.device_id, "ID do computador");
    show_log->add_option("--session", log_query.session, "sessão");
    show_log->add_flag("--json", log_query.json, "um objeto JSON por linha");

    std::string backup_file;
    auto* backup = app.add_subcommand("backup", "Copia o banco de dados com o servidor ativo");
    backup->add_option("--db", db, "banco de dados")->required();
    backup->add_option("--to", backup_file, "arquivo novo para a cópia")->required();

    std::string device_id;
    auto* reset_device =
        app.add_subcommand("reset-device", "Libera uma nova chave para um computador registrado");
    reset_device->add_option("--db", db, "banco de dados")->required();
    // Positional, like remove-device's id below; both write device_id.
    reset_device->add_option("id", device_id, "ID do computador (9 dígitos)")->required();

    auto* remove_device = app.add_subcommand(
        "remove-device", "Remove um computador: o token dele deixa de valer");
    remove_device->add_option("--db", db, "banco de dados")->required();
    remove_device->add_option("id", device_id, "ID do computador (9 dígitos)")->required();

    // On a parse error or --help, the macro prints and returns from main with CLI11's exit code,
    // so nothing below runs.
    CLI11_PARSE(app, argc, argv);

    // serve and check read the configuration file, not a database, so they return before the admin
    // context is built.
    if (serve_command->parsed()) {
        return serve(config_file);
    }
    if (check_command->parsed()) {
        return ondalume::check_relay_service(config_file, offline, std::cout, std::cerr);
    }
    ondalume::RelaySystemClock clock;
    // Every remaining command gets the database path, clock and streams through this context;
    // require-mfa leaves db empty and gets the configuration path separately.
    const ondalume::AdminContext context{db, clock, std::cout, std::cerr};
    // Each admin command's result becomes the process exit status.
    if (add_technician->parsed()) {
        return ondalume::admin_add_technician(context, username, display_name, mfa);
    }
    if (reset_password->parsed()) {
        return ondalume::admin_reset_password(context, username, new_mfa);
    }
    if (revoke_tokens->parsed()) {
        return ondalume::admin_revoke_tokens(context, username);
    }
    if (disable_technician->parsed()) {
        // disable and enable share one function, told apart by the flag.
        return ondalume::admin_set_technician_disabled(context, username, true);
    }
    if (enable_technician->parsed()) {
        return ondalume::admin_set_technician_disabled(context, username, false);
    }
    if (list_technicians->parsed()) {
        return ondalume::admin_list_technicians(context);
    }
    if (make_code->parsed()) {
        return ondalume::admin_make_enrollment_code(context, hours);
    }
    if (list_devices->parsed()) {
        return ondalume::admin_list_devices(context);
    }
    if (show_log->parsed()) {
        return ondalume::admin_show_log(context, log_query);
    }
    if (delete_technician->parsed()) {
        return ondalume::admin_delete_technician(context, username);
    }
    if (require_mfa->parsed()) {
        // --off turns the policy off; without it, MFA is required.
        return ondalume::admin_require_mfa(context, config_file, !mfa_off);
    }
    if (list_codes->parsed()) {
        return ondalume::admin_list_enrollment_codes(context);
    }
    if (revoke_code->parsed()) {
        return ondalume::admin_revoke_enrollment_code(context, reference);
    }
    if (remove_device->parsed()) {
        return ondalume::admin_remove_device(context, device_id);
    }
    if (backup->parsed()) {
        return ondalume::admin_backup(context, backup_file);
    }
    if (reset_device->parsed()) {
        return ondalume::admin_reset_device(context, device_id);
    }
    // Reached only if no subcommand was parsed, which require_subcommand(1) already prevents;
    // returning 1 keeps the result defined.
    return 1;
}
