// The bounds of a table of connections served side by side: which
// connection is closed over a bound, when a TLS connection's first flight
// is complete, the deferred accept, and the pause of a listening socket
// while the descriptor table is full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "libstrata/streambounds.h"
#include "tests/strata/tls_loopback.h"

namespace {

// ---- which connection is closed ---------------------------------------------------
//
// Times are milliseconds before "now" (1,000,000) at which a connection's
// current step began: 0 is a newcomer accepted just now, 5000 a connection
// whose step began five seconds ago.  A connection is stale once its step
// has taken its limit (2 s unless a row says otherwise), whatever bytes it
// trickled meanwhile: the owners start a step's clock only when the step
// before is complete, so a trickler's clock is that of its accept.  A
// connection has completed no step since its accept and has been stepped
// already, unless a row says otherwise.

const strata_deadline kNow = 1000000;
const int kLimit = StrataStreamBounds::STEP_MILLISECONDS;

struct Connection {
  std::string address;
  long long inStepFor;  // since its current step began
  int limit = kLimit;
  int completed = 0;     // steps completed since its accept
  bool newcomer = false;  // not stepped yet
};

std::vector<StrataStreamBounds::Held> held(const std::vector<Connection>& table) {
  std::vector<StrataStreamBounds::Held> result;
  for (const Connection& c : table) {
    result.push_back({c.address, kNow - c.inStepFor, c.limit, c.completed, c.newcomer});
  }
  return result;
}

// n single-connection addresses 10.0.1.1 ..., the first in its step for
// firstFor ms, each next one a millisecond less.
std::vector<Connection> holders(int n, long long firstFor, const std::string& prefix = "10.0.1.") {
  std::vector<Connection> table;
  for (int i = 0; i < n; ++i) table.push_back({prefix + std::to_string(i + 1), firstFor - i});
  return table;
}

// The same, each having completed that many steps since its accept.
std::vector<Connection> completing(int steps, std::vector<Connection> table) {
  for (Connection& c : table) c.completed = steps;
  return table;
}

std::vector<Connection> plus(std::vector<Connection> table, const std::vector<Connection>& more) {
  table.insert(table.end(), more.begin(), more.end());
  return table;
}

TEST(StrataStreamBounds, AStaleConnectionGoesBeforeOneWithinItsLimit) {
  const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3", n = "10.0.0.9";
  struct Case {
    const char* what;
    std::vector<Connection> table;  // in accept order, the newest last
    std::string neighbour;          // the spared address, "" for none
    int closed;
  };
  const Case cases[] = {
      {"within both bounds", {{a, 50}, {b, 40}, {a, 30}, {n, 0}}, "", -1},
      {"an empty table", {}, "", -1},
      {"a fourth from one address", {{a, 9}, {b, 8}, {a, 7}, {a, 6}, {a, 5}}, "", -1},
      // Over the bound of one address: that address loses one of its own,
      // the one whose limit passed first; not the one it opened first,
      // which has done a step lately.
      {"a fifth from one address: its longest stale, not its first",
       {{a, 10}, {b, 8000}, {a, 7000}, {a, 6000}, {a, 100}, {a, 50}}, "", 2},
      {"a fifth from one address, none stale: the one longest in its step",
       {{a, 10}, {a, 700}, {a, 600}, {a, 20}, {a, 50}}, "", 1},
      {"a fifth from the neighbour's own address: one of its own",
       {{n, 10}, {n, 9000}, {n, 20}, {n, 30}, {n, 0}, {a, 9500}}, n, 1},
      // 16 addresses each trickle a byte every 1.5 s; none has completed a
      // step since its accept.  A peer's first connection comes.
      {"16 trickling addresses and a newcomer: the longest stale holder",
       plus(holders(16, 4000), {{n, 0}}), "", 0},
      // A client in its handshake; 15 holders each sent a byte during its
      // round trip, which counts for nothing; one new connection comes.
      {"a client in its handshake, 15 holders and a newcomer: a holder",
       plus(plus({{n, 30}}, holders(15, 5000)), {{"10.0.2.1", 0}}), "", 1},
      // A peer whose first try stalled retries: its stalled first try goes
      // (its address holds two), not its retry and not a holder.
      {"a peer's retry while its stalled first try is open: the first try",
       plus(plus(holders(15, 9000), {{n, 2500}, {"10.0.2.1", 500}}), {{n, 0}}), "", 15},
      // The same peer once its first try is gone is a newcomer like any
      // other: nothing counts against its address.
      {"a peer's retry after its first try was closed: a holder",
       plus(plus(holders(15, 9000), {{"10.0.2.1", 500}}), {{n, 0}}), "", 0},
      // A flood from a pool of addresses in turn, silent connections handed
      // over after the deferred accept: some stale, some just taken in.
      {"a rotating flood, some of it stale, and a peer's newcomer: the longest stale",
       plus(plus(holders(8, 2900, "10.0.3."), holders(8, 900, "10.0.4.")), {{n, 5}}), "", 0},
      {"a rotating flood all within its limit and a peer in its handshake: the flood's longest in its step",
       plus(plus(holders(8, 1900, "10.0.3."), {{n, 5, kLimit, 1}}), holders(8, 900, "10.0.4.")), "", 0},
      // None stale: a newcomer has its first step before anyone's steps
      // are weighed; then the fewest steps completed go first, so that
      // hosts that reopen at once whatever is closed, and complete no step,
      // push out only each other, never a peer in its handshake however
      // long it has been in it.
      {"none stale, a peer in its handshake longest in its step: a host that has completed no step",
       plus(plus({{n, 1900, kLimit, 1}}, holders(15, 300)), {{"10.0.2.1", 0, kLimit, 0, true}}), "", 1},
      {"none stale, 16 that completed steps and a newcomer: not the newcomer",
       plus(completing(2, plus(holders(8, 1500, "10.0.3."), holders(8, 1000, "10.0.4."))), {{n, 0, kLimit, 0, true}}),
       "", 0},
      {"none stale: the fewest steps completed, then the longest in its step, newcomers last",
       {{a, 1000, kLimit, 2}, {b, 1500, kLimit, 2}, {c, 1900, kLimit, 3}, {"10.0.0.4", 800, kLimit, 2},
        {"10.0.0.5", 10, kLimit, 0, true}, {"10.0.0.6", 5, kLimit, 0, true}, {"10.0.0.7", 1, kLimit, 0, true},
        {"10.0.0.8", 2, kLimit, 1}, {"10.0.0.10", 3, kLimit, 1}, {"10.0.0.11", 4, kLimit, 1},
        {"10.0.0.12", 5, kLimit, 1}, {"10.0.0.13", 6, kLimit, 1}, {"10.0.0.14", 7, kLimit, 1},
        {"10.0.0.15", 8, kLimit, 1}, {"10.0.0.16", 9, kLimit, 1}, {"10.0.0.17", 10, kLimit, 1},
        {n, 0, kLimit, 0, true}},
       "", 15},
      // Among stale connections, the address that holds the most; among
      // those that hold as many, the one whose limit passed first.
      {"the table full and a newcomer: a stale one of the address that holds the most",
       {{n, 9000}, {a, 10}, {a, 9}, {a, 3000}, {a, 7}, {b, 9500}, {b, 9400}, {b, 9300}, {c, 9999},
        {c, 9998}, {c, 9997}, {"10.0.0.4", 9996}, {"10.0.0.5", 9995}, {"10.0.0.6", 9994},
        {"10.0.0.7", 9993}, {"10.0.0.8", 9992}, {"10.0.0.10", 0}},
       "", 3},
      {"addresses that hold as many: the longest stale of them, not of a single one",
       plus(plus({{b, 100}, {b, 2900}, {a, 5000}, {a, 2500}, {c, 9000}}, holders(11, 2100)),
            {{"10.0.2.1", 0}}),
       "", 2},
      // An address that holds four connections within their limits keeps
      // them while another's connection is stale.
      {"four within their limits of one address and a stale single: the single",
       plus(plus({{a, 1900}, {a, 1800}, {a, 1700}, {a, 1600}}, holders(11, 100)), {{b, 2000}, {n, 0}}), "",
       15},
      // Stale is its own step's limit passed: a step with a longer limit
      // that has not taken it yet stays, however long it has taken.
      {"stale by its own limit: one 2 s into its 2 s, not one 2.5 s into its 3 s",
       plus(plus({{a, 2500, 3000}}, holders(14, 100)), {{b, 2000}, {n, 0}}), "", 15},
      {"a refused client, its limit 0, is stale at once",
       plus(plus(holders(15, 1900), {{a, 0, 0}}), {{n, 0}}), "", 15},
      // The recorded neighbour is spared: the others' connections go.
      {"the recorded neighbour stale: spared, the longest stale of the others goes",
       plus({{n, 9000}}, holders(16, 3000)), n, 1},
      {"the recorded neighbour longest in its step: spared, the others' longest goes",
       plus({{n, 1950}}, holders(16, 1500)), n, 1},
  };
  StrataStreamBounds bounds(16, 4);
  for (const Case& c : cases) {
    std::set<std::string> spared;
    if (!c.neighbour.empty()) spared.insert(c.neighbour);
    EXPECT_EQ(c.closed, bounds.toClose(held(c.table), kNow, spared)) << c.what;
  }
  // When spared addresses alone hold too many, one of theirs goes.
  StrataStreamBounds two(2, 4);
  EXPECT_EQ(0, two.toClose(held({{n, 3000}, {a, 100}, {a, 0}}), kNow, {n, a}));
}

TEST(StrataStreamBounds, AnAddressIsLoggedOnceAMinute) {
  StrataStreamBounds bounds(16, 4);
  EXPECT_TRUE(bounds.mayLog("10.0.0.1"));
  EXPECT_FALSE(bounds.mayLog("10.0.0.1"));
  EXPECT_TRUE(bounds.mayLog("10.0.0.2"));
  EXPECT_FALSE(bounds.mayLog("10.0.0.2"));
}

// ---- when a TLS connection's first flight is complete ------------------------------

class StrataStreamStepTest : public TlsLoopbackTest {
 protected:
  void SetUp() override { openEnds(8); }

