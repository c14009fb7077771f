// The bounds of a table of connections served side by side, and the pause
// of a listening socket while its accepts fail for want of descriptors or
// memory (see streambounds.h).
#include "libstrata/streambounds.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <iterator>

namespace {

// The bytes that crossed a TLS stream's socket either way: the session
// reads and writes through one BIO, which counts both.
unsigned long long socket_bytes(const strata_stream& stream) {
  if (stream.session == nullptr) return 0;
  BIO* in = SSL_get_rbio(stream.session);
  BIO* out = SSL_get_wbio(stream.session);
  unsigned long long bytes = in != nullptr ? BIO_number_read(in) : 0;
  if (out != nullptr) bytes += BIO_number_written(out);
  return bytes;
}

}  // namespace

// ---- Progress ------------------------------------------------------------------

void StrataStreamProgress::accepted(const strata_stream& stream, strata_deadline now) {
  last_ = now;
  socketBytes_ = socket_bytes(stream);
  int waiting = 0;
  moved_ = stream.descriptor >= 0 && ioctl(stream.descriptor, FIONREAD, &waiting) == 0 && waiting > 0;
}

void StrataStreamProgress::stepped(const strata_stream& stream, int bytes, strata_deadline now) {
  bool progress = bytes > 0;
  if (stream.session != nullptr) {
    const unsigned long long seen = socket_bytes(stream);
    progress = progress || seen != socketBytes_;
    socketBytes_ = seen;
  }
  if (progress) {
    last_ = now;
    moved_ = true;
  }
}

bool StrataStreamProgress::arrivedBy(const strata_stream& stream, strata_deadline now) {
  if (moved_ && last_ >= now) return false;
  int waiting = 0;
  if (stream.descriptor < 0 || ioctl(stream.descriptor, FIONREAD, &waiting) != 0 || waiting <= 0) return false;
  last_ = now;
  moved_ = true;
  return true;
}

// ---- Bounds ----------------------------------------------------------------------

StrataStreamBounds::StrataStreamBounds(int maxTotal, int maxPerAddress)
    : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}

int StrataStreamBounds::toClose(const std::vector<Held>& held, strata_deadline now,
                                const std::string& spared) const {
  std::map<std::string, int> counts;
  for (const Held& entry : held) ++counts[entry.address];

  // Over the bound of one address (only the newest connection can have
  // put it there): that address loses one, the spared one too.
  for (const auto& entry : counts) {
    if (entry.second > maxPerAddress_) return leastUsed(held, {{entry.first, entry.second}}, now);
  }
  if (static_cast<int>(held.size()) <= maxTotal_) return -1;

  // Over the bound in all: the address that holds the most, counting what
  // the bounds closed of it lately; the spared one only when no other holds
  // any (which the bound of one address rules out while it is below the
  // bound in all).
  std::map<std::string, int> weights;
  int most = 0;
  for (const auto& entry : counts) {
    if (entry.first == spared) continue;
    const int weight = entry.second + churned(entry.first, now);
    weights[entry.first] = weight;
    if (weight > most) most = weight;
  }
  std::map<std::string, int> losing;
  for (const auto& entry : counts) {
    if (most == 0 || (entry.first != spared && weights[entry.first] == most)) losing.insert(entry);
  }
  return leastUsed(held, losing, now);
}

// Counted in windows of CHURN_MILLISECONDS; an address counts what was
// closed in its current window and in the one before, so that its count
// never falls to nothing at the turn of a window while it floods.
void StrataStreamBounds::closed(const std::string& address, strata_deadline now) {
  auto found = churn_.find(address);
  if (found == churn_.end()) {
    if (churn_.size() >= kChurningAddresses) {
      for (auto entry = churn_.begin(); entry != churn_.end();) {
        entry = now - entry->second.since >= 2 * CHURN_MILLISECONDS ? churn_.erase(entry) : std::next(entry);
      }
    }
    if (churn_.size() >= kChurningAddresses) {
      auto oldest = churn_.begin();
      for (auto entry = churn_.begin(); entry != churn_.end(); ++entry) {
        if (entry->second.since < oldest->second.since) oldest = entry;
      }
      churn_.erase(oldest);
    }
    churn_[address] = {now, 1, 0};
    return;
  }
  Churn& churn = found->second;
  if (now - churn.since >= CHURN_MILLISECONDS) {
    churn.previous = now - churn.since < 2 * CHURN_MILLISECONDS ? churn.count : 0;
    churn.since = now;
    churn.count = 0;
  }
  ++churn.count;
}

int StrataStreamBounds::churned(const std::string& address, strata_deadline now) const {
  auto found = churn_.find(address);
  if (found == churn_.end()) return 0;
  const Churn& churn = found->second;
  if (now - churn.since < CHURN_MILLISECONDS) return churn.count + churn.previous;
  return now - churn.since < 2 * CHURN_MILLISECONDS ? churn.count : 0;
}

int StrataStreamBounds::leastUsed(const std::vector<Held>& held, const std::map<std::string, int>& of,
                                  strata_deadline now) const {
  int chosen = -1;
  bool chosenMoving = true;
  for (size_t i = 0; i < held.size(); ++i) {
    const Held& entry = held[i];
    if (of.find(entry.address) == of.end()) continue;
    const bool moving = entry.moved && now - entry.lastProgress < MOVING_MILLISECONDS;
    // Idle before moving; then the longest without progress; among equals
    // the first in the table.
    if (chosen < 0 || (chosenMoving && !moving) ||
        (chosenMoving == moving && entry.lastProgress < held[static_cast<size_t>(chosen)].lastProgress)) {
      chosen = static_cast<int>(i);
      chosenMoving = moving;
    }
  }
  return chosen;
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
