/*
 * Turns the engine's worker-thread callbacks into Qt signals. The nested Sink implements
 * SessionEvents, converts each argument to a Qt or plain value type, and emits the bridge's
 * matching signal. Pictures take a separate path: to_qimage wraps the engine's buffer,
 * _offer_frame parks it in pending_frame_ under frame_mutex_, and frame_queued_ keeps at most one
 * queued _deliver_frame outstanding.
 */
#include "app/controller/widgets/session_bridge.hpp"

#include <QMetaObject>

namespace ondalume {
namespace {

QString qtext(const std::string& text) {
    // The explicit length means no scan for a terminating NUL, and embedded NULs are kept.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void release_image(void* holder) {
    // QImage calls this when its last copy goes away, which drops the heap shared_ptr and so this
    // reference to the engine's Image.
    delete static_cast<std::shared_ptr<const Image>*>(holder);
}

}  // namespace

QImage to_qimage(std::shared_ptr<const Image> image) {
    // A null QImage here is skipped by _deliver_frame, so no signal is emitted for it.
    if (!image || image->empty()) {
        return {};
    }
    // The reference is taken before the move below; the heap holder keeps the Image alive, so it
    // stays valid.
    const Image& pixels = *image;
    auto* holder = new std::shared_ptr<const Image>(std::move(image));
    // stride is passed as bytes per line, so any row padding in the engine's buffer is honoured.
    return QImage(pixels.data(), pixels.width(), pixels.height(), pixels.stride(),
                  QImage::Format_RGB32, &release_image, holder);
}

// Runs on the session's worker threads; emits the bridge's signals (queued to the GUI thread).
class SessionBridge::Sink final : public SessionEvents {
public:
    explicit Sink(SessionBridge& bridge) : bridge_(bridge) {}

    void connected(const std::string& host_name, const std::string& address) override {
        emit bridge_.connected(qtext(host_name), qtext(address));
    }
    void monitors_changed(const std::vector<MonitorRecord>& monitors, int selected) override {
        emit bridge_.monitors_changed(monitors, selected);
    }
    void failed(const std::string& message) override { emit bridge_.failed(qtext(message)); }
    void frame(std::shared_ptr<const Image> image) override {
        // This goes through _offer_frame rather than emitting directly, so bursts of frames are
        // collapsed.
        bridge_._offer_frame(to_qimage(std::move(image)));
    }
    void status(const std::string& text) override { emit bridge_.status(qtext(text)); }
    void notify(const std::string& title, const std::string& text) override {
        emit bridge_.notify(qtext(title), qtext(text));
    }
    void disconnected() override { emit bridge_.disconnected(); }
    void progress(int percent) override { emit bridge_.progress(percent); }
    void cursor(int x, int y) override { emit bridge_.cursor(x, y); }
    void reconnecting(bool active, const std::string& text) override {
        emit bridge_.reconnecting(active, qtext(text));
    }
    void chat(const std::string& text) override { emit bridge_.chat(qtext(text)); }
    void clipboard(const std::string& text) override { emit bridge_.clipboard(qtext(text)); }
    void dir_listing(const DirListing& listing) override { emit bridge_.dir_listing(listing); }
    void dir_error(const std::string& message) override { emit bridge_.dir_error(qtext(message)); }

private:
    // The bridge owns this Sink through sink_, so the reference never outlives its target.
    SessionBridge& bridge_;
};

SessionBridge::SessionBridge(QObject* parent)
    : QObject(parent), sink_(std::make_unique<Sink>(*this)) {
    // These register the two non-Qt argument types so queued connections can copy them across
    // threads.
    qRegisterMetaType<std::vector<MonitorRecord>>();
    qRegisterMetaType<DirListing>();
}

SessionBridge::~SessionBridge() = default;

SessionEvents* SessionBridge::events() {
    return sink_.get();
}

void SessionBridge::_offer_frame(QImage image) {
    {
        // Example: frames A, B and C arrive before the GUI thread runs. A sets the flag and queues
        // one call, B and C only replace pending_frame_, and the delivery emits C alone.
        std::lock_guard lock(frame_mutex_);
        pending_frame_ = std::move(image);
        if (frame_queued_) {
            return;  // the delivery already queued will take this newer picture
        }
        frame_queued_ = true;
    }
    QMetaObject::invokeMethod(this, &SessionBridge::_deliver_frame, Qt::QueuedConnection);
}

void SessionBridge::_deliver_frame() {
    QImage image;
    {
        std::lock_guard lock(frame_mutex_);
        image = std::move(pending_frame_);
        pending_frame_ = QImage();
        // The flag is cleared under the same lock as the take, so a frame offered after this point
        // queues a fresh delivery instead of being stranded.
        frame_queued_ = false;
    }
    // The signal is emitted outside the lock, so GUI slots never hold up workers offering frames.
    if (!image.isNull()) {
        emit frame(image);
    }
}

}  // namespace ondalume