  void acceptOne(strata_stream* stream, SSL_CTX* context) {
    for (int i = 0; i < 400; ++i) {
      if (strata_stream_accept(listener_, context, stream) == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no connection came";
  }
};

// The server's answer completes a ClientHello: bytes of one that arrive
// meanwhile, however many, do not.
TEST_F(StrataStreamStepTest, AClientHelloIsCompleteOnceTheServerAnswersIt) {
  int client = make_internettcpclient_socket_timed("127.0.0.1", port_, strata_deadline_after(2000));
  ASSERT_GE(client, 0);
  fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
  SSL* clientSession = SSL_new(client_);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(clientSession, in, out);
  SSL_set_connect_state(clientSession);
  EXPECT_EQ(-1, SSL_do_handshake(clientSession));
  char* hello = nullptr;
  const long length = BIO_get_mem_data(out, &hello);
  ASSERT_GT(length, 10);

  strata_stream stream;
  ASSERT_EQ(5, send(client, hello, 5, 0));
  acceptOne(&stream, server_);
  for (long sent = 5; sent < length - 1; ++sent) {
    EXPECT_EQ(0, strata_stream_handshake(&stream));
    EXPECT_FALSE(strata_stream_answered(stream)) << "after " << sent << " bytes";
    ASSERT_EQ(1, send(client, hello + sent, 1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(1, send(client, hello + length - 1, 1, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0, strata_stream_handshake(&stream)) << "the server waits for the client's next flight";
  EXPECT_TRUE(strata_stream_answered(stream));

  strata_stream plain;
  EXPECT_FALSE(strata_stream_answered(plain)) << "a plain stream has no handshake to answer";

  SSL_free(clientSession);
  close(client);
  strata_stream_close(&stream);
}

// ---- the deferred accept -------------------------------------------------------

// A connection that sends nothing is not handed over at once; one that
// sends is.  (Linux hands the silent one over after the limit: not waited
// for here.)
TEST_F(StrataStreamStepTest, TheAcceptWaitsForTheFirstBytes) {
  ASSERT_EQ(0, strata_defer_accept(listener_));
  int seconds = 0;
  socklen_t size = sizeof seconds;
  ASSERT_EQ(0, getsockopt(listener_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, &size));
  EXPECT_EQ(StrataStreamBounds::DEFER_ACCEPT_SECONDS, seconds);
  fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);

  int silent = make_internettcpclient_socket_timed("127.0.0.1", port_, strata_deadline_after(2000));
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  strata_stream stream;
  EXPECT_EQ(0, strata_stream_accept(listener_, nullptr, &stream)) << "the silent one waits in the kernel";
  ASSERT_EQ(1, send(silent, "{", 1, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, strata_stream_accept(listener_, nullptr, &stream)) << "its first byte hands it over";

  close(silent);
  strata_stream_close(&stream);
}

// ---- an accept that fails again and again --------------------------------------------

TEST(StrataAcceptPause, TheListeningSocketRestsUntilAConnectionEndsOrASecondPassed) {
  // Descriptors or kernel memory used up outlast the connection; the other
  // failures belong to the connection taken.
  const struct {
    int code;
    bool persists;
  } failures[] = {
      {EMFILE, true},        {ENFILE, true},   {ENOBUFS, true}, {ENOMEM, true},
      {ECONNABORTED, false}, {EPROTO, false},  {EAGAIN, false}, {EINTR, false},
  };
  for (const auto& failure : failures) {
    EXPECT_EQ(failure.persists, StrataAcceptPause::persists(failure.code)) << strerror(failure.code);
  }

  StrataAcceptPause pause;
  EXPECT_FALSE(pause.paused(0));
  EXPECT_TRUE(pause.start(1000)) << "the first is logged";
  EXPECT_TRUE(pause.paused(1999));
  EXPECT_FALSE(pause.paused(2000)) << "a second later the socket is watched again";
  EXPECT_FALSE(pause.start(2000)) << "not logged again within the minute";
  pause.end();
  EXPECT_FALSE(pause.paused(2001)) << "a connection ended: watched again at once";
  EXPECT_FALSE(pause.start(60999));
  EXPECT_TRUE(pause.start(61000)) << "a minute after the last line, the next";
}

}  // namespace
