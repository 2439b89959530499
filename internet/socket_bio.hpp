#pragma once
// An OpenSSL BIO over a socket descriptor that never raises SIGPIPE: writes go through
// send(MSG_NOSIGNAL), so a peer that vanished shows up as an error on the connection rather than
// a signal that ends the whole process. Works on blocking and non-blocking descriptors; on a
// non-blocking one EAGAIN becomes OpenSSL's retry (SSL_ERROR_WANT_READ / WANT_WRITE).
//
// The BIO does not own the descriptor: closing it is the caller's job, after SSL_free.

#include <openssl/bio.h>

namespace ondalume {

// A new BIO for fd (SSL_set_bio takes ownership of the returned BIO). nullptr when OpenSSL is out
// of memory.
BIO* new_socket_bio(int fd);

}  // namespace ondalume
