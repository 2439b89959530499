// Kept apart from the session engine: the shared file rules and the message catalogue each
// declare a listing type of the same name, so one translation unit takes only one of them.

#include "app/controller/engine/download_receiver.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "app/core/files/file_rules.hpp"

namespace ondalume {

DownloadReceiver::DownloadReceiver(std::filesystem::path folder) : folder_(std::move(folder)) {}

DownloadReceiver::~DownloadReceiver() {
    // Aborting here means a download still open when the receiver is destroyed does not keep its
    // writer alive.
    abort();
}

std::filesystem::path DownloadReceiver::begin(const std::string& name,
                                              const nlohmann::json& declared_size,
                                              const std::string& sha256) {
    // Checked before anything is prepared, so a second download_start leaves the open download as
    // it was.
    if (writer_) {
        throw std::runtime_error(DOWNLOAD_ALREADY_OPEN);
    }
    // The preparation runs before the digest check, so its own size and free-space errors come
    // first even when the digest is also bad.
    IncomingFile file = prepare_incoming_file(name, declared_size, folder_);
    // The digest is lower-cased on a copy, so a digest in upper case passes is_sha256_hex and the
    // writer always gets lower case.
    std::string digest = sha256;
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_sha256_hex(digest)) {
        throw std::runtime_error(DOWNLOAD_BAD_DIGEST);
    }
    // writer_ is set only after every check passed, so a begin that throws leaves no download
    // open.
    writer_ = std::make_unique<IncomingFileWriter>(std::move(file), std::move(digest));
    return writer_->file().final_path;
}

void DownloadReceiver::write(ByteView chunk) {
    // A chunk that arrives with no download open is dropped without an error.
    if (writer_) {
        writer_->write(chunk);
    }
}

std::filesystem::path DownloadReceiver::finish() {
    if (!writer_) {
        throw std::logic_error("no download is open");
    }
    // writer_ is emptied before finish runs, so the download counts as closed whether finish
    // returns or throws; the local pointer destroys the writer either way.
    auto writer = std::move(writer_);
    return writer->finish();
}

void DownloadReceiver::abort() noexcept {
    if (writer_) {
        writer_->abort();
        writer_.reset();
    }
}

std::int64_t DownloadReceiver::declared_size() const {
    // Both counters read 0 while no download is open.
    return writer_ ? writer_->file().size : 0;
}

std::int64_t DownloadReceiver::received() const {
    return writer_ ? writer_->received() : 0;
}

std::optional<std::string> file_digest(const std::filesystem::path& path,
                                       const CancelSignal& cancel) {
    return file_sha256_unless_cancelled(path, cancel);
}

std::filesystem::path received_folder(const std::filesystem::path& home) {
    return received_files_dir(home);
}

std::filesystem::path default_home() {
    return home_dir();
}

}  // namespace ondalume
