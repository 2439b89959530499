#pragma once
// SessionBridge: what a session's worker threads learn, turned into Qt signals that reach the
// session widget on the GUI thread.
//
// The engine talks to events() (a SessionEvents sink); every call there emits the matching
// signal, which Qt queues to the GUI thread because the bridge lives there. Arguments are
// converted to Qt or plain value types on the worker, so nothing the worker still uses is
// shared with the GUI thread.
//
// Pictures: each engine update carries a copy of the composed picture. The bridge wraps it in
// a QImage (Format_RGB32 has the engine's BGRX memory layout, so no pixel is copied) and keeps
// only the newest one waiting: when the GUI thread falls behind a burst of tiles it draws the
// latest picture once instead of every intermediate one. `frame` is emitted on the GUI thread.
//
// Lifetime: the bridge belongs to its session widget. The widget detaches the engine's event
// link before the bridge goes, so no worker touches a destroyed bridge; queued signals still
// in flight are dropped by Qt with their receiver.

#include <memory>
#include <mutex>
#include <vector>

#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QString>

#include "app/controller/engine/session_events.hpp"
#include "protocol/messages.hpp"

Q_DECLARE_METATYPE(std::vector<ondalume::MonitorRecord>)
Q_DECLARE_METATYPE(ondalume::DirListing)

namespace ondalume {

// The engine's picture as a QImage that shares its pixels (kept alive by the QImage).
QImage to_qimage(std::shared_ptr<const Image> image);

class SessionBridge : public QObject {
    Q_OBJECT

public:
    explicit SessionBridge(QObject* parent = nullptr);
    ~SessionBridge() override;

    // The sink to hand to the engine. Valid as long as the bridge.
    SessionEvents* events();

signals:
    void connected(const QString& host_name, const QString& address);
    void monitors_changed(const std::vector<ondalume::MonitorRecord>& monitors, int selected);
    void failed(const QString& message);
    void frame(const QImage& image);
    void status(const QString& text);
    void notify(const QString& title, const QString& text);
    void disconnected();
    void progress(int percent);
    void cursor(int x, int y);
    void reconnecting(bool active, const QString& text);
    void chat(const QString& text);
    void clipboard(const QString& text);
    void dir_listing(const ondalume::DirListing& listing);
    void dir_error(const QString& message);

private:
    class Sink;
    friend class Sink;

    // Worker side of a picture: keep it as the newest and make sure one delivery is queued.
    void _offer_frame(QImage image);
    // GUI side: emit the newest picture.
    void _deliver_frame();

    std::unique_ptr<Sink> sink_;
    std::mutex frame_mutex_;
    QImage pending_frame_;
    bool frame_queued_ = false;
};

}  // namespace ondalume
