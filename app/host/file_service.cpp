/*
 * Runs a session's slow file work on one worker thread that starts with the first accepted job.
 * request_file and list_dir queue jobs under mutex_; _run takes them one at a time; _serve turns
 * each into a folder listing, a direct send of a named file, or an owner pick followed by a send.
 * A send first takes the host-wide FileSendTurn. It then reads the file once to hash it, announces
 * its name, size and digest, and reads it again in chunks to stream it, hashing those bytes too.
 * stop() sets stopping_, drops queued jobs, abandons an open pick and wakes the turn so that the
 * worker can be joined.
 */
#include "app/host/file_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/core/files/file_rules.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/errors.hpp"
#include "protocol/file_descriptor.hpp"
#include "protocol/messages.hpp"
#include "security/crypto.hpp"

namespace ondalume {
namespace fs = std::filesystem;
namespace {

// The file no longer holds the bytes that were announced.
class FileChanged : public std::runtime_error {
public:
    FileChanged() : std::runtime_error(std::string(FILE_CHANGED_ON_HOST)) {}
};

std::string read_failure(const fs::path& path) {
    return "Não foi possível ler o arquivo: " + path.string();
}

// Reads up to want bytes at offset; 0 means the file ended there.
std::size_t read_at(int fd, std::uint8_t* into, std::size_t want, std::int64_t offset,
                    const fs::path& path) {
    for (;;) {
        const ssize_t got = ::pread(fd, into, want, static_cast<off_t>(offset));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw std::runtime_error(read_failure(path));
        }
    }
}

}  // namespace

bool FileSendTurn::take(const std::function<bool()>& cancelled) {
    std::unique_lock lock(mutex_);
    // If the turn is free it is taken even when cancelled() is already true, because the predicate
    // holds through !busy_. False is returned only when cancelled() ends the wait while another
    // sender still has the turn.
    changed_.wait(lock, [&] { return !busy_ || cancelled(); });
    if (busy_) {
        return false;
    }
    busy_ = true;
    return true;
}

void FileSendTurn::give_back() {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    // notify_all, because waiters from several sessions each need to check their own cancellation.
    changed_.notify_all();
}

void FileSendTurn::wake() {
    // Notifying under the lock means that a waiter which has just found its predicate false is
    // already asleep and catches this wake.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

SessionFiles::SessionFiles(Deps deps) : deps_(std::move(deps)) {}

SessionFiles::~SessionFiles() {
    // Joins the worker before the members it uses are destroyed.
    stop();
}

bool SessionFiles::_stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool SessionFiles::_enqueue(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        // Returning true after stop means the caller sends no refusal either.
        return true;  // nothing to answer: the session is ending
    }
    const bool pick = job.kind == Job::Kind::file && job.path.empty();
    // A second pick while the owner has one in front of them, or a full queue: refused.
    if ((pick && pick_pending_) || jobs_.size() >= MAX_WAITING) {
        return false;
    }
    // This flag stays set until the worker finishes the pick, so at most one pick is queued or
    // open.
    pick_pending_ = pick_pending_ || pick;
    jobs_.push_back(std::move(job));
    if (!worker_.joinable()) {
        // Once stopping_ is set, the early return above keeps the worker from ever starting again.
        worker_ = std::thread([this] { _run(); });
    }
    changed_.notify_all();
    return true;
}

void SessionFiles::request_file(std::string path) {
    if (!_enqueue({Job::Kind::file, std::move(path)})) {
        _answer(make_file_cancelled());
    }
}

void SessionFiles::list_dir(std::string path) {
    // path is copied rather than moved, because the refusal below still needs it.
    if (!_enqueue({Job::Kind::listing, path})) {
        _answer(make_dir_error(path, DIR_OPEN_FAILED));
    }
}

void SessionFiles::stop() {
    std::shared_ptr<ResponseRecord> pick;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        pick = open_pick_;
        changed_.notify_all();
    }
    if (pick) {
        // Called outside the lock. Abandoning the record ends the worker's wait_for.
        pick->abandon();  // the owner's dialog closes; the worker stops waiting
    }
    deps_.turn.wake();
    // stop() can run on the worker thread itself, and a thread cannot join itself.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
        worker_.join();
    }
}

void SessionFiles::_run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            _serve(job);
        } catch (const std::exception& error) {
            log_failure("host", deps_.session, error.what());
        }
    }
}

void SessionFiles::_serve(const Job& job) {
    if (job.kind == Job::Kind::listing) {
        _serve_listing(job.path);
    } else {
        _serve_file_request(job.path);
    }
}

void SessionFiles::_answer(const nlohmann::json& message) noexcept {
    try {
        send_json(deps_.out, message);
    } catch (const std::exception&) {
        // The connection is closing; its end is handled there.
    }
}

