// The byte layout of each log level on standard output and the text that
// reaches the system log.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libstrata/Cstylecode.h"
#include "tests/strata/log_capture.h"
#include "tests/strata/syslog_cut_cases.h"

namespace {

// Runs the body with standard output sent to a temporary file and returns
// what was written.
template <typename Body>
std::string capture_stdout(Body body) {
  fflush(stdout);
  char path[] = "/tmp/strata_stdout_XXXXXX";
  int file = mkstemp(path);
  int saved = dup(1);
  dup2(file, 1);
  body();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string written;
  lseek(file, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(file, buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(n));
  close(file);
  unlink(path);
  return written;
}

std::string framed(int colour, bool prefix, const std::string& message) {
  std::string pid = std::to_string(getpid());
  return "\033[1;" + std::to_string(colour) + "m<" + pid + ">\033[0;39m \033[0;" +
         std::to_string(colour) + "m" + (prefix ? "tarnlib " : "") + message + "\033[0;39m\n";
}

TEST(StrataLogging, EachLevelWritesItsFrame) {
  struct {
    void (*log)(const char*, ...);
    int colour;
    bool prefix;
    int priority;
  } levels[] = {{error, 31, true, LOG_ERR},
                {warning, 33, true, LOG_WARNING},
                {debug, 34, true, LOG_DEBUG},
                {verbose_debug, 34, false, LOG_DEBUG}};
  for (const auto& level : levels) {
    LogCapture log;
    std::string out = capture_stdout([&] { level.log("value %d of %s", 7, "x"); });
    EXPECT_EQ(framed(level.colour, level.prefix, "value 7 of x"), out);
    ASSERT_EQ(1u, LogCapture::lines().size());
    EXPECT_EQ("value 7 of x", LogCapture::lines()[0]);
    EXPECT_EQ(LOG_LOCAL0 | level.priority, LogCapture::priorities()[0]);
  }
}

TEST(StrataLogging, InfoHasNoProcessIdAndNoSystemLog) {
  LogCapture log;
  std::string out = capture_stdout([] { info("ready %s", "now"); });
  EXPECT_EQ("\033[1;30m\033[0;39m ready now\n", out);
  EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(StrataLogging, SilentLevelsWriteNothing) {
  LogCapture log;
  const unsigned char bytes[] = {1, 2};
  std::string out = capture_stdout([&] {
    verbose_info("a %s", "b");
    logged_info("a %s", "b");
    byteinfo(bytes, 2);
  });
  EXPECT_EQ("", out);
  EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(StrataLogging, SystemLogTextIsCutAndPercentPassesUnchanged) {
  LogCapture log;
  std::string longMessage(1500, 'm');
  std::string out = capture_stdout([&] { error("%s", longMessage.c_str()); });
  EXPECT_EQ(framed(31, true, longMessage), out);
  ASSERT_EQ(1u, LogCapture::lines().size());
  EXPECT_EQ(longMessage.substr(0, 1022), LogCapture::lines()[0]);

  LogCapture percent;
  capture_stdout([] { warning("datagram '%s'", "{\"a\":\"%s%n%d\"}"); });
  ASSERT_EQ(1u, LogCapture::lines().size());
  EXPECT_EQ("datagram '{\"a\":\"%s%n%d\"}'", LogCapture::lines()[0]);
}

// The cut of the system-log text never leaves the first bytes of a character
// alone (syslog_cut_cases.h).
TEST(StrataLogging, SystemLogTextIsCutAtAWholeCharacter) {
  for (const SyslogCutCase& c : kSyslogCutCases) {
    LogCapture log;
    std::string message = c.message();
    capture_stdout([&] { error("%s", message.c_str()); });
    ASSERT_EQ(1u, LogCapture::lines().size());
    EXPECT_EQ(message.substr(0, c.kept), LogCapture::lines()[0]) << c.before << " " << c.character;
  }
}

// Standard output takes at most 4,096 bytes of a message, cut on a whole
// character, and says how many it left out: a peer's long datagram in a log
// line costs a few KiB of log, not 64.  The system log keeps its own cut.
TEST(StrataLogging, StandardOutputCutsALongMessageOnAWholeCharacter) {
  const struct {
    std::string message;
    std::string shown;  // what standard output shows of it
  } cases[] = {
      {std::string(4096, 'm'), std::string(4096, 'm')},
      {std::string(4097, 'm'), std::string(4096, 'm') + " [... 1 bytes left out]"},
      {std::string(65000, 'm'), std::string(4096, 'm') + " [... 60904 bytes left out]"},
      {std::string(4094, 'm') + "\xE2\x82\xAC" + "x", std::string(4094, 'm') + " [... 4 bytes left out]"},
      {std::string(4093, 'm') + "\xE2\x82\xAC" + "x", std::string(4093, 'm') + "\xE2\x82\xAC [... 1 bytes left out]"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::string out = capture_stdout([&] { error("%s", c.message.c_str()); });
    EXPECT_EQ(framed(31, true, c.shown), out) << c.message.size();
    ASSERT_EQ(1u, LogCapture::lines().size());
    EXPECT_EQ(c.message.substr(0, 1022), LogCapture::lines()[0]);
    out = capture_stdout([&] { info("%s", c.message.c_str()); });
    EXPECT_EQ("\033[1;30m\033[0;39m " + c.shown + "\n", out) << c.message.size();
  }
}

// A caller reads errno after its error line; a system log without a daemon
// sets errno of its own, which must not reach the caller.
TEST(StrataLogging, ErrnoSurvivesALogLine) {
  void (*previous)(int, const char*) = strata_syslog_sink;
  strata_syslog_sink = [](int, const char*) { errno = ENOENT; };
  capture_stdout([] {
    errno = EADDRINUSE;
    error("bind failed");
    EXPECT_EQ(EADDRINUSE, errno);
    info("still %s", "here");
    EXPECT_EQ(EADDRINUSE, errno);
  });
  strata_syslog_sink = previous;
}

}  // namespace
