// The dashboard's recent accesses (technician builds).

#include "app/ui/main_window.hpp"

namespace ondalume {

void MainWindow::_refresh_recents() {}

void MainWindow::_clear_recents() {}

}  // namespace ondalume
