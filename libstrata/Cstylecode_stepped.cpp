// Connections stepped side by side: the accept, TLS handshake, read, write
// and close of one connection, each doing what the connection allows now
// and never waiting (see Cstylecode.h).  The loop that owns the streams
// decides when to step them and when their time is up.
#include <arpa/inet.h>
#include <netinet/in.h>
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

// After a TLS call that did not complete: EAGAIN with the stream waiting for
// what the TLS layer wants, or false for a real failure.
bool tls_wants_more(strata_stream* stream, int result) {
  switch (SSL_get_error(stream->session, result)) {
    case SSL_ERROR_WANT_READ:
      stream->waitingFor = POLLIN;
      errno = EAGAIN;
      return true;
    case SSL_ERROR_WANT_WRITE:
      stream->waitingFor = POLLOUT;
      errno = EAGAIN;
      return true;
    default:
      return false;
  }
}

bool would_block(int code) {
  return code == EAGAIN || code == EWOULDBLOCK || code == EINTR;
}

// The errno of a failed TLS step.  The TLS layer may have met a full socket
// on its way to the failure (the alert that it sends about a bad record, a
// session ticket): a would-block errno left from that would tell the caller
// to wait for a session that can never go on, and no errno at all would
// tell it nothing.
void set_failure_errno(int fallback) {
  if (errno == 0 || would_block(errno)) errno = fallback;
}

}  // namespace

