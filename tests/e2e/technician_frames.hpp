#pragma once
// What a test technician receives from the real program: its key frames as they arrive, and
// how much of an area of a picture the host painted over.

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "imaging/image.hpp"
#include "tests/e2e/desktop_support.hpp"
#include "tests/host/host_harness.hpp"

namespace ondalume::test {

// Reads a controller's frames as they come, keeping the latest key frame and when it arrived.
class FrameReader {
public:
    explicit FrameReader(TestController& controller)
        : controller_(controller), thread_([this, &controller] {
              try {
                  for (;;) {
                      Frame frame = controller.next_frame();
                      if (frame.kind == 'S') {
                          std::lock_guard lock(mutex_);
                          latest_ = std::move(frame.payload);
                          arrived_ = std::chrono::steady_clock::now();
                      }
                  }
              } catch (const std::exception&) {
                  // The connection ended.
              }
          }) {}
    ~FrameReader() {
        controller_.drop();  // ends the reading thread
        thread_.join();
    }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    std::optional<Bytes> key_frame_after(std::chrono::steady_clock::time_point when) {
        std::lock_guard lock(mutex_);
        if (latest_.empty() || arrived_ < when) {
            return std::nullopt;
        }
        return latest_;
    }

private:
    TestController& controller_;
    std::mutex mutex_;
    Bytes latest_;
    std::chrono::steady_clock::time_point arrived_;
    std::thread thread_;
};

// Inside `area` of a decoded picture (8 pixels in from its edges, away from the JPEG's softened
// borders, every second pixel): how many pixels there are, how many show `painted` and how many
// show `shown` (what must not be seen).
struct AreaCount {
    int total = 0;
    int painted = 0;
    int shown = 0;
};

inline AreaCount count_area(const Image& picture, const Geometry& area, Color painted,
                            Color shown) {
    AreaCount count;
    for (int y = area.y + 8; y < area.y + area.height - 8; y += 2) {
        for (int x = area.x + 8; x < area.x + area.width - 8; x += 2) {
            const std::uint8_t* p = picture.view().pixel(x, y);
            const Color seen{p[2], p[1], p[0]};
            ++count.total;
            count.painted += near(seen, painted) ? 1 : 0;
            count.shown += near(seen, shown, 20) ? 1 : 0;
        }
    }
    return count;
}

}  // namespace ondalume::test
