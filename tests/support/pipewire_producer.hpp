#pragma once
// A PipeWire video producer for tests of the stream reader: a node of its own on a real
// PipeWire daemon that offers exactly one raw video format (or, on request, only GPU buffers
// described by a modifier) and sends frames of one colour, ten a second, from a thread loop of
// its own. What a compositor's screen cast is to the reader, in the forms a compositor may
// choose.

#include <cstdint>
#include <memory>
#include <string>

namespace ondalume::test {

struct ProducerFormat {
    std::uint32_t video_format = 0;  // an SPA video format (SPA_VIDEO_FORMAT_BGRx …)
    int width = 64;
    int height = 48;
    bool gpu_only = false;  // offer the format only with a DRM modifier (DMA-BUF)
    // The pixel as the producer lays it in memory: four bytes, written as they are.
    std::uint8_t pixel[4] = {0, 0, 0, 0};
};

class PipeWireProducer {
public:
    // runtime_folder: where the daemon's socket "pipewire-0" lies. Throws std::runtime_error
    // when PipeWire cannot be reached or the node gets no id within 5 s.
    PipeWireProducer(const std::string& runtime_folder, const ProducerFormat& format);
    ~PipeWireProducer();
    PipeWireProducer(const PipeWireProducer&) = delete;
    PipeWireProducer& operator=(const PipeWireProducer&) = delete;

    std::uint32_t node() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume::test
