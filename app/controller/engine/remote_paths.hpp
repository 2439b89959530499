#pragma once
// Text rules of the remote file browser and of the transfer status line that need no widget.
//
// Remote paths arrive in the host's own form: "/home/ana/Documentos" from a Linux or macOS host,
// "C:\Users\Ana" (or "\\servidor\pasta") from a Windows host. A path is taken as the host's
// form by its beginning: a leading "/" is a POSIX path, whose only separator is "/" (a "\" is
// an ordinary character of a name there); a drive letter and colon, or a leading "\", is a
// Windows path, where both "\" and "/" separate and "\" is the one to add. A path of neither
// form (relative text) is treated as Windows when it holds a "\" and no "/", else as POSIX.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"

namespace ondalume {

// The path of an entry named `name` inside the folder `folder` as the host gave it: empty in the
// start view (empty folder); no separator is added when the folder already ends with "/" or "\".
std::string join_remote_path(std::string_view folder, std::string_view name);

// The last component of a remote path, for status texts; trailing separators are ignored
// ("C:\Users\" gives "Users"); a root ("/", "C:\") gives the path itself.
std::string remote_last_component(std::string_view path);

// Byte count for people: B, KB, MB, GB, TB by powers of 1024; bytes without decimals, the other
// units with one decimal and "." ("0 B", "1023 B", "1.0 KB", "1.5 KB", "10.0 MB").
std::string human_size(std::uint64_t bytes);

// The browser's status line after a listing arrived.
std::string listing_status(const DirListing& listing);

// The browser's status line after asking for files: "Recebendo a, b, c e mais 2… o progresso
// aparece na janela da sessão."; empty for no paths.
std::string download_request_status(const std::vector<std::string>& paths);

}  // namespace ondalume
