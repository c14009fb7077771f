// TLS handshakes on top of connected descriptors.  A session handed back
// through an out-parameter belongs to the caller; after a failed handshake
// NULL is stored there.
//
// Each handshake runs on a non-blocking descriptor and waits for the peer at
// most until the caller's deadline (Cstylecode_timed.cpp); the functions
// without a deadline wait without end, as a blocking handshake would.
//
// A session of this library writes to its descriptor with send() and
// MSG_NOSIGNAL, through a filter in front of the TLS library's socket BIO:
// that BIO writes with write(), which raises SIGPIPE when the peer has gone,
// whoever makes the write (a handshake, a read that answers the peer, a
// close notify).  The time-limited calls then need not hold SIGPIPE back
// around every TLS call, which cost four system calls each.
#include <openssl/bio.h>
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

// ---- Writes that cannot raise SIGPIPE ------------------------------------------

int quiet_write(BIO* bio, const char* bytes, int length) {
  BIO_clear_retry_flags(bio);
  int descriptor = -1;
  BIO* socket = BIO_next(bio);
  if (socket == nullptr || BIO_get_fd(socket, &descriptor) < 0) return -1;
  errno = 0;
  int sent = static_cast<int>(send(descriptor, bytes, static_cast<size_t>(length), MSG_NOSIGNAL));
  if (sent <= 0 && BIO_sock_should_retry(sent)) BIO_set_retry_write(bio);
  return sent;
}

// Reads and every control (the descriptor, the end of the stream, flushes)
// are the socket BIO's own.
int quiet_read(BIO* bio, char* bytes, int length) {
  BIO* socket = BIO_next(bio);
  if (socket == nullptr) return 0;
  int count = BIO_read(socket, bytes, length);
  BIO_clear_retry_flags(bio);
  BIO_copy_next_retry(bio);
  return count;
}

long quiet_ctrl(BIO* bio, int command, long number, void* pointer) {
  BIO* socket = BIO_next(bio);
  return socket == nullptr ? 0 : BIO_ctrl(socket, command, number, pointer);
}

int quiet_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The filter's kind: made once and kept for the life of the process; a
// NULL method when the TLS library could not make it.
struct QuietWrites {
  int type = -1;
  BIO_METHOD* method = nullptr;
};

const QuietWrites& quiet_writes() {
  static const QuietWrites kind = [] {
    QuietWrites made;
    made.type = BIO_get_new_index() | BIO_TYPE_FILTER;
    made.method = BIO_meth_new(made.type, "strata quiet writes");
    if (made.method != nullptr &&
        (BIO_meth_set_write(made.method, quiet_write) != 1 ||
         BIO_meth_set_read(made.method, quiet_read) != 1 ||
         BIO_meth_set_ctrl(made.method, quiet_ctrl) != 1 ||
         BIO_meth_set_create(made.method, quiet_create) != 1)) {
      BIO_meth_free(made.method);
      made.method = nullptr;
    }
    return made;
  }();
  return kind;
}

// Gives the session its descriptor, behind the quiet-writes filter when it
// can be made and as the TLS library's plain socket BIO otherwise.
void attach_descriptor(SSL* ssl, int descriptor) {
  BIO_METHOD* method = quiet_writes().method;
  BIO* socket = method != nullptr ? BIO_new_socket(descriptor, BIO_NOCLOSE) : nullptr;
  BIO* filter = socket != nullptr ? BIO_new(method) : nullptr;
  if (filter == nullptr) {
    BIO_free(socket);
    SSL_set_fd(ssl, descriptor);
    return;
  }
  BIO_push(filter, socket);
  SSL_set_bio(ssl, filter, filter);
}

void store_session(SSL** session, SSL* value) {
  if (session != nullptr) *session = value;
}

// Runs one side of the handshake to its end or the deadline: 1 on success,
// otherwise the last result of the TLS call, with *code the TLS error code of
// that result and errno ETIMEDOUT when the deadline passed.
int run_handshake(SSL* ssl, int descriptor, bool server, strata_deadline deadline, int* code) {
  StrataNonBlocking nonBlocking(descriptor);
  StrataQuietPipe quiet(!strata_ssl_writes_quietly(ssl));
  for (;;) {
    errno = 0;
    int result = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (result == 1) return 1;
    *code = SSL_get_error(ssl, result);
    if (strata_ssl_wait(ssl, descriptor, result, deadline) <= 0) return result;
  }
}

}  // namespace

bool strata_ssl_writes_quietly(SSL* session) {
  BIO* writes = session != nullptr ? SSL_get_wbio(session) : nullptr;
  return writes != nullptr && quiet_writes().method != nullptr &&
         BIO_method_type(writes) == quiet_writes().type;
}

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
  attach_descriptor(ssl, descriptor);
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
  attach_descriptor(ssl, descriptor);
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
