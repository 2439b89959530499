/*
 * Assigns each event class a distinct type number from QEvent::registerEventType once, during
 * static initialisation, and defines out of line the constructor and destructor of the event that
 * holds a unique_ptr to the forward-declared PeerRecord.
 */
#include "app/ui/custom_events.hpp"

#include "app/controller/engine/session_engine.hpp"

namespace ondalume {

namespace {
QEvent::Type register_type() {
    return static_cast<QEvent::Type>(QEvent::registerEventType());
}
}  // namespace

const QEvent::Type _LoginResultEvent::TYPE = register_type();
const QEvent::Type _LogoutEvent::TYPE = register_type();
const QEvent::Type _OpenSessionEvent::TYPE = register_type();
const QEvent::Type _RelayFallbackEvent::TYPE = register_type();

_OpenSessionEvent::_OpenSessionEvent(std::unique_ptr<PeerRecord> peer_record, std::string id,
                                     std::string code, std::string error_text)
    : QEvent(TYPE),
      peer(std::move(peer_record)),
      computer_id(std::move(id)),
      pin(std::move(code)),
      error(std::move(error_text)) {}

// Defaulted here rather than in the header, so the unique_ptr<PeerRecord> is destroyed where the
// included engine header is in scope.
_OpenSessionEvent::~_OpenSessionEvent() = default;

}  // namespace ondalume
