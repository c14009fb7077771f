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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

// Gives the session its descriptor, behind the quiet-writes filter when it
// can be made and as the TLS library's plain socket BIO otherwise.
void strata_attach_descriptor(SSL* ssl, int descriptor) {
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

namespace {

// ---- Sessions resumed with the same peer -------------------------------------
//
// A client context that remembers sessions keeps the last resumable session
// of each peer (address and port) and offers it at the next connection to
// that peer.  The peer decides: it resumes it, which spares both sides the
// certificate of a full handshake and, with TLS 1.2, its key exchange, or it
// makes a full one, as it would have anyway.

// At most this many peers are remembered; the one remembered first goes
// when another comes.
const size_t kRememberedPeers = 16;

// The peers in the order they were first remembered, each with its session.
struct RememberedSessions {
  std::vector<std::pair<std::string, SSL_SESSION*>> byPeer;
  ~RememberedSessions() {
    for (auto& entry : byPeer) SSL_SESSION_free(entry.second);
  }
  std::vector<std::pair<std::string, SSL_SESSION*>>::iterator find(const std::string& peer) {
    for (auto entry = byPeer.begin(); entry != byPeer.end(); ++entry) {
      if (entry->first == peer) return entry;
    }
    return byPeer.end();
  }
};

void free_remembered(void*, void* sessions, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<RememberedSessions*>(sessions);
}

int remembered_index() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_remembered);
  return index;
}

RememberedSessions* remembered_of(SSL_CTX* context) {
  return context != nullptr && remembered_index() >= 0
             ? static_cast<RememberedSessions*>(SSL_CTX_get_ex_data(context, remembered_index()))
             : nullptr;
}

// "address:port" of the connected peer, or empty.
std::string peer_of(int descriptor) {
  sockaddr_in address;
  socklen_t length = sizeof address;
  if (descriptor < 0 || getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return "";
  }
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Called by the TLS library for each new session of a client connection: at
// the end of a TLS 1.2 handshake, or when a TLS 1.3 ticket is read.  1 when
// the session is kept (the library then leaves its reference to us).
int remember_session(SSL* ssl, SSL_SESSION* session) {
  RememberedSessions* remembered = remembered_of(SSL_get_SSL_CTX(ssl));
  std::string peer = peer_of(SSL_get_fd(ssl));
  if (remembered == nullptr || peer.empty() || SSL_SESSION_is_resumable(session) != 1) return 0;
  auto found = remembered->find(peer);
  if (found != remembered->byPeer.end()) {
    SSL_SESSION_free(found->second);
    found->second = session;
    return 1;
  }
  if (remembered->byPeer.size() >= kRememberedPeers) {
    SSL_SESSION_free(remembered->byPeer.front().second);
    remembered->byPeer.erase(remembered->byPeer.begin());
  }
  remembered->byPeer.emplace_back(peer, session);
  return 1;
}

// Offers the session remembered for the descriptor's peer, if any.
void offer_remembered_session(SSL* ssl, int descriptor) {
  RememberedSessions* remembered = remembered_of(SSL_get_SSL_CTX(ssl));
  if (remembered == nullptr) return;
  auto found = remembered->find(peer_of(descriptor));
  if (found != remembered->byPeer.end()) SSL_set_session(ssl, found->second);
}

// A peer that failed a handshake is offered no session next time.
void forget_remembered_session(SSL_CTX* context, int descriptor) {
  RememberedSessions* remembered = remembered_of(context);
  if (remembered == nullptr) return;
  auto found = remembered->find(peer_of(descriptor));
  if (found == remembered->byPeer.end()) return;
  SSL_SESSION_free(found->second);
  remembered->byPeer.erase(found);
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

void strata_tls_remember_sessions(SSL_CTX* context) {
  if (context == nullptr || remembered_index() < 0 || remembered_of(context) != nullptr) return;
  RememberedSessions* remembered = new RememberedSessions();
  if (SSL_CTX_set_ex_data(context, remembered_index(), remembered) != 1) {
    delete remembered;
    return;
  }
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, remember_session);
}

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
  strata_attach_descriptor(ssl, descriptor);
  offer_remembered_session(ssl, descriptor);
  int code = 0;
  if (run_handshake(ssl, descriptor, false, deadline, &code) < 1) {
    forget_remembered_session(context, descriptor);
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
  strata_attach_descriptor(ssl, descriptor);
  int code = 0;
  if (run_handshake(ssl, descriptor, true, deadline, &code) < 1) {
    int savedErrno = errno;
    strata_log_accept_failure(code, savedErrno);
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

void strata_log_accept_failure(int code, int savedErrno) {
  char reason[256] = {0};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  error("Cstylecode->accept_SSLsocket SSL accept failed with error '%d'->'%s', errno "
        "'%d'->'%s', for pid=%i",
        code, reason, savedErrno, strerror(savedErrno), static_cast<int>(getpid()));
}

int accept_SSLsocket(int listeningDescriptor, SSL_CTX* context, SSL** session) {
  return accept_SSLsocket_timed(listeningDescriptor, context, session, STRATA_NO_DEADLINE);
}

int shutdown_SSLsocket_timed(SSL* session, strata_deadline deadline) {
  if (session == nullptr) return -1;
  int descriptor = SSL_get_fd(session);
  if (descriptor < 0) return -1;
  StrataNonBlocking nonBlocking(descriptor);
  StrataQuietPipe quiet(!strata_ssl_writes_quietly(session));
  // What the peer has sent already, and nothing more, is taken in first: a
  // TLS 1.3 server's session tickets, which the client context remembers
  // for the next connection.  The application's bytes are left unread.
  char peeked = 0;
  ERR_clear_error();
  SSL_peek(session, &peeked, 1);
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
  // The client's last handshake message and its first record go out as two
  // small writes; with Nagle's algorithm the second waits for the peer to
  // acknowledge the first, which a peer that delays its acknowledgements
  // holds back for tens of milliseconds (a resumed TLS 1.2 handshake ends
  // with the client's message, so every resumed connection would).
  int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