int strata_stream_accept(int listeningDescriptor, SSL_CTX* context, strata_stream* stream) {
  *stream = strata_stream();
  sockaddr_in peer;
  socklen_t peerLength = sizeof peer;
  memset(&peer, 0, sizeof peer);
  int descriptor = accept4(listeningDescriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (descriptor < 0) {
    // A connection that went again before it was taken is no failure.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR ? 0 : -1;
  }
  stream->descriptor = descriptor;
  if (peer.sin_family == AF_INET) {
    inet_ntop(AF_INET, &peer.sin_addr, stream->peerAddress, sizeof stream->peerAddress);
    stream->peerPort = ntohs(peer.sin_port);
  }
  if (context == nullptr) {
    stream->handshaken = true;
    return 1;
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    error("Cstylecode->accept_SSLsocket creation of SSL section failed");
    ERR_clear_error();
    close(descriptor);
    *stream = strata_stream();
    errno = ENOMEM;
    return -1;
  }
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  // The bytes of a write that must wait stay in the owner's buffer, which
  // may move between the tries; a write gives its count once a record has
  // gone out (see strata_stream_write).
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  strata_attach_descriptor(ssl, descriptor);
  SSL_set_accept_state(ssl);
  stream->session = ssl;
  return 1;
}

int strata_stream_handshake(strata_stream* stream) {
  if (stream->handshaken) return 1;
  if (stream->session == nullptr) return -1;
  ERR_clear_error();
  errno = 0;
  stream->waitingFor = 0;
  int result;
  {
    StrataQuietPipe quiet(!strata_ssl_writes_quietly(stream->session));
    result = SSL_accept(stream->session);
  }
  if (result == 1) {
    stream->handshaken = true;
    return 1;
  }
  int code = SSL_get_error(stream->session, result);
  if (tls_wants_more(stream, result)) return 0;
  stream->broken = true;
  int savedErrno = errno;
  strata_log_accept_failure(code, savedErrno);
  ERR_clear_error();
  errno = savedErrno;
  set_failure_errno(EPROTO);
  return -1;
}

void strata_stream_handshake_expired(strata_stream* stream) {
  stream->broken = true;
  ERR_clear_error();
  strata_log_accept_failure(stream->waitingFor == POLLOUT ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ,
                            ETIMEDOUT);
  errno = ETIMEDOUT;
}

int strata_stream_read(strata_stream* stream, void* buffer, int length) {
  if (length <= 0) return 0;
  stream->waitingFor = 0;
  if (stream->session == nullptr) {
    ssize_t count = recv(stream->descriptor, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (count >= 0) return static_cast<int>(count);
    if (would_block(errno)) {
      stream->waitingFor = POLLIN;
      errno = EAGAIN;
    }
    return -1;
  }
  ERR_clear_error();
  errno = 0;
  int count;
  {
    // A TLS 1.3 read may write session tickets.
    StrataQuietPipe quiet(!strata_ssl_writes_quietly(stream->session));
    count = SSL_read(stream->session, buffer, length);
  }
  if (count > 0) return count;
  int code = SSL_get_error(stream->session, count);
  if (code == SSL_ERROR_ZERO_RETURN) return 0;
  // A peer that closes its socket without the TLS close notify has ended
  // the stream all the same; what it sent before is already delivered.
  if (code == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    stream->broken = true;
    return 0;
  }
  if (tls_wants_more(stream, count)) return -1;
  stream->broken = true;
  set_failure_errno(EPROTO);
  ERR_clear_error();
  return -1;
}

int strata_stream_write(strata_stream* stream, const void* buffer, int length) {
  if (length <= 0) return 0;
  stream->waitingFor = 0;
  if (stream->session == nullptr) {
    ssize_t count = send(stream->descriptor, buffer, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) return static_cast<int>(count);
    if (count < 0 && would_block(errno)) {
      stream->waitingFor = POLLOUT;
      errno = EAGAIN;
    } else if (count == 0) {
      errno = EPIPE;
    }
    return -1;
  }
  ERR_clear_error();
  errno = 0;
  int count;
  {
    StrataQuietPipe quiet(!strata_ssl_writes_quietly(stream->session));
    count = SSL_write(stream->session, buffer, length);
  }
  if (count > 0) return count;
  if (tls_wants_more(stream, count)) return -1;
  stream->broken = true;
  set_failure_errno(EPIPE);
  ERR_clear_error();
  return -1;
}

int strata_stream_shutdown(strata_stream* stream) {
  if (stream->descriptor < 0) return 1;
  stream->waitingFor = 0;
  if (!stream->closing) {
    if (stream->session != nullptr && stream->handshaken && !stream->broken) {
      ERR_clear_error();
      errno = 0;
      int result;
      {
        StrataQuietPipe quiet(!strata_ssl_writes_quietly(stream->session));
        result = SSL_shutdown(stream->session);
      }
      // A socket without room for the alert is waited for; any other
      // failure gives the close notify up, and the close goes on without it.
      if (result < 0 && SSL_get_error(stream->session, result) == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        stream->waitingFor = POLLOUT;
        return 0;
      }
      ERR_clear_error();
    }
    shutdown(stream->descriptor, SHUT_WR);
    stream->closing = true;
  }
  // What the peer still sends is dropped unread: it is past the close.  A
  // step reads a bounded amount, so that a peer that sends without end
  // holds the loop no longer than any other step.
  char dropped[4096];
  for (int piece = 0; piece < 16; ++piece) {
    ssize_t count = recv(stream->descriptor, dropped, sizeof dropped, MSG_DONTWAIT);
    if (count > 0) continue;
    if (count < 0 && would_block(errno)) break;
    return 1;  // the peer's end of the stream, or a failed connection
  }
  stream->waitingFor = POLLIN;
  return 0;
}

void strata_stream_close(strata_stream* stream) {
  if (stream->session != nullptr) {
    // One try, without waiting: a peer that stopped reading cannot hold the
    // close, and one that went away gets no signal raised on its behalf.
    // After strata_stream_shutdown the close notify has been sent already.
    if (stream->handshaken && !stream->broken && !stream->closing && stream->descriptor >= 0) {
      StrataQuietPipe quiet(!strata_ssl_writes_quietly(stream->session));
      ERR_clear_error();
      SSL_shutdown(stream->session);
    }
    ERR_clear_error();
    SSL_free(stream->session);
    stream->session = nullptr;
  }
  if (stream->descriptor >= 0) {
    shutdown(stream->descriptor, SHUT_RDWR);
    close(stream->descriptor);
    stream->descriptor = -1;
  }
  stream->waitingFor = 0;
}
