// TLS handshakes on top of connected descriptors.  A session handed back
// through an out-parameter belongs to the caller; after a failed handshake
// NULL is stored there.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libstrata/Cstylecode.h"

namespace {

void store_session(SSL** session, SSL* value) {
  if (session != nullptr) *session = value;
}

}  // namespace

int connect_SSLsocket(int descriptor, SSL_CTX* context, SSL** session) {
  if (context == nullptr) {
    error("Cstylecode->connect_SSLsocket SSL context is NULL");
    return -1;
  }
  SSL* ssl = SSL_new(context);
  store_session(session, ssl);
  if (ssl == nullptr) {
    error("Cstylecode->connect_SSLsocket creation of SSL section failed");
    return -1;
  }
  SSL_set_fd(ssl, descriptor);
  int result = SSL_connect(ssl);
  if (result < 1) {
    error("Cstylecode->connect_SSLsocket SSL accept failed with error '%d' for pid=%i",
          SSL_get_error(ssl, result), static_cast<int>(getpid()));
    SSL_free(ssl);
    store_session(session, nullptr);
    ERR_clear_error();
    return -1;
  }
  // Without a session pointer nobody could ever free the session.
  if (session == nullptr) SSL_free(ssl);
  return descriptor;
}

int accept_SSLsocket(int listeningDescriptor, SSL_CTX* context, SSL** session) {
  if (context == nullptr) {
    error("Cstylecode->accept_SSLsocket SSL context is NULL");
    return -1;
  }
  int descriptor = accept(listeningDescriptor, nullptr, nullptr);
  if (descriptor < 0) {
    error("Cstylecode->accept_SSLsocket accept error from socket <%d>", listeningDescriptor);
    return -1;
  }
  SSL* ssl = SSL_new(context);
  store_session(session, ssl);
  if (ssl == nullptr) {
    error("Cstylecode->accept_SSLsocket creation of SSL section failed");
    close(descriptor);
    return -1;
  }
  SSL_set_fd(ssl, descriptor);
  int result = SSL_accept(ssl);
  if (result < 1) {
    int savedErrno = errno;
    int code = SSL_get_error(ssl, result);
    char reason[256] = {0};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    error("Cstylecode->accept_SSLsocket SSL accept failed with error '%d'->'%s', errno "
          "'%d'->'%s', for pid=%i",
          code, reason, savedErrno, strerror(savedErrno), static_cast<int>(getpid()));
    SSL_free(ssl);
    store_session(session, nullptr);
    close(descriptor);
    ERR_clear_error();
    return -1;
  }
  if (session == nullptr) SSL_free(ssl);
  return descriptor;
}

int make_internettcpclient_SSLsocket(SSL_CTX* context, const char* ipAddress, int port,
                                     SSL** session) {
  if (context == nullptr) {
    error("Cstylecode->make_internettcpclient_SSLsocket SSL context is NULL");
    return -1;
  }
  int descriptor = make_internettcpclient_socket(ipAddress, port);
  if (descriptor < 0) {
    error("Cstylecode->make_internettcpclient_SSLsocket error creating socket");
    return -1;
  }
  if (connect_SSLsocket(descriptor, context, session) < 0) {
    error("Cstylecode->make_internettcpclient_SSLsocket error connecting to SSL socket");
    close(descriptor);
    return -1;
  }
  return descriptor;
}
