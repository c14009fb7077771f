// The log lines that outside hosts cause (see hostlog.h).
#include "libstrata/hostlog.h"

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
  if (lines.verdict_ == StrataHostLines::WRITTEN) return true;
  auto found = addresses_.find(lines.address_);
  if (found != addresses_.end()) {
    ++found->second.leftOut;
  } else {
    ++leftOutUnremembered_;
  }
  return false;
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
