// The lines that outside hosts cause: one connection of an address a
// minute, the verdict made once per connection, the count of what was left
// out, and the bound of the memory.  The log is given its instants, so
// that a minute passes without waiting for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "libstrata/hostlog.h"
#include "tests/strata/log_capture.h"

namespace {

const char* const kPrefix = "test->hostlog";

std::string countLine(unsigned long long count, const std::string& address) {
  return std::string(kPrefix) + " " + std::to_string(count) + " lines caused by address <" + address +
         "> left out since the last one written (logged once a minute per address)";
}

std::string unrememberedLine(unsigned long long count) {
  return std::string(kPrefix) + " " + std::to_string(count) +
         " lines caused by addresses not remembered left out since the last one written (logged once a minute "
         "per address, at most 256 addresses)";
}

std::string trustedLine(unsigned long long count, const std::string& address) {
  return std::string(kPrefix) + " " + std::to_string(count) + " lines of this connection of address <" + address +
         "> left out before its peer proved who it is";
}

class HostLog : public ::testing::Test {
 protected:
  // A step of a connection at the given instant that writes count lines,
  // each naming the connection and its number.
  static void step(StrataHostLog& log, StrataHostLines& lines, strata_deadline now, int count,
                   const std::string& name) {
    StrataHostScope scope(&log, &lines, now);
    for (int i = 0; i < count; ++i) error("%s line %d", name.c_str(), i + 1);
  }
  // What was captured since the last call.
  std::vector<std::string> written() {
    std::vector<std::string> since(LogCapture::lines().begin() + static_cast<long>(seen_), LogCapture::lines().end());
    seen_ = LogCapture::lines().size();
    return since;
  }
  static std::vector<std::string> linesOf(const std::string& name, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(name + " line " + std::to_string(i + 1));
    return lines;
  }

