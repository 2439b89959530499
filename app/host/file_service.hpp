#pragma once
// SessionFiles: the one worker of a session for what may take long — files sent to the
// technician, the owner's file pick, folder listings. The command loop hands requests over
// and goes back to reading input at once.
//
// Bounds: at most MAX_WAITING requests wait (more are answered at once as refused); at most one
// owner file pick per session is open or waiting (another request to pick is answered
// `file_cancelled`); one outgoing file at a time across the host (FileSendTurn). A file is sent
// exactly as announced: its size is read once, the digest covers those bytes, exactly that
// many go out, and a file that shrinks or changes meanwhile is called off with
// `file_cancelled` instead of a `download_end` the technician could not verify.
//
// Threads: request_file / list_dir from the command loop; stop() from the connection's
// clean-up (it abandons an open pick, whose dialog then closes, and joins the worker).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/clock.hpp"
#include "app/core/response_record.hpp"
#include "protocol/frame.hpp"

namespace ondalume {

// Whose turn it is to send a file; shared by every session of a host.
class FileSendTurn {
public:
    // Waits for the turn; false (without it) once `cancelled` returns true after a wake().
    bool take(const std::function<bool()>& cancelled);
    void give_back();
    // Makes waiters check their cancellation.
    void wake();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
};

class SessionFiles {
public:
    static constexpr std::size_t MAX_WAITING = 16;

    struct Deps {
        FrameIO& out;  // the connection's file lane: what is written leaves in order
        std::string session;
        std::filesystem::path home;
        FileSendTurn& turn;
        // Access-log steps ("to_technician", phase, size) and the owner's notices.
        std::function<void(const char* phase, std::int64_t size)> report;
        std::function<void(const std::string& title, const std::string& text)> notify;
        // Puts the pick question to the owner; nullptr when the host is stopping.
        std::function<std::shared_ptr<ResponseRecord>()> ask_file;
        // The question is over (answered, timed out or abandoned).
        std::function<void(const std::shared_ptr<ResponseRecord>&)> forget_question;
        Clock& clock;
        Clock::Duration pick_timeout;
    };

    explicit SessionFiles(Deps deps);
    ~SessionFiles();
    SessionFiles(const SessionFiles&) = delete;
    SessionFiles& operator=(const SessionFiles&) = delete;

    void request_file(std::string path);
    void list_dir(std::string path);
    void stop();

private:
    struct Job {
        enum class Kind { file, listing } kind;
        std::string path;
    };

    // Queues a job, starting the worker; false when it is refused (the caller answers).
    bool _enqueue(Job job);
    void _run();
    void _serve(const Job& job);
    void _serve_file_request(const std::string& path);
    void _serve_listing(const std::string& path);
    void _send_file(const std::filesystem::path& path);
    void _answer(const nlohmann::json& message) noexcept;
    bool _stopped() const;

    Deps deps_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool pick_pending_ = false;  // a pick is waiting in jobs_ or open
    std::shared_ptr<ResponseRecord> open_pick_;
    std::thread worker_;
};

}  // namespace ondalume
