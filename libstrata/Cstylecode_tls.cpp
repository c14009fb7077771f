// TLS handshakes on top of connected descriptors.  A session handed back
// through an out-parameter belongs to the caller; after a failed handshake
// NULL is stored there.
//
// Each handshake runs on a non-blocking descriptor and waits for the peer at
// most until the caller's deadline (Cstylecode_timed.cpp); the functions
// without a deadline wait without end, as a blocking handshake would.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libstrata/Cstylecode.h"
#include "libstrata/timed_internal.h"

namespace {

void store_session(SSL** session, SSL* value) {
  if (session != nullptr) *session = value;
}

// Runs one side of the handshake to its end or the deadline: 1 on success,
// otherwise the last result of the TLS call, with *code the TLS error code of
// that result and errno ETIMEDOUT when the deadline passed.
int run_handshake(SSL* ssl, int descriptor, bool server, strata_deadline deadline, int* code) {
  StrataNonBlocking nonBlocking(descriptor);
  StrataQuietPipe quiet;
  for (;;) {
    errno = 0;
    int result = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (result == 1) return 1;
    *code = SSL_get_error(ssl, result);
    if (strata_ssl_wait(ssl, descriptor, result, deadline) <= 0) return result;
  }
}

}  // namespace

int connect_SSLsocket_timed(int descriptor, SSL_CTX* context, SSL** session,
                            strata_deadline deadline) {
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
  int code = 0;
  if (run_handshake(ssl, descriptor, false, deadline, &code) < 1) {
    error("Cstylecode->connect_SSLsocket SSL accept failed with error '%d' for pid=%i", code,
          static_cast<int>(getpid()));
    SSL_free(ssl);
    store_session(session, nullptr);
    ERR_clear_error();
    return -1;
  }
  // Without a session pointer nobody could ever free the session.
  if (session == nullptr) SSL_free(ssl);
  return descriptor;
}

int connect_SSLsocket(int descriptor, SSL_CTX* context, SSL** session) {
  return connect_SSLsocket_timed(descriptor, context, session, STRATA_NO_DEADLINE);
}

int accept_SSLsocket_timed(int listeningDescriptor, SSL_CTX* context, SSL** session,
                           strata_deadline deadline) {
  if (context == nullptr) {
    error("Cstylecode->accept_SSLsocket SSL context is NULL");
    return -1;
  }
  int descriptor = accept_socket_timed(listeningDescriptor, deadline);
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
  int code = 0;
  if (run_handshake(ssl, descriptor, true, deadline, &code) < 1) {
    int savedErrno = errno;
    char reason[256] = {0};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    error("Cstylecode->accept_SSLsocket SSL accept failed with error '%d'->'%s', errno "
          "'%d'->'%s', for pid=%i",
          code, reason, savedErrno, strerror(savedErrno), static_cast<int>(getpid()));
    SSL_free(ssl);
    store_session(session, nullptr);
    close(descriptor);
    ERR_clear_error();
    errno = savedErrno;
    return -1;
  }
  if (session == nullptr) SSL_free(ssl);
  return descriptor;
}

int accept_SSLsocket(int listeningDescriptor, SSL_CTX* context, SSL** session) {
  return accept_SSLsocket_timed(listeningDescriptor, context, session, STRATA_NO_DEADLINE);
}

int shutdown_SSLsocket_timed(SSL* session, strata_deadline deadline) {
  if (session == nullptr) return -1;
  int descriptor = SSL_get_fd(session);
  if (descriptor < 0) return -1;
  StrataNonBlocking nonBlocking(descriptor);
  StrataQuietPipe quiet;
  int sent = -1;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    // 0 or 1: the close notify has gone out (1 when the peer's had come too).
    int result = SSL_shutdown(session);
    if (result >= 0) {
      sent = 0;
      break;
    }
    if (SSL_get_error(session, result) != SSL_ERROR_WANT_WRITE ||
        strata_wait_until(descriptor, POLLOUT, deadline) < 0) {
      break;
    }
  }
  ERR_clear_error();
  return sent;
}

int make_internettcpclient_SSLsocket_timed(SSL_CTX* context, const char* ipAddress, int port,
                                           SSL** session, strata_deadline connectDeadline,
                                           strata_deadline deadline) {
  if (context == nullptr) {
    error("Cstylecode->make_internettcpclient_SSLsocket SSL context is NULL");
    return -1;
  }
  int descriptor = make_internettcpclient_socket_timed(ipAddress, port, connectDeadline);
  if (descriptor < 0) {
    error("Cstylecode->make_internettcpclient_SSLsocket error creating socket");
    return -1;
  }
  if (connect_SSLsocket_timed(descriptor, context, session, deadline) < 0) {
    error("Cstylecode->make_internettcpclient_SSLsocket error connecting to SSL socket");
    close(descriptor);
    return -1;
  }
  return descriptor;
}

int make_internettcpclient_SSLsocket(SSL_CTX* context, const char* ipAddress, int port,
                                     SSL** session) {
  return make_internettcpclient_SSLsocket_timed(context, ipAddress, port, session,
                                                STRATA_NO_DEADLINE, STRATA_NO_DEADLINE);
}
