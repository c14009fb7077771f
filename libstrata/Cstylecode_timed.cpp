// Time-limited connections: the accept, connect, read and write of one
// exchange, each waiting at most until the exchange's deadline.  The TLS
// handshakes with a deadline live beside the plain ones in Cstylecode_tls.cpp
// and use the wait and the mode switch of this file.
//
// Every wait is a poll() on one descriptor for at most the time left; the
// descriptor is non-blocking while the call runs, so a read or write never
// blocks past what poll() reported, and is put back as it was found.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libstrata/Cstylecode.h"
#include "libstrata/timed_internal.h"

strata_deadline strata_deadline_after(int milliseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 +
         (milliseconds > 0 ? milliseconds : 0);
}

strata_deadline strata_deadline_min(strata_deadline first, strata_deadline second) {
  if (first == STRATA_NO_DEADLINE) return second;
  if (second == STRATA_NO_DEADLINE) return first;
  return first < second ? first : second;
}

int strata_wait_until(int descriptor, short events, strata_deadline deadline) {
  for (;;) {
    int wait = -1;
    if (deadline != STRATA_NO_DEADLINE) {
      long long left = deadline - strata_deadline_after(0);
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      wait = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    pollfd entry;
    entry.fd = descriptor;
    entry.events = events;
    entry.revents = 0;
    int ready = poll(&entry, 1, wait);
    if (ready > 0) return 1;  // readable, writable, or an error the next call reports
    if (ready < 0) return -1;  // EINTR included: a signal ends the wait
  }
}

StrataNonBlocking::StrataNonBlocking(int descriptor) : descriptor_(descriptor) {
  flags_ = fcntl(descriptor, F_GETFL);
  if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) {
    changed_ = fcntl(descriptor, F_SETFL, flags_ | O_NONBLOCK) == 0;
  }
}

StrataNonBlocking::~StrataNonBlocking() {
  if (!changed_) return;
  int saved = errno;
  fcntl(descriptor_, F_SETFL, flags_);
  errno = saved;
}

StrataQuietPipe::StrataQuietPipe(bool needed) : needed_(needed) {
  if (!needed_) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
}

StrataQuietPipe::~StrataQuietPipe() {
  if (!needed_) return;
  int saved = errno;
  if (!wasPending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec now = {0, 0};
      sigtimedwait(&pipe, nullptr, &now);
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = saved;
}

int strata_ssl_wait(SSL* session, int descriptor, int result, strata_deadline deadline) {
  switch (SSL_get_error(session, result)) {
    case SSL_ERROR_WANT_READ:
      return strata_wait_until(descriptor, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
      return strata_wait_until(descriptor, POLLOUT, deadline);
    default:
      return 0;
  }
}

int accept_socket_timed(int listeningDescriptor, strata_deadline deadline) {
  for (;;) {
    if (strata_wait_until(listeningDescriptor, POLLIN, deadline) < 0) return -1;
    // The listening socket was readable, but the peer may have gone again
    // before the accept: it must then not block, only wait again.
    StrataNonBlocking nonBlocking(listeningDescriptor);
    int descriptor = accept4(listeningDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor >= 0) return descriptor;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) return -1;
  }
}

int make_internettcpclient_socket_timed(const char* ipAddress, int port,
                                        strata_deadline deadline) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    error("Cstylecode->make_internettcpclient_socket socket failed with error '%s' for pid=%i",
          strerror(errno), static_cast<int>(getpid()));
    return -1;
  }
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr(ipAddress ? ipAddress : "");
  address.sin_port = htons(static_cast<uint16_t>(port));
  int failure = 0;
  if (deadline == STRATA_NO_DEADLINE) {
    // Without a deadline the connect may block as long as it takes: the
    // mode switches and the wait around a non-blocking connect would be five
    // system calls more on every exchange with the database manager.
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) failure = errno;
  } else {
    StrataNonBlocking nonBlocking(descriptor);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
      failure = errno;
      if (failure == EINPROGRESS) {
        failure = 0;
        socklen_t length = sizeof failure;
        if (strata_wait_until(descriptor, POLLOUT, deadline) < 0) {
          failure = errno;
        } else if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &length) < 0) {
          failure = errno;
        }
      }
    }
  }
  if (failure == 0 && strata_is_self_connect(descriptor)) {
    // Nothing listens at the port, and the connect was given the port itself
    // as its source: no server answers here, only the socket's own bytes.
    // It fails as the refused connect it stands for.  The reset (a close
    // with no linger) spares the port the TIME_WAIT of a plain close, which
    // would keep the server that is about to listen there from binding it.
    linger reset;
    reset.l_onoff = 1;
    reset.l_linger = 0;
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    failure = ECONNREFUSED;
  }
  if (failure != 0) {
    error("Cstylecode->make_internettcpclient_socket connect failed with error '%s' for pid=%i",
          strerror(failure), static_cast<int>(getpid()));
    close(descriptor);
    errno = failure;
    return -1;
  }
  return descriptor;
}

