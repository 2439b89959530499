#pragma once
// Where the diagnostic log is kept: standard error (the journal) and a file in the data folder
// that support can ask for, bounded in size. When the file passes max_bytes it becomes
// "<name>.1" (the older ones move to .2 … .keep, the oldest goes) and a new file starts, so the
// log never holds more than about (keep + 1) × max_bytes. Files are readable by their owner only.

#include <cstddef>
#include <filesystem>

#include "protocol/diagnostic_log.hpp"

namespace ondalume {

inline constexpr const char* DIAGNOSTIC_FILE_NAME = "diagnostico.log";
inline constexpr std::size_t DIAGNOSTIC_FILE_MAX_BYTES = 1024 * 1024;
inline constexpr int DIAGNOSTIC_FILES_KEPT = 3;

// A sink for set_log_sink. A file that cannot be written is skipped silently (standard error
// still gets every line); the next line tries again.
LogSink rotating_file_sink(std::filesystem::path file,
                           std::size_t max_bytes = DIAGNOSTIC_FILE_MAX_BYTES,
                           int keep = DIAGNOSTIC_FILES_KEPT, bool to_stderr = true);

}  // namespace ondalume
