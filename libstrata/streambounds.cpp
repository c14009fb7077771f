// The bounds of a table of connections served side by side (see
// streambounds.h).
#include "libstrata/streambounds.h"

#include <iterator>

StrataStreamBounds::StrataStreamBounds(int maxTotal, int maxPerAddress)
    : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}

int StrataStreamBounds::toClose(const std::vector<std::string>& addresses) const {
  if (addresses.empty()) return -1;
  std::map<std::string, int> held;
  for (const std::string& address : addresses) ++held[address];
  const std::string& newest = addresses.back();
  std::string over;
  if (held[newest] > maxPerAddress_) {
    over = newest;
  } else if (static_cast<int>(addresses.size()) > maxTotal_) {
    int most = 0;
    for (const auto& entry : held) {
      if (entry.second > most) most = entry.second;
    }
    // The first address in accept order that holds the most: its first
    // connection is the oldest among theirs.
    for (const std::string& address : addresses) {
      if (held[address] == most) {
        over = address;
        break;
      }
    }
  } else {
    return -1;
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (addresses[i] == over) return static_cast<int>(i);
  }
  return -1;
}

bool StrataStreamBounds::mayLog(const std::string& address) {
  const strata_deadline now = strata_deadline_after(0);
  if (lastLogged_.size() > kRememberedAddresses) {
    for (auto entry = lastLogged_.begin(); entry != lastLogged_.end();) {
      entry = now - entry->second >= kLogIntervalMilliseconds ? lastLogged_.erase(entry) : std::next(entry);
    }
  }
  auto found = lastLogged_.find(address);
  if (found != lastLogged_.end() && now - found->second < kLogIntervalMilliseconds) return false;
  // So many addresses closed within a minute: the lines already written
  // tell the story, and the memory stays bounded.
  if (found == lastLogged_.end() && lastLogged_.size() >= 4 * kRememberedAddresses) return false;
  lastLogged_[address] = now;
  return true;
}