namespace {

// A plain socket is never switched to non-blocking mode: each call asks
// for it alone (MSG_DONTWAIT), which spares the three mode changes of every
// read and write on a busy stream.

int read_plain_timed(int descriptor, void* buffer, int length, strata_deadline deadline) {
  for (;;) {
    ssize_t count = recv(descriptor, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (count >= 0) return static_cast<int>(count);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (strata_wait_until(descriptor, POLLIN, deadline) < 0) return -1;
  }
}

int write_plain_timed(int descriptor, const char* bytes, int length, strata_deadline deadline) {
  int written = 0;
  while (written < length) {
    ssize_t count = send(descriptor, bytes + written, static_cast<size_t>(length - written),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      written += static_cast<int>(count);
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (strata_wait_until(descriptor, POLLOUT, deadline) < 0) return -1;
  }
  return written;
}

}  // namespace

int read_socket_timed(int descriptor, SSL* session, void* buffer, int length,
                      strata_deadline deadline) {
  if (length <= 0) return 0;
  if (session == nullptr) return read_plain_timed(descriptor, buffer, length, deadline);
  // The TLS layer reads the descriptor itself: it has to be non-blocking.
  StrataNonBlocking nonBlocking(descriptor);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    // A TLS 1.3 read may write session tickets.
    StrataQuietPipe quiet(!strata_ssl_writes_quietly(session));
    int count = SSL_read(session, buffer, length);
    if (count > 0) return count;
    int code = SSL_get_error(session, count);
    if (code == SSL_ERROR_ZERO_RETURN) return 0;
    // A peer that closes its socket without the TLS close notify has ended
    // the stream all the same; what it sent before is already delivered.
    if (code == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return 0;
    }
    int waited = strata_ssl_wait(session, descriptor, count, deadline);
    if (waited > 0) continue;
    if (waited == 0 && errno == 0) errno = EPROTO;
    ERR_clear_error();
    return -1;
  }
}

int write_socket_timed(int descriptor, SSL* session, const void* buffer, int length,
                       strata_deadline deadline) {
  if (length <= 0) return 0;
  const char* bytes = static_cast<const char*>(buffer);
  if (session == nullptr) return write_plain_timed(descriptor, bytes, length, deadline);
  StrataNonBlocking nonBlocking(descriptor);
  int written = 0;
  while (written < length) {
    ERR_clear_error();
    errno = 0;
    StrataQuietPipe quiet(!strata_ssl_writes_quietly(session));
    // The same bytes are offered again after a wait, as the TLS layer asks.
    int count = SSL_write(session, bytes + written, length - written);
    if (count > 0) {
      written += count;
      continue;
    }
    int waited = strata_ssl_wait(session, descriptor, count, deadline);
    if (waited > 0) continue;
    if (waited == 0 && errno == 0) errno = EPIPE;
    ERR_clear_error();
    return -1;
  }
  return written;
}
