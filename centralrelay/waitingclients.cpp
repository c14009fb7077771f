// The clients that wait for the bridge (see waitingclients.h): their table,
// its steps, and the relay's wait between bridges.
#include "centralrelay/waitingclients.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "centralrelay/centralrelay.h"

namespace {

// A client is served only when it presented a certificate and that
// certificate verified: the verify result alone is X509_V_OK also when the
// client sent none.
bool client_certificate_verified(SSL* session) {
  X509* certificate = SSL_get1_peer_certificate(session);
  bool verified = certificate != nullptr && SSL_get_verify_result(session) == X509_V_OK;
  X509_free(certificate);
  return verified;
}

}  // namespace

WaitingClients::WaitingClients(int listener, SSL_CTX* context)
    : listener_(listener),
      context_(context),
      bounds_(kMaxClients, kMaxClientsPerAddress, kMaxWaitingClients),
      hostLog_("main->main") {
  fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
  // Without it the table still keeps its bounds; silent connections then
  // take places in it until their first step's limit passes.
  if (strata_defer_accept(listener_) != 0) {
    warning("main->main cannot defer the accept of silent connections, error <%s>", strerror(errno));
  }
  waiting_.reserve(kMaxClients + 1);
}

WaitingClients::~WaitingClients() {
  const strata_deadline now = strata_deadline_after(0);
  while (!waiting_.empty()) remove(waiting_.size() - 1, true, now);
}

StrataHostScope WaitingClients::callerScope(int taken) {
  // failed_ keeps the verdict of the client that failed last, which a
  // failure of the relay's own must not take over.
  return StrataHostScope(taken == 0 ? &hostLog_ : nullptr, &failed_, strata_deadline_after(0));
}

int WaitingClients::next(strata_stream* client) {
  // The bridge that ended since the last call stopped every clock.
  if (bridgedSince_ != STRATA_NO_DEADLINE) {
    const long long bridged = strata_deadline_after(0) - bridgedSince_;
    for (Waiting& entry : waiting_) {
      entry.stream.deadline += bridged;
      entry.step.stood(bridged);
    }
    bridgedSince_ = STRATA_NO_DEADLINE;
  }
  for (;;) {
    if (cursor_ == 0 && acceptArrived() < 0) return -1;
    int stepped = stepAll(client);
    if (stepped == 1) bridgedSince_ = strata_deadline_after(0);
    if (stepped >= 0) return stepped;
    if (expireDue() == 0) return 0;
    // The places that came free go to those that wait, and the newcomers
    // stepped in the pass may have shown nothing.
    keepWithinBounds();
    if (wait() < 0) return -1;
  }
}

// At most as many connections as the table has places, so that hosts that
// open connections as fast as they are closed cannot keep the relay
// accepting; the bounds then decide who takes a place, who waits and who
// goes.
int WaitingClients::acceptArrived() {
  const strata_deadline now = strata_deadline_after(0);
  if (acceptPause_.paused(now)) return 0;
  for (int taken = 0; taken < kMaxClients; ++taken) {
    Waiting entry;
    int accepted = strata_stream_accept(listener_, context_, &entry.stream);
    if (accepted < 0 && StrataAcceptPause::persists(errno)) {
      const int failure = errno;
      if (acceptPause_.start(now)) {
        error("main->main cannot accept incoming connection, error <%s>: the port waits until a connection "
              "ends (at most %d ms); logged once a minute", strerror(failure),
              StrataAcceptPause::PAUSE_MILLISECONDS);
      }
      return 0;
    }
    if (accepted <= 0) return accepted;
    // It waits for a place (keepWithinBounds), its deadline running from now.
    entry.stream.deadline = strata_deadline_after(kHandshakeMilliseconds);
    entry.stream.waitingFor = POLLIN;
    entry.lines = StrataHostLines(entry.stream.peerAddress);
    waiting_.push_back(entry);
    keepWithinBounds();
  }
  return 0;
}

