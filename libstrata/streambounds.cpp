// The bounds of a table of connections served side by side, the deferred
// accept in front of it, and the pause of a listening socket while its
// accepts fail for want of descriptors or memory (see streambounds.h).
#include "libstrata/streambounds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>

// ---- Turns -----------------------------------------------------------------------

namespace {

uint64_t random_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    // Without the kernel's randomness the index still works; only its
    // spread is then foreseeable.
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return seed;
}

}  // namespace

StrataStreamTurns::StrataStreamTurns() : StrataStreamTurns(random_seed()) {}

// A fixed seed lays the index out the same in every run, so that a test
// meets the same collisions each time.
StrataStreamTurns::StrataStreamTurns(uint64_t seed) : index_(kIndexSlots, kNone), seed_(seed) {
  static_assert(sizeof(Entry) == 16, "an entry of the turns is 16 bytes");
}

uint32_t StrataStreamTurns::keyOf(const std::string& address) {
  in_addr parsed{};
  // Every text that is not dotted IPv4 shares key 0, and so one turn, with
  // 0.0.0.0.  The programs hand it only the dotted IPv4 source addresses of
  // accepted connections (strata_stream), so key 0 is only ever 0.0.0.0 or
  // a text that no accepted connection has.
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return 0;
  return parsed.s_addr;
}

size_t StrataStreamTurns::home(uint32_t key) const {
  return static_cast<size_t>(((key ^ seed_) * 0x9E3779B97F4A7C15ULL) >> (64 - kIndexBits));
}

size_t StrataStreamTurns::slotOf(uint32_t key) const {
  size_t slot = home(key);
  // At most half the slots are taken: a free one always ends the search.
  // An index without one is a broken table, which must end the program
  // rather than hold its loop for ever.
  for (size_t probes = 0; index_[slot] != kNone && entries_[index_[slot]].address != key; ++probes) {
    if (probes == kIndexSlots) abort();
    slot = (slot + 1) & (kIndexSlots - 1);
  }
  return slot;
}

void StrataStreamTurns::unlink(uint16_t entry) {
  Entry& e = entries_[entry];
  (e.older != kNone ? entries_[e.older].newer : oldest_) = e.newer;
  (e.newer != kNone ? entries_[e.newer].older : newest_) = e.older;
  e.older = e.newer = kNone;
}

void StrataStreamTurns::append(uint16_t entry) {
  entries_[entry].older = newest_;
  entries_[entry].newer = kNone;
  (newest_ != kNone ? entries_[newest_].newer : oldest_) = entry;
  newest_ = entry;
}

void StrataStreamTurns::unindex(uint32_t key) {
  const size_t mask = kIndexSlots - 1;
  size_t hole = slotOf(key);
  if (index_[hole] == kNone) return;
  // Each slot after the hole, up to the next free one, moves into it when
  // its own home lies at or before the hole: a search for it would stop at
  // the hole otherwise.
  for (size_t next = (hole + 1) & mask; index_[next] != kNone; next = (next + 1) & mask) {
    const size_t from = home(entries_[index_[next]].address);
    if (((next - from) & mask) >= ((next - hole) & mask)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = kNone;
}

void StrataStreamTurns::take(const std::string& address) {
  const uint32_t key = keyOf(address);
  size_t slot = slotOf(key);
  uint16_t entry = index_[slot];
  if (entry != kNone) {
    unlink(entry);
  } else if (entries_.size() < kRemembered) {
    if (entries_.empty()) entries_.reserve(kRemembered);
    entry = static_cast<uint16_t>(entries_.size());
    entries_.push_back({key, kNone, kNone, 0});
    index_[slot] = entry;
  } else {
    // Full: the address whose turn is the oldest is forgotten, and its
    // entry serves the new one.
    entry = oldest_;
    unlink(entry);
    unindex(entries_[entry].address);
    entries_[entry].address = key;
    index_[slotOf(key)] = entry;
  }
  entries_[entry].turn = ++turns_;
  append(entry);
}

unsigned long long StrataStreamTurns::of(const std::string& address) const {
  const uint16_t entry = index_[slotOf(keyOf(address))];
  return entry != kNone ? entries_[entry].turn : 0;
}

// ---- Bounds ----------------------------------------------------------------------

StrataStreamBounds::StrataStreamBounds(int maxTotal, int maxPerAddress, int maxWaiting)
    : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress), maxWaiting_(maxWaiting) {}

StrataStreamBounds::Tally StrataStreamBounds::tally(const std::vector<Held>& held) {
  Tally result;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].waiting || !held[i].gone) ++result.counts[held[i].address];
    if (held[i].waiting) result.since.emplace(held[i].address, i);
  }
  return result;
}

