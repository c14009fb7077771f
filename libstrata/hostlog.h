// The log lines that outside hosts cause, written for one connection of
// each source address a minute.
//
// Every step of a connection that a host opens may write lines: a failed
// TLS handshake, a datagram that is no JSON, an unknown function, a failed
// read, the closing of a connection the table had no place for.  A host
// that opens connections as fast as they are answered would so have the
// program write its log as fast as it serves them (megabytes a second to
// the system log, gigabytes an hour), pushing out of a rotated log
// whatever else it held.  So the owner of the connections says, around each
// step of a connection, whose the lines written then are (StrataHostScope),
// and the log levels write them only for one connection of an address a
// minute:
//
//   - The verdict is made once per connection, at its first line: one that
//     writes nothing uses nothing up, and the lines of one connection are
//     all written or all left out, so that what the log shows of a
//     connection is its whole story, never half of it.
//   - An address's first connection with lines is written, and then the
//     first whose first line comes a minute or more after the last one
//     written.  Before its own lines, a warning says how many lines caused
//     by that address were left out since then.
//   - The lines of a connection left out are counted against its address.
//
// Memory.  At most kRememberedAddresses addresses are remembered, each with
// the instant of its last connection written and its count (under 100
// bytes an entry, so some 25 KiB).  An address not written for a minute is
// forgotten once room is needed; its count, if any, joins the count of the
// addresses not remembered.  A connection of an address that finds no room
// (kRememberedAddresses others written within the minute) is left out, its
// lines counted in that one count, which a warning reports before the next
// connection written, whatever its address.
//
// A connection whose peer has proved who it is (peerlink's: its attach's
// password accepted) is trusted from then on (StrataHostLog::trust): its
// lines are written whatever was decided for its address, so that a
// neighbour's attach is in the log however many tries its address made
// within the minute, and however many other addresses crowd the memory.
// Its lines left out before are reported then, by a warning of their count.
//
// Lines that no scope names (the program's own: its start, its outgoing
// connections, a failed accept or wait) are always written; an owner opens
// no scope for a host it spares (peerlink's recorded neighbour).  The
// program's own failures within a host's step (a failed exchange with the
// database manager or the core service) are its own all the same: they are
// written through own_error, or within a scope that names no log
// (StrataHostScope(nullptr, ...)), never judged as the host's.
#ifndef LIBSTRATA_HOSTLOG_H
#define LIBSTRATA_HOSTLOG_H

#include <cstddef>
#include <map>
#include <string>

#include "libstrata/Cstylecode.h"

class StrataHostLog;

// What the log has decided for one connection's lines; the owner keeps one
// with each connection, from its accept to its close.
class StrataHostLines {
 public:
  // TRUSTED: its peer proved who it is; its lines pass and count nothing.
  enum Verdict { UNDECIDED, WRITTEN, LEFT_OUT, TRUSTED };

  StrataHostLines() = default;
  explicit StrataHostLines(const std::string& address) : address_(address) {}

  const std::string& address() const { return address_; }
  Verdict verdict() const { return verdict_; }

 private:
  friend class StrataHostLog;
  std::string address_;
  Verdict verdict_ = UNDECIDED;
  // Its lines left out, and how many of them its address's count holds
  // (the rest went to the count of the addresses not remembered).
  unsigned long long leftOut_ = 0;
  unsigned long long leftOutOfAddress_ = 0;
};

class StrataHostLog {
 public:
  // Lines of one address are written for one connection in this time.
  static constexpr int INTERVAL_MILLISECONDS = 60000;
  static constexpr size_t kRememberedAddresses = 256;

  // prefix begins the warnings that report what was left out, as the
  // program's other lines begin with the place that writes them
  // ("m2mclienthandler->didReceiveCustomGatewayData").
  explicit StrataHostLog(const std::string& prefix) : prefix_(prefix) {}

  // Whether a line of the connection is written: its verdict, made now if
  // this is its first line (the warnings of what was left out are written
  // then, ahead of it).  A line left out is counted.
  bool pass(StrataHostLines& lines, strata_deadline now);

  // The connection's peer has proved who it is: its lines are written from
  // now on, whatever the verdict was, and use up nothing of its address's
  // minute.  When lines of it were left out, a warning says how many, and
  // they leave the counts that would report them again.
  void trust(StrataHostLines& lines);

  // How many addresses are remembered.
  size_t remembered() const { return addresses_.size(); }

 private:
  struct Address {
    strata_deadline written;      // when its last connection written had its first line
    unsigned long long leftOut;   // the lines left out since
  };
  StrataHostLines::Verdict decide(const std::string& address, strata_deadline now,
                                  unsigned long long* leftOut);
  // Forgets the addresses not written for a minute; their counts join
  // leftOutUnremembered_.
  void forgetOld(strata_deadline now);

  std::string prefix_;
  std::map<std::string, Address> addresses_;
  // The lines of connections whose address was not remembered.
  unsigned long long leftOutUnremembered_ = 0;
};

// While it lives, the lines written on this thread are those of one
// connection (see above).  The owner opens one around each step of a
// connection that may write: given no log, it names none, and the lines
// are written as the program's own.  Scopes nest; the innermost counts.
class StrataHostScope {
 public:
  StrataHostScope(StrataHostLog* log, StrataHostLines* lines, strata_deadline now);
  ~StrataHostScope();
  StrataHostScope(const StrataHostScope&) = delete;
  StrataHostScope& operator=(const StrataHostScope&) = delete;

 private:
  friend bool strata_host_line_passes();
  StrataHostLog* log_;
  StrataHostLines* lines_;
  strata_deadline now_;
  StrataHostScope* outer_;
};

#endif
