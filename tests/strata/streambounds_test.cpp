// The bounds of a table of connections served side by side: which
// connection is closed over a bound, what counts as progress, and the pause
// of a listening socket while the descriptor table is full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "libstrata/streambounds.h"
#include "tests/strata/tls_loopback.h"

namespace {

// ---- which connection is closed ---------------------------------------------------
//
// Times are milliseconds before "now" (1,000,000): 0 is a byte that moved just
// now, 5000 five seconds ago.  A connection that has moved nothing since its
// accept gives its accept's age.

const strata_deadline kNow = 1000000;

struct Connection {
  std::string address;
  long long idleFor;  // since its last byte, or since its accept when moved is false
  bool moved;
};

std::vector<StrataStreamBounds::Held> held(const std::vector<Connection>& table) {
  std::vector<StrataStreamBounds::Held> result;
  for (const Connection& c : table) result.push_back({c.address, kNow - c.idleFor, c.moved});
  return result;
}

// n single-connection addresses 10.0.1.1 ..., idle since their accepts, the
// first accepted longest ago (firstAge ms, then one ms less each).
std::vector<Connection> idleHolders(int n, long long firstAge) {
  std::vector<Connection> table;
  for (int i = 0; i < n; ++i) table.push_back({"10.0.1." + std::to_string(i + 1), firstAge - i, false});
  return table;
}

// The same with a byte moved firstAge ms ago and later ones after it.
std::vector<Connection> movingHolders(int n, long long firstAge) {
  std::vector<Connection> table = idleHolders(n, firstAge);
  for (Connection& c : table) c.moved = true;
  return table;
}

std::vector<Connection> plus(std::vector<Connection> table, const std::vector<Connection>& more) {
  table.insert(table.end(), more.begin(), more.end());
  return table;
}

TEST(StrataStreamBounds, TheConnectionThatDoesLeastWithItsPlaceIsClosed) {
  const std::string a = "10.0.0.1", b = "10.0.0.2", n = "10.0.0.9";
  struct Case {
    const char* what;
    std::vector<Connection> table;  // in accept order, the newest last
    std::string neighbour;          // the recorded neighbour's address, "" for none
    int closed;
  };
  const Case cases[] = {
      {"within both bounds", {{a, 50, false}, {b, 40, false}, {a, 30, false}, {n, 0, true}}, "", -1},
      {"an empty table", {}, "", -1},
      {"a fourth from one address", {{a, 9, false}, {b, 8, false}, {a, 7, false}, {a, 6, false}, {a, 5, false}},
       "", -1},
      // Over the bound of one address: that address loses the one of its
      // own that has gone longest without a byte, not the oldest accepted.
      {"a fifth from one address: its longest idle, not its oldest",
       {{a, 9000, true}, {b, 8000, false}, {a, 7000, false}, {a, 6000, false}, {a, 100, false}, {a, 50, false}},
       "", 0},
      {"a fifth from one address: an idle one before the oldest that is moving",
       {{a, 10, true}, {a, 7000, false}, {a, 6000, false}, {a, 20, true}, {a, 50, false}}, "", 1},
      {"a fifth from the neighbour's own address: one of its own",
       {{n, 10, true}, {n, 9000, false}, {n, 20, true}, {n, 30, true}, {n, 0, false}, {a, 9500, false}}, n, 1},
      // 16 addresses with one connection each, and the neighbour's in
      // flight: its last byte moved after those holders' accepts, or before
      // the newest one's (a host that reopens at once), or it stalled.
      {"16 single-connection addresses plus the neighbour in flight",
       plus(idleHolders(16, 3000), {{n, 5, true}}), "", 0},
      {"the neighbour in flight, its last byte older than the newest idle holder",
       plus(plus(idleHolders(15, 30), {{n, 40, true}}), {{"10.0.2.1", 0, false}}), "", 0},
      {"the neighbour's connection stalled for longer than any idle holder",
       plus({{n, 9000, true}}, idleHolders(16, 3000)), "", 0},
      // Among connections that all move, only the bytes count: a neighbour
      // that is not recorded yet has no other claim; once recorded, it does.
      {"16 moving addresses and the neighbour in flight, its last byte the oldest",
       plus(movingHolders(16, 30), {{n, 40, true}}), "", 16},
      {"16 moving addresses and the recorded neighbour, its last byte the oldest",
       plus(movingHolders(16, 30), {{n, 40, true}}), n, 0},
      {"the recorded neighbour stalled: spared, the longest idle of the others goes",
       plus({{n, 9000, true}}, idleHolders(16, 3000)), n, 1},
      {"the table full, the newcomer from a new address: one of the address that holds the most",
       {{n, 9000, false}, {a, 10, true}, {a, 9, true}, {a, 8, false}, {a, 7, true}, {b, 9500, false},
        {b, 9400, false}, {b, 9300, false}, {"10.0.0.3", 9999, false}, {"10.0.0.3", 9998, false},
        {"10.0.0.3", 9997, false}, {"10.0.0.4", 9996, false}, {"10.0.0.4", 9995, false}, {"10.0.0.4", 9994, false},
        {"10.0.0.5", 9993, false}, {"10.0.0.6", 9992, false}, {"10.0.0.7", 0, false}},
       "", 3},
      {"addresses that hold as many: the longest idle of them all, not the first",
       {{b, 100, false}, {b, 90, false}, {a, 500, false}, {a, 80, false}, {"10.0.0.3", 9000, false},
        {"10.0.0.4", 1, false}, {"10.0.0.5", 1, false}, {"10.0.0.6", 1, false}, {"10.0.0.7", 1, false},
        {"10.0.0.8", 1, false}, {"10.0.0.10", 1, false}, {"10.0.0.11", 1, false}, {"10.0.0.12", 1, false},
        {"10.0.0.13", 1, false}, {"10.0.0.14", 1, false}, {"10.0.0.15", 1, false}, {"10.0.0.16", 0, false}},
       "", 2},
      {"a byte two seconds ago or more is idle again: a trickle holder goes before a fresh idle newcomer",
       plus({{"10.0.4.1", StrataStreamBounds::MOVING_MILLISECONDS, true}}, idleHolders(16, 100)), "", 0},
  };
  StrataStreamBounds bounds(16, 4);
  for (const Case& c : cases) {
    EXPECT_EQ(c.closed, bounds.toClose(held(c.table), kNow, c.neighbour)) << c.what;
  }
}

// Hosts that open a connection again the moment the bounds close one hold
// their places as much as hosts that keep them: what the bounds closed of
// an address lately counts for it.  A peer whose first bytes are slower to
// come than the flood's reconnects is so never the one closed, while those
// closings are recent.
TEST(StrataStreamBounds, WhatTheBoundsClosedLatelyCountsForItsAddress) {
  const std::string n = "10.0.0.9";
  // The peer accepted 5 ms ago and silent so far; 16 flooding addresses,
  // each connection accepted since.
  const std::vector<Connection> table = plus({{n, 5, false}}, idleHolders(16, 4));
  struct Case {
    const char* what;
    long long closedAgo;  // when the bounds closed two connections of each flooding address, -1 never
    int closed;
  };
  const Case cases[] = {
      {"no closing yet: the longest idle, the peer", -1, 0},
      {"closings half a second ago: the flood's longest idle", 500, 1},
      {"closings in the window before: they count still", 1500, 1},
      {"closings two windows ago: they count no more", 2 * StrataStreamBounds::CHURN_MILLISECONDS, 0},
  };
  for (const Case& c : cases) {
    StrataStreamBounds bounds(16, 4);
    if (c.closedAgo >= 0) {
      for (size_t i = 1; i <= 16; ++i) {
        bounds.closed(table[i].address, kNow - c.closedAgo - 1100);
        bounds.closed(table[i].address, kNow - c.closedAgo - 1100);
        bounds.closed(table[i].address, kNow - c.closedAgo);
      }
    }
    EXPECT_EQ(c.closed, bounds.toClose(held(table), kNow)) << c.what;
  }
}

TEST(StrataStreamBounds, AnAddressIsLoggedOnceAMinute) {
  StrataStreamBounds bounds(16, 4);
  EXPECT_TRUE(bounds.mayLog("10.0.0.1"));
  EXPECT_FALSE(bounds.mayLog("10.0.0.1"));
  EXPECT_TRUE(bounds.mayLog("10.0.0.2"));
  EXPECT_FALSE(bounds.mayLog("10.0.0.2"));
}

// ---- what counts as progress -------------------------------------------------------

class StrataStreamProgressTest : public TlsLoopbackTest {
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

// The handshake moves bytes that no read returns: they count, so that a
// client in its handshake is moving; a connection that sends nothing is not.
TEST_F(StrataStreamProgressTest, AHandshakeUnderWayMovesAnIdleConnectionDoesNot) {
  int idleClient = make_internettcpclient_socket_timed("127.0.0.1", port_, strata_deadline_after(2000));
  ASSERT_GE(idleClient, 0);
  strata_stream idle;
  acceptOne(&idle, server_);
  StrataStreamProgress idleProgress;
  idleProgress.accepted(idle, 100);
  EXPECT_EQ(0, strata_stream_handshake(&idle));
  idleProgress.stepped(idle, 0, 200);
  EXPECT_FALSE(idleProgress.moved());
  EXPECT_EQ(100, idleProgress.last());

  // Before it is closed for the bounds, what arrived since its last step
  // counts: once, at that instant.
  EXPECT_FALSE(idleProgress.arrivedBy(idle, 250));
  ASSERT_EQ(3, send(idleClient, "abc", 3, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(idleProgress.arrivedBy(idle, 250));
  EXPECT_TRUE(idleProgress.moved());
  EXPECT_EQ(250, idleProgress.last());
  EXPECT_FALSE(idleProgress.arrivedBy(idle, 250)) << "chosen again at the same instant: closed";

  // A client whose ClientHello is there before the accept has moved at its
  // accept already; its handshake's first step moves again.
  int client = make_internettcpclient_socket_timed("127.0.0.1", port_, strata_deadline_after(2000));
  ASSERT_GE(client, 0);
  fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
  SSL* clientSession = SSL_new(client_);
  SSL_set_fd(clientSession, client);
  SSL_set_connect_state(clientSession);
  EXPECT_EQ(-1, SSL_do_handshake(clientSession));  // the ClientHello goes out
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  strata_stream moving;
  acceptOne(&moving, server_);
  StrataStreamProgress progress;
  progress.accepted(moving, 100);
  EXPECT_TRUE(progress.moved());
  EXPECT_EQ(0, strata_stream_handshake(&moving));
  progress.stepped(moving, 0, 300);
  EXPECT_EQ(300, progress.last());
  // Nothing new from the client: no progress.
  EXPECT_EQ(0, strata_stream_handshake(&moving));
  progress.stepped(moving, 0, 400);
  EXPECT_EQ(300, progress.last());

  // A plain stream counts what its steps read or wrote.
  strata_stream plain;
  plain.descriptor = -1;
  StrataStreamProgress plainProgress;
  plainProgress.accepted(plain, 100);
  plainProgress.stepped(plain, -1, 200);
  EXPECT_FALSE(plainProgress.moved());
  plainProgress.stepped(plain, 12, 300);
  EXPECT_TRUE(plainProgress.moved());
  EXPECT_EQ(300, plainProgress.last());

  SSL_free(clientSession);
  close(client);
  close(idleClient);
  strata_stream_close(&moving);
  strata_stream_close(&idle);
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
