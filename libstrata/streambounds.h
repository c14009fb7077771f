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
//     (never first, among equals the first to come); beyond the waiting
//     bound the address that holds the most loses its newest, among equals
//     the address placed the most recently.  A peer is so never refused at
//     its accept while an address placed after it waits, and waits only for
//     addresses that have waited longer for their turn: a host must bring
//     an address never placed for each place it takes while the peer waits.
//   - A waiting connection whose host has gone holds nothing: no place, no
//     waiting place.  While every place is taken it is left until its time
//     is up, not closed at once, which would only start the next connection
//     of a host that reopens whatever is closed (at most maxWaiting such;
//     beyond, the oldest goes); a free place that no live one waits for
//     closes it.
//   - An address holds at most maxPerAddress connections, placed or
//     waiting; over that it loses one whose host has gone, else a stale
//     one, else one that has shown nothing, else its newest that waits,
//     else the one placed the longest.
//
// What remains is capacity: hosts that bring fresh addresses as fast as
// places come free, and hold what they take within its limits, keep a new
// peer out; nothing short of evidence of who it is tells it from them.
// Measured in the sandbox on 2 busy cores against peerlink's first attach,
// 4 addresses holding the places with canned ClientHellos: waiters from
// addresses never placed, 4, 8 or 16 new a second, let 20 of 20 through,
// 32 a second 1 of 20 (the runner at 2 to 7 % of a core); the relay served
// 12 of 12 new clients at 8 a second, 6 of 12 at 32.  From a /24's 254
// addresses at 32 a second, first attaches got through again (8 of 8) once
// each had had its place, about 30 s on.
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

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "libstrata/Cstylecode.h"

class StrataStreamBounds {
 public:
  // How long a connection may take for one step of its exchange before it
  // is stale.  A peer on the controllers' network sends its first flight
  // with its connect and answers each flight of ours within a round trip
  // and its own computation: milliseconds, a few hundred at worst for a
  // loaded controller that signs a handshake.  A step's clock also runs
  // while this program is busy with another connection (a datagram that
  // waits for the database manager) or slow (the sanitizer build): 2 s
  // leaves room for all of that, and is short beside the 10 s that a
  // connection may keep its place at all.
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
  // The addresses whose last turn is remembered (see the head of this
  // file): more than the 254 hosts of a /24, which one link gives a host
  // at most.  An entry is an address and a number in two maps, under 200
  // bytes with the allocator's own, so under 200 KiB in all; a place given
  // costs a look-up and two map writes.  An entry outlasts a peer's whole
  // wait (10 s) unless 1,024 places are given meanwhile, each to an address
  // never placed before.
  static constexpr size_t kRememberedTurns = 1024;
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
  void tookPlace(const std::string& address);

  // While a connection waits, the instant after now at which a placed one
  // that could make room for it goes stale or has shown nothing: the owner
  // asks again then, without any connection having moved.
  // STRATA_NO_DEADLINE when none.
  strata_deadline nextChange(const std::vector<Held>& held, strata_deadline now,
                             const std::set<std::string>& spared = std::set<std::string>()) const;

  // Whether a closing for that address may be logged now: the first time,
  // and then once a minute, so that a flood cannot flood the log too.
  bool mayLog(const std::string& address);

  int maxTotal() const { return maxTotal_; }
  int maxPerAddress() const { return maxPerAddress_; }
  int maxWaiting() const { return maxWaiting_; }

 private:
  static constexpr int kLogIntervalMilliseconds = 60000;
  // Beyond this many remembered addresses, those not logged for a minute
  // are forgotten: the memory of the log rate stays small too.
  static constexpr size_t kRememberedAddresses = 64;

  // The number of the address's last turn, 0 when it has had none (or it
  // was forgotten): lower is longer ago.
  unsigned long long turnOf(const std::string& address) const;
  // The one that waits next in line: a spared address's first, else the
  // one whose address had its turn the longest ago (among equals the
  // first); -1 when none waits.
  int firstWaiting(const std::vector<Held>& held, const std::set<std::string>& spared) const;
  // Beyond the waiting bound, the one that waits that goes: of another
  // address than the spared ones where there is one; of the address that
  // holds the most, among equals of the one that had its turn the most
  // recently, and then the newest.
  int lastWaiting(const std::vector<Held>& held, const std::map<std::string, int>& counts,
                  const std::set<std::string>& spared) const;
  // The placed connections that may be closed to make room for the one at
  // position waiting: the other addresses', or, when the waiting one is
  // spared and no other address holds one, the spared ones'.
  static std::vector<size_t> makingRoom(const std::vector<Held>& held, size_t waiting,
                                        const std::set<std::string>& spared);
  // Whether a placed connection has been stepped, has not completed its
  // first step and has had the time for its first flight to come whole.
  static bool showedNothing(const Held& entry, strata_deadline now);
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
  std::map<std::string, strata_deadline> lastLogged_;
  // The turns: the last turn of each remembered address, and the addresses
  // by turn, so that the one whose turn is the oldest is forgotten first.
  unsigned long long turns_ = 0;
  std::unordered_map<std::string, unsigned long long> turnOf_;
  std::map<unsigned long long, std::string> byTurn_;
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