  LogCapture capture_;
  size_t seen_ = 0;
  StrataHostLog log_{kPrefix};
};

// Connections one after the other, each with its lines: an address's first
// is written, the next only once a minute has passed since the first line
// of the last one written, and that one is preceded by the count of what
// its address had left out meanwhile.
TEST_F(HostLog, OneConnectionOfAnAddressIsWrittenAMinute) {
  struct Case {
    const char* address;
    strata_deadline at;
    int lines;
    bool written;
    unsigned long long leftOutBefore;  // the count line ahead of its lines, 0 for none
  };
  const Case cases[] = {
      {"10.0.0.1", 1000, 2, true, 0},
      {"10.0.0.1", 2000, 3, false, 0},
      {"10.0.0.2", 2000, 1, true, 0},
      {"10.0.0.1", 60999, 1, false, 0},
      {"10.0.0.1", 61000, 2, true, 4},
      {"10.0.0.1", 61001, 1, false, 0},
      {"10.0.0.2", 62000, 1, true, 0},
      {"10.0.0.1", 121000, 1, true, 1},
  };
  int connection = 0;
  for (const Case& c : cases) {
    const std::string name = std::string(c.address) + " #" + std::to_string(++connection);
    SCOPED_TRACE(name);
    StrataHostLines lines(c.address);
    step(log_, lines, c.at, c.lines, name);
    std::vector<std::string> expected;
    if (c.leftOutBefore > 0) expected.push_back(countLine(c.leftOutBefore, c.address));
    if (c.written) {
      const std::vector<std::string> own = linesOf(name, c.lines);
      expected.insert(expected.end(), own.begin(), own.end());
    }
    EXPECT_EQ(expected, written());
    EXPECT_EQ(c.written ? StrataHostLines::WRITTEN : StrataHostLines::LEFT_OUT, lines.verdict());
  }
}

// The verdict is made at a connection's first line, not at its scope, and
// then holds for every later step of it: a connection that writes nothing
// uses nothing up, and one whose lines were left out stays so after the
// minute, as one whose lines were written stays written, so that no
// connection is ever half written.
TEST_F(HostLog, TheVerdictIsMadeAtTheFirstLineAndHoldsForTheConnection) {
  StrataHostLines silent("10.0.0.1");
  step(log_, silent, 1000, 0, "silent");
  EXPECT_EQ(StrataHostLines::UNDECIDED, silent.verdict());

  StrataHostLines first("10.0.0.1");
  step(log_, first, 2000, 1, "first");
  StrataHostLines second("10.0.0.1");
  step(log_, second, 30000, 1, "second");
  EXPECT_EQ(linesOf("first", 1), written()) << "the silent connection used up the address's minute";

  // Their next steps, past the minute.
  step(log_, second, 63000, 2, "second, later");
  step(log_, first, 63000, 1, "first, later");
  EXPECT_EQ(linesOf("first, later", 1), written()) << "a connection's lines were half written";

  StrataHostLines third("10.0.0.1");
  step(log_, third, 63000, 1, "third");
  std::vector<std::string> expected = {countLine(3, "10.0.0.1")};
  expected.push_back("third line 1");
  EXPECT_EQ(expected, written());
}

// At most kRememberedAddresses addresses are remembered.  With every one
// written within the minute, a new address's lines are left out and counted
// in one count; an address forgotten once its minute has passed brings its
// own count into it; the next connection written reports it, whatever its
// address, and the memory then holds only what is younger than a minute.
TEST_F(HostLog, TheMemoryIsBoundedAndWhatItCannotHoldIsCounted) {
  // The promised bound, as a number: a memory sized otherwise fails here.
  for (int i = 0; i < 256; ++i) {
    StrataHostLines lines("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    step(log_, lines, 1000, 1, "filling");
  }
  EXPECT_EQ(256u, written().size());
  EXPECT_EQ(256u, log_.remembered());

  StrataHostLines beyond("10.2.0.1");
  step(log_, beyond, 2000, 2, "beyond");
  StrataHostLines again("10.1.0.1");
  step(log_, again, 3000, 1, "again");
  EXPECT_TRUE(written().empty()) << "an address beyond the bound, or one within its minute, was written";
  EXPECT_EQ(256u, log_.remembered());

  StrataHostLines later("10.3.0.1");
  step(log_, later, 61000, 1, "later");
  EXPECT_EQ((std::vector<std::string>{unrememberedLine(3), "later line 1"}), written());
  EXPECT_EQ(1u, log_.remembered()) << "the addresses older than a minute are forgotten";
  // The count was reported once.
  StrataHostLines next("10.3.0.2");
  step(log_, next, 62000, 1, "next");
  EXPECT_EQ(linesOf("next", 1), written());
}

// Every level asks, once per line; the program's own lines, outside any
// scope or in one that names no log, are always written, also inside the
// scope of a connection whose lines are left out.
TEST_F(HostLog, EveryLevelAsksAndTheProgramsOwnLinesPass) {
  StrataHostLines first("10.0.0.1");
  step(log_, first, 1000, 1, "first");
  written();
  StrataHostLines leftOut("10.0.0.1");
  {
    StrataHostScope scope(&log_, &leftOut, 2000);
    error("left out: error");
    warning("left out: warning");
    debug("left out: debug");
    verbose_debug("left out: verbose_debug");
    fflush(stdout);
    info("left out: info");
    {
      StrataHostScope own(nullptr, nullptr, 2000);
      error("the program's own, within");
    }
    own_error("the program's own failure, within");
  }
  error("the program's own, after");
  EXPECT_EQ((std::vector<std::string>{"the program's own, within", "the program's own failure, within",
                                      "the program's own, after"}),
            written());

  StrataHostLines next("10.0.0.1");
  step(log_, next, 61000, 1, "next");
  EXPECT_EQ((std::vector<std::string>{countLine(5, "10.0.0.1"), "next line 1"}), written())
      << "each of the five levels counts its line";
}

// A connection whose peer proved who it is (a neighbour's attach, its
// password accepted) is written from then on, whatever was decided for its
// address: after a try of its own address within the minute, and with the
// memory full of addresses written within the minute.  Its lines left out
// before are reported by their count, once, and leave the counts that
// would report them again.  Trusted before its first line, it uses up
// nothing of its address's minute.
TEST_F(HostLog, ATrustedConnectionIsWrittenWhateverItsAddressDid) {
  struct Case {
    const char* name;
    bool fill;                           // the memory full of addresses written at 1000
    bool earlierTry;                     // a connection of its address written at 1000
    int before;                          // its lines before it is trusted, at 2000
    std::vector<std::string> whenTrusted;  // what trust writes
  };
  const Case cases[] = {
      {"a try of its address within the minute", false, true, 2, {trustedLine(2, "10.9.0.1")}},
      {"the memory full", true, false, 3, {trustedLine(3, "10.9.0.1")}},
      {"trusted before its first line", false, false, 0, {}},
      {"its address's first connection", false, false, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrataHostLog log(kPrefix);
    if (c.fill) {
      for (int i = 0; i < 256; ++i) {
        StrataHostLines lines("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
        step(log, lines, 1000, 1, "filling");
      }
    }
    if (c.earlierTry) {
      StrataHostLines lines("10.9.0.1");
      step(log, lines, 1000, 1, "earlier try");
    }
    written();
    StrataHostLines peer("10.9.0.1");
    step(log, peer, 2000, c.before, "before");
    const bool leftOutBefore = c.earlierTry || c.fill;
    EXPECT_EQ(leftOutBefore ? std::vector<std::string>() : linesOf("before", c.before), written());
    log.trust(peer);
    EXPECT_EQ(c.whenTrusted, written());
    EXPECT_EQ(StrataHostLines::TRUSTED, peer.verdict());
    step(log, peer, 3000, 2, "trusted");
    EXPECT_EQ(linesOf("trusted", 2), written()) << "a trusted connection's lines were left out";

    // A junk connection of the same address right after: written when
    // nothing but the trusted one came before; reported a minute after the
    // first written, with no count of the lines trust reported.
    StrataHostLines junk("10.9.0.1");
    step(log, junk, 4000, 1, "junk");
    const bool minuteUsed = c.earlierTry || c.before > 0;
    if (c.fill) {
      EXPECT_TRUE(written().empty());
      StrataHostLines next("10.9.0.2");
      step(log, next, 61000, 1, "next");
      EXPECT_EQ((std::vector<std::string>{unrememberedLine(1), "next line 1"}), written())
          << "the count held the lines that trust reported";
    } else if (minuteUsed) {
      EXPECT_TRUE(written().empty());
      StrataHostLines next("10.9.0.1");
      step(log, next, c.earlierTry ? 61000 : 62000, 1, "next");
      EXPECT_EQ((std::vector<std::string>{countLine(1, "10.9.0.1"), "next line 1"}), written())
          << "the count held the lines that trust reported";
    } else {
      EXPECT_EQ(linesOf("junk", 1), written()) << "the trusted connection used up its address's minute";
    }
  }
}

}  // namespace
