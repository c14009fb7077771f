// The bounds of a table of connections that a single-threaded program serves
// side by side (see strata_stream in Cstylecode.h), the choice of what to do
// when a new connection finds no place, and the kernel's deferred accept in
// front of the table.
//
// Any host can open connections faster than a peer that behaves, has more
// addresses than the table has places, trickles bytes, resets what it opened
// and completes a TLS handshake on every connection.  Until a peer has
// proved who it is, nothing it sends counts for more than its first flight;
// what is left to go by is the steps a connection completes in time, and
// its source address.  So:
//
//   - A connection is in one step of its exchange at a time (the owner names
//     its steps and says when one is complete, StrataStreamStep); a step has
//     a limit, past which the connection is stale, whatever it trickles.
//     The place itself has that limit too: a connection is stale
//     STEP_MILLISECONDS after it took its place, however it paced its
//     steps, so that a host that completes each step just in time, or sends
//     its datagram just in time and never reads the answer, holds a place
//     no longer than one that sends nothing.  A peer's handshake and
//     datagram take milliseconds, and an answer to a peer without a session
//     is mostly short, written whole at once, and ends the connection;
//     one can be long (an unknown function is echoed, up to about 64 KB),
//     and what bounds a host that never reads it is the place's limit, not
//     the answer's length.  Only the spared (below) have long answers as a
//     rule, and they are closed for each other alone.
//   - One that has been stepped and has not completed its first step (a
//     ClientHello answered; without TLS, the datagram) within
//     WHOLE_FLIGHT_MILLISECONDS has shown nothing.  A newcomer, placed and
//     not stepped yet, is never closed.  Every other connection within its
//     limits ranks the same: a TLS handshake, which anyone can make, earns
//     nothing.
//   - maxTotal places; a connection that finds none free waits, unstepped
//     (at most maxWaiting).  A place is made for it only of one that has had
//     its chance: a stale one (of the address that holds the most, stale the
//     longest), else one that has shown nothing (the longest in its step).
//     So a peer in its handshake is never closed by the arrivals that its
//     own connect sets off.
//   - Places and waiting places go to addresses in turn.  A free place goes
//     to the waiting connection whose address had a place the longest ago
//     (never first, among equals the address that came to wait first);
//     beyond the waiting bound the address that holds the most loses its
//     newest, among equals the address placed the most recently, then the
//     one that came to wait the last.  A peer is so never refused at its
//     accept while an address placed after it waits, and waits only for
//     addresses that have waited longer for their turn.  The turns of the
//     last 16,384 addresses placed are remembered (StrataStreamTurns).
//   - A waiting connection whose host has gone holds nothing and counts
//     nothing: no place, no waiting place, nothing against its address.
//     Its address keeps the place in line it had, so that a peer whose
//     try was reset and that tries again at once is not behind those that
//     came after its first try, as long as its gone try is kept: once
//     maxWaiting later gone waiters come after it, the oldest gone goes,
//     and the place in line with it.  While every place is taken it is left
//     until its time is up, not closed at once, which would only start the
//     next connection of a host that reopens whatever is closed (at most
//     maxWaiting such; beyond, the oldest goes); a free place that no live
//     one waits for closes it.  The owner asks the kernel whether a waiting
//     connection's host has gone before each round of choices.  A table so
//     holds at most maxTotal + 2 × maxWaiting connections, and one more for
//     the moment between an accept and the choice that follows it.
//   - An address holds at most maxPerAddress live connections, placed or
//     waiting; over that it loses a stale one, else one that has shown
//     nothing, else its newest that waits, else the one placed the longest.
//
// What remains is capacity, and the law of it holds for any hosts: each
// place that comes free goes to an address never placed, if one waits, so
// hosts that keep a never-placed address waiting for every place that comes
// free, and hold what they take within its limits, keep a new peer out;
// nothing short of evidence of who it is tells it from them.  Places come
// free about 8 a second however the hosts pace what they hold (measured
// with tests/bench/capacity.py: release build, the program and the hosts on
// the same 2 cores, every place held until the bounds close it, under
// canned ClientHellos, handshakes dripped 1.7 s a step, and a datagram sent
// just in time whose answer is never read), so such hosts need about 8 new
// addresses a second: hosts that kept 20 never-placed connections waiting
// and brought 8 to 9 new addresses a second let no first attach through
// while a /24 lasted (from 2.7 s to 26.7 s).  The bench's own rows are
// kinder, for its newcomers come paced and are never retried: peerlink's
// first attaches stay at 18 of 20 or more up to about 9 new addresses a
// second under canned holders and 10 under dripped ones; the relay's new
// clients, at 11 of 12 or more, up to 4 a second under canned holders,
// whose places come free there 5 to 6 a second since the clocks stand still
// while a bridge runs, and 8 under dripped ones.
//
// An address that had a place passes for new again once 16,384 other
// addresses have had one after it (StrataStreamTurns): a host that owns
// more than 16,384 routed addresses gets each a place once in seconds
// (17,000 in 4 to 7 s, measured) and then holds what it takes with no new
// address at all, keeping first attaches out (0 of 20, and the relay's
// new clients 0 of 12) for as long as it holds, at 1 to 2 % of a core.
// What bars that is owning so many addresses, not time.
//
// A peer given a place a moment ago waits one turn of all the addresses
// that wait, each of which had its place before it, so its wait grows with
// the hosts' addresses: among 60 addresses that hold or wait, and no new
// one, 8 s between its answers; about 32 s among a /24's; among 16,000
// about 2,000 s (no answer in 120 s, measured).  A peer never placed is
// answered at once while the hosts bring no new address.
//
// An owner may name spared addresses (peerlink's recorded neighbour, the
// relay's clients whose certificate verified lately): they take the first
// free place, have one made for them of another address's connection (the
// one placed the longest, once the pass's newcomers have been stepped), and
// are closed for each other alone.
//
// A choice looks at each connection once and reads no clock: the owner
// gives all its choices one reading.  Each places or closes one connection,
// and the owner asks again until there is nothing left to do, so that the
// choices end however slow the CPU.
#ifndef LIBSTRATA_STREAMBOUNDS_H
#define LIBSTRATA_STREAMBOUNDS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libstrata/Cstylecode.h"

