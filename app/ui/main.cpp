// The process entry point of the desktop application.

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include "app/core/constants.hpp"
#include "app/core/diagnostic_file.hpp"
#include "app/core/paths.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/ui_text.hpp"
#include "platform/platform.hpp"
#include "security/atomic_file.hpp"
#include "theme/app_qss.hpp"

namespace {

int show_security_failure(const QString& detail) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Falha de segurança do Ondalume"),
                    QStringLiteral("Não foi possível carregar a identidade protegida deste "
                                   "computador.\n\nDetalhe: ") +
                        detail,
                    QMessageBox::Ok);
    box.exec();
    return 1;
}

// On a portal desktop (GNOME, KDE) with Xwayland, the interface runs as X11 windows, so the
// owner's access panel can stand in its corner and publish where it is (a Wayland client can do
// neither there). Must run before the QApplication is made. Returns the line for the diagnostic
// log, empty when nothing was changed.
std::string choose_window_system() {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::string(value) : std::string();
    };
    const bool chosen_by_person = !variable("QT_QPA_PLATFORM").empty();
    const bool wayland_session =
        !variable("WAYLAND_DISPLAY").empty() || variable("XDG_SESSION_TYPE") == "wayland";
    if (chosen_by_person || !wayland_session) {
        return {};  // X11 and sway sessions, and a person's own choice, stay as they are
    }
    const ondalume::DesktopBackend desktop = ondalume::detect_desktop_backend();
    const std::string display = variable("DISPLAY");
    const bool x_display = !display.empty() && ondalume::desktop_available(display);
    if (ondalume::preferred_window_system(desktop.kind, x_display, chosen_by_person) !=
        ondalume::WindowSystem::x11) {
        return {};
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return std::string("área de trabalho com portais: a interface usa o X11 (Xwayland, ") +
           display + ") para manter o painel de acesso no canto e fora da imagem do técnico";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string window_system = choose_window_system();
    QApplication app(argc, argv);
    QApplication::setApplicationName(ondalume::qs(ondalume::APP_NAME));
    QApplication::setApplicationVersion(ondalume::qs(ondalume::APP_VERSION));
    QApplication::setWindowIcon(
        QIcon(QString::fromStdString(ondalume::resource_path("assets/ondalume.ico").string())));
    ondalume::theme::install_theme(app);  // "Fusion", the light palette, then the style sheet

    auto options = ondalume::main_window_options_from_environment();
    // The diagnostic log goes to the journal and to a bounded file in the data folder.
    try {
        const auto data = options.data_dir.empty() ? ondalume::app_data_dir() : options.data_dir;
        // Only made here (owner only); the window tightens and tidies it as it loads.
        ondalume::create_private_folder(data);
        ondalume::set_log_sink(ondalume::rotating_file_sink(data / ondalume::DIAGNOSTIC_FILE_NAME));
    } catch (const std::exception& error) {
        ondalume::log_failure("app", "", std::string("registro de diagnóstico: ") + error.what());
    }
    ondalume::log_info("app", "", "Ondalume " + std::string(ondalume::APP_VERSION) + " iniciado");
    if (!window_system.empty()) {
        ondalume::log_info("app", "", window_system);
    }

    std::unique_ptr<ondalume::MainWindow> window;
    try {
        window = std::make_unique<ondalume::MainWindow>(std::move(options));
    } catch (const std::exception& error) {
        ondalume::log_failure("app", "", std::string("identidade: ") + error.what());
        return show_security_failure(ondalume::qs(error.what()));
    } catch (...) {
        return show_security_failure(QStringLiteral("erro desconhecido"));
    }

    // Hiding or closing the window never ends the program on its own: it lives in the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    bool minimized = false;
    for (int i = 1; i < argc; ++i) {
        if (QString::fromLocal8Bit(argv[i]) == QStringLiteral("--minimized")) {
            minimized = true;
        }
    }
    if (!minimized || window->tray() == nullptr) {
        window->show();
    }
    return QApplication::exec();
}
