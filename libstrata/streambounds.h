// The bounds of a table of connections that a single-threaded program serves
// side by side (see strata_stream in Cstylecode.h), the choice of the
// connection to close when a new one would break them, and the kernel's
// deferred accept in front of the table.
//
// Any host can open connections faster than a peer that behaves, an
// attacker has more addresses than the table has places, trickles bytes to
// look busy and changes its address at will.  So a connection is judged by
// the steps of its exchange that it completes in the time a real peer
// needs, never by single bytes:
//
//   - A connection is in one step of its exchange at a time (its first
//     flight, its TLS handshake, its datagram, its response: the owner names
//     its steps and says when one is complete, StrataStreamStep), and each
//     step has a limit.  A connection still in its step after that limit is
//     stale.  Only completing the step starts the clock of the next: bytes
//     that trickle in meanwhile change nothing, so a connection that
//     trickles is as stale as one that is silent.
//   - Each source address may hold at most maxPerAddress connections; when
//     a new one takes it over, that address loses one of its own, chosen
//     among them as below.
//   - Over the bound in all, a stale connection goes before any that is
//     within its limit: of the stale ones, one of the address that holds the
//     most connections, and of those the one stale the longest.  When none
//     is stale, one that has been stepped goes before a newcomer that has
//     not (it has its chance to show its first flight, which the deferred
//     accept has put in its socket already, at its first step in the same
//     pass), and of those the one that has completed the fewest steps since
//     its accept, then the one longest in its current step.  Hosts that
//     reopen at once every connection the bounds close bring each back
//     within its limit; if time in the step alone decided, they would so
//     push out, by themselves, a peer whose step lasts longer than 16 of
//     their round trips.  Counting the steps completed, they push out only
//     each other, unless every one of their connections completes steps
//     too (a TLS handshake each, for which this program pays the
//     computation, or a long answer it never reads).  Hosts that open 16
//     newcomers within one pass can still push a peer out, which nothing
//     short of a table without bounds would prevent.
//   - Nothing counts against an address but the connections it holds now:
//     a peer closed once is a newcomer like any other at its next try, and
//     an attacker that rotates its addresses gains nothing over one that
//     keeps them.
//
// An owner may name addresses whose connections are never closed for
// another address's sake (peerlink's recorded neighbour, the relay's clients
// whose certificate verified lately): over the bound in all, the choice is
// made among the other addresses alone, and among the named ones only when
// no other holds any.  The bound of one address holds for them too.
//
// A choice looks at each connection once and reads no clock: the owner
// gives all its choices one reading.  Each closes one connection, and the
// owner asks again until the table keeps its bounds, so that the choices
// end however slow the CPU.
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

  // One open connection as the bounds see it.
  struct Held {
    std::string address;        // the source address
    strata_deadline stepSince;  // when its current step began
    int stepLimit;              // how long that step may take
    int completed;              // the steps it has completed since its accept
    bool newcomer;              // not stepped yet
  };

  StrataStreamBounds(int maxTotal, int maxPerAddress);

  // The position of the connection to close so that the table keeps its
  // bounds, or -1 when it keeps them already (see above for the choice).
  // spared names the addresses whose connections only their own can push
  // out.
  int toClose(const std::vector<Held>& held, strata_deadline now,
              const std::set<std::string>& spared = std::set<std::string>()) const;

  // Whether a closing for that address may be logged now: the first time,
  // and then once a minute, so that a flood cannot flood the log too.
  bool mayLog(const std::string& address);

  int maxTotal() const { return maxTotal_; }
  int maxPerAddress() const { return maxPerAddress_; }

 private:
  static constexpr int kLogIntervalMilliseconds = 60000;
  // Beyond this many remembered addresses, those not logged for a minute
  // are forgotten: the memory of the log rate stays small too.
  static constexpr size_t kRememberedAddresses = 64;

  // Of the connections at the given positions, the one to close: its
  // position.  counts: how many connections each address holds.
  int chosen(const std::vector<Held>& held, const std::vector<size_t>& among,
             const std::map<std::string, int>& counts, strata_deadline now) const;

  int maxTotal_;
  int maxPerAddress_;
  std::map<std::string, strata_deadline> lastLogged_;
};

// The step a connection is in, for the bounds: which one (the owner's own
// numbering), since when, and its limit.  The owner begins the first step at
// the accept and each next one when the step before is complete.
class StrataStreamStep {
 public:
  void begin(int step, strata_deadline now, int limit = StrataStreamBounds::STEP_MILLISECONDS) {
    if (begun_) ++completed_;
    begun_ = true;
    step_ = step;
    since_ = now;
    limit_ = limit;
  }
  // The owner has stepped the connection, whatever came of it: it is no
  // newcomer any more.
  void tried() { tried_ = true; }
  // The table's clocks stood still for that long (the relay's, while it
  // bridges a client): the step's clock stood with them.
  void stood(long long milliseconds) { since_ += milliseconds; }

  // As the bounds see it, from the given address.
  StrataStreamBounds::Held held(const std::string& address) const {
    return {address, since_, limit_, completed_, !tried_};
  }
  int step() const { return step_; }

 private:
  int step_ = 0;
  strata_deadline since_ = 0;
  int limit_ = StrataStreamBounds::STEP_MILLISECONDS;
  int completed_ = 0;
  bool begun_ = false;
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