// The turns of the addresses given a place: which address had its last
// place the longest ago.  Hosts that cycle through fewer addresses than it
// remembers never make one that had a place look like one never placed:
// an address is forgotten only once kRemembered other addresses have had a
// place since its last one, the oldest first.  A host that owns more than
// 16,384 routed addresses (a /18 is not enough) gets past it: each of them
// given a place once, which takes seconds (17,000 in 4 to 7 s, measured),
// makes the first ones pass for new again.  What bars that is the number
// of addresses a host must own, not the time it takes.
//
// Compact, since it is kept whatever the hosts do: an entry is the IPv4
// address, its turn and its neighbours in the order of the turns (16
// bytes), found through an open-addressing index of two slots an entry (4
// bytes an entry).  Full, 16,384 entries take 320 KiB; a turn given or
// looked up is a hash and a few probes.  The index's hash is seeded at
// random, so that no host can choose addresses that crowd one run of it.
class StrataStreamTurns {
 public:
  static constexpr size_t kRemembered = 16384;

  StrataStreamTurns();
  explicit StrataStreamTurns(uint64_t seed);
  // The address took a place: its turn is the newest.
  void take(const std::string& address);
  // The number of the address's last turn, 0 when it has had none (or it
  // was forgotten): lower is longer ago.
  unsigned long long of(const std::string& address) const;
  // How many addresses are remembered.
  size_t size() const { return entries_.size(); }

 private:
  static constexpr uint16_t kNone = 0xFFFF;
  static constexpr int kIndexBits = 15;
  static constexpr size_t kIndexSlots = size_t{1} << kIndexBits;
  static_assert(kIndexSlots >= 2 * kRemembered && kRemembered < kNone, "the index and its links");
  struct Entry {
    uint32_t address;
    uint16_t older;   // the entry whose turn came before, kNone for the oldest
    uint16_t newer;   // the one whose turn came after, kNone for the newest
    unsigned long long turn;
  };
  static uint32_t keyOf(const std::string& address);
  size_t home(uint32_t key) const;
  // The slot of the index that holds the key, or the free one where it goes.
  size_t slotOf(uint32_t key) const;
  void unlink(uint16_t entry);
  void append(uint16_t entry);
  // Takes the key out of the index, closing the gap behind it.
  void unindex(uint32_t key);

  std::vector<Entry> entries_;
  std::vector<uint16_t> index_;
  uint16_t oldest_ = kNone;
  uint16_t newest_ = kNone;
  unsigned long long turns_ = 0;
  uint64_t seed_;
};

class StrataStreamBounds {
 public:
  // How long a connection may take for one step of its exchange, and for
  // all of them from its place, before it is stale.  A peer on the
  // controllers' network sends its first flight with its connect and
  // answers each flight of ours within a round trip and its own
  // computation: milliseconds, a few hundred at worst for a loaded
  // controller that signs a handshake.  The clock also runs while this
  // program is busy with another connection (a datagram that waits for the
  // database manager) or slow (the sanitizer build): 2 s leaves room for
  // all of that, and is short beside the 10 s deadline of a connection
  // from its accept.
  static constexpr int STEP_MILLISECONDS = 2000;
  // How long a stepped connection's first flight may take to come whole
  // before it has shown nothing.  A peer sends its first flight at once,
  // but a large one (a ClientHello with many extensions) comes in several
  // segments, and one of them may wait for the peer's stack: an
  // acknowledgement a round trip away, delayed by up to 200 ms.  Counted in
  // time rather than in steps, since how often a connection is stepped is
  // the owner's business (the relay steps every placed one at each pass)
  // and says nothing of the peer.
  static constexpr int WHOLE_FLIGHT_MILLISECONDS = 500;
  // The kernel's deferred accept (see strata_defer_accept): how long a
  // connection that sends nothing waits in the kernel's queue.
  static constexpr int DEFER_ACCEPT_SECONDS = 3;