// One reading of the clock for all the choices, each of which places or
// closes one connection: they end once nothing is left to do, however slow
// the CPU and whatever arrives meanwhile.
void WaitingClients::keepWithinBounds() {
  const strata_deadline now = strata_deadline_after(0);
  const std::set<std::string> spared = rememberedClients(now);
  // A client that waits and whose host has gone holds nothing.
  for (Waiting& entry : waiting_) {
    if (!entry.step.placed() && strata_stream_gone(entry.stream)) entry.step.left();
  }
  for (;;) {
    std::vector<StrataStreamBounds::Held> held;
    held.reserve(waiting_.size());
    for (const Waiting& entry : waiting_) {
      held.push_back(entry.step.held(entry.stream.peerAddress));
    }
    const StrataStreamBounds::Choice choice = bounds_.next(held, now, spared);
    if (choice.kind == StrataStreamBounds::Choice::NOTHING) {
      nextChange_ = bounds_.nextChange(held, now, spared);
      return;
    }
    Waiting& chosen = waiting_[static_cast<size_t>(choice.position)];
    if (choice.kind == StrataStreamBounds::Choice::PLACE) {
      chosen.step.begin(FIRST_FLIGHT, now);
      bounds_.tookPlace(chosen.stream.peerAddress);
      continue;
    }
    if (!held[static_cast<size_t>(choice.position)].gone) {
      StrataHostScope scope(&hostLog_, &chosen.lines, now);
      error("main->main too many connections, closing the least active of address <%s> (at most %d in all "
            "and %d per address, %d more waiting)", chosen.stream.peerAddress, bounds_.maxTotal(),
            bounds_.maxPerAddress(), bounds_.maxWaiting());
    }
    remove(static_cast<size_t>(choice.position), true, now);
  }
}

int WaitingClients::stepAll(strata_stream* client) {
  const strata_deadline now = strata_deadline_after(0);
  while (cursor_ < waiting_.size()) {
    const size_t i = cursor_;
    // One that waits for a place is not stepped: it costs nothing.
    if (!waiting_[i].step.placed()) {
      ++cursor_;
      continue;
    }
    const Stepped stepped = step(waiting_[i], client, now);
    if (stepped.leaves) {
      // errno is the step's, for the failure reported.
      const int failure = errno;
      remove(i, stepped.reported != 1, now);
      errno = failure;
    } else {
      ++cursor_;
    }
    if (stepped.reported >= 0) return stepped.reported;
  }
  cursor_ = 0;
  return -1;
}

WaitingClients::Stepped WaitingClients::step(Waiting& entry, strata_stream* client, strata_deadline now) {
  // What its step writes is the client's own (see failed_ for the line of
  // the caller's that follows its failure).
  StrataHostScope scope(&hostLog_, &entry.lines, now);
  if (entry.refused) return {strata_stream_shutdown(&entry.stream) == 1, -1};
  int handshake = strata_stream_handshake(&entry.stream);
  entry.step.tried();
  if (handshake == 0) {
    // Its ClientHello is complete once the relay has answered it.
    if (entry.step.step() == FIRST_FLIGHT && strata_stream_answered(entry.stream)) {
      entry.step.begin(HANDSHAKE, strata_deadline_after(0));
    }
    return {false, -1};
  }
  if (handshake < 0) {
    const int failure = errno;
    failed_ = entry.lines;
    errno = failure;
    return {true, 0};
  }
  if (client_certificate_verified(entry.stream.session)) {
    remember(entry.stream.peerAddress, strata_deadline_after(0));
    *client = entry.stream;
    return {true, 1};
  }
  error("main->main ssl peer certificate not valid, closing the connection");
  // The client is told with a TLS close rather than a cut connection; it
  // stays in the table, without holding anyone, until it is done.
  entry.refused = true;
  entry.stream.deadline = strata_deadline_after(kClosingMilliseconds);
  entry.step.begin(REFUSED, strata_deadline_after(0), 0);
  failed_ = entry.lines;
  const bool closed = strata_stream_shutdown(&entry.stream) == 1;
  errno = EACCES;
  return {closed, 0};
}

