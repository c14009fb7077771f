// Pieces of the time-limited connections shared by the plain sockets and the
// TLS handshakes of the library.  Not part of the public interface.
#ifndef LIBSTRATA_TIMED_INTERNAL_H
#define LIBSTRATA_TIMED_INTERNAL_H

#include <openssl/ssl.h>
#include <signal.h>

#include "libstrata/Cstylecode.h"

// Puts a descriptor into non-blocking mode for the life of the object and
// then back as it was, keeping errno across the restore.
class StrataNonBlocking {
 public:
  explicit StrataNonBlocking(int descriptor);
  ~StrataNonBlocking();
  StrataNonBlocking(const StrataNonBlocking&) = delete;
  StrataNonBlocking& operator=(const StrataNonBlocking&) = delete;

 private:
  int descriptor_;
  int flags_ = -1;
  bool changed_ = false;
};

// Holds SIGPIPE back from this thread for the life of the object, and drops
// one that a write to a closed connection raised meanwhile: the TLS layer
// writes to its socket with write(), which cannot be told not to raise it,
// and a peer that has gone away is a failed call, not a signal.  Given
// false it does nothing: the session writes quietly already.
class StrataQuietPipe {
 public:
  explicit StrataQuietPipe(bool needed = true);
  ~StrataQuietPipe();
  StrataQuietPipe(const StrataQuietPipe&) = delete;
  StrataQuietPipe& operator=(const StrataQuietPipe&) = delete;

 private:
  bool needed_;
  sigset_t previous_;
  bool wasPending_ = false;
};

// Whether the session's writes go through the library's own filter, which
// sends with MSG_NOSIGNAL (Cstylecode_tls.cpp): true for every session that
// the library's accept and connect made.
bool strata_ssl_writes_quietly(SSL* session);

// Gives a new session its descriptor, writing through that filter.
void strata_attach_descriptor(SSL* ssl, int descriptor);

// The error line of a failed server handshake, the same for every way of
// running one: code is the TLS error code of the last call, savedErrno the
// errno of the failure; the reason is taken from the TLS error queue.
void strata_log_accept_failure(int code, int savedErrno);

// After a TLS call on a non-blocking descriptor gave result: waits for what
// the TLS layer wants (1 ready, -1 deadline or wait failure with errno set),
// or 0 when the result is a real failure rather than a want.
int strata_ssl_wait(SSL* session, int descriptor, int result, strata_deadline deadline);

#endif
