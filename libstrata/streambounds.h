// The bounds of a table of connections that a single-threaded program serves
// side by side (see strata_stream in Cstylecode.h), and the choice of the
// connection to close when a new one would break them.
//
// Any host can open connections faster than a peer that behaves: a table
// without bounds would grow with them, and one with only a total bound
// would let a flood from one host push out everyone else.  So each source
// address may hold only a few connections, and when the table is full the
// connection that goes is the oldest of the address that holds the most:
// a host that floods closes its own connections, never the single one of
// the peer that is being served.
#ifndef LIBSTRATA_STREAMBOUNDS_H
#define LIBSTRATA_STREAMBOUNDS_H

#include <map>
#include <string>
#include <vector>

#include "libstrata/Cstylecode.h"

class StrataStreamBounds {
 public:
  StrataStreamBounds(int maxTotal, int maxPerAddress);

  // Given the source addresses of the open connections in the order they
  // were accepted, the newest last: the position of the one to close so that
  // the table keeps its bounds, or -1 when it keeps them already.  Over the
  // bound of one address, that is the oldest connection of the newest one's
  // address; over the total bound, the oldest of the address that holds the
  // most (the oldest of them all among addresses that hold as many).
  int toClose(const std::vector<std::string>& addresses) const;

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

  int maxTotal_;
  int maxPerAddress_;
  std::map<std::string, strata_deadline> lastLogged_;
};

#endif
