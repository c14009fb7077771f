// The bounds of a table of connections served side by side, the deferred
// accept in front of it, and the pause of a listening socket while its
// accepts fail for want of descriptors or memory (see streambounds.h).
#include "libstrata/streambounds.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>

// ---- Bounds ----------------------------------------------------------------------

StrataStreamBounds::StrataStreamBounds(int maxTotal, int maxPerAddress, int maxWaiting)
    : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress), maxWaiting_(maxWaiting) {}

StrataStreamBounds::Choice StrataStreamBounds::next(const std::vector<Held>& held, strata_deadline now,
                                                    const std::set<std::string>& spared) const {
  std::map<std::string, int> counts;
  for (const Held& entry : held) ++counts[entry.address];

  // Over the bound of one address (only its newest connection can have put
  // it there): that address loses one of its own, a spared one too.
  for (const auto& entry : counts) {
    if (entry.second <= maxPerAddress_) continue;
    std::vector<size_t> placed;
    int newestWaiting = -1;
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].address != entry.first) continue;
      if (held[i].waiting) {
        newestWaiting = static_cast<int>(i);
      } else {
        placed.push_back(i);
      }
    }
    int position = spent(held, placed, counts, now);
    if (position < 0) position = newestWaiting;
    if (position < 0) position = longestPlaced(held, placed);
    // Only connections not stepped yet: the newest of them.
    if (position < 0) position = static_cast<int>(placed.back());
    return {Choice::CLOSE, position};
  }

  const int waiting = firstWaiting(held, spared);
  if (waiting < 0) return {Choice::NOTHING, -1};
  int placedCount = 0;
  int waitingCount = 0;
  for (const Held& entry : held) {
    if (entry.waiting) {
      ++waitingCount;
    } else {
      ++placedCount;
    }
  }
  if (placedCount < maxTotal_) return {Choice::PLACE, waiting};

  // The table is full: a place is made only of a connection that has had
  // its chance, or, for a spared address, of another address's.
  const std::vector<size_t> among = makingRoom(held, static_cast<size_t>(waiting), spared);
  int position = spent(held, among, counts, now);
  if (position < 0 && spared.count(held[static_cast<size_t>(waiting)].address) != 0) {
    position = longestPlaced(held, among);
  }
  if (position >= 0) return {Choice::CLOSE, position};

  // No place to be had: beyond the waiting bound, one that waits goes, of
  // another address than the spared ones where there is one: of the
  // address that holds the most, its newest.
  if (waitingCount <= maxWaiting_) return {Choice::NOTHING, -1};
  int newest = -1;
  int newestSpared = -1;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].waiting) continue;
    int& best = spared.count(held[i].address) == 0 ? newest : newestSpared;
    if (best < 0 || counts.at(held[i].address) >= counts.at(held[static_cast<size_t>(best)].address)) {
      best = static_cast<int>(i);
    }
  }
  return {Choice::CLOSE, newest >= 0 ? newest : newestSpared};
}

strata_deadline StrataStreamBounds::nextChange(const std::vector<Held>& held, strata_deadline now,
                                               const std::set<std::string>& spared) const {
  const int waiting = firstWaiting(held, spared);
  if (waiting < 0) return STRATA_NO_DEADLINE;
  strata_deadline nearest = STRATA_NO_DEADLINE;
  for (size_t i : makingRoom(held, static_cast<size_t>(waiting), spared)) {
    if (held[i].newcomer) continue;
    const strata_deadline stale = held[i].stepSince + held[i].stepLimit;
    if (stale > now) nearest = strata_deadline_min(nearest, stale);
  }
  return nearest;
}

int StrataStreamBounds::firstWaiting(const std::vector<Held>& held, const std::set<std::string>& spared) {
  int first = -1;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].waiting) continue;
    if (spared.count(held[i].address) != 0) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
  }
  return first;
}

std::vector<size_t> StrataStreamBounds::makingRoom(const std::vector<Held>& held, size_t waiting,
                                                   const std::set<std::string>& spared) {
  std::vector<size_t> others;
  std::vector<size_t> sparedOnes;
  bool othersStepped = false;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].waiting) continue;
    if (spared.count(held[i].address) == 0) {
      others.push_back(i);
      othersStepped = othersStepped || !held[i].newcomer;
    } else {
      sparedOnes.push_back(i);
    }
  }
  if (othersStepped || spared.count(held[waiting].address) == 0) return others;
  return sparedOnes;
}

int StrataStreamBounds::spent(const std::vector<Held>& held, const std::vector<size_t>& among,
                              const std::map<std::string, int>& counts, strata_deadline now) {
  // A stale one first: of the address that holds the most, the one whose
  // limit passed first; among equals the first in the table.
  int stale = -1;
  for (size_t i : among) {
    const Held& entry = held[i];
    if (entry.newcomer || now - entry.stepSince < entry.stepLimit) continue;
    if (stale < 0) {
      stale = static_cast<int>(i);
      continue;
    }
    const Held& best = held[static_cast<size_t>(stale)];
    const int count = counts.at(entry.address);
    const int bestCount = counts.at(best.address);
    if (count > bestCount ||
        (count == bestCount && entry.stepSince + entry.stepLimit < best.stepSince + best.stepLimit)) {
      stale = static_cast<int>(i);
    }
  }
  if (stale >= 0) return stale;
  // Then one that has been stepped and has shown nothing: the longest in
  // its step, among equals the first in the table.
  int bare = -1;
  for (size_t i : among) {
    const Held& entry = held[i];
    if (entry.newcomer || entry.completed > 0) continue;
    if (bare < 0 || entry.stepSince < held[static_cast<size_t>(bare)].stepSince) bare = static_cast<int>(i);
  }
  return bare;
}

int StrataStreamBounds::longestPlaced(const std::vector<Held>& held, const std::vector<size_t>& among) {
  int longest = -1;
  for (size_t i : among) {
    if (held[i].newcomer) continue;
    if (longest < 0 || held[i].placedAt < held[static_cast<size_t>(longest)].placedAt) {
      longest = static_cast<int>(i);
    }
  }
  return longest;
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

// ---- Steps and the deferred accept ------------------------------------------------

bool strata_stream_answered(const strata_stream& stream) {
  if (stream.session == nullptr) return false;
  BIO* out = SSL_get_wbio(stream.session);
  return out != nullptr && BIO_number_written(out) > 0;
}

int strata_defer_accept(int listener) {
  int seconds = StrataStreamBounds::DEFER_ACCEPT_SECONDS;
  return setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

// ---- The pause of a listening socket -------------------------------------------------

bool StrataAcceptPause::persists(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

bool StrataAcceptPause::start(strata_deadline now) {
  until_ = now + PAUSE_MILLISECONDS;
  if (lastLogged_ != STRATA_NO_DEADLINE && now - lastLogged_ < kLogIntervalMilliseconds) return false;
  lastLogged_ = now;
  return true;
}

bool StrataAcceptPause::paused(strata_deadline now) {
  if (until_ != STRATA_NO_DEADLINE && now >= until_) until_ = STRATA_NO_DEADLINE;
  return until_ != STRATA_NO_DEADLINE;
}
