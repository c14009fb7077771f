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

StrataStreamBounds::StrataStreamBounds(int maxTotal, int maxPerAddress)
    : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}

int StrataStreamBounds::toClose(const std::vector<Held>& held, strata_deadline now,
                                const std::set<std::string>& spared) const {
  std::map<std::string, int> counts;
  for (const Held& entry : held) ++counts[entry.address];

  // Over the bound of one address (only the newest connection can have
  // put it there): that address loses one, a spared one too.
  for (const auto& entry : counts) {
    if (entry.second <= maxPerAddress_) continue;
    std::vector<size_t> own;
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].address == entry.first) own.push_back(i);
    }
    return chosen(held, own, counts, now);
  }
  if (static_cast<int>(held.size()) <= maxTotal_) return -1;

  // Over the bound in all: among the addresses that are not spared, or, when
  // only spared ones hold any, among those.
  std::vector<size_t> others;
  for (size_t i = 0; i < held.size(); ++i) {
    if (spared.count(held[i].address) == 0) others.push_back(i);
  }
  if (others.empty()) {
    for (size_t i = 0; i < held.size(); ++i) others.push_back(i);
  }
  return chosen(held, others, counts, now);
}

int StrataStreamBounds::chosen(const std::vector<Held>& held, const std::vector<size_t>& among,
                               const std::map<std::string, int>& counts, strata_deadline now) const {
  // A stale one first: of the address that holds the most, the one whose
  // limit passed first; among equals the first in the table.
  int stale = -1;
  for (size_t i : among) {
    const Held& entry = held[i];
    if (now - entry.stepSince < entry.stepLimit) continue;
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
  // All within their limits: a stepped one before a newcomer; the fewest
  // steps completed; the longest in its step; among equals the first in
  // the table.
  int least = -1;
  for (size_t i : among) {
    if (least < 0) {
      least = static_cast<int>(i);
      continue;
    }
    const Held& entry = held[i];
    const Held& best = held[static_cast<size_t>(least)];
    if (entry.newcomer != best.newcomer) {
      if (!entry.newcomer) least = static_cast<int>(i);
    } else if (entry.completed != best.completed) {
      if (entry.completed < best.completed) least = static_cast<int>(i);
    } else if (entry.stepSince < best.stepSince) {
      least = static_cast<int>(i);
    }
  }
  return least;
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
