// The clients that wait for the relay's bridge: how many waiting
// connections one pass takes, and that the handshakes that fail do not keep
// a valid client's handshake from its step.  On loopback with an ephemeral
// port and a throwaway key; no client certificate is needed to get as far
// as the relay's first flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "centralrelay/centralrelay.h"
#include "centralrelay/waitingclients.h"
#include "tests/loopback_client.h"
#include "tests/moving_clock.h"
#include "tests/strata/tls_loopback.h"

volatile sig_atomic_t quit_flag = 0;

namespace {

class Waiting : public TlsLoopbackTest {
 protected:
  void SetUp() override { openEnds(64); }

  int connectFrom(const std::string& address) { return connectLoopback(port_, address.c_str()); }

  static bool readable(int client) {
    pollfd ready = {client, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
  }

  static bool closedByRelay(int client) {
    pollfd ended = {client, POLLRDHUP, 0};
    return poll(&ended, 1, 0) == 1 && (ended.revents & POLLRDHUP) != 0;
  }

  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  // What a TLS client sends first: its ClientHello.
  std::string clientHello() {
    SSL* session = SSL_new(client_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(session, in, out);
    SSL_set_connect_state(session);
    SSL_do_handshake(session);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<size_t>(length));
    SSL_free(session);
    return hello;
  }
};

// Bytes that no TLS server takes for a ClientHello: the handshake fails at
// its first step.
const char kGarbage[] = "GET / HTTP/1.0\r\n\r\n";

// One pass takes at most as many waiting connections as the table holds
// (16), then steps them: a garbage client that came first fails in that
// pass, and of 20 idle connections behind it 15 are taken, none closed,
// and the rest wait in the listen queue for the next pass.
TEST_F(Waiting, OnePassTakesAtMostATableWorth) {
  int garbage = connectFrom("127.0.0.2");
  ASSERT_EQ(static_cast<ssize_t>(sizeof kGarbage - 1), send(garbage, kGarbage, sizeof kGarbage - 1, 0));
  settle();
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connectFrom("127.0.1." + std::to_string(i + 1)));
  settle();

  WaitingClients waiting(listener_, server_);
  strata_stream client;
  EXPECT_EQ(0, waiting.next(&client)) << "the garbage client failed its handshake";
  int closed = 0;
  for (int connection : idle) closed += closedByRelay(connection) ? 1 : 0;
  EXPECT_EQ(0, closed) << "16 were taken, the garbage client among them: the table never went over";
  EXPECT_TRUE(readable(listener_)) << "the rest wait in the listen queue";

  close(garbage);
  for (int connection : idle) close(connection);
}

// A failed handshake costs one step of its own: the pass goes on from the
// next connection at the next call, rather than from the first again, so
// that clients that fail one after another ahead of a valid client never
// keep its handshake from its step.
TEST_F(Waiting, FailuresAheadNeverHoldAValidClientBackMoreThanAPass) {
  std::vector<int> ahead;
  for (int i = 0; i < 6; ++i) ahead.push_back(connectFrom("127.0.2." + std::to_string(i + 1)));
  settle();
  // The valid client's ClientHello, last in the table.
  int valid = connectFrom("127.0.3.1");
  fcntl(valid, F_SETFL, fcntl(valid, F_GETFL) | O_NONBLOCK);
  SSL* session = SSL_new(client_);
  SSL_set_fd(session, valid);
  SSL_set_connect_state(session);
  EXPECT_EQ(-1, SSL_do_handshake(session));
  settle();

  WaitingClients waiting(listener_, server_);
  strata_stream client;
  // Those ahead fail from the last to the first, one before each call.
  for (size_t failing = ahead.size(); failing-- > 0;) {
    ASSERT_EQ(static_cast<ssize_t>(sizeof kGarbage - 1),
              send(ahead[failing], kGarbage, sizeof kGarbage - 1, 0));
    settle();
    EXPECT_EQ(0, waiting.next(&client));
    if (failing + 2 == ahead.size()) {
      EXPECT_TRUE(readable(valid)) << "the valid client had its step at the second call at the latest";
    }
  }
  EXPECT_TRUE(readable(valid));

  SSL_free(session);
  close(valid);
  for (int connection : ahead) close(connection);
}

// Over a bound the table chooses a connection to close.  On a slow
// controller every look at the clock comes later than the one before, and
// after a bridge every waiting client has bytes that arrived since its last
// step: the choice still ends, and closes one.  15 clients with part of a
// ClientHello, then, their next bytes sent, two newcomers that take the
// table over its 16; the second newcomer sends garbage, so that the call
// returns once the pass has stepped it.
TEST_F(Waiting, TheChoiceOfAConnectionToCloseEndsOnASlowClock) {
  const std::string hello = clientHello();
  std::vector<int> waitingClients;
  for (int i = 0; i < 15; ++i) {
    waitingClients.push_back(connectFrom("127.0.4." + std::to_string(i + 1)));
    ASSERT_EQ(10, send(waitingClients.back(), hello.data(), 10, 0));
  }
  int garbage = connectFrom("127.0.4.16");
  ASSERT_EQ(static_cast<ssize_t>(sizeof kGarbage - 1), send(garbage, kGarbage, sizeof kGarbage - 1, 0));
  settle();
  WaitingClients waiting(listener_, server_);
  strata_stream client;
  ASSERT_EQ(0, waiting.next(&client)) << "the garbage client failed its handshake; 15 wait";

  for (int connection : waitingClients) ASSERT_EQ(1, send(connection, hello.data() + 10, 1, 0));
  int newcomer = connectFrom("127.0.5.1");
  ASSERT_EQ(1, send(newcomer, hello.data(), 1, 0));
  int failing = connectFrom("127.0.5.2");
  ASSERT_EQ(static_cast<ssize_t>(sizeof kGarbage - 1), send(failing, kGarbage, sizeof kGarbage - 1, 0));
  settle();
  {
    MovingClock clock;
    EXPECT_EQ(0, waiting.next(&client)) << "the second newcomer failed its handshake";
  }
  int closed = 0;
  for (int connection : waitingClients) closed += closedByRelay(connection) ? 1 : 0;
  closed += closedByRelay(newcomer) ? 1 : 0;
  EXPECT_EQ(1, closed) << "17 in the table: one closed";

  close(garbage);
  close(failing);
  close(newcomer);
  for (int connection : waitingClients) close(connection);
}

}  // namespace
