// The clients that wait for the bridge: every connection of the relay from
// its accept until it is bridged, refused or given up.
//
// While no bridge runs, the relay takes every connection that the kernel
// hands over at once and steps the TLS handshakes of all of them side by
// side, never waiting for one: a host that connects and sends nothing, or
// half a ClientHello, holds only its own place, never a valid client that
// comes after it.  The first client whose handshake completes with a verified
// certificate gets the bridge.  While a bridge runs nothing here moves: new
// connections wait in the listen backlog, and those in the table wait with
// their clocks stopped, so that each handshake has 10 s of the time in
// which the relay steps it.
//
// A connection in the table is in one of two states:
//   handshake  the TLS server handshake: at most 10 s without a bridge,
//              then it is given up as a handshake that timed out
//   refused    its handshake completed without a verified certificate: the
//              close notify, the end of the relay's writes, and what the
//              client still sends read and dropped until it closes its
//              side, at most 1 s (see strata_stream_shutdown)
//
// Bounds of the table: 16 places, at most 4 connections from one source
// address (placed or waiting), and at most 16 more that wait for a place,
// unstepped and unwatched; StrataStreamBounds decides from the steps each
// client has completed since it took its place (see streambounds.h).  A
// client's steps and their limits:
//   first flight  from its place until the relay has answered its
//                 ClientHello; the listening socket defers the accept until
//                 the client's first bytes are there (strata_defer_accept),
//                 so a client's ClientHello is answered at its first step
//   handshake     from that answer until the handshake is done
//   refused       from its refusal: nothing is left to do for it, it is
//                 stale at once
// Each of the first two has StrataStreamBounds::STEP_MILLISECONDS, and the
// two together no more, from its place: one that drew out its ClientHello
// has that much less for its handshake.  A place is made for a client that
// waits of a stale connection, whatever bytes it trickles, or of one that
// has completed no step half a second after it was stepped (a ClientHello in
// several pieces is a ClientHello); never of one within its limits whose
// ClientHello the relay has answered: a handshake completed without a
// certificate, which anyone can make, counts for nothing more, and a client
// in its handshake is so never closed for the hosts that reopen at once
// whatever is closed, however many handshakes they complete.  The places and
// the waiting places go to addresses in turn: a client that waits gets the
// first free place behind only addresses that have waited longer for their
// turn, and is never refused at its accept for an address placed more lately
// than its own; a waiting client whose host has gone (strata_stream_gone,
// asked of the kernel for every waiting client before each round of choices)
// holds no place, counts nothing against its address and is left until its
// time is up or a place is free.  The addresses of the last
// kRememberedClients clients whose certificate verified, each for
// kRememberedMilliseconds after it, are spared: they take the first free
// place, a place is made for them of another address's connection, and
// theirs are closed only for each other (the bound of one address holds for
// them too), as peerlink spares its recorded neighbour.  While a bridge
// runs, the clocks of the steps stand still with the deadlines.  The lines
// that a client's steps write (its failed handshake, its refusal, its
// expiry, its closing, and the caller's line about its failure) are written
// for one client of an address a minute (libstrata/hostlog.h).  Worst case
// of a full table: 16 TLS sessions in their handshake, each with its buffers
// about 40 KiB, so about 640 KiB, 16 that wait and at most 16 more whose
// host has gone (48 connections in all, 49 for the moment between an
// accept and the choice that follows it), each a descriptor and a session
// not yet started, beside the bridged client's own session and the bounds'
// memory of the turns (at most 320 KiB).
//
// Passes.  A pass accepts at most as many connections as the table holds,
// then steps every connection once, in the order of the table.  A failed,
// timed-out or refused handshake is reported at once (next() returns 0)
// and the pass goes on from the connection after it at the next call, so
// that each failure costs one step of its own and a valid client is never
// behind more than one pass of the table, however many others fail.  When
// the descriptor table is full (EMFILE, ENFILE) or the kernel has no
// memory for a new socket (ENOBUFS, ENOMEM), the listening socket is not
// watched until a connection of the table ends or a second has passed
// (StrataAcceptPause), and that is logged once a minute.
#ifndef CENTRALRELAY_WAITINGCLIENTS_H
#define CENTRALRELAY_WAITINGCLIENTS_H

#include <openssl/ssl.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "libstrata/hostlog.h"
#include "libstrata/streambounds.h"