  // One accepted connection as the bounds see it.
  struct Held {
    std::string address;        // the source address
    bool waiting;               // accepted, waiting for a place
    strata_deadline placedAt;   // when it took its place
    strata_deadline stepSince;  // when its current step began
    int stepLimit;              // how long that step may take
    int completed;              // the steps it has completed since it took its place
    bool newcomer;              // placed, not stepped yet
    bool gone = false;          // waiting, and its host has gone (strata_stream_gone)
  };

  // What the owner does next: nothing, close the connection at position,
  // or give it a place (it waits: its first step begins now).
  struct Choice {
    enum Kind { NOTHING, CLOSE, PLACE };
    Kind kind;
    int position;
  };

  StrataStreamBounds(int maxTotal, int maxPerAddress, int maxWaiting);

  // The next thing to do so that the table keeps its bounds and the
  // connections that wait get the places that can be had (see above).
  // spared names the addresses whose connections only their own can push
  // out.  The owner does it and asks again until the answer is NOTHING;
  // when it gives a place, it tells tookPlace.
  Choice next(const std::vector<Held>& held, strata_deadline now,
              const std::set<std::string>& spared = std::set<std::string>()) const;

  // A connection of that address took a place: its address had its turn.
  void tookPlace(const std::string& address) { turns_.take(address); }

  // While a connection waits, the instant after now at which a placed one
  // that could make room for it goes stale or has shown nothing: the owner
  // asks again then, without any connection having moved.
  // STRATA_NO_DEADLINE when none.
  strata_deadline nextChange(const std::vector<Held>& held, strata_deadline now,
                             const std::set<std::string>& spared = std::set<std::string>()) const;

  int maxTotal() const { return maxTotal_; }
  int maxPerAddress() const { return maxPerAddress_; }
  int maxWaiting() const { return maxWaiting_; }

 private:
  // What the choices go by, per address: how many connections it holds,
  // placed or waiting (those whose host has gone count nothing), and when
  // it came to wait: the position of its first waiting connection, one
  // whose host has gone included, so that a peer that tries again at once
  // keeps the place in line of the try its host reset.
  struct Tally {
    std::map<std::string, int> counts;
    std::map<std::string, size_t> since;
  };
  static Tally tally(const std::vector<Held>& held);
  // The one that waits next in line: a spared address's first, else the
  // one whose address had its turn the longest ago (among equals the
  // address that came to wait first); -1 when none waits.
  int firstWaiting(const std::vector<Held>& held, const Tally& tally, const std::set<std::string>& spared) const;
  // Beyond the waiting bound, the one that waits that goes: of another
  // address than the spared ones where there is one; of the address that
  // holds the most, among equals of the one that had its turn the most
  // recently, then of the one that came to wait the last, and its newest.
  int lastWaiting(const std::vector<Held>& held, const Tally& tally, const std::set<std::string>& spared) const;
  // The placed connections that may be closed to make room for the one at
  // position waiting: the other addresses', or, when the waiting one is
  // spared and no other address holds one, the spared ones'.
  static std::vector<size_t> makingRoom(const std::vector<Held>& held, size_t waiting,
                                        const std::set<std::string>& spared);
  // Whether a placed connection has been stepped, has not completed its
  // first step and has had the time for its first flight to come whole.
  static bool showedNothing(const Held& entry, strata_deadline now);
  // When a placed connection goes stale: its step's limit after the step
  // began, or STEP_MILLISECONDS after its place, whichever comes first.
  static strata_deadline staleAt(const Held& entry);
  // Of the placed connections at the given positions, one that has had its
  // chance: a stale one (of the address that holds the most, the one whose
  // limit passed first), else one that has shown nothing (the longest in
  // its step); -1 when every one is within its limits and has completed
  // its first step or is still in time for it.
  static int spent(const std::vector<Held>& held, const std::vector<size_t>& among,
                   const std::map<std::string, int>& counts, strata_deadline now);
  // Of the placed connections at the given positions that have been
  // stepped, the one placed the longest; -1 when none.
  static int longestPlaced(const std::vector<Held>& held, const std::vector<size_t>& among);

  int maxTotal_;
  int maxPerAddress_;
  int maxWaiting_;
  StrataStreamTurns turns_;
};

