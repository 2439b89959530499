#pragma once
// One HTTP(S) GET with libcurl, the body handed over piece by piece as it arrives.
//
// Certificates and host names are verified; with a CA file that file alone is trusted, without
// one the system's trust store is. Redirects are followed (at most 5) but only to https, or also
// to http when plain HTTP is allowed. The time-out bounds the connection set-up and any stall
// of the transfer (no byte for that long), not the whole transfer, so a large installer on a
// slow line is not cut off while it keeps moving.
//
// Blocking; call from a worker thread. Safe to use from several threads at once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "protocol/bytes.hpp"

namespace ondalume {

inline constexpr const char* UPDATE_USER_AGENT = "Ondalume-Updater/1";

struct HttpGetRequest {
    std::string url;
    std::chrono::seconds timeout{15};
    // Bound on the whole transfer; zero means none. Small files (manifests) set it so that a
    // server dripping bytes cannot hold a check for hours.
    std::chrono::seconds total_timeout{0};
    std::filesystem::path ca_file;  // empty: the system's trust store
    bool allow_http = false;        // plain http (laboratory use only)
};

// Calls sink with each piece of the body, in order. An exception thrown by sink stops the
// transfer and propagates from http_get unchanged. Any failure of the transfer itself (name
// resolution, connection, TLS, an HTTP status of 400 or more, time-out) throws
// UpdateTransportError.
void http_get(const HttpGetRequest& request, const std::function<void(ByteView)>& sink);

}  // namespace ondalume
