/*
 * Builds a custom OpenSSL BIO that moves bytes over a socket descriptor with recv and
 * send(MSG_NOSIGNAL). socket_method registers the callbacks once per process. new_socket_bio
 * creates a BIO whose create callback attaches a SocketBioState, then stores the descriptor in it.
 * Reads and writes first clear the retry flags and set the matching one only for EAGAIN,
 * EWOULDBLOCK or EINTR, so OpenSSL turns those into WANT_READ/WANT_WRITE and anything else into a
 * hard failure.
 */
#include "internet/socket_bio.hpp"

#include <cerrno>
#include <mutex>

#include <sys/socket.h>
#include <sys/types.h>

namespace ondalume {

namespace {

// Per-BIO state reached through BIO_get_data; eof is set by a zero-byte recv and reported through
// BIO_CTRL_EOF.
struct SocketBioState {
    int fd = -1;
    bool eof = false;
};

SocketBioState* state_of(BIO* bio) {
    return static_cast<SocketBioState*>(BIO_get_data(bio));
}

bool retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socket_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent =
        ::send(state_of(bio)->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    // Returning -1 with no retry flag set makes OpenSSL treat the failure as final rather than
    // asking the caller to wait and retry.
    if (sent < 0) {
        if (retryable(errno)) {
            BIO_set_retry_write(bio);
        }
        return -1;
    }
    return static_cast<int>(sent);
}

int socket_read(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    SocketBioState* state = state_of(bio);
    const ssize_t received = ::recv(state->fd, out, static_cast<std::size_t>(length), 0);
    if (received < 0) {
        if (retryable(errno)) {
            BIO_set_retry_read(bio);
        }
        return -1;
    }
    // A zero-byte recv means the peer closed its side; it is remembered so that BIO_CTRL_EOF
    // answers 1 from then on.
    if (received == 0) {
        state->eof = true;
    }
    return static_cast<int>(received);
}

int socket_puts(BIO* bio, const char* text) {
    int length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return socket_write(bio, text, length);
}

long socket_ctrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        // Nothing is buffered inside this BIO, so a flush has nothing to do and succeeds at once.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return state_of(bio)->eof ? 1 : 0;
        default:
            return 0;
    }
}

int socket_create(BIO* bio) {
    BIO_set_data(bio, new SocketBioState());
    BIO_set_init(bio, 1);
    return 1;
}

int socket_destroy(BIO* bio) {
    delete state_of(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    // When BIO_meth_new fails the lambda still returns normally, so call_once never runs again and
    // every later call returns nullptr.
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                              "ondalume socket");
        if (method == nullptr) {
            return;
        }
        BIO_meth_set_write(method, socket_write);
        BIO_meth_set_read(method, socket_read);
        BIO_meth_set_puts(method, socket_puts);
        BIO_meth_set_ctrl(method, socket_ctrl);
        BIO_meth_set_create(method, socket_create);
        BIO_meth_set_destroy(method, socket_destroy);
    });
    return method;
}

}  // namespace

BIO* new_socket_bio(int fd) {
    BIO_METHOD* method = socket_method();
    if (method == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new(method);
    if (bio != nullptr) {
        // socket_create has already attached the state by the time BIO_new returns, so the
        // descriptor can be stored here.
        state_of(bio)->fd = fd;
    }
    return bio;
}

}  // namespace ondalume
