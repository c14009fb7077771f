// The bounds of a table of connections that a single-threaded program serves
// side by side (see strata_stream in Cstylecode.h), and the choice of the
// connection to close when a new one would break them.
//
// Any host can open connections faster than a peer that behaves, and an
// attacker has more addresses than the table has places: a table without
// bounds would grow with them, and one that closed the oldest connection
// would close the peer being served as soon as enough newer ones arrived.
// So each source address may hold only a few connections, and over a bound
// the connection that goes is chosen by what it does with its place:
//
//   1. the address that holds the most loses one (over the bound of one
//      address, that address); an address holds, besides its open
//      connections, those that the bounds closed lately (in the current
//      and the last window of CHURN_MILLISECONDS): a host that opens a
//      connection again the moment one is closed holds its places as much
//      as one that keeps them, and while it floods, a peer that connects
//      once is not the one that holds the most;
//   2. of its connections (of theirs, among addresses that hold as many),
//      an idle one goes before a moving one: a connection is moving while a
//      byte went either way within the last MOVING_MILLISECONDS, idle when
//      none did or when it has moved no byte since its accept;
//   3. of those, the one that has gone longest without progress (the last
//      byte either way; for one that has moved none, its accept).
//
// A connection that has just been accepted has moved nothing yet: it can so
// never push out a peer whose handshake, datagram or response is under way,
// however fast other hosts open new ones, and a host that holds connections
// open without a byte loses them to everyone else.  A peer whose first bytes
// come a little after its accept is idle meanwhile like the hosts that
// flood; it is the count of what each address was closed lately that keeps
// it from being pushed out by hosts that reopen faster than it speaks.  And
// before a connection is closed, the bytes that arrived since its last step
// count as progress (StrataStreamProgress::arrivedBy).
//
// An owner may also name an address whose connections are never closed for
// another address's sake (peerlink's recorded neighbour): over the bound in
// all, the choice is made among the other addresses alone.
#ifndef LIBSTRATA_STREAMBOUNDS_H
#define LIBSTRATA_STREAMBOUNDS_H

#include <map>
#include <string>
#include <vector>

#include "libstrata/Cstylecode.h"

// When a connection last made progress: a byte read or written, or, over
// TLS, a byte of the handshake or of a record that crossed its socket.
class StrataStreamProgress {
 public:
  // At the accept: nothing moved yet, the time without progress counts from
  // now.  Bytes that arrived with the connection and wait to be read count
  // as progress already (the peer has sent them).
  void accepted(const strata_stream& stream, strata_deadline now);
  // After a step of the stream: bytes counts what a plain stream's step
  // read or wrote; a TLS stream's bytes are counted at its socket, so that
  // a handshake under way counts too.
  void stepped(const strata_stream& stream, int bytes, strata_deadline now);
  // Before a connection is closed for the bounds: bytes that arrived since
  // its last step and wait to be read are progress now (a peer's first
  // flight can come just after its accept).  True when that made it
  // progress at now, so that the choice must be made again; false when
  // nothing waits or it counted as progress at now already.  The owner
  // reads the clock once for the whole choice, so that each connection has
  // this second chance once and the choice ends.
  bool arrivedBy(const strata_stream& stream, strata_deadline now);
  // Its exchange is over (a client refused after its handshake, closing):
  // it counts as idle from now, whatever it still sends.
  void ended(strata_deadline now) {
    last_ = now;
    moved_ = false;
  }

  strata_deadline last() const { return last_; }
  bool moved() const { return moved_; }

 private:
  strata_deadline last_ = 0;
  bool moved_ = false;
  unsigned long long socketBytes_ = 0;  // of a TLS stream, at the last look
};

class StrataStreamBounds {
 public:
  // How long after its last byte a connection still counts as moving: a
  // peer's own next flight (a round trip and its computation) comes well
  // within it, even on a loaded controller.
  static constexpr int MOVING_MILLISECONDS = 2000;
  // How long a connection that the bounds closed still counts for its
  // address.
  static constexpr int CHURN_MILLISECONDS = 1000;

  // One open connection as the bounds see it.
  struct Held {
    std::string address;           // the source address
    strata_deadline lastProgress;  // the last byte either way, or its accept
    bool moved;                    // a byte went either way since its accept
  };

  StrataStreamBounds(int maxTotal, int maxPerAddress);

  // The position of the connection to close so that the table keeps its
  // bounds, or -1 when it keeps them already (see above for the choice).
  // spared names the address whose connections only its own can push out
  // ("" for none).
  int toClose(const std::vector<Held>& held, strata_deadline now, const std::string& spared = "") const;
  // The owner closed a connection of the address for the bounds.
  void closed(const std::string& address, strata_deadline now);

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

  // Of the connections of the given addresses, the one that does least with
  // its place: its position.
  int leastUsed(const std::vector<Held>& held, const std::map<std::string, int>& of, strata_deadline now) const;

  // What the bounds closed of an address lately (see closed()), for at
  // most this many addresses (the one whose count started longest ago goes
  // first).
  static constexpr size_t kChurningAddresses = 256;
  struct Churn {
    strata_deadline since;  // the start of the current window
    int count;              // closed in it
    int previous;           // closed in the window before, when it was the last one
  };
  int churned(const std::string& address, strata_deadline now) const;

  int maxTotal_;
  int maxPerAddress_;
  std::map<std::string, strata_deadline> lastLogged_;
  std::map<std::string, Churn> churn_;
};

// A full descriptor table (EMFILE, ENFILE) makes every accept fail while the
// listening socket stays readable: a loop that kept watching it would spin.
// The owner stops watching it for a while instead, and logs it once a minute.
class StrataAcceptPause {
 public:
  // The longest the listening socket goes unwatched: a descriptor freed by
  // something else than the table's own connections is seen within it.
  static constexpr int PAUSE_MILLISECONDS = 1000;

  // Whether a failed accept's errno is a full descriptor table.
  static bool isFull(int code);
  // After an accept that failed so: the pause starts; true when it may be
  // logged (once a minute).
  bool start(strata_deadline now);
  // A connection of the table has ended: its descriptor is free again.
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
