// The bounds of a table of connections served side by side: what is done
// when a connection finds no place, when a TLS connection's first flight is
// complete, the deferred accept, and the pause of a listening socket while
// the descriptor table is full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "libstrata/streambounds.h"
#include "tests/strata/tls_loopback.h"

namespace {

// ---- what is done when a connection finds no place ----------------------------------
//
// Times are milliseconds before "now" (1,000,000): inStepFor is how long a
// placed connection has been in its current step (5000: its step began
// five seconds ago), placedFor how long it has had its place (by default
// as long as it has been in its step).  A connection is stale once its
// step has taken its limit (2 s unless a row says otherwise), whatever
// bytes it trickled meanwhile: the owners start a step's clock only when
// the step before is complete.  A placed connection has completed no step
// and has been stepped already, unless a row says otherwise.  Waiting
// connections wait for a place, in the order of the table.

const strata_deadline kNow = 1000000;
const int kLimit = StrataStreamBounds::STEP_MILLISECONDS;
// Steps completed: a ClientHello answered, a TLS handshake done.
const int kHello = 1;
const int kHandshake = 2;

struct Connection {
  std::string address;
  long long inStepFor = 0;
  int completed = 0;
  int limit = kLimit;
  bool newcomer = false;    // placed, not stepped yet
  bool waiting = false;     // accepted, no place yet
  long long placedFor = -1;  // -1: as long as in its step
  bool gone = false;        // waiting, its host gone
};

Connection placed(const std::string& address, long long inStepFor, int completed = 0, int limit = kLimit,
                  long long placedFor = -1) {
  Connection c;
  c.address = address;
  c.inStepFor = inStepFor;
  c.completed = completed;
  c.limit = limit;
  c.placedFor = placedFor;
  return c;
}

// A placed connection whose datagram was whole and whose answer waits for
// its peer to read it: in its response step for inStepFor, placed for
// placedFor.
Connection answering(const std::string& address, long long inStepFor, long long placedFor) {
  return placed(address, inStepFor, 3, kLimit, placedFor);
}

Connection newcomer(const std::string& address) {
  Connection c;
  c.address = address;
  c.newcomer = true;
  return c;
}

Connection waiting(const std::string& address) {
  Connection c;
  c.address = address;
  c.waiting = true;
  return c;
}

Connection gone(const std::string& address) {
  Connection c = waiting(address);
  c.gone = true;
  return c;
}

std::vector<StrataStreamBounds::Held> held(const std::vector<Connection>& table) {
  std::vector<StrataStreamBounds::Held> result;
  for (const Connection& c : table) {
    const long long placedFor = c.placedFor >= 0 ? c.placedFor : c.inStepFor;
    result.push_back({c.address, c.waiting, kNow - placedFor, kNow - c.inStepFor, c.limit, c.completed,
                      c.newcomer, c.gone});
  }
  return result;
}

// n single-connection addresses prefix1, prefix2, ..., the first in its
// step for firstFor ms, each next one a millisecond less, each having
// completed that many steps.
std::vector<Connection> holders(int n, long long firstFor, int completed = 0, const std::string& prefix = "10.0.1.") {
  std::vector<Connection> table;
  for (int i = 0; i < n; ++i) table.push_back(placed(prefix + std::to_string(i + 1), firstFor - i, completed));
  return table;
}

// n newcomers, or n that wait, from addresses of their own.
std::vector<Connection> newcomers(int n) {
  std::vector<Connection> table;
  for (int i = 0; i < n; ++i) table.push_back(newcomer("10.0.7." + std::to_string(i + 1)));
  return table;
}

std::vector<Connection> waitings(int n) {
  std::vector<Connection> table;
  for (int i = 0; i < n; ++i) table.push_back(waiting("10.0.8." + std::to_string(i + 1)));
  return table;
}

std::vector<Connection> plus(std::vector<Connection> table, const std::vector<Connection>& more) {
  table.insert(table.end(), more.begin(), more.end());
  return table;
}

const auto NOTHING = StrataStreamBounds::Choice::NOTHING;
const auto CLOSE = StrataStreamBounds::Choice::CLOSE;
const auto PLACE = StrataStreamBounds::Choice::PLACE;

TEST(StrataStreamBounds, APlaceIsMadeOnlyOfAConnectionThatHasHadItsChance) {
  const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3", n = "10.0.0.9", w = "10.0.2.1";
  struct Case {
    const char* what;
    std::vector<Connection> table;  // in accept order, the newest last
    std::string neighbour;          // the spared address, "" for none
    StrataStreamBounds::Choice::Kind kind;
    int position;
  };
  const Case cases[] = {
      {"within every bound", {placed(a, 50), placed(b, 40), placed(a, 30), newcomer(n)}, "", NOTHING, -1},
      {"an empty table", {}, "", NOTHING, -1},
      {"a place free: the first that waits takes it", plus(holders(15, 100, kHandshake), {waiting(w), waiting(n)}),
       "", PLACE, 15},
      {"a place free: the spared address first", plus(holders(15, 100, kHandshake), {waiting(w), waiting(n)}), n,
       PLACE, 16},
      {"a fourth from one address", {placed(a, 9), placed(b, 8), placed(a, 7), placed(a, 6), waiting(a)}, "",
       PLACE, 4},
      // Over the bound of one address: that address loses one of its own,
      // the one whose limit passed first; not the one it opened first,
      // which has done a step lately.
      {"a fifth from one address: its longest stale, not its first",
       {placed(a, 10), placed(b, 8000), placed(a, 7000), placed(a, 6000), placed(a, 100), waiting(a)}, "", CLOSE,
       2},
      {"a fifth from one address, one of its own has shown nothing: that one",
       {placed(a, 10, kHello), placed(a, 700, kHello), placed(a, 600), placed(a, 20, kHandshake), waiting(a)}, "",
       CLOSE, 2},
      // Its four are within their limits and have shown their first
      // flight: the fifth, which waits, goes; none of the four is pushed
      // out by its own address's arrival.
      {"a fifth from one address, its four within their limits: the fifth",
       {placed(a, 10, kHello), placed(a, 700, kHello), placed(a, 600, kHandshake), placed(a, 20, kHello),
        waiting(a)}, "", CLOSE, 4},
      {"a fifth from the neighbour's own address: one of its own",
       {placed(n, 10), placed(n, 9000), placed(n, 20), placed(n, 30), waiting(n), placed(a, 9500)}, n, CLOSE, 1},
      // 16 addresses each trickle a byte every 1.5 s; none has completed a
      // step.  A peer's first connection comes.
      {"16 trickling addresses and a peer that waits: the longest stale holder",
       plus(holders(16, 4000), {waiting(n)}), "", CLOSE, 0},
      // A client in its handshake; 15 holders each sent a byte during its
      // round trip, which counts for nothing; one new connection comes.
      {"a client in its handshake, 15 stale holders and one that waits: a holder",
       plus(plus({placed(n, 30, kHello)}, holders(15, 5000)), {waiting(w)}), "", CLOSE, 1},
      // A peer whose first try stalled retries: its stalled first try goes
      // (its address holds two), not a holder.
      {"a peer's retry while its stalled first try is open: the first try",
       plus(plus(holders(15, 9000), {placed(n, 2500, kHello)}), {waiting(n)}), "", CLOSE, 15},
      // The same peer once its first try is gone is a newcomer like any
      // other: nothing counts against its address.
      {"a peer's retry after its first try was closed: a holder",
       plus(plus(holders(15, 9000), {placed(w, 500)}), {waiting(n)}), "", CLOSE, 0},
      // A flood from a pool of addresses in turn, silent connections handed
      // over after the deferred accept: some stale, some just taken in.
      {"a rotating flood, some of it stale, and a peer that waits: the longest stale",
       plus(plus(holders(8, 2900, 0, "10.0.3."), holders(8, 900, 0, "10.0.4.")), {waiting(n)}), "", CLOSE, 0},
      {"a rotating flood that has shown nothing, a peer in its handshake: the flood's longest in its step",
       plus(plus(holders(8, 1900, 0, "10.0.3."), {placed(n, 5, kHello)}), plus(holders(7, 900, 0, "10.0.4."),
                                                                             {waiting(w)})),
       "", CLOSE, 0},
      // Hosts that complete a TLS handshake on every connection, and close
      // and reopen it before it goes stale: a handshake is no evidence of
      // anything, but they are within their limits.  The peer waits for a
      // place; none of them is pushed out for it, so that their reopening
      // pushes out nobody either.
      {"16 holders that completed a handshake, refreshed before they go stale: the peer waits",
       plus(holders(16, 1500, kHandshake), {waiting(n)}), "", NOTHING, -1},
      // The peer has its place, in its handshake; a holder's reopening
      // comes.  Whatever the peer's time in its step, it is not closed for
      // the arrival; that waits.
      {"a peer in its handshake among 15 handshake holders, an arrival: it waits",
       plus(plus({placed(n, 5, kHello)}, holders(15, 1500, kHandshake)), {waiting(w)}), "", NOTHING, -1},
      {"a peer the longest in its handshake among 15 handshake holders, an arrival: it waits",
       plus(plus({placed(n, 1900, kHello)}, holders(15, 300, kHandshake)), {waiting(w)}), "", NOTHING, -1},
      {"a peer placed the longest, in its datagram, among 15 handshake holders, an arrival: it waits",
       plus(plus({placed(n, 10, kHandshake, kLimit, 1900)}, holders(15, 300, kHandshake)), {waiting(w)}), "",
       NOTHING, -1},
      // A connection keeps its place one step limit from its place, however
      // it paces its steps: a host that completes each step just within its
      // limit, or sends its datagram just in time and never reads the
      // answer, holds no longer than one that does nothing.
      {"a holder 2 s from its place, each of its steps in time, its datagram not whole: it goes",
       plus(plus({placed(n, 10, kHello)}, holders(14, 300, kHandshake)),
            {placed(a, 100, kHandshake, kLimit, 2000), waiting(w)}),
       "", CLOSE, 15},
      {"an answer not read 2 s after its place, its step begun 100 ms ago: it goes",
       plus(plus({placed(n, 10, kHello)}, holders(14, 300, kHandshake)), {answering(a, 100, 2000), waiting(w)}),
       "", CLOSE, 15},
      {"a holder 1.999 s from its place, its datagram not whole: it stays",
       plus(plus({placed(n, 10, kHello)}, holders(14, 300, kHandshake)),
            {placed(a, 100, kHandshake, kLimit, 1999), waiting(w)}),
       "", NOTHING, -1},
      {"of two stale holders, the one whose place ran out first",
       plus(plus({placed(b, 1900, kHello, kLimit, 2100)}, holders(13, 300, kHandshake)),
            {placed(a, 100, kHandshake, kLimit, 2300), placed(c, 2050, kHello, kLimit, 2050), waiting(w)}),
       "", CLOSE, 14},
      {"a peer in its handshake, 14 handshake holders and one stale: the stale one",
       plus(plus({placed(n, 5, kHello)}, holders(14, 1500, kHandshake)), {placed(a, 2001, kHandshake), waiting(w)}),
       "", CLOSE, 15},
      {"a peer in its handshake, 14 handshake holders and one that has shown nothing: that one",
       plus(plus({placed(n, 5, kHello)}, holders(14, 1500, kHandshake)), {placed(a, 500), waiting(w)}), "", CLOSE,
       15},
      // A first flight in two pieces: the first read did not complete it,
      // and the rest is still in time to come.
      {"a peer placed at once, its first flight half read, 15 handshake holders, an arrival: it waits",
       plus(plus({placed(n, 499)}, holders(15, 1500, kHandshake)), {waiting(w)}), "", NOTHING, -1},
      // Arrivals in the same pass: the places taken by newcomers not
      // stepped yet are no place for those behind them, and no newcomer is
      // closed before its first step.
      {"newcomers of the same pass fill the places: the rest wait",
       plus(plus(holders(8, 1500, kHandshake), newcomers(8)), {waiting(n)}), "", NOTHING, -1},
      {"16 newcomers of a flood: the peer behind them waits", plus(newcomers(16), {waiting(n)}), "", NOTHING, -1},
      // Beyond the waiting bound one that waits goes: of the address that
      // holds the most, the newest; of another address than the spared
      // ones.
      {"17 wait for 16 full places: the newest", plus(holders(16, 100, kHello), plus(waitings(16), {waiting(w)})),
       "", CLOSE, 32},
      {"17 wait for 16 full places, one address holds three: its newest, not the newest",
       [&] {
         std::vector<Connection> table = holders(16, 100, kHello);
         const std::vector<Connection> others = waitings(13);
         table.insert(table.end(), others.begin(), others.begin() + 5);
         table.push_back(waiting(a));
         table.push_back(waiting(a));
         table.insert(table.end(), others.begin() + 5, others.end());
         table.push_back(waiting(a));  // its newest, position 16 + 5 + 2 + 8
         table.push_back(waiting(n));
         return table;
       }(),
       "", CLOSE, 31},
      {"17 wait behind newcomers, the spared one the newest: the newest of the others",
       plus(newcomers(16), plus(waitings(16), {waiting(n)})), n, CLOSE, 31},
      // Among stale connections, the address that holds the most; among
      // those that hold as many, the one whose limit passed first.
      {"the table full and one waiting: a stale one of the address that holds the most",
       {placed(n, 9000), placed(a, 10), placed(a, 9), placed(a, 3000), placed(a, 7), placed(b, 9500),
        placed(b, 9400), placed(b, 9300), placed(c, 9999), placed(c, 9998), placed(c, 9997),
        placed("10.0.0.4", 9996), placed("10.0.0.5", 9995), placed("10.0.0.6", 9994), placed("10.0.0.7", 9993),
        placed("10.0.0.8", 9992), waiting("10.0.0.10")},
       "", CLOSE, 3},
      {"addresses that hold as many: the longest stale of them, not of a single one",
       plus(plus({placed(b, 100), placed(b, 2900), placed(a, 5000), placed(a, 2500), placed(c, 9000)},
                 holders(11, 2100)),
            {waiting(w)}),
       "", CLOSE, 2},
      // An address that holds four connections within their limits keeps
      // them while another's connection is stale.
      {"four within their limits of one address and a stale single: the single",
       plus(plus({placed(a, 1900), placed(a, 1800), placed(a, 1700), placed(a, 1600)}, holders(11, 100)),
            {placed(b, 2000), waiting(n)}),
       "", CLOSE, 15},
      // Within the place's limit, stale is its own step's limit passed: a
      // step with a shorter limit is stale once it has taken it.
      {"stale by its own limit: one 1 s into its 1 s, not one 1.5 s into its 2 s",
       plus(plus({placed(b, 1500, kHello)}, holders(14, 100, kHello)),
            {placed(a, 1000, kHello, 1000, 1500), waiting(n)}),
       "", CLOSE, 15},
      {"a refused client, its limit 0, is stale at once",
       plus(plus(holders(15, 1900, kHandshake), {placed(a, 0, kHandshake, 0)}), {waiting(n)}), "", CLOSE, 15},
      // The recorded neighbour is spared: the others' connections go, and
      // a place is made for it of theirs even when they are within their
      // limits.
      {"the recorded neighbour stale: spared, the longest stale of the others goes",
       plus({placed(n, 9000)}, plus(holders(15, 3000), {waiting(w)})), n, CLOSE, 1},
      {"the recorded neighbour stale, the others within their limits: the other waits",
       plus({placed(n, 9000)}, plus(holders(15, 1500, kHandshake), {waiting(w)})), n, NOTHING, -1},
      {"the recorded neighbour waits, 16 handshake holders: the one placed the longest goes",
       plus(plus(holders(8, 300, kHandshake), {placed(a, 10, kHandshake, kLimit, 1800)}),
            plus(holders(7, 200, kHandshake, "10.0.3."), {waiting(n)})),
       n, CLOSE, 8},
      {"the recorded neighbour waits behind others: it goes first",
       plus(holders(16, 300, kHandshake), {waiting(w), waiting(n)}), n, CLOSE, 0},
  };
  StrataStreamBounds bounds(16, 4, 16);
  for (const Case& c : cases) {
    std::set<std::string> spared;
    if (!c.neighbour.empty()) spared.insert(c.neighbour);
    const StrataStreamBounds::Choice choice = bounds.next(held(c.table), kNow, spared);
    EXPECT_EQ(c.kind, choice.kind) << c.what;
    EXPECT_EQ(c.position, choice.position) << c.what;
  }
  // When spared addresses alone hold the places, one of theirs goes for
  // another spared one, and a place is never made of them for the others.
  StrataStreamBounds two(2, 4, 16);
  const std::vector<Connection> spareds = {placed(n, 3000), placed(a, 100, kHello), waiting(a), waiting(w)};
  const auto choice = two.next(held(spareds), kNow, {n, a});
  EXPECT_EQ(CLOSE, choice.kind);
  EXPECT_EQ(0, choice.position);
  const auto other = two.next(held({placed(n, 3000), placed(a, 100, kHello), waiting(w)}), kNow, {n, a});
  EXPECT_EQ(NOTHING, other.kind);
}

// The places and the waiting places go to addresses in turn: turns lists
// the addresses given a place before the choice, the oldest first.  Every
// holder has completed its handshake and is within its limits, so that no
// place is made of it.
TEST(StrataStreamBounds, PlacesAndWaitingPlacesGoToAddressesInTurn) {
  const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3", n = "10.0.0.9";
  struct Case {
    const char* what;
    std::vector<std::string> turns;
    std::vector<Connection> table;
    StrataStreamBounds::Choice::Kind kind;
    int position;
  };
  // The holders' addresses took their places first.
  std::vector<std::string> holding;
  for (int i = 0; i < 16; ++i) holding.push_back("10.0.1." + std::to_string(i + 1));
  auto after = [&](std::vector<std::string> more) {
    std::vector<std::string> turns = holding;
    turns.insert(turns.end(), more.begin(), more.end());
    return turns;
  };
  std::vector<std::string> waiters;  // the addresses of waitings(16), in turn
  for (int i = 0; i < 16; ++i) waiters.push_back("10.0.8." + std::to_string(i + 1));
  const std::vector<Connection> full = holders(16, 100, kHandshake);
  const std::vector<Connection> free15 = holders(15, 100, kHandshake);
  const Case cases[] = {
      {"a free place: an address never placed before one placed lately", after({a}),
       plus(free15, {waiting(a), waiting(n)}), PLACE, 16},
      {"a free place: the address placed the longest ago first", after({a, b}),
       plus(free15, {waiting(b), waiting(a)}), PLACE, 16},
      {"a free place: among addresses never placed, the first to come", after({}),
       plus(free15, {waiting(a), waiting(n)}), PLACE, 15},
      {"a free place: a holder's own reopening waits behind a peer that came after it", after({}),
       plus(free15, {waiting("10.0.1.16"), waiting(n)}), PLACE, 16},
      // Beyond the waiting bound, every waiter's address holding one: the
      // address placed the most recently goes, not the arrival.
      {"16 waiters placed before, a peer arrives: the one placed the most recently", after(waiters),
       plus(full, plus(waitings(16), {waiting(n)})), CLOSE, 31},
      {"16 waiters, some placed, a peer arrives: of those placed, the most recently", after({"10.0.8.3", "10.0.8.9"}),
       plus(full, plus(waitings(16), {waiting(n)})), CLOSE, 24},
      {"16 waiters never placed, a peer arrives: the newest", after({}),
       plus(full, plus(waitings(16), {waiting(n)})), CLOSE, 32},
      {"an address that holds two waiting goes before one placed lately", after({"10.0.8.1"}),
       plus(full, plus(waitings(15), {waiting(a), waiting(a)})), CLOSE, 32},
      // A waiting connection whose host has gone holds nothing: no place,
      // no waiting place; while the places are taken it is left until its
      // time is up, unless its address is over its bound or too many such
      // wait.
      {"a waiter whose host has gone takes no free place", after({}),
       plus(free15, {gone(b), waiting(a)}), PLACE, 16},
      {"waiters whose hosts have gone, a free place: the oldest of them goes", after({}),
       plus(free15, {gone(a), gone(b)}), CLOSE, 15},
      {"16 waiters, one of whose hosts has gone, a peer arrives: it waits", after(waiters),
       plus(full, plus(waitings(15), {gone(c), waiting(n)})), NOTHING, -1},
      // It counts nothing against its address either: neither in the bound
      // of one address nor in who holds the most.
      {"an address's try whose host has gone is not counted in its bound", after({}),
       plus(holders(12, 100, kHandshake), {placed(a, 90, kHandshake), placed(a, 80, kHandshake),
                                           placed(a, 70, kHandshake), gone(a), waiting(a)}),
       PLACE, 16},
      // A peer's try that its host reset, then its retry, with 16 newer
      // waiters from other addresses beside them: the retry keeps the place
      // in line of the try before it, and the newest of the others goes.
      {"a peer's reset try and its retry behind 16 newer waiters: the newest of the others", after({}),
       plus(full, plus(plus({gone(n)}, waitings(16)), {waiting(n)})), CLOSE, 32},
      {"a free place: a peer's retry keeps the place in line of its reset try", after({}),
       plus(free15, {gone(n), waiting(a), waiting(n)}), PLACE, 17},
      {"16 waiters whose hosts have gone: they stay", after({}),
       [&] {
         std::vector<Connection> table = full;
         for (int i = 0; i < 16; ++i) table.push_back(gone("10.0.9." + std::to_string(i + 1)));
         return table;
       }(),
       NOTHING, -1},
      {"17 waiters whose hosts have gone: the oldest", after({}),
       [&] {
         std::vector<Connection> table = full;
         for (int i = 0; i < 17; ++i) table.push_back(gone("10.0.9." + std::to_string(i + 1)));
         return table;
       }(),
       CLOSE, 16},
  };
  for (const Case& c : cases) {
    StrataStreamBounds bounds(16, 4, 16);
    for (const std::string& address : c.turns) bounds.tookPlace(address);
    const StrataStreamBounds::Choice choice = bounds.next(held(c.table), kNow);
    EXPECT_EQ(c.kind, choice.kind) << c.what;
    EXPECT_EQ(c.position, choice.position) << c.what;
  }

}

// The memory of the turns holds the last 16,384 addresses given a place: an
// address is forgotten only once 16,384 others have had a place since its
// last one, the oldest first, and the memory never grows beyond that.
TEST(StrataStreamTurns, TheOldestOf16384AddressesIsForgottenFirst) {
  auto address = [](int i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  };
  StrataStreamTurns turns;
  EXPECT_EQ(0u, turns.of("10.0.0.1")) << "never placed";
  turns.take("10.200.0.1");
  turns.take("10.200.0.2");
  // The first address's many turns take no room of the others.
  for (int i = 0; i < 100; ++i) turns.take("10.200.0.1");
  const unsigned long long second = turns.of("10.200.0.2");
  EXPECT_LT(second, turns.of("10.200.0.1"));
  for (int i = 0; i < 16382; ++i) turns.take(address(i));
  EXPECT_EQ(16384u, turns.size());
  EXPECT_EQ(second, turns.of("10.200.0.2")) << "16,383 others after it: still remembered";
  turns.take(address(16382));
  EXPECT_EQ(0u, turns.of("10.200.0.2")) << "16,384 others after it: forgotten";
  EXPECT_NE(0u, turns.of("10.200.0.1")) << "only the oldest is forgotten";
  EXPECT_NE(0u, turns.of(address(16382))) << "the turn just given is kept";
  EXPECT_EQ(16384u, turns.size());
  // Forgotten, it comes back as new, and takes the place of the oldest.
  const unsigned long long oldest = turns.of("10.200.0.1");
  turns.take("10.200.0.2");
  EXPECT_EQ(0u, turns.of("10.200.0.1"));
  EXPECT_GT(turns.of("10.200.0.2"), oldest);
  EXPECT_EQ(16384u, turns.size());
  // A full round of new addresses forgets every one before them, and the
  // index still finds each of the new ones.
  for (int i = 0; i < 16384; ++i) turns.take(address(100000 + i));
  EXPECT_EQ(0u, turns.of("10.200.0.2"));
  EXPECT_EQ(0u, turns.of(address(16382)));
  for (int i = 0; i < 16384; i += 97) EXPECT_NE(0u, turns.of(address(100000 + i))) << address(100000 + i);
  EXPECT_EQ(16384u, turns.size());
}

// Takes addresses drawn from the pool in a fixed sequence and checks each
// against a plain model of the last 16,384 addresses given a place: the
// turn the address reads before its take and after it, the size, and,
// after every 8,192 takes, every address of the pool.  "" when all agreed,
// else the first difference.
std::string differenceFromModel(StrataStreamTurns& turns, const std::vector<std::string>& pool, int takes) {
  std::map<std::string, unsigned long long> turnOf;  // address -> its last turn
  std::map<unsigned long long, std::string> byTurn;  // the same, the oldest first
  unsigned long long given = 0;
  std::mt19937 pick(20240611);
  auto modelOf = [&](const std::string& address) {
    const auto found = turnOf.find(address);
    return found == turnOf.end() ? 0ULL : found->second;
  };
  auto differs = [&](int take, const std::string& address, const char* when) {
    if (turns.of(address) == modelOf(address)) return std::string();
    return "take " + std::to_string(take) + ", " + when + ": " + address + " reads turn " +
           std::to_string(turns.of(address)) + ", the model " + std::to_string(modelOf(address));
  };
  for (int i = 0; i < takes; ++i) {
    const std::string& address = pool[pick() % pool.size()];
    std::string difference = differs(i, address, "before");
    if (!difference.empty()) return difference;
    const auto found = turnOf.find(address);
    if (found != turnOf.end()) {
      byTurn.erase(found->second);
    } else if (turnOf.size() == 16384) {
      turnOf.erase(byTurn.begin()->second);
      byTurn.erase(byTurn.begin());
    }
    turnOf[address] = ++given;
    byTurn[given] = address;
    turns.take(address);
    difference = differs(i, address, "after");
    if (!difference.empty()) return difference;
    if (turns.size() != turnOf.size()) {
      return "take " + std::to_string(i) + ": " + std::to_string(turns.size()) + " remembered, the model " +
             std::to_string(turnOf.size());
    }
    if ((i + 1) % 8192 != 0) continue;
    for (const std::string& other : pool) {
      difference = differs(i, other, "sweep");
      if (!difference.empty()) return difference;
    }
  }
  return "";
}

// The index finds every address remembered, however often a forgotten one
// leaves a gap in a run of it: drawn from 24,576 addresses, about a third
// of the takes, once the memory is full, forget the oldest and close the gap
// it leaves.  Fixed seeds lay the index out the same in every run, so that
// each run meets the same collisions; the random seed of the programs is
// tried besides.
TEST(StrataStreamTurns, EveryTurnAgreesWithAPlainModelOfTheLast16384) {
  std::vector<std::string> pool;
  for (int i = 0; i < 24576; ++i) pool.push_back("172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  for (const uint64_t seed : {uint64_t{0}, uint64_t{0x2545F491}, uint64_t{0xDEECE66D}}) {
    StrataStreamTurns turns(seed);
    EXPECT_EQ("", differenceFromModel(turns, pool, 40000)) << "seed " << seed;
  }
  StrataStreamTurns seededAtRandom;
  EXPECT_EQ("", differenceFromModel(seededAtRandom, pool, 40000)) << "seeded at random";
}

// What the bounds make of the turns: an address placed, then 16,383 others,
// is still behind one never placed; once forgotten, it ranks as new.
TEST(StrataStreamBounds, AnAddressPlacedBefore16383OthersIsStillBehindANewOne) {
  const std::string a = "10.0.0.1", n = "10.0.0.9";
  const std::vector<Connection> free15 = holders(15, 100, kHandshake);
  StrataStreamBounds bounds(16, 4, 16);
  bounds.tookPlace(a);
  for (int i = 0; i < 16383; ++i) bounds.tookPlace("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  const auto remembered = bounds.next(held(plus(free15, {waiting(a), waiting(n)})), kNow);
  EXPECT_EQ(PLACE, remembered.kind);
  EXPECT_EQ(16, remembered.position) << "a still remembered, behind an address never placed";
  bounds.tookPlace("10.2.0.1");
  const auto forgotten = bounds.next(held(plus(free15, {waiting(a), waiting(n)})), kNow);
  EXPECT_EQ(PLACE, forgotten.kind);
  EXPECT_EQ(15, forgotten.position) << "a forgotten: the first to come";
}

// The recorded neighbour's second connection, while the pass's newcomers
// fill every other place: its first one, within its limits, is not closed
// before the newcomers have been stepped (one of them may show nothing);
// with no other address placed, one of its own goes.
TEST(StrataStreamBounds, TheSparedNeighbourWaitsForThePassesNewcomers) {
  const std::string n = "10.0.0.9";
  StrataStreamBounds bounds(16, 4, 16);
  const auto choice = bounds.next(held(plus(plus({placed(n, 300, kHello)}, newcomers(15)), {waiting(n)})), kNow, {n});
  EXPECT_EQ(NOTHING, choice.kind);
  StrataStreamBounds two(2, 4, 16);
  const auto own = two.next(held({placed(n, 300, kHello), placed(n, 200, kHello), waiting(n)}), kNow, {n});
  EXPECT_EQ(CLOSE, own.kind);
  EXPECT_EQ(0, own.position);
}

// While a connection waits, the owner asks again when a placed connection
// that could make room for it goes stale or has shown nothing, and not
// before.
TEST(StrataStreamBounds, TheNextChangeIsWhenAPlacedConnectionGoesStale) {
  StrataStreamBounds bounds(16, 4, 16);
  const std::string n = "10.0.0.9";
  EXPECT_EQ(STRATA_NO_DEADLINE, bounds.nextChange(held(holders(16, 1500, kHandshake)), kNow))
      << "nothing waits";
  // holders(16, 1500, ...): the first began its step 1500 ms before now.
  EXPECT_EQ(kNow + 500, bounds.nextChange(held(plus(holders(16, 1500, kHandshake), {waiting(n)})), kNow));
  EXPECT_EQ(kNow + 500,
            bounds.nextChange(held(plus(plus({newcomer("10.0.0.1")}, holders(15, 1500, kHandshake)), {waiting(n)})),
                              kNow))
      << "a newcomer is asked about after its step";
  EXPECT_EQ(kNow + 200, bounds.nextChange(held(plus(plus({placed("10.0.0.1", 300)}, holders(15, 1500, kHandshake)),
                                                    {waiting(n)})),
                                          kNow))
      << "a first flight not whole yet has shown nothing once its time is up";
  EXPECT_EQ(kNow + 100,
            bounds.nextChange(held(plus(plus({placed("10.0.0.1", 100, kHandshake, kLimit, 1900)},
                                              holders(15, 1000, kHandshake)),
                                         {waiting(n)})),
                              kNow))
      << "a datagram not whole is stale a step limit after its place";
  // The spared neighbour's connection never makes room for another's.
  EXPECT_EQ(kNow + 501, bounds.nextChange(held(plus(plus({placed(n, 1800, kHello)}, holders(15, 1499, kHandshake)),
                                                    {waiting("10.0.2.1")})),
                                          kNow, {n}));
}

// While the relay bridges a client the table's clocks stand still, the
// place's as well as the step's: a holder placed before a bridge of 5 s is
// as fresh after it as it was before, and the next arrival waits.  Were
// only the step's clock to stand, the place's 2 s would run out during the
// bridge and every holder would be stale at once.  16 holders, each placed
// at t and a step further at t + 500 (its ClientHello answered); the bridge
// stands their clocks, and a peer that arrives after it waits for a place.
TEST(StrataStreamBounds, ABridgeStandsThePlacesClockWithTheSteps) {
  struct Case {
    const char* what;
    long long bridge;      // how long the clocks stood
    long long placedFor;   // the holders' time since their place, the bridge left out
    StrataStreamBounds::Choice::Kind kind;
    int position;
  };
  const Case cases[] = {
      {"no bridge, 1.999 s from the place: within its limits", 0, 1999, NOTHING, -1},
      {"no bridge, 2 s from the place: stale", 0, 2000, CLOSE, 0},
      {"a bridge of 5 s, 1 s from the place besides it: within its limits", 5000, 1000, NOTHING, -1},
      {"a bridge of 5 s, 1.999 s from the place besides it: within its limits", 5000, 1999, NOTHING, -1},
      {"a bridge of 5 s, 2 s from the place besides it: stale", 5000, 2000, CLOSE, 0},
  };
  const strata_deadline t = kNow;
  for (const Case& c : cases) {
    StrataStreamBounds bounds(16, 4, 16);
    std::vector<StrataStreamBounds::Held> held;
    for (int i = 0; i < 16; ++i) {
      StrataStreamStep step;
      step.begin(0, t);
      step.tried();
      step.begin(1, t + 500);
      step.stood(c.bridge);
      held.push_back(step.held("10.0.1." + std::to_string(i + 1)));
    }
    held.push_back(StrataStreamStep().held("10.0.0.9"));
    const strata_deadline now = t + c.bridge + c.placedFor;
    const StrataStreamBounds::Choice choice = bounds.next(held, now);
    EXPECT_EQ(c.kind, choice.kind) << c.what;
    EXPECT_EQ(c.position, choice.position) << c.what;
    if (c.kind == NOTHING) {
      EXPECT_EQ(t + c.bridge + kLimit, bounds.nextChange(held, now)) << c.what << ": asked again when they go stale";
    }
  }
}

// The arrivals that a peer's own connect sets off: hosts that hold every
// place with connections that have completed a handshake, each closed and
// reopened by its host every 1.5 s, and reopened at once when the table
// closes it.  A peer connects; every connection that the table closes comes
// back at once as an arrival, judged in the same pass, before the peer's
// next step.  The peer is never the one closed, and takes the first place
// that a holder's own refreshing frees.
TEST(StrataStreamBounds, APeerIsNeverClosedByTheArrivalsItsOwnConnectSetsOff) {
  struct Entry {
    std::string address;
    StrataStreamStep step;
  };
  StrataStreamBounds bounds(16, 4, 16);
  std::vector<Entry> table;
  strata_deadline now = kNow;
  auto arrive = [&](const std::string& address) { table.push_back({address, StrataStreamStep()}); };
  // The holders' steps: a place, the ClientHello answered, the handshake.
  auto handshaken = [&](Entry& entry) {
    entry.step.tried();
    entry.step.begin(1, now);
    entry.step.begin(2, now);
  };
  int reopened = 0;
  bool peerClosed = false;
  // The owner's loop: each closed holder is opened again at once.
  auto keep = [&] {
    for (int choices = 0; choices < 1000; ++choices) {
      std::vector<StrataStreamBounds::Held> held;
      for (const Entry& entry : table) held.push_back(entry.step.held(entry.address));
      const auto choice = bounds.next(held, now);
      if (choice.kind == StrataStreamBounds::Choice::NOTHING) return;
      Entry& chosen = table[static_cast<size_t>(choice.position)];
      if (choice.kind == StrataStreamBounds::Choice::PLACE) {
        chosen.step.begin(0, now);
        continue;
      }
      const std::string address = chosen.address;
      table.erase(table.begin() + choice.position);
      if (address == "peer") {
        peerClosed = true;
        return;
      }
      arrive(address);
      ++reopened;
    }
    FAIL() << "the choices did not end";
  };
  for (int i = 0; i < 16; ++i) {
    arrive("10.0.1." + std::to_string(i + 1));
    keep();
    handshaken(table.back());
    now += 90;  // their refreshing is spread over 1.5 s
  }
  // The peer connects and waits: nothing is closed for it.
  arrive("peer");
  keep();
  EXPECT_EQ(0, reopened);
  ASSERT_FALSE(table.back().step.placed());
  // The oldest holder refreshes: its host closes it and opens it again.
  // The peer, which came first, takes the place; the holder waits.
  now += 100;
  table.erase(table.begin());
  arrive("10.0.1.1");
  keep();
  auto peer = std::find_if(table.begin(), table.end(), [](const Entry& e) { return e.address == "peer"; });
  ASSERT_NE(table.end(), peer);
  ASSERT_TRUE(peer->step.placed());
  EXPECT_FALSE(table.back().step.placed()) << "the refreshed holder waits";
  // Its first step answers its ClientHello; meanwhile each holder in turn
  // refreshes, and every arrival is judged before the peer's next step.
  peer->step.tried();
  peer->step.begin(1, now);
  for (int i = 0; i < 15 && !peerClosed; ++i) {
    now += 50;
    table.erase(table.begin());
    arrive("10.0.1." + std::to_string(i + 2));
    keep();
  }
  EXPECT_FALSE(peerClosed) << "the peer was closed for a holder's arrival";
  EXPECT_EQ(0, reopened) << "a holder within its limits was closed";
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

// A waiting connection whose host has reset it, or ended its side of a TLS
// stream before the handshake, has gone; a plain one whose host ended its
// side may still wait for its answer, and one still open has not gone.
TEST_F(StrataStreamStepTest, AWaitingConnectionWhoseHostLeftHasGone) {
  struct Case {
    const char* what;
    bool tls;
    int end;  // what the host does after its first bytes: 0 nothing, SHUT_WR, or -1 a reset
    bool gone;
  };
  const Case cases[] = {
      {"TLS, open", true, 0, false},
      {"TLS, its side ended", true, SHUT_WR, true},
      {"TLS, reset", true, -1, true},
      {"plain, open", false, 0, false},
      {"plain, its side ended", false, SHUT_WR, false},
      {"plain, reset", false, -1, true},
  };
  for (const Case& c : cases) {
    int client = make_internettcpclient_socket_timed("127.0.0.1", port_, strata_deadline_after(2000));
    ASSERT_GE(client, 0);
    ASSERT_EQ(1, send(client, "\x16", 1, 0));
    strata_stream stream;
    acceptOne(&stream, c.tls ? server_ : nullptr);
    EXPECT_FALSE(strata_stream_gone(stream)) << c.what << ", before the host's end";
    if (c.end == SHUT_WR) {
      shutdown(client, SHUT_WR);
    } else if (c.end < 0) {
      linger reset = {1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(client);
      client = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.gone, strata_stream_gone(stream)) << c.what;
    if (client >= 0) close(client);
    strata_stream_close(&stream);
  }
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
