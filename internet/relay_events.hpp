#pragma once
// What the relay client tells the desktop interface. The application implements it with Qt
// signals delivered queued on the GUI thread (UiBridge); tests implement it directly.
//
// Every method is called from a worker thread of the relay client (the control loop, an incoming
// tunnel thread) or from the thread that called start(), and must return quickly: it may only
// queue work, never show a dialog itself or call back into the relay client while blocking.

#include <string>

namespace ondalume {

class RelayEvents {
public:
    virtual ~RelayEvents() = default;

    // The internet badge and the login page's server line: "Internet não configurada",
    // "Conectando ao servidor…", "Internet offline" (all with online false) and
    // "Internet pronta" (online true). The login page enables its main button only while
    // online is true.
    virtual void internet_status(const std::string& text, bool online) = 0;

    // An information box over the main window: an incoming relay session could not be prepared
    // ("Conexão pela internet", "Não foi possível preparar a sessão de …").
    virtual void notify(const std::string& title, const std::string& message) = 0;
};

}  // namespace ondalume