void SessionFiles::_serve_file_request(const std::string& path) {
    // A named path is sent without asking the owner. A missing file, a folder, or a stat error all
    // give false here and are answered FILE_GONE_ON_HOST.
    if (!path.empty()) {
        const fs::path file = expand_home(path, deps_.home);
        std::error_code error;
        if (!fs::is_regular_file(file, error)) {
            _answer(make_file_cancelled(FILE_GONE_ON_HOST));
            return;
        }
        _send_file(file);
        return;
    }

    // If ask_file is unset or returns nullptr, picked stays empty and file_cancelled is answered.
    std::shared_ptr<ResponseRecord> record = deps_.ask_file ? deps_.ask_file() : nullptr;
    {
        std::lock_guard lock(mutex_);
        // Both stop() and this block hold mutex_. Either stop() finds open_pick_ and abandons it,
        // or this line sees stopping_ and abandons it itself.
        if (record && stopping_) {
            record->abandon();
        }
        open_pick_ = record;
    }
    std::optional<std::string> picked;
    if (record) {
        record->wait_for(deps_.pick_timeout, deps_.clock);
        picked = record->path();
        deps_.forget_question(record);
    }
    {
        std::lock_guard lock(mutex_);
        open_pick_.reset();
        pick_pending_ = false;
        // After stop no reply is sent, even when a file was picked.
        if (stopping_) {
            return;
        }
    }
    if (picked) {
        _send_file(*picked);
    } else {
        _answer(make_file_cancelled());
    }
}

void SessionFiles::_serve_listing(const std::string& path) {
    try {
        send_json(deps_.out, make_dir_listing(list_remote_dir(path, deps_.home)));
    } catch (const ConnectionError&) {
        // The connection is closing.
    } catch (const std::exception& error) {
        const std::string text = error.what();
        _answer(make_dir_error(path, text.empty() ? std::string(DIR_OPEN_FAILED) : text));
    }
}

void SessionFiles::_send_file(const fs::path& path) {
    // stop() calls turn.wake(), which makes this wait check _stopped and give up without an
    // answer.
    if (!deps_.turn.take([this] { return _stopped(); })) {
        return;
    }
    struct Turn {
        FileSendTurn& turn;
        // Gives the turn back on every exit from this method, including exceptions.
        ~Turn() { turn.give_back(); }
    } turn{deps_.turn};

    // Before the announcement the technician gets the error text itself; after it, the fixed
    // FILE_CHANGED_ON_HOST.
    bool announced = false;
    try {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            throw std::runtime_error(read_failure(path));
        }
        // The size is read once: exactly these bytes are hashed, announced and sent, whatever
        // the file does meanwhile.
        const std::int64_t size = info.st_size;
        if (size > MAX_FILE_SIZE) {
            throw std::runtime_error("Arquivo excede o limite de 10 GB");
        }
        // Both passes share one buffer, sized for the larger of the two read sizes.
        std::vector<std::uint8_t> buffer(std::max(HASH_READ_SIZE, FILE_CHUNK_SIZE));
        Sha256 announced_digest;
        for (std::int64_t offset = 0; offset < size;) {
            // Checked on every read, so hashing a large file stops once the session ends.
            if (_stopped()) {
                throw ConnectionError("Conexão encerrada");
            }
            const auto want =
                static_cast<std::size_t>(std::min<std::int64_t>(HASH_READ_SIZE, size - offset));
            const std::size_t got = read_at(fd.get(), buffer.data(), want, offset, path);
            // The file ended before the size read by fstat: it shrank.
            if (got == 0) {
                throw FileChanged();
            }
            announced_digest.update(ByteView(buffer.data(), got));
            offset += static_cast<std::int64_t>(got);
        }
        const std::string digest = hex_lower(announced_digest.finish());
        const std::string name = path.filename().string();

        send_json(deps_.out, make_download_start(name, size, digest));
        announced = true;
        deps_.report("started", size);

        Sha256 sent_digest;
        // Unlike the hashing pass, this loop does not check _stopped.
        for (std::int64_t offset = 0; offset < size;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::int64_t>(FILE_CHUNK_SIZE, size - offset));
            const std::size_t got = read_at(fd.get(), buffer.data(), want, offset, path);
            if (got == 0) {
                throw FileChanged();
            }
            const ByteView chunk(buffer.data(), got);
            sent_digest.update(chunk);
            send_frame(deps_.out, 'D', chunk);  // waits for room: the download's flow control
            offset += static_cast<std::int64_t>(got);
        }
        // This catches a file rewritten in place at the same length. For example, a 100-byte file
        // changed between the passes still yields 100 bytes, but a different digest, so
        // file_cancelled goes out instead of download_end.
        if (hex_lower(sent_digest.finish()) != digest) {
            throw FileChanged();
        }
        send_json(deps_.out, make_download_end(name, digest));
        deps_.report("finished", size);
    } catch (const ConnectionError& error) {
        // A failure of the connection itself is only logged. No answer or owner notice is
        // attempted over a closing link.
        deps_.report("failed", 0);
        log_failure("host", deps_.session, std::string("envio de arquivo: ") + error.what());
    } catch (const std::exception& error) {
        deps_.report("failed", 0);
        log_failure("host", deps_.session, std::string("envio de arquivo: ") + error.what());
        deps_.notify("Falha no envio", error.what());
        // The technician hears why instead of waiting, or receiving bytes it cannot verify.
        _answer(make_file_cancelled(announced ? std::string_view(FILE_CHANGED_ON_HOST)
                                              : std::string_view(error.what())));
    }
}

}  // namespace ondalume
