// The bounds of a table of connections that a single-threaded program serves
// side by side (see strata_stream in Cstylecode.h), the choice of what to do
// when a new connection finds no place, and the kernel's deferred accept in
// front of the table.
//
// Any host can open connections faster than a peer that behaves, an
// attacker has more addresses than the table has places, trickles bytes to
// look busy, changes its address at will and completes a TLS handshake on
// every connection if that helps it.  So a connection ranks only by what an
// outside host cannot produce at will, and nothing it sends on a connection
// counts for more than its first flight:
//
//   - A connection is in one step of its exchange at a time (its first
//     flight, its TLS handshake, its datagram, its response: the owner names
//     its steps and says when one is complete, StrataStreamStep), and each
//     step has a limit.  A connection still in its step after that limit is
//     stale.  Only completing the step starts the clock of the next: bytes
//     that trickle in meanwhile change nothing, so a connection that
//     trickles is as stale as one that is silent.
//   - A connection that has not completed its first step yet (a ClientHello
//     the owner has answered; without TLS, the datagram) has shown nothing
//     at all.  Every other connection within its limits ranks the same: a
//     completed TLS handshake, which anyone can make, earns nothing more.
//   - The table has maxTotal places.  A connection accepted while none is
//     free waits, unstepped and unwatched, for one (at most maxWaiting wait;
//     beyond that, of the address that holds the most, the newest that
//     waits is closed).  A place is made for the first that waits by
//     closing a stale connection (of the address that holds the most, the
//     one stale the longest), else one that has shown nothing since it was
//     stepped (the longest in its step); never one within its limits that
//     has completed its first step.  So a peer in
//     its handshake is never closed by the arrivals that its own connect
//     sets off: hosts that reopen at once whatever is closed, or that close
//     and reopen their own connections before they go stale, take places
//     only as they come free, in turn with everyone else, and a peer that
//     came waits behind only those that came before it.
//   - A connection that has just taken its place has had no chance to show
//     its first flight (the deferred accept has put it in its socket
//     already): it is never closed before its first step.
//   - Each source address may hold at most maxPerAddress connections,
//     placed or waiting; when a new one takes it over, that address loses
//     one of its own: a stale one, else one that has shown nothing, else the
//     newest that waits, else the one placed the longest.
//   - Nothing counts against an address but the connections it holds now:
//     a peer closed once is a newcomer like any other at its next try, and
//     an attacker that rotates its addresses gains nothing over one that
//     keeps them.
//
// What remains is capacity: without evidence of who a peer is, the places
// and the waiting places are shared by everyone.  Hosts that hold more
// connections than both together, each within its limits, push a new peer
// out at its accept.  Measured on 2 busy cores in the sandbox against
// peerlink's first attach: 32 addresses with one connection each that
// completes a TLS handshake and is closed and reopened every 1.5 s (about
// 20 connections a second, the runner at 1 to 5 % of a core) let 4 of 20
// through in the release build and none in the sanitizer build; 16 such
// addresses and bursts of 16 connections every 0.2 s from 16 others (about
// 90 a second, 2 to 12 % of a core), 4 of 20 and none.  The relay, whose
// places come free as fast as it refuses a handshake, served 12 of 12 new
// clients among 32 addresses completing handshakes without a certificate
// in the release build (the relay at 31 % of a core), 9 of 12 in the
// sanitizer build (43 %).
//
// An owner may name addresses whose connections are never closed for
// another address's sake (peerlink's recorded neighbour, the relay's clients
// whose certificate verified lately): they take the first free place, a
// connection of theirs that waits has a place made for it among the other
// addresses' connections (the one placed the longest, when none is stale or
// has shown nothing), and theirs are closed for each other alone.  The bound
// of one address holds for them too.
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
  // out.  The owner does it and asks again until the answer is NOTHING.
  Choice next(const std::vector<Held>& held, strata_deadline now,
              const std::set<std::string>& spared = std::set<std::string>()) const;

  // While a connection waits, the instant after now at which a placed one
  // that could make room for it goes stale: the owner asks again then,
  // without any connection having moved.  STRATA_NO_DEADLINE when none.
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

  // The first that waits, spared addresses first; -1 when none waits.
  static int firstWaiting(const std::vector<Held>& held, const std::set<std::string>& spared);
  // The placed connections that may be closed to make room for the one at
  // position waiting: the other addresses', or, when the waiting one is
  // spared and no other address holds a stepped one, the spared ones'.
  static std::vector<size_t> makingRoom(const std::vector<Held>& held, size_t waiting,
                                        const std::set<std::string>& spared);
  // Of the placed connections at the given positions, one that has had its
  // chance: a stale one (of the address that holds the most, the one whose
  // limit passed first), else one that has shown nothing since it was
  // stepped (the longest in its step); -1 when every one is within its
  // limits and has completed its first step, or has not been stepped yet.
  static int spent(const std::vector<Held>& held, const std::vector<size_t>& among,
                   const std::map<std::string, int>& counts, strata_deadline now);
  // Of the placed connections at the given positions that have been
  // stepped, the one placed the longest; -1 when none.
  static int longestPlaced(const std::vector<Held>& held, const std::vector<size_t>& among);

  int maxTotal_;
  int maxPerAddress_;
  int maxWaiting_;
  std::map<std::string, strata_deadline> lastLogged_;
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

  // As the bounds see it, from the given address.
  StrataStreamBounds::Held held(const std::string& address) const {
    return {address, !placed_, placedAt_, since_, limit_, completed_, !tried_};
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
};

// Whether the TLS server side of a stream has answered the client's first
// flight: bytes of its own have crossed the socket (never, for a plain
// stream).  The first flight of a TLS connection is complete then.
bool strata_stream_answered(const strata_stream& stream);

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
