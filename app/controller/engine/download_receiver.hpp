#pragma once
// The controller's side of one download: the same checks the host applies to uploads (safe
// name, size limit, free space, de-duplicated final name, ".part" file created exclusively,
// running SHA-256, byte count), applied to `download_start`, `D` chunks and `download_end`.
//
// Used by the session's reader thread only. Every error is a std::runtime_error whose text is
// shown after "Conexão encerrada: " when it ends the connection.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/name_resolution.hpp"

namespace ondalume {

class IncomingFileWriter;

inline constexpr const char* DOWNLOAD_ALREADY_OPEN = "Já existe um recebimento em andamento";
inline constexpr const char* DOWNLOAD_BAD_DIGEST = "Hash do arquivo inválido";

class DownloadReceiver {
public:
    // folder: where received files go (received_files_dir of the user's home).
    explicit DownloadReceiver(std::filesystem::path folder);
    ~DownloadReceiver();
    DownloadReceiver(const DownloadReceiver&) = delete;
    DownloadReceiver& operator=(const DownloadReceiver&) = delete;

    bool open() const { return writer_ != nullptr; }

    // download_start: fails with DOWNLOAD_ALREADY_OPEN while a download is open, with the
    // preparation's own texts (size, free space), with DOWNLOAD_BAD_DIGEST unless sha256 is 64
    // hexadecimal digits (either case), or when the ".part" file cannot be created.
    // Returns the final path chosen for the file.
    std::filesystem::path begin(const std::string& name, const nlohmann::json& declared_size,
                                const std::string& sha256);
    // One `D` chunk of the open download ("Arquivo excedeu o tamanho declarado" past the size).
    void write(ByteView chunk);
    // download_end: publishes the file and returns where it was saved; the download is closed
    // afterwards, also when it throws "Arquivo recebido incompleto ou com hash divergente"
    // (the ".part" file is deleted then).
    std::filesystem::path finish();
    // Closes and deletes the ".part" file of an open download; nothing otherwise.
    void abort() noexcept;

    std::int64_t declared_size() const;
    std::int64_t received() const;

private:
    std::filesystem::path folder_;
    std::unique_ptr<IncomingFileWriter> writer_;
};

// SHA-256 of a whole file as 64 lower-case hexadecimal digits (the shared hashing rule);
// nullopt once `cancel` has fired.
std::optional<std::string> file_digest(const std::filesystem::path& path,
                                       const CancelSignal& cancel);

// The received-files folder under a home folder, and the user's home folder.
std::filesystem::path received_folder(const std::filesystem::path& home);
std::filesystem::path default_home();

}  // namespace ondalume
