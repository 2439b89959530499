// The upload worker: one batch of files sent to the host, each as file_start, `U` chunks of
// 256 KiB and file_end, with progress and status texts. Batches of one session run one after
// the other under the transfer lock.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "app/controller/engine/session_connection.hpp"
#include "app/controller/engine/session_engine.hpp"
#include "protocol/errors.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {
namespace {

// Closes a file descriptor when the scope ends.
class FileHandle {
public:
    // Opens read-only with close-on-exec. A failure throws, and _upload_batch's catch turns that
    // into the upload-failed status.
    explicit FileHandle(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error("Não foi possível ler o arquivo: " + path.string());
        }
    }
    // Runs only for a descriptor that opened, since a throwing constructor leaves no object to
    // destroy.
    ~FileHandle() { ::close(fd_); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Fills as much of buffer as the file still holds; 0 at the end.
    std::size_t read(std::span<std::uint8_t> buffer, const std::filesystem::path& path) {
        // Loops because one read may return less than asked. It retries on EINTR, stops at end of
        // file and throws on any other error, so a short result means the file ended. Example: 300
        // KiB left in a 256 KiB buffer gives 256 KiB, then 44 KiB, then 0.
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t got = ::read(fd_, buffer.data() + filled, buffer.size() - filled);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error("Não foi possível ler o arquivo: " + path.string());
            }
            if (got == 0) {
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    }

private:
    int fd_;
};

}  // namespace

// Keeps only paths that name regular files, lexically normalised; folders and paths that give an
// error are skipped. The connected check comes after, so a drop of only folders reports nothing
// rather than not_connected.
SendFilesResult SessionEngine::send_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> files;
    for (const auto& path : paths) {
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) {
            files.push_back(path.lexically_normal());
        }
    }
    if (files.empty()) {
        return SendFilesResult::nothing;
    }
    if (!connected()) {
        return SendFilesResult::not_connected;
    }
    _spawn_upload(std::move(files));
    return SendFilesResult::started;
}

void SessionEngine::_spawn_upload(std::vector<std::filesystem::path> files) {
    // Joins finished batches first, so the list holds only threads still running or waiting for
    // the transfer lock.
    _reap_uploads(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(uploads_mutex_);
    // done is shared with the thread and set after the batch returns, which lets _reap_uploads
    // spot a finished thread without blocking.
    uploads_.push_back({std::thread([this, files = std::move(files), done]() mutable {
                            _upload_batch(std::move(files));
                            *done = true;
                        }),
                        done});
}

void SessionEngine::_reap_uploads(bool all) {
    // Threads are moved out under uploads_mutex_ and joined after it is released, so spawning a
    // batch never waits behind a join. With all set, every thread is taken and joined, running or
    // not.
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(uploads_mutex_);
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            if (all || *it->done) {
                finished.push_back(std::move(it->thread));
                it = uploads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& thread : finished) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void SessionEngine::_upload_batch(std::vector<std::filesystem::path> files) {
    // A later batch's thread blocks here until the earlier batch ends, which is what makes batches
    // run one after the other.
    std::lock_guard transfer(transfer_mutex_);
    const std::string total = std::to_string(files.size());
    auto status = [this](const std::string& text) {
        _emit([&](SessionEvents& sink) { sink.status(text); });
    };
    auto progress = [this](int percent) {
        _emit([&](SessionEvents& sink) { sink.progress(percent); });
    };
    try {
        Bytes chunk(FILE_CHUNK_SIZE);
        for (std::size_t index = 0; index < files.size(); ++index) {
            const auto& path = files[index];
            // Checked once per file: a disconnect stops the batch before the next file is hashed.
            if (stop_.is_set()) {
                throw ConnectionError("Conexão encerrada");
            }
            const std::string name = path.filename().string();
            std::error_code error;
            const auto raw_size = std::filesystem::file_size(path, error);
            if (error) {
                throw std::runtime_error("Não foi possível ler o arquivo: " + path.string());
            }
            const auto size = static_cast<std::int64_t>(raw_size);
            if (raw_size > static_cast<std::uintmax_t>(MAX_FILE_SIZE)) {
                throw std::runtime_error(name + " excede o limite de 10 GB");
            }
            // The whole file is hashed before file_start so the same digest goes in both
            // file_start and file_end. nullopt means cancel_ fired during the hash.
            const std::optional<std::string> hashed = file_digest(path, cancel_);
            if (!hashed) {
                throw ConnectionError("Conexão encerrada");  // the session is being ended
            }
            const std::string& digest = *hashed;
            status("Enviando " + name + " (" + std::to_string(index + 1) + "/" + total + ")…");
            progress(0);

            // Every chunk of this file goes on the connection that carried its file_start: after
            // a drop the sends fail instead of going on over a resumed connection that never
            // saw the start.
            auto connection = _live_connection();
            if (!connection) {
                throw ConnectionError("Conexão encerrada");
            }
            SecureChannel& channel = *connection->channel;
            send_json(channel, make_file_start(name, size, digest), &connection->send_mutex);
            _report_file("to_client", "started", size);

            FileHandle file(path);
            std::int64_t sent = 0;
            int shown = 0;
            for (;;) {
                if (cancel_.cancelled()) {
                    throw ConnectionError("Conexão encerrada");
                }
                const std::size_t got = file.read(chunk, path);
                if (got == 0) {
                    break;
                }
                send_frame(channel, 'U', ByteView(chunk.data(), got), &connection->send_mutex);
                sent += static_cast<std::int64_t>(got);
                // The percentage is recomputed for each chunk and emitted only when it changes.
                // For example, a 1 MiB file goes out as four chunks and shows 25, 50, 75 and 100.
                // An empty file skips the division.
                const int percent =
                    size > 0 ? static_cast<int>(std::min<std::int64_t>(100, sent * 100 / size))
                             : 100;
                if (percent != shown) {
                    shown = percent;
                    progress(percent);
                }
            }
            // An empty file sends no chunk, so 100 is shown here before file_end.
            if (sent == 0) {
                progress(100);
            }
            send_json(channel, make_file_end(name, digest), &connection->send_mutex);
            _report_file("to_client", "finished", size);
        }
        status(total + " arquivo(s) enviado(s).");
        progress(100);
        // Leaves the full bar visible for progress_linger, cut short when stop_ is set, then hides
        // it.
        clock_.wait_for(stop_, options_.progress_linger);
        progress(-1);
    } catch (const std::exception& error) {
        _report_file("to_client", "failed", 0);
        status(STATUS_UPLOAD_FAILED + std::string(error.what()));
        progress(-1);
    }
}

}  // namespace ondalume
