// Time-limited connections: a peer that stalls at any step of an exchange is
// given up at the deadline, with the step's own failure, and nothing is left
// open; a peer that keeps its side gets the whole exchange, however it is cut
// into pieces.  All on loopback with ephemeral ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "tests/strata/log_capture.h"
#include "tests/strata/open_descriptors.h"
#include "tests/strata/tls_loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// A call given 300 ms returns well within this, also on a loaded machine;
// one that waited without its deadline would never return.
const double kWithinTheDeadline = 5.0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool logged_starting_with(const std::string& prefix) {
  for (const std::string& line : LogCapture::lines()) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class StrataTimed : public TlsLoopbackTest {
 protected:
  void SetUp() override { openEnds(4); }
};

// Each step of an exchange against a peer that connects (or listens) and
// then does nothing: the step ends at its deadline of 300 ms with ETIMEDOUT
// and its own error line, and leaves no descriptor of its own open.
TEST_F(StrataTimed, StalledPeerIsGivenUpAtTheDeadline) {
  struct Case {
    const char* step;
    const char* errorLine;  // the prefix of the step's error line, or "" for none
    std::function<int(StrataTimed*, int peer)> run;
    bool peerConnects;
  } cases[] = {
      {"accept without a connection", "",
       [](StrataTimed* t, int) { return accept_socket_timed(t->listener_, strata_deadline_after(300)); },
       false},
      {"server handshake with a silent client",
       "Cstylecode->accept_SSLsocket SSL accept failed with error '2'->",
       [](StrataTimed* t, int) {
         SSL* session = reinterpret_cast<SSL*>(t);  // must be overwritten with NULL
         int result = accept_SSLsocket_timed(t->listener_, t->server_, &session,
                                             strata_deadline_after(300));
         return session == nullptr ? result : -2;
       },
       true},
      {"plain read from a silent client", "",
       [](StrataTimed* t, int) {
         int accepted = accept_socket_timed(t->listener_, strata_deadline_after(300));
         char buffer[16];
         int result = read_socket_timed(accepted, nullptr, buffer, sizeof buffer,
                                        strata_deadline_after(300));
         close(accepted);
         return result;
       },
       true},
      {"client handshake with a server that never answers",
       "Cstylecode->connect_SSLsocket SSL accept failed with error '2'",
       [](StrataTimed* t, int peer) {
         SSL* session = nullptr;
         int result = connect_SSLsocket_timed(peer, t->client_, &session,
                                              strata_deadline_after(300));
         return session == nullptr ? result : -2;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    LogCapture log;
    int peer = -1;
    if (c.peerConnects) peer = make_internettcpclient_socket("127.0.0.1", port_);
    int before = open_descriptors();
    Clock::time_point start = Clock::now();
    int result = c.run(this, peer);
    int failure = errno;
    double elapsed = seconds_since(start);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(ETIMEDOUT, failure);
    EXPECT_GE(elapsed, 0.25);
    EXPECT_LT(elapsed, kWithinTheDeadline);
    EXPECT_EQ(before, open_descriptors());
    if (c.errorLine[0] != '\0') {
      EXPECT_TRUE(logged_starting_with(c.errorLine)) << log.all();
    }
    if (peer >= 0) close(peer);
  }
}

// A listener whose backlog is full drops new connection attempts, so the
// connect itself must be bounded.
TEST_F(StrataTimed, ConnectIsBounded) {
  int full = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  close(full);
  full = make_internet_socket_randomport(&port, 0);
  ASSERT_GE(full, 0);
  std::vector<int> queued;
  LogCapture log;
  int result = 0;
  Clock::time_point start = Clock::now();
  // The first attempts fill the queue; one of the next ones is left hanging.
  for (int i = 0; i < 4 && result >= 0; ++i) {
    start = Clock::now();
    result = make_internettcpclient_socket_timed("127.0.0.1", port, strata_deadline_after(300));
    if (result >= 0) queued.push_back(result);
  }
  EXPECT_EQ(-1, result);
  EXPECT_LT(seconds_since(start), kWithinTheDeadline);
  EXPECT_TRUE(log.has("Cstylecode->make_internettcpclient_socket connect failed with error '" +
                      std::string(strerror(ETIMEDOUT)) + "' for pid=" +
                      std::to_string(getpid())))
      << log.all();
  for (int descriptor : queued) close(descriptor);
  close(full);
}

// A peer that never reads: the write gives up once the buffers are full and
// the deadline has passed, instead of blocking.
TEST_F(StrataTimed, WriteToAPeerThatNeverReadsIsBounded) {
  int client = make_internettcpclient_socket("127.0.0.1", port_);
  int accepted = accept_socket_timed(listener_, strata_deadline_after(1000));
  ASSERT_GE(accepted, 0);
  std::vector<char> bytes(64 << 20, 'x');
  Clock::time_point start = Clock::now();
  EXPECT_EQ(-1, write_socket_timed(client, nullptr, bytes.data(), static_cast<int>(bytes.size()),
                                   strata_deadline_after(300)));
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_LT(seconds_since(start), kWithinTheDeadline);
  close(accepted);
  close(client);
}

// 40 KiB over TLS, written whole by one call and read in as many pieces as
// the records give, up to the peer's close (without the TLS close notify: an
// end of stream, or a failed read once the peer has gone, never a wait for
// the deadline and never SIGPIPE, which would end this test binary).  The
// descriptors are blocking again after each call, as they were found.
TEST_F(StrataTimed, WholeTextCrossesTlsInPieces) {
  std::string text(40 * 1024, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string received;
  int endResult = -2;
  int serverFlags = -1;
  Clock::time_point start = Clock::now();
  std::thread server([&] {
    SSL* session = nullptr;
    strata_deadline deadline = strata_deadline_after(20000);
    int accepted = accept_SSLsocket_timed(listener_, server_, &session, deadline);
    if (accepted < 0) return;
    char buffer[65536];
    int count = 0;
    while ((count = read_socket_timed(accepted, session, buffer, sizeof buffer, deadline)) > 0) {
      received.append(buffer, static_cast<size_t>(count));
    }
    endResult = count;
    serverFlags = fcntl(accepted, F_GETFL);
    SSL_free(session);
    close(accepted);
  });
  SSL* session = nullptr;
  strata_deadline deadline = strata_deadline_after(20000);
  int client = make_internettcpclient_SSLsocket_timed(client_, "127.0.0.1", port_, &session,
                                                      strata_deadline_after(1000), deadline);
  ASSERT_GE(client, 0);
  EXPECT_EQ(static_cast<int>(text.size()),
            write_socket_timed(client, session, text.data(), static_cast<int>(text.size()),
                               deadline));
  EXPECT_EQ(0, fcntl(client, F_GETFL) & O_NONBLOCK);
  SSL_free(session);  // no close notify: the stream simply ends
  // A close with the server's session tickets still unread would send a
  // reset, which may discard the last record before the server reads it.
  shutdown(client, SHUT_WR);
  server.join();
  close(client);
  // A read that missed the end would wait for its deadline, 20 s.
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_TRUE(text == received) << received.size() << " of " << text.size() << " bytes arrived";
  EXPECT_LE(endResult, 0);
  EXPECT_EQ(0, serverFlags & O_NONBLOCK);
}

// The close notify reaches a peer that reads; to a peer that has stopped
// reading, with the buffers full, it is given up at the deadline instead of
// holding the closing side.
TEST_F(StrataTimed, CloseNotifyIsBounded) {
  for (bool peerReads : {true, false}) {
    SCOPED_TRACE(peerReads ? "the peer reads" : "the peer never reads");
    SSL* serverSession = nullptr;
    int accepted = -1;
    std::thread server([&] {
      accepted = accept_SSLsocket_timed(listener_, server_, &serverSession, strata_deadline_after(5000));
    });
    SSL* session = nullptr;
    int client = make_internettcpclient_SSLsocket_timed(client_, "127.0.0.1", port_, &session,
                                                        strata_deadline_after(1000),
                                                        strata_deadline_after(5000));
    server.join();
    ASSERT_GE(client, 0);
    ASSERT_GE(accepted, 0);
    if (!peerReads) {
      std::vector<char> bytes(64 << 20, 'x');
      ASSERT_EQ(-1, write_socket_timed(accepted, serverSession, bytes.data(),
                                       static_cast<int>(bytes.size()), strata_deadline_after(300)));
    }
    Clock::time_point start = Clock::now();
    EXPECT_EQ(peerReads ? 0 : -1, shutdown_SSLsocket_timed(serverSession, strata_deadline_after(300)));
    EXPECT_LT(seconds_since(start), kWithinTheDeadline);
    if (peerReads) {
      char buffer[16];
      EXPECT_EQ(0, read_socket_timed(client, session, buffer, sizeof buffer, strata_deadline_after(1000)));
    }
    SSL_free(serverSession);
    SSL_free(session);
    close(accepted);
    close(client);
  }
}

// The stepped shutdown of an accepted stream is a close the peer can tell
// from a cut connection: the close notify, then the end of the stream (while
// the stream is still open), and what the peer sent before is read and
// dropped, so that its own close ends the shutdown.
TEST_F(StrataTimed, StreamShutdownEndsTheStreamWithACloseNotify) {
  SSL* session = nullptr;
  int client = -1;
  std::thread peer([&] {
    client = make_internettcpclient_SSLsocket_timed(client_, "127.0.0.1", port_, &session,
                                                    strata_deadline_after(1000), strata_deadline_after(5000));
  });
  strata_stream stream;
  ASSERT_EQ(1, strata_stream_accept(listener_, server_, &stream));
  strata_deadline deadline = strata_deadline_after(5000);
  int handshake = 0;
  while ((handshake = strata_stream_handshake(&stream)) == 0 &&
         strata_wait_until(stream.descriptor, stream.waitingFor, deadline) > 0) {
  }
  peer.join();
  ASSERT_EQ(1, handshake);
  ASSERT_GE(client, 0);
  const char unread[] = "bytes the server never reads";
  ASSERT_EQ(static_cast<int>(sizeof unread),
            write_socket_timed(client, session, unread, sizeof unread, strata_deadline_after(1000)));

  EXPECT_EQ(0, strata_stream_shutdown(&stream));  // the peer has not closed its side
  EXPECT_EQ(POLLIN, stream.waitingFor);
  char buffer[64];
  ASSERT_EQ(1, strata_wait_until(client, POLLIN, strata_deadline_after(1000)));
  int read = SSL_read(session, buffer, sizeof buffer);
  EXPECT_EQ(SSL_ERROR_ZERO_RETURN, SSL_get_error(session, read)) << "no close notify";
  EXPECT_EQ(1, strata_wait_until(client, POLLIN, strata_deadline_after(1000)));
  EXPECT_EQ(0, recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) << "no end of the stream after the close notify";
  EXPECT_GE(stream.descriptor, 0);

  SSL_free(session);
  close(client);
  deadline = strata_deadline_after(1000);
  int done = 0;
  while ((done = strata_stream_shutdown(&stream)) == 0 &&
         strata_wait_until(stream.descriptor, stream.waitingFor, deadline) > 0) {
  }
  EXPECT_EQ(1, done);
  strata_stream_close(&stream);
  EXPECT_EQ(-1, stream.descriptor);
}

// Every session that the library's accept and connect make writes without
// SIGPIPE to a peer that has gone, also when the caller writes through the
// TLS library itself (a response after a failed read, a close notify),
// outside the time-limited calls.
int sigpipes_seen = 0;

void count_sigpipe(int) { ++sigpipes_seen; }

TEST_F(StrataTimed, SessionsNeverRaiseSigpipeToAGonePeer) {
  struct sigaction counting;
  struct sigaction previous;
  memset(&counting, 0, sizeof counting);
  counting.sa_handler = count_sigpipe;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(0, sigaction(SIGPIPE, &counting, &previous));
  for (bool serverWrites : {true, false}) {
    SCOPED_TRACE(serverWrites ? "accepted session" : "connected session");
    SSL* accepted = nullptr;
    int acceptedDescriptor = -1;
    std::thread server([&] {
      acceptedDescriptor = accept_SSLsocket_timed(listener_, server_, &accepted,
                                                  strata_deadline_after(5000));
    });
    SSL* connected = nullptr;
    int client = make_internettcpclient_SSLsocket_timed(client_, "127.0.0.1", port_, &connected,
                                                        strata_deadline_after(1000),
                                                        strata_deadline_after(5000));
    server.join();
    ASSERT_GE(client, 0);
    ASSERT_GE(acceptedDescriptor, 0);
    SSL* writer = serverWrites ? accepted : connected;
    SSL* gone = serverWrites ? connected : accepted;
    int goneDescriptor = serverWrites ? client : acceptedDescriptor;
    // The peer goes with a reset: the next writes fail with EPIPE.
    linger abort = {1, 0};
    setsockopt(goneDescriptor, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    SSL_free(gone);
    close(goneDescriptor);
    sigpipes_seen = 0;
    usleep(50000);
    // The read learns of the reset; the writes that follow meet a
    // connection that is gone.
    char byte = 0;
    EXPECT_LE(SSL_read(writer, &byte, 1), 0);
    int written = SSL_write(writer, "x", 1);
    SSL_shutdown(writer);
    EXPECT_LE(written, 0);
    EXPECT_EQ(0, sigpipes_seen);
    SSL_free(writer);
    close(serverWrites ? acceptedDescriptor : client);
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

// One connection of the client context to the listener at port: one write,
// the close; true when the server resumed a session.
bool resumed_connection(SSL_CTX* client, SSL_CTX* server, int listener, int port) {
  bool reused = false;
  std::thread accepting([&] {
    SSL* session = nullptr;
    strata_deadline deadline = strata_deadline_after(5000);
    int accepted = accept_SSLsocket_timed(listener, server, &session, deadline);
    if (accepted < 0) return;
    char buffer[64];
    while (read_socket_timed(accepted, session, buffer, sizeof buffer, deadline) > 0) {
    }
    reused = SSL_session_reused(session) == 1;
    SSL_free(session);
    close(accepted);
  });
  SSL* session = nullptr;
  int descriptor = make_internettcpclient_SSLsocket_timed(client, "127.0.0.1", port, &session,
                                                          strata_deadline_after(1000),
                                                          strata_deadline_after(5000));
  if (descriptor >= 0) {
    write_socket_timed(descriptor, session, "x", 1, strata_deadline_after(1000));
    usleep(50000);  // a TLS 1.3 server sends its tickets after the handshake
    shutdown_SSLsocket_timed(session, strata_deadline_after(1000));
    SSL_free(session);
    close(descriptor);
  }
  accepting.join();
  return reused;
}

// A client context of the library offers a peer the session of its last
// connection to that peer, with TLS 1.2 as with TLS 1.3 (whose tickets the
// close takes in), and offers it to no other peer, although that one's server
// would resume it.
TEST_F(StrataTimed, ClientResumesItsLastSessionWithEachPeer) {
  int otherPort = 0;
  int other = make_internet_socket_randomport(&otherPort, 4);
  ASSERT_GE(other, 0);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    ASSERT_EQ(1, SSL_CTX_set_max_proto_version(server_, version));
    SSL_CTX* client = init_SSLsocket_client_context("", "");
    EXPECT_FALSE(resumed_connection(client, server_, listener_, port_));
    EXPECT_TRUE(resumed_connection(client, server_, listener_, port_));
    EXPECT_FALSE(resumed_connection(client, server_, other, otherPort));
    EXPECT_TRUE(resumed_connection(client, server_, listener_, port_));
    SSL_CTX_free(client);
  }
  close(other);
}

// The sessions of at most 16 peers are kept: the peer remembered first is
// forgotten when a seventeenth comes.
TEST_F(StrataTimed, ClientRemembersSixteenPeers) {
  std::vector<std::pair<int, int>> peers;  // listener, port
  for (int i = 0; i < 17; ++i) {
    int port = 0;
    int listener = make_internet_socket_randomport(&port, 4);
    ASSERT_GE(listener, 0);
    peers.emplace_back(listener, port);
  }
  SSL_CTX* client = init_SSLsocket_client_context("", "");
  for (const auto& peer : peers) resumed_connection(client, server_, peer.first, peer.second);
  EXPECT_TRUE(resumed_connection(client, server_, peers.back().first, peers.back().second));
  EXPECT_FALSE(resumed_connection(client, server_, peers.front().first, peers.front().second));
  SSL_CTX_free(client);
  for (const auto& peer : peers) close(peer.first);
}

TEST(StrataDeadline, EarlierDeadlineWins) {
  strata_deadline soon = strata_deadline_after(10);
  strata_deadline later = strata_deadline_after(10000);
  EXPECT_EQ(soon, strata_deadline_min(soon, later));
  EXPECT_EQ(soon, strata_deadline_min(later, soon));
  EXPECT_EQ(soon, strata_deadline_min(STRATA_NO_DEADLINE, soon));
  EXPECT_EQ(later, strata_deadline_min(later, STRATA_NO_DEADLINE));
}

}  // namespace
