// Connections stepped side by side: each step does what its connection
// allows and returns at once, so that a peer that stalls holds only its own
// connection (the bounds of a table of them: streambounds_test.cpp).  All on
// loopback with ephemeral ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

  // Accepts the connection that is on its way.
  void acceptOne(strata_stream* stream, SSL_CTX* context) {
    for (int i = 0; i < 200; ++i) {
      int accepted = strata_stream_accept(listener_, context, stream);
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
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 2.0) << "no step waited";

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
// client to ask: the client's request is refused.
TEST_F(StrataStepped, RenegotiationIsRefused) {
  SSL_CTX_set_options(server_, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  SSL_CTX* tls12 = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(nullptr, tls12);
  SSL_CTX_set_max_proto_version(tls12, TLS1_2_VERSION);
  int renegotiated = -2;
  std::thread client([&] {
    SSL* session = nullptr;
    int descriptor = make_internettcpclient_SSLsocket_timed(tls12, "127.0.0.1", port_, &session,
                                                            strata_deadline_after(2000),
                                                            strata_deadline_after(5000));
    if (descriptor < 0) return;
    SSL_renegotiate(session);
    // Blocking on the client's own side; the server answers with an alert.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    timeval limit = {5, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    renegotiated = SSL_do_handshake(session);
    char buffer[8];
    SSL_read(session, buffer, sizeof buffer);  // the refusal arrives as an alert
    renegotiated = SSL_renegotiate_pending(session) ? 0 : renegotiated;
    SSL_free(session);
    close(descriptor);
  });
  strata_stream served;
  acceptOne(&served, server_);
  EXPECT_EQ(1, handshakeToTheEnd(&served, 5000));
  char buffer[16];
  strata_deadline deadline = strata_deadline_after(3000);
  int count = -1;
  while ((count = strata_stream_read(&served, buffer, sizeof buffer)) < 0 && errno == EAGAIN &&
         strata_wait_until(served.descriptor, served.waitingFor, deadline) > 0) {
  }
  client.join();
  strata_stream_close(&served);
  SSL_CTX_free(tls12);
  EXPECT_NE(1, renegotiated) << "the renegotiation went through";
}

}  // namespace