StrataStreamBounds::Choice StrataStreamBounds::next(const std::vector<Held>& held, strata_deadline now,
                                                    const std::set<std::string>& spared) const {
  const Tally counted = tally(held);
  const std::map<std::string, int>& counts = counted.counts;
  int goneCount = 0;
  int oldestGone = -1;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].waiting || !held[i].gone) continue;
    ++goneCount;
    if (oldestGone < 0) oldestGone = static_cast<int>(i);
  }
  // A waiting connection whose host has gone holds no place and no waiting
  // place; it is left where it is until its time is up rather than closed
  // at once, which would only start the next connection of a host that
  // reopens whatever is closed.  Beyond maxWaiting of them the oldest goes.
  if (goneCount > maxWaiting_) return {Choice::CLOSE, oldestGone};

  // Over the bound of one address (only its newest connection can have put
  // it there): that address loses one of its own, a spared one too.
  for (const auto& entry : counts) {
    if (entry.second <= maxPerAddress_) continue;
    std::vector<size_t> placed;
    int newestWaiting = -1;
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].address != entry.first || held[i].gone) continue;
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

  const int waiting = firstWaiting(held, counted, spared);
  int placedCount = 0;
  int waitingCount = 0;
  for (const Held& entry : held) {
    if (!entry.waiting) {
      ++placedCount;
    } else if (!entry.gone) {
      ++waitingCount;
    }
  }
  if (placedCount < maxTotal_) {
    if (waiting >= 0) return {Choice::PLACE, waiting};
    // A free place that no live connection waits for: those whose host has
    // gone, which would take it only to fail, go now.
    return oldestGone >= 0 ? Choice{Choice::CLOSE, oldestGone} : Choice{Choice::NOTHING, -1};
  }
  if (waiting < 0) return {Choice::NOTHING, -1};

  // The table is full: a place is made only of a connection that has had
  // its chance, or, for a spared address, of another address's.
  const std::vector<size_t> among = makingRoom(held, static_cast<size_t>(waiting), spared);
  int position = spent(held, among, counts, now);
  if (position < 0 && spared.count(held[static_cast<size_t>(waiting)].address) != 0) {
    position = longestPlaced(held, among);
  }
  if (position >= 0) return {Choice::CLOSE, position};

  // No place to be had: beyond the waiting bound, one that waits goes.
  if (waitingCount <= maxWaiting_) return {Choice::NOTHING, -1};
  return {Choice::CLOSE, lastWaiting(held, counted, spared)};
}

strata_deadline StrataStreamBounds::nextChange(const std::vector<Held>& held, strata_deadline now,
                                               const std::set<std::string>& spared) const {
  const int waiting = firstWaiting(held, tally(held), spared);
  if (waiting < 0) return STRATA_NO_DEADLINE;
  strata_deadline nearest = STRATA_NO_DEADLINE;
  for (size_t i : makingRoom(held, static_cast<size_t>(waiting), spared)) {
    if (held[i].newcomer) continue;
    const strata_deadline stale = staleAt(held[i]);
    if (stale > now) nearest = strata_deadline_min(nearest, stale);
    const strata_deadline bare = held[i].stepSince + WHOLE_FLIGHT_MILLISECONDS;
    if (held[i].completed == 0 && bare > now) nearest = strata_deadline_min(nearest, bare);
  }
  return nearest;
}

