/*
 * Downloads one URL with libcurl's easy interface and streams the body to a caller's sink in
 * chunks. http_get initialises libcurl once per process, configures the handle, and runs the
 * transfer. The configuration keeps certificate and host checks on, limits protocols, caps
 * redirects and sets stall and total time-outs. An exception thrown by the sink is caught inside
 * the C callback, stored in Transfer, and rethrown after curl_easy_perform returns, so it never
 * unwinds through libcurl. Other failures become UpdateTransportError carrying the HTTP status or
 * libcurl's message.
 */
#include "updates/http_fetch.hpp"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "updates/update_error.hpp"

namespace ondalume {

namespace {

void _global_init() {
    static std::once_flag once;
    // If the lambda throws, call_once does not mark it done, so a later call tries the
    // initialisation again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw UpdateTransportError("falha ao iniciar o cliente HTTPS");
        }
    });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Transfer {
    const std::function<void(ByteView)>* sink = nullptr;
    std::exception_ptr failure;
};

// Any return value other than length makes libcurl abort the transfer; CURL_WRITEFUNC_ERROR is
// used when the sink throws.
std::size_t _on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        (*transfer->sink)(ByteView(reinterpret_cast<const std::uint8_t*>(data), length));
    } catch (...) {
        transfer->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

template <typename Value>
void _set(CURL* handle, CURLoption option, Value value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw UpdateTransportError("falha ao configurar o cliente HTTPS");
    }
}

}  // namespace

void http_get(const HttpGetRequest& request, const std::function<void(ByteView)>& sink) {
    _global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) throw UpdateTransportError("falha ao iniciar o cliente HTTPS");
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.sink = &sink;
    // libcurl writes a NUL-terminated message here on failure. It is read after perform when no
    // HTTP status applies.
    char error_text[CURL_ERROR_SIZE] = {};
    const char* protocols = request.allow_http ? "http,https" : "https";
    const long timeout = static_cast<long>(request.timeout.count());
    const std::string ca_file = request.ca_file.string();

    _set(curl, CURLOPT_URL, request.url.c_str());
    _set(curl, CURLOPT_ERRORBUFFER, error_text);
    _set(curl, CURLOPT_NOSIGNAL, 1L);
    _set(curl, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects get the same protocol list, so an https URL cannot be sent on to plain http unless
    // allow_http is set.
    _set(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    _set(curl, CURLOPT_FOLLOWLOCATION, 1L);
    _set(curl, CURLOPT_MAXREDIRS, 5L);
    _set(curl, CURLOPT_USERAGENT, UPDATE_USER_AGENT);
    // Statuses of 400 and above end the transfer with CURLE_HTTP_RETURNED_ERROR, which is reported
    // as "HTTP <code>" below.
    _set(curl, CURLOPT_FAILONERROR, 1L);
    _set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    _set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    _set(curl, CURLOPT_CONNECTTIMEOUT, timeout);
    // A stall: fewer than 1 byte per second over the whole time-out.
    _set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // With a time-out of 30, a transfer averaging under 1 byte per second for 30 seconds is
    // aborted, while a slow but steady one continues.
    _set(curl, CURLOPT_LOW_SPEED_TIME, timeout);
    // A total time-out of zero or less sets no limit on the whole transfer.
    if (request.total_timeout.count() > 0) {
        _set(curl, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
    }
    if (!ca_file.empty()) {
        _set(curl, CURLOPT_CAINFO, ca_file.c_str());
        // Clearing CAPATH stops a default certificate directory being used alongside the given
        // file.
        _set(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    _set(curl, CURLOPT_WRITEFUNCTION, &_on_body);
    _set(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode result = curl_easy_perform(curl);
    // The sink's exception is rethrown before libcurl's codes are looked at, so the caller sees
    // the original error instead of a generic write failure.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (result == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        throw UpdateTransportError("HTTP " + std::to_string(status));
    }
    if (result != CURLE_OK) {
        throw UpdateTransportError(error_text[0] != '\0' ? std::string(error_text)
                                                         : std::string(curl_easy_strerror(result)));
    }
}

}  // namespace ondalume
