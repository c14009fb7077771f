// Connections stepped side by side: each step does what its connection
// allows and returns at once, so that a peer that stalls holds only its own
// connection (the bounds of a table of them: streambounds_test.cpp).  All on
// loopback with ephemeral ports, but for one Unix stream socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "tests/strata/log_capture.h"
#include "tests/strata/tls_loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the steps ---------------------------------------------------------------------

class StrataStepped : public TlsLoopbackTest {
 protected:
  void SetUp() override {
    openEnds(8);
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
  }

  int connectClient() {
    return make_internettcpclient_socket_timed("127.0.0.1", port_, strata_deadline_after(2000));
  }

  // Accepts the connection that is on its way (on the fixture's listener
  // unless another is named).
  void acceptOne(strata_stream* stream, SSL_CTX* context, int listening = -1) {
    for (int i = 0; i < 200; ++i) {
      int accepted = strata_stream_accept(listening >= 0 ? listening : listener_, context, stream);
      ASSERT_GE(accepted, 0);
      if (accepted == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no connection came";
  }

  // Steps the handshake until it is done or fails, waiting for what it asks.
  static int handshakeToTheEnd(strata_stream* stream, int milliseconds) {
    strata_deadline deadline = strata_deadline_after(milliseconds);
    for (;;) {
      int step = strata_stream_handshake(stream);
      if (step != 0) return step;
      if (strata_wait_until(stream->descriptor, stream->waitingFor, deadline) < 0) return 0;
    }
  }
};

TEST_F(StrataStepped, PlainStepsNeverWait) {
  strata_stream stream;
  EXPECT_EQ(0, strata_stream_accept(listener_, nullptr, &stream)) << "no connection waits";
  int client = connectClient();
  ASSERT_GE(client, 0);
  acceptOne(&stream, nullptr);
  EXPECT_TRUE(stream.handshaken);
  EXPECT_STREQ("127.0.0.1", stream.peerAddress);
  EXPECT_NE(0, fcntl(stream.descriptor, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(1, strata_stream_handshake(&stream));

  char buffer[64];
  auto started = Clock::now();
  EXPECT_EQ(-1, strata_stream_read(&stream, buffer, sizeof buffer));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(POLLIN, stream.waitingFor);
  ASSERT_EQ(5, send(client, "hello", 5, 0));
  EXPECT_EQ(5, strata_stream_read(&stream, buffer, sizeof buffer));

  // A peer that never reads: the writes take what the socket holds, then
  // ask to wait for writing.
  int small = 4096;
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string block(65536, 'x');
  int taken = 0;
  for (int i = 0; i < 1000; ++i) {
    int count = strata_stream_write(&stream, block.data(), static_cast<int>(block.size()));
    if (count < 0) break;
    taken += count;
  }
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(POLLOUT, stream.waitingFor);
  EXPECT_GT(taken, 0);
  // A step that waited would wait for ever: the client reads nothing.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 10.0) << "no step waited";

  close(client);
  // What the peer could not read is lost; the stream ends, without SIGPIPE.
  int count = 0;
  for (int i = 0; i < 100 && count >= 0; ++i) {
    count = strata_stream_write(&stream, block.data(), 1024);
    if (count < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      count = 0;
    }
  }
  EXPECT_EQ(-1, count);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
  strata_stream_close(&stream);
  EXPECT_EQ(-1, stream.descriptor);
}

// Two TLS clients at once: one sends half a ClientHello and stalls, the
// other makes its whole handshake and exchange, stepped side by side on
// one thread.  The stalled one waits, and fails when it sends junk.
TEST_F(StrataStepped, TlsHandshakesAdvanceSideBySide) {
  int stalled = connectClient();
  ASSERT_GE(stalled, 0);
  // The first bytes of a TLS 1.2 ClientHello record: the record header and
  // the start of the handshake header.
  const unsigned char half[] = {0x16, 0x03, 0x01, 0x00, 0x80, 0x01, 0x00, 0x00, 0x7c, 0x03, 0x03};
  ASSERT_EQ(static_cast<ssize_t>(sizeof half), send(stalled, half, sizeof half, 0));
  strata_stream waiting;
  acceptOne(&waiting, server_);

  std::string echoed;
  int closedCleanly = -2;
  std::thread client([&] {
    SSL* session = nullptr;
    int descriptor = make_internettcpclient_SSLsocket_timed(client_, "127.0.0.1", port_, &session,
                                                            strata_deadline_after(2000),
                                                            strata_deadline_after(5000));
    if (descriptor < 0) return;
    write_socket_timed(descriptor, session, "ping", 4, strata_deadline_after(5000));
    char buffer[16] = {0};
    int count = read_socket_timed(descriptor, session, buffer, sizeof buffer - 1, strata_deadline_after(5000));
    if (count > 0) echoed.assign(buffer, static_cast<size_t>(count));
    // After the echo the server closes with the TLS close notify.
    ERR_clear_error();
    closedCleanly = SSL_read(session, buffer, sizeof buffer) == 0 &&
                    SSL_get_error(session, 0) == SSL_ERROR_ZERO_RETURN;
    SSL_free(session);
    close(descriptor);
  });

  strata_stream served;
  acceptOne(&served, server_);
  EXPECT_EQ(0, strata_stream_handshake(&waiting));
  EXPECT_EQ(1, handshakeToTheEnd(&served, 5000));
  EXPECT_EQ(0, strata_stream_handshake(&waiting)) << "the stalled handshake still waits";
  EXPECT_EQ(POLLIN, waiting.waitingFor);

  char buffer[16];
  int count = -1;
  strata_deadline deadline = strata_deadline_after(5000);
  while ((count = strata_stream_read(&served, buffer, sizeof buffer)) < 0 && errno == EAGAIN &&
         strata_wait_until(served.descriptor, served.waitingFor, deadline) > 0) {
  }
  ASSERT_EQ(4, count);
  EXPECT_EQ(4, strata_stream_write(&served, buffer, 4));
  strata_stream_close(&served);
  client.join();
  EXPECT_EQ("ping", echoed);
  EXPECT_EQ(1, closedCleanly);

  LogCapture capture;
  const unsigned char junk[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  for (int i = 0; i < 20; ++i) send(stalled, junk, sizeof junk, MSG_NOSIGNAL);
  EXPECT_EQ(-1, handshakeToTheEnd(&waiting, 2000));
  EXPECT_NE(std::string::npos, capture.all().find("Cstylecode->accept_SSLsocket SSL accept failed")) << capture.all();
  strata_stream_close(&waiting);
  close(stalled);
}

// A session may not be renegotiated, also where its context would allow a
// client to ask: the client's request is refused with the no-renegotiation
// alert, which ends its renegotiation at once.  (A server that ignored the
// request would leave the client waiting until its own limit.)
TEST_F(StrataStepped, RenegotiationIsRefused) {
  SSL_CTX_set_options(server_, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  SSL_CTX* tls12 = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(nullptr, tls12);
  SSL_CTX_set_max_proto_version(tls12, TLS1_2_VERSION);
  int renegotiated = -2;
  unsigned long reason = 0;
  double waited = -1;
  std::thread client([&] {
    SSL* session = nullptr;
    int descriptor = make_internettcpclient_SSLsocket_timed(tls12, "127.0.0.1", port_, &session,
                                                            strata_deadline_after(2000),
                                                            strata_deadline_after(5000));
    if (descriptor < 0) return;
    SSL_renegotiate(session);
    // Blocking on the client's own side, with a limit far beyond the
    // server's answer: only a refusal ends the wait before it.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    timeval limit = {20, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto asked = Clock::now();
    ERR_clear_error();
    renegotiated = SSL_do_handshake(session);
    waited = std::chrono::duration<double>(Clock::now() - asked).count();
    reason = ERR_GET_REASON(ERR_peek_error());
    SSL_free(session);
    close(descriptor);
  });
  strata_stream served;
  acceptOne(&served, server_);
  EXPECT_EQ(1, handshakeToTheEnd(&served, 5000));
  // The server reads, as a connection waiting for its datagram would: the
  // client's renegotiation arrives there and is answered.
  char buffer[16];
  strata_deadline deadline = strata_deadline_after(20000);
  while (renegotiated == -2 && strata_wait_until(served.descriptor, POLLIN, deadline) > 0 &&
         (strata_stream_read(&served, buffer, sizeof buffer) > 0 || errno == EAGAIN)) {
  }
  client.join();
  strata_stream_close(&served);
  SSL_CTX_free(tls12);
  EXPECT_EQ(-1, renegotiated) << "the renegotiation went through";
  EXPECT_EQ(static_cast<unsigned long>(SSL_R_NO_RENEGOTIATION), reason) << ERR_reason_error_string(reason);
  // Refused, not given up: the client's own limit is 20 s.
  EXPECT_LT(waited, 10.0);
}

// The close notify of a stream whose socket has no room waits for room, as
// a write does: given up, it would leave the peer an end that it cannot tell
// from a cut connection.  The client reads nothing while the server writes,
// each write taken whole, until its socket is full, and then closes; the
// client, reading again, gets every byte and then the close notify.  A TCP
// socket on loopback nearly always finds room for so short a record (the
// kernel adds it to the last segment not yet sent), so the stream is a Unix
// stream socket, whose writes take room only while what waits unread is
// below the send buffer, and whose count of it the test reads: the socket
// is full at an instant the test knows, without a write left half done.  (A
// write that waits leaves its record to be finished before the close notify
// can go.)
TEST_F(StrataStepped, CloseNotifyWaitsForRoom) {
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "strata-stepped-" + std::to_string(getpid());  // abstract: no file
  name.copy(address.sun_path + 1, name.size());
  const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&address), addressLength));
  ASSERT_EQ(0, listen(listening, 1));

  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  timeval limit = {10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* session = SSL_new(client_);
  std::thread connecting([&] {
    if (connect(client, reinterpret_cast<sockaddr*>(&address), addressLength) == 0) {
      SSL_set_fd(session, client);
      SSL_connect(session);
    }
  });
  strata_stream served;
  acceptOne(&served, server_, listening);
  const int handshake = handshakeToTheEnd(&served, 5000);
  connecting.join();
  ASSERT_EQ(1, handshake);

  int small = 16384;
  setsockopt(served.descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  int buffer = 0;
  socklen_t bufferLength = sizeof buffer;
  getsockopt(served.descriptor, SOL_SOCKET, SO_SNDBUF, &buffer, &bufferLength);
  // Records far shorter than the buffer: each is taken whole or not at all.
  std::string sent;
  for (int piece = 0; piece < 1000; ++piece) {
    int unread = 0;
    ASSERT_EQ(0, ioctl(served.descriptor, SIOCOUTQ, &unread));
    if (unread >= buffer) break;
    const std::string text(1000, static_cast<char>('a' + piece % 26));
    ASSERT_EQ(1000, strata_stream_write(&served, text.data(), 1000)) << "a write waited before the socket was full";
    sent += text;
  }
  EXPECT_EQ(0, strata_stream_shutdown(&served));
  EXPECT_EQ(POLLOUT, served.waitingFor) << "the close notify did not wait for room";

  std::string received;
  bool clean = false;
  std::thread reading([&] {
    char piece[4096];
    int count;
    while ((count = SSL_read(session, piece, sizeof piece)) > 0) received.append(piece, static_cast<size_t>(count));
    clean = SSL_get_error(session, count) == SSL_ERROR_ZERO_RETURN;
    close(client);  // which ends the server's close
  });
  strata_deadline deadline = strata_deadline_after(5000);
  int done = 0;
  while ((done = strata_stream_shutdown(&served)) == 0 &&
         strata_wait_until(served.descriptor, served.waitingFor, deadline) > 0) {
  }
  reading.join();
  EXPECT_EQ(1, done);
  EXPECT_GT(sent.size(), 0u);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
  EXPECT_TRUE(clean) << "the stream ended without the close notify";
  strata_stream_close(&served);
  SSL_free(session);
  close(listening);
}

// A TLS client and a server stream after their handshake, stepped on this
// thread while the client's handshake runs on another.
class StrataSteppedTls : public StrataStepped {
 protected:
  void SetUp() override {
    StrataStepped::SetUp();
    std::thread connecting([this] {
      client_fd_ = make_internettcpclient_SSLsocket_timed(client_, "127.0.0.1", port_, &session_,
                                                          strata_deadline_after(2000), strata_deadline_after(5000));
    });
    acceptOne(&served_, server_);
    int handshake = handshakeToTheEnd(&served_, 5000);
    connecting.join();
    ASSERT_EQ(1, handshake);
    ASSERT_GE(client_fd_, 0);
  }
  void TearDown() override {
    strata_stream_close(&served_);
    SSL_free(session_);
    if (client_fd_ >= 0) close(client_fd_);
    StrataStepped::TearDown();
  }

  // One read of the server's stream once something has come: what
  // strata_stream_read gives after the waits it asks for.
  int readWhenThere(char* buffer, int length) {
    strata_deadline deadline = strata_deadline_after(5000);
    for (;;) {
      int count = strata_stream_read(&served_, buffer, length);
      if (count >= 0 || errno != EAGAIN || served_.waitingFor == 0) return count;
      if (strata_wait_until(served_.descriptor, served_.waitingFor, deadline) < 0) return count;
    }
  }

  strata_stream served_;
  SSL* session_ = nullptr;
  int client_fd_ = -1;
};

// A client that closes its socket without the TLS close notify has ended
// the stream all the same: what it sent is read, then the end; no close
// notify may follow it.
TEST_F(StrataSteppedTls, EndWithoutCloseNotifyIsTheEndOfTheStream) {
  ASSERT_EQ(4, write_socket_timed(client_fd_, session_, "ping", 4, strata_deadline_after(2000)));
  // The client takes in what the server sent after the handshake (the
  // TLS 1.3 session tickets): bytes left unread would make its close a
  // reset, which is a failure, not an end.
  char ticket;
  EXPECT_EQ(-1, read_socket_timed(client_fd_, session_, &ticket, 1, strata_deadline_after(200)));
  close(client_fd_);
  client_fd_ = -1;
  char buffer[16];
  ASSERT_EQ(4, readWhenThere(buffer, sizeof buffer));
  EXPECT_EQ("ping", std::string(buffer, 4));
  EXPECT_FALSE(served_.broken);
  EXPECT_EQ(0, readWhenThere(buffer, sizeof buffer));
  EXPECT_TRUE(served_.broken);
}

// A record that does not decrypt fails the session for good, also when the
// TLS layer met a full socket on its way to the failure (its alert finds no
// room): neither the read nor a later write may then say "wait", for the
// caller would wait for a session that can never go on.
TEST_F(StrataSteppedTls, AFailedSessionNeverAsksToWait) {
  // The client reads nothing; the server's socket is filled past the TLS
  // layer, so that the layer itself has nothing pending.
  int small = 4096;
  setsockopt(served_.descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(client_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Full once the client's side has taken what it will and no byte more
  // goes in a while later.
  std::string block(4096, 'f');
  for (int quiet = 0; quiet < 3;) {
    if (send(served_.descriptor, block.data(), block.size(), MSG_DONTWAIT) > 0) {
      quiet = 0;
      continue;
    }
    ASSERT_EQ(EAGAIN, errno);
    ++quiet;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What room the kernel found meanwhile, to the last byte.
  while (send(served_.descriptor, "f", 1, MSG_DONTWAIT) > 0) {
  }
  // An application-data record of 32 bytes that no key sealed.
  std::string record = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
  ASSERT_EQ(static_cast<ssize_t>(record.size()), send(client_fd_, record.data(), record.size(), 0));

  char buffer[64];
  EXPECT_EQ(-1, readWhenThere(buffer, sizeof buffer));
  EXPECT_NE(EAGAIN, errno) << strerror(errno);
  EXPECT_EQ(EPROTO, errno) << strerror(errno);
  EXPECT_EQ(0, served_.waitingFor);
  EXPECT_TRUE(served_.broken);

  EXPECT_EQ(-1, strata_stream_write(&served_, "late", 4));
  EXPECT_NE(EAGAIN, errno) << strerror(errno);
  EXPECT_EQ(0, served_.waitingFor);
}

}  // namespace