int StrataStreamBounds::firstWaiting(const std::vector<Held>& held, const Tally& tally,
                                     const std::set<std::string>& spared) const {
  int first = -1;
  unsigned long long firstTurn = 0;
  size_t firstSince = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].waiting || held[i].gone) continue;
    if (spared.count(held[i].address) != 0) return static_cast<int>(i);
    const unsigned long long turn = turns_.of(held[i].address);
    const size_t since = tally.since.at(held[i].address);
    if (first < 0 || turn < firstTurn || (turn == firstTurn && since < firstSince)) {
      first = static_cast<int>(i);
      firstTurn = turn;
      firstSince = since;
    }
  }
  return first;
}

int StrataStreamBounds::lastWaiting(const std::vector<Held>& held, const Tally& tally,
                                    const std::set<std::string>& spared) const {
  int last = -1;
  int lastSpared = -1;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].waiting || held[i].gone) continue;
    int& best = spared.count(held[i].address) == 0 ? last : lastSpared;
    if (best >= 0) {
      const Held& other = held[static_cast<size_t>(best)];
      const int count = tally.counts.at(held[i].address);
      const int otherCount = tally.counts.at(other.address);
      if (count != otherCount) {
        if (count < otherCount) continue;
      } else {
        const unsigned long long turn = turns_.of(held[i].address);
        const unsigned long long otherTurn = turns_.of(other.address);
        if (turn < otherTurn) continue;
        // Later in the table is newer: among equals it goes, unless its
        // address came to wait before.
        if (turn == otherTurn && tally.since.at(held[i].address) < tally.since.at(other.address)) continue;
      }
    }
    best = static_cast<int>(i);
  }
  return last >= 0 ? last : lastSpared;
}

std::vector<size_t> StrataStreamBounds::makingRoom(const std::vector<Held>& held, size_t waiting,
                                                   const std::set<std::string>& spared) {
  std::vector<size_t> others;
  std::vector<size_t> sparedOnes;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].waiting) continue;
    (spared.count(held[i].address) == 0 ? others : sparedOnes).push_back(i);
  }
  // The others' newcomers have had no chance yet: until they are stepped,
  // a spared connection within its limits is not closed in their stead.
  if (!others.empty() || spared.count(held[waiting].address) == 0) return others;
  return sparedOnes;
}

bool StrataStreamBounds::showedNothing(const Held& entry, strata_deadline now) {
  return !entry.newcomer && entry.completed == 0 && now - entry.stepSince >= WHOLE_FLIGHT_MILLISECONDS;
}

strata_deadline StrataStreamBounds::staleAt(const Held& entry) {
  return std::min(entry.stepSince + entry.stepLimit, entry.placedAt + STEP_MILLISECONDS);
}

int StrataStreamBounds::spent(const std::vector<Held>& held, const std::vector<size_t>& among,
                              const std::map<std::string, int>& counts, strata_deadline now) {
  // A stale one first: of the address that holds the most, the one whose
  // limit passed first; among equals the first in the table.
  int stale = -1;
  for (size_t i : among) {
    const Held& entry = held[i];
    if (entry.newcomer || now < staleAt(entry)) continue;
    if (stale < 0) {
      stale = static_cast<int>(i);
      continue;
    }
    const Held& best = held[static_cast<size_t>(stale)];
    const int count = counts.at(entry.address);
    const int bestCount = counts.at(best.address);
    if (count > bestCount || (count == bestCount && staleAt(entry) < staleAt(best))) {
      stale = static_cast<int>(i);
    }
  }
  if (stale >= 0) return stale;
  // Then one that has shown nothing: the longest in its step, among equals
  // the first in the table.
  int bare = -1;
  for (size_t i : among) {
    if (!showedNothing(held[i], now)) continue;
    if (bare < 0 || held[i].stepSince < held[static_cast<size_t>(bare)].stepSince) bare = static_cast<int>(i);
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

// ---- Steps and the deferred accept ------------------------------------------------

bool strata_stream_answered(const strata_stream& stream) {
  if (stream.session == nullptr) return false;
  BIO* out = SSL_get_wbio(stream.session);
  return out != nullptr && BIO_number_written(out) > 0;
}

bool strata_stream_gone(const strata_stream& stream) {
  pollfd watched = {stream.descriptor, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (poll(&watched, 1, 0) != 1) return false;
  if ((watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  return stream.session != nullptr && !stream.handshaken && (watched.revents & POLLRDHUP) != 0;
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