// The step a connection is in, for the bounds: whether it waits for a
// place, which step it is in (the owner's own numbering), since when, and
// its limit.  A connection waits from its accept until the owner begins its
// first step, when it takes its place; the owner begins each next step when
// the step before is complete.
class StrataStreamStep {
 public:
  void begin(int step, strata_deadline now, int limit = StrataStreamBounds::STEP_MILLISECONDS) {
    if (placed_) {
      ++completed_;
    } else {
      placed_ = true;
      placedAt_ = now;
    }
    step_ = step;
    since_ = now;
    limit_ = limit;
  }
  // The owner has stepped the connection, whatever came of it: it is no
  // newcomer any more.
  void tried() { tried_ = true; }
  // The table's clocks stood still for that long (the relay's, while it
  // bridges a client): the step's clock stood with them.
  void stood(long long milliseconds) {
    since_ += milliseconds;
    placedAt_ += milliseconds;
  }

  // The owner found the host of the waiting connection gone
  // (strata_stream_gone).
  void left() { gone_ = true; }

  // As the bounds see it, from the given address.
  StrataStreamBounds::Held held(const std::string& address) const {
    return {address, !placed_, placedAt_, since_, limit_, completed_, !tried_, gone_ && !placed_};
  }
  bool placed() const { return placed_; }
  int step() const { return step_; }

 private:
  int step_ = 0;
  strata_deadline placedAt_ = 0;
  strata_deadline since_ = 0;
  int limit_ = StrataStreamBounds::STEP_MILLISECONDS;
  int completed_ = 0;
  bool placed_ = false;
  bool tried_ = false;
  bool gone_ = false;
};

// Whether the TLS server side of a stream has answered the client's first
// flight: bytes of its own have crossed the socket (never, for a plain
// stream).  The first flight of a TLS connection is complete then.
bool strata_stream_answered(const strata_stream& stream);

// Whether the host of a stream that waits for a place has gone: it reset
// the connection, or ended its side of a TLS stream before the handshake,
// which can then never complete.  A plain stream whose host ended its side
// may still hold a whole datagram that waits for its answer: it has not
// gone.  Asks the kernel, without waiting.
bool strata_stream_gone(const strata_stream& stream);

// Switches on the kernel's deferred accept (TCP_DEFER_ACCEPT) on a listening
// socket, for DEFER_ACCEPT_SECONDS: a connection is handed to the program
// only once its first bytes have arrived.  Every peer of these programs
// speaks first, so a peer's first flight is there at its accept and its
// first step completes at its first step in the table, while a connection
// that sends nothing waits in the kernel's queue (SYN-RECV) instead of
// taking a place in the table.  After the limit Linux hands such a
// connection over all the same (it sends its SYN-ACK again and takes the
// client's answer); the program then sees a silent connection, stale after
// its first step's limit, that has waited 3 s already: its own 10 s
// deadline starts only at its accept.  Linux rounds the limit up to its
// SYN-ACK retransmissions (after 1 s, then 2 s more): 3 s is two of them.
// 0, or -1 with errno when the socket refused.
int strata_defer_accept(int listener);

// Some failures of accept outlast the connection that met them: a full
// descriptor table (EMFILE, ENFILE) and the kernel short of memory for a
// new socket (ENOBUFS, ENOMEM).  The kernel leaves the connection in the
// queue, the listening socket stays readable and the next accept fails the
// same way, so a loop that kept watching it would spin.  The owner stops watching it
// for a while instead, and logs it once a minute.  Every listening socket
// of the programs rests so: peerlink's port, the relay's and the commands
// endpoint of the gateway handler.
class StrataAcceptPause {
 public:
  // The longest the listening socket goes unwatched: a descriptor or memory
  // freed by something else than the owner's own connections is seen
  // within it.
  static constexpr int PAUSE_MILLISECONDS = 1000;

  // Whether a failed accept's errno is one of those above.  The others
  // belong to the connection that the failed accept took off the queue (one
  // aborted, a network error passed on): the next accept may succeed.
  static bool persists(int code);
  // After an accept that failed so: the pause starts; true when it may be
  // logged (once a minute).
  bool start(strata_deadline now);
  // The owner let a connection go: its descriptor and buffers are free
  // again, and the socket is watched at once.
  void end() { until_ = STRATA_NO_DEADLINE; }
  // Whether the listening socket is unwatched now (the pause ends by itself
  // at its time).
  bool paused(strata_deadline now);
  // The end of the pause, STRATA_NO_DEADLINE when none runs.
  strata_deadline until() const { return until_; }

 private:
  static constexpr int kLogIntervalMilliseconds = 60000;
  strata_deadline until_ = STRATA_NO_DEADLINE;
  strata_deadline lastLogged_ = STRATA_NO_DEADLINE;
};

#endif
