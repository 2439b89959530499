// The process entry point of the desktop application.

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

}  // namespace

int main(int argc, char** argv) {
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
