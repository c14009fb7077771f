// The log lines that outside hosts cause (see hostlog.h).
#include "libstrata/hostlog.h"

#include <algorithm>

namespace {

// The scope of the lines written now on this thread.  Thread-local, so
// that a test's own thread beside a program's loop writes its lines as its
// own.
thread_local StrataHostScope* current = nullptr;

}  // namespace

bool StrataHostLog::pass(StrataHostLines& lines, strata_deadline now) {
  if (lines.verdict_ == StrataHostLines::UNDECIDED) {
    unsigned long long leftOut = 0;
    lines.verdict_ = decide(lines.address_, now, &leftOut);
    // The verdict is made before the warnings, which so pass as the
    // connection's own first lines.
    if (lines.verdict_ == StrataHostLines::WRITTEN) {
      const unsigned long long unremembered = leftOutUnremembered_;
      if (unremembered > 0) {
        leftOutUnremembered_ = 0;
        warning("%s %llu lines caused by addresses not remembered left out since the last one written (logged "
                "once a minute per address, at most %zu addresses)",
                prefix_.c_str(), unremembered, kRememberedAddresses);
      }
      if (leftOut > 0) {
        warning("%s %llu lines caused by address <%s> left out since the last one written (logged once a minute "
                "per address)",
                prefix_.c_str(), leftOut, lines.address_.c_str());
      }
    }
  }
  if (lines.verdict_ != StrataHostLines::LEFT_OUT) return true;
  ++lines.leftOut_;
  auto found = addresses_.find(lines.address_);
  if (found != addresses_.end()) {
    ++found->second.leftOut;
    ++lines.leftOutOfAddress_;
  } else {
    ++leftOutUnremembered_;
  }
  return false;
}

void StrataHostLog::trust(StrataHostLines& lines) {
  if (lines.verdict_ == StrataHostLines::TRUSTED) return;
  const bool leftOut = lines.verdict_ == StrataHostLines::LEFT_OUT && lines.leftOut_ > 0;
  lines.verdict_ = StrataHostLines::TRUSTED;
  if (!leftOut) return;
  // Reported here, they are no longer the address's (nor the unremembered
  // addresses') to report.  An address forgotten meanwhile took its count
  // into the unremembered one; counts already reported are not taken twice.
  auto found = addresses_.find(lines.address_);
  unsigned long long fromUnremembered = lines.leftOut_;
  if (found != addresses_.end()) {
    const unsigned long long fromAddress = std::min(lines.leftOutOfAddress_, found->second.leftOut);
    found->second.leftOut -= fromAddress;
    fromUnremembered -= fromAddress;
  }
  leftOutUnremembered_ -= std::min(fromUnremembered, leftOutUnremembered_);
  // The program's own line: written whatever scope is open.
  StrataHostScope own(nullptr, nullptr, 0);
  warning("%s %llu lines of this connection of address <%s> left out before its peer proved who it is",
          prefix_.c_str(), lines.leftOut_, lines.address_.c_str());
}

StrataHostLines::Verdict StrataHostLog::decide(const std::string& address, strata_deadline now,
                                               unsigned long long* leftOut) {
  auto found = addresses_.find(address);
  if (found != addresses_.end()) {
    if (now - found->second.written < INTERVAL_MILLISECONDS) return StrataHostLines::LEFT_OUT;
    *leftOut = found->second.leftOut;
    found->second = {now, 0};
    return StrataHostLines::WRITTEN;
  }
  if (addresses_.size() >= kRememberedAddresses) forgetOld(now);
  // Every address remembered was written within the minute: this one's
  // lines would crowd the log as a new address each.
  if (addresses_.size() >= kRememberedAddresses) return StrataHostLines::LEFT_OUT;
  addresses_[address] = {now, 0};
  return StrataHostLines::WRITTEN;
}

void StrataHostLog::forgetOld(strata_deadline now) {
  for (auto entry = addresses_.begin(); entry != addresses_.end();) {
    if (now - entry->second.written < INTERVAL_MILLISECONDS) {
      ++entry;
      continue;
    }
    leftOutUnremembered_ += entry->second.leftOut;
    entry = addresses_.erase(entry);
  }
}

StrataHostScope::StrataHostScope(StrataHostLog* log, StrataHostLines* lines, strata_deadline now)
    : log_(log), lines_(lines), now_(now), outer_(current) {
  current = this;
}

StrataHostScope::~StrataHostScope() { current = outer_; }

bool strata_host_line_passes() {
  StrataHostScope* scope = current;
  if (scope == nullptr || scope->log_ == nullptr || scope->lines_ == nullptr) return true;
  return scope->log_->pass(*scope->lines_, scope->now_);
}