// Each connection has had its last step just before (stepAll).
int WaitingClients::expireDue() {
  const strata_deadline now = strata_deadline_after(0);
  for (size_t i = 0; i < waiting_.size();) {
    Waiting& entry = waiting_[i];
    if (now < entry.stream.deadline) {
      ++i;
      continue;
    }
    if (entry.refused) {
      remove(i, true, now);
      continue;
    }
    {
      StrataHostScope scope(&hostLog_, &entry.lines, now);
      strata_stream_handshake_expired(&entry.stream);
    }
    failed_ = entry.lines;
    remove(i, true, now);
    errno = ETIMEDOUT;
    return 0;
  }
  return -1;
}

int WaitingClients::wait() {
  pollfd watched[1 + kMaxClients];
  nfds_t count = 0;
  strata_deadline nearest = STRATA_NO_DEADLINE;
  // A full descriptor table or a kernel short of memory leaves the
  // listening socket readable while every accept fails: it is left
  // unwatched until the pause ends.
  if (acceptPause_.paused(strata_deadline_after(0))) {
    nearest = acceptPause_.until();
  } else {
    watched[count++] = {listener_, POLLIN, 0};
  }
  for (const Waiting& entry : waiting_) {
    nearest = strata_deadline_min(nearest, entry.stream.deadline);
    // One that waits for a place is not watched: only a place, or its
    // deadline, changes anything for it.
    if (!entry.step.placed()) continue;
    if (count == sizeof watched / sizeof watched[0]) break;  // the bounds keep the places fewer
    watched[count++] = {entry.stream.descriptor, entry.stream.waitingFor != 0 ? entry.stream.waitingFor
                                                                             : static_cast<short>(POLLIN), 0};
  }
  // Those that wait may get a place once one that holds it goes stale.
  nearest = strata_deadline_min(nearest, nextChange_);
  timespec limit = {0, 0};
  if (nearest != STRATA_NO_DEADLINE) {
    // A millisecond past the deadline, so that it has passed when the loop
    // looks.
    long long left = nearest - strata_deadline_after(0) + 1;
    if (left < 0) left = 0;
    limit.tv_sec = static_cast<time_t>(left / 1000);
    limit.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
  }

  // SIGTERM is held back from the test of quit_flag to the wait, which lets
  // it in again: one that comes between the two then ends the wait at once
  // instead of waiting for the next client, possibly for ever.
  sigset_t terminate;
  sigset_t previous;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigprocmask(SIG_BLOCK, &terminate, &previous);
  if (quit_flag != 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = EINTR;
    return -1;
  }
  // Blocks until a connection can go on, a deadline passes or a signal
  // comes; with no client waiting, without end: the relay's rest.
  int ready = ppoll(watched, count, nearest != STRATA_NO_DEADLINE ? &limit : nullptr, &previous);
  int failure = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = failure;
  return ready < 0 ? -1 : 0;
}

void WaitingClients::remove(size_t index, bool close, strata_deadline now) {
  if (close) {
    // Its close is the last of its steps, and what it may write the
    // client's; the scope ends before the entry it names.
    StrataHostScope scope(&hostLog_, &waiting_[index].lines, now);
    strata_stream_close(&waiting_[index].stream);
  }
  waiting_.erase(waiting_.begin() + static_cast<long>(index));
  if (index < cursor_) --cursor_;
  // Its descriptor is free again.
  acceptPause_.end();
}

std::set<std::string> WaitingClients::rememberedClients(strata_deadline now) {
  std::set<std::string> addresses;
  for (auto entry = verified_.begin(); entry != verified_.end();) {
    if (now - entry->second >= kRememberedMilliseconds) {
      entry = verified_.erase(entry);
      continue;
    }
    addresses.insert(entry->first);
    ++entry;
  }
  return addresses;
}

void WaitingClients::remember(const std::string& address, strata_deadline now) {
  verified_[address] = now;
  if (static_cast<int>(verified_.size()) <= kRememberedClients) return;
  auto oldest = verified_.begin();
  for (auto entry = verified_.begin(); entry != verified_.end(); ++entry) {
    if (entry->second < oldest->second) oldest = entry;
  }
  verified_.erase(oldest);
}
