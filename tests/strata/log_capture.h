// Collects the system-log texts of the library's log lines during a test, so
// that error lines can be checked without a system-log daemon.
#ifndef TESTS_STRATA_LOG_CAPTURE_H
#define TESTS_STRATA_LOG_CAPTURE_H

#include <string>
#include <vector>

#include "libstrata/Cstylecode.h"

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    priorities().clear();
    previous_ = strata_syslog_sink;
    strata_syslog_sink = &LogCapture::collect;
  }
  ~LogCapture() { strata_syslog_sink = previous_; }

  static std::vector<std::string>& lines() {
    static std::vector<std::string> collected;
    return collected;
  }
  static std::vector<int>& priorities() {
    static std::vector<int> collected;
    return collected;
  }
  // True when some captured line equals the text.
  bool has(const std::string& text) const {
    for (const std::string& line : lines()) {
      if (line == text) return true;
    }
    return false;
  }
  std::string all() const {
    std::string joined;
    for (const std::string& line : lines()) joined += line + "\n";
    return joined;
  }

 private:
  static void collect(int priority, const char* text) {
    lines().push_back(text);
    priorities().push_back(priority);
  }
  void (*previous_)(int, const char*);
};

#endif