class WaitingClients {
 public:
  static const int kMaxClients = 16;
  static const int kMaxClientsPerAddress = 4;
  static const int kMaxWaitingClients = 16;
  static const int kHandshakeMilliseconds = 10000;
  // The TLS close of a client, here and at the end of its bridge.
  static const int kClosingMilliseconds = 1000;
  // The clients whose certificate verified, remembered for the bounds: as
  // many addresses as the table has places (the oldest forgotten first),
  // each for an hour after its last verified client.  A valid client that
  // comes back within that hour is never closed for a host without a
  // certificate; the memory stays a few KiB.
  static const int kRememberedClients = kMaxClients;
  static const int kRememberedMilliseconds = 3600 * 1000;

  // The listening socket is switched to non-blocking mode, with the
  // deferred accept; the context makes the TLS sessions.
  WaitingClients(int listener, SSL_CTX* context);
  // Closes every connection still waiting.
  ~WaitingClients();
  WaitingClients(const WaitingClients&) = delete;
  WaitingClients& operator=(const WaitingClients&) = delete;

  // Steps the waiting clients, and waits for them and for new ones, until
  // one of these (a SIGTERM that came before the wait ends it at once):
  //   1   a client whose handshake is done and whose certificate verified,
  //       in *client; it has left the table, and the time until the next
  //       call is its bridge's, which the table's clocks do not count;
  //   0   a client failed its handshake, ran out of time or was refused,
  //       after the lines that say so; errno says why;
  //   -1  the accept or the wait failed, errno says why (EINTR: a signal).
  int next(strata_stream* client);

  // The scope of the caller's own line about what next() returned, opened
  // around it: after a client's failure (0) the line is that client's,
  // written or left out with its other lines; after a failed accept or wait
  // (-1) it is the relay's own, always written, whatever the verdict of the
  // client that failed last.
  //   StrataHostScope scope = waiting.callerScope(taken);
  [[nodiscard]] StrataHostScope callerScope(int taken);

 private:
  // The steps of a waiting client (see above).
  enum Step { FIRST_FLIGHT, HANDSHAKE, REFUSED };

  struct Waiting {
    strata_stream stream;   // its deadline: the end of its handshake, or of its close
    bool refused = false;
    StrataStreamStep step;
    StrataHostLines lines;  // whether its log lines are written (hostLog_)
  };

  // -1 when accepting failed; otherwise at most kMaxClients connections
  // that waited are in the table, and the table within its bounds.
  int acceptArrived();
  void keepWithinBounds();
  // What one step of a placed client came to.  The step writes its lines
  // under the client's scope, which is closed before the entry leaves the
  // table: no scope names the lines of an entry that is gone.
  struct Stepped {
    bool leaves;   // it leaves the table: closed, or handed to the bridge
    int reported;  // -1 nothing; 0 its failure, errno says why; 1 handed to the bridge
  };
  // The steps of the pass from cursor_ on: 1 or 0 as next() returns them
  // (the pass goes on after that connection at the next call), or -1 once
  // the pass has stepped them all.
  int stepAll(strata_stream* client);
  Stepped step(Waiting& entry, strata_stream* client, strata_deadline now);
  // 0 after a handshake given up at its deadline, -1 when none was.
  int expireDue();
  // Waits for any connection or the listening socket, until the nearest
  // deadline: 0, or -1 with errno.
  int wait();
  // Closes the connection when close, under the client's scope, then frees
  // its entry; the caller has no scope of it open.
  void remove(size_t index, bool close, strata_deadline now);
  // The addresses of the clients whose certificate verified lately.
  std::set<std::string> rememberedClients(strata_deadline now);
  void remember(const std::string& address, strata_deadline now);

  int listener_;
  SSL_CTX* context_;
  std::vector<Waiting> waiting_;  // in the order of their accepts
  StrataStreamBounds bounds_;
  StrataAcceptPause acceptPause_;
  StrataHostLog hostLog_;
  // The lines of the client whose failure next() reported last.
  StrataHostLines failed_;
  // The next connection of the pass under way to step; 0 between passes.
  size_t cursor_ = 0;
  // While clients wait for a place: when one may be made for them without
  // any connection moving (StrataStreamBounds::nextChange).
  strata_deadline nextChange_ = STRATA_NO_DEADLINE;
  // When the last client was handed to its bridge; STRATA_NO_DEADLINE once
  // the clocks run again.
  strata_deadline bridgedSince_ = STRATA_NO_DEADLINE;
  // Each remembered client's address and when its last verified client was
  // handed to the bridge.
  std::map<std::string, strata_deadline> verified_;
};

#endif
