#pragma once
// Where a closed session's engine goes when its worker has not ended yet.
//
// A session tab can close while its worker is still inside a connect of up to 8 s, a relay
// lookup of the reconnector or a file digest. The widget must not wait for that on the GUI
// thread, so it detaches the engine's events, asks it to stop and hands it over here: one
// background thread destroys retired engines in turn (each destructor joins its own threads).
// The retirement thread itself is joined by join_retired_engines() (the application calls it
// when it shuts down) or, at the latest, when the process's static objects are destroyed.

#include <memory>

namespace ondalume {

class SessionEngine;

// Destroys the engine on the retirement thread.
void retire_engine(std::unique_ptr<SessionEngine> engine);

// Waits until every retired engine has been destroyed.
void join_retired_engines();

}  // namespace ondalume
