// Where the system-log text of a long message is cut, for every edition of
// a level that writes to the system log: at most 1,022 bytes, never leaving
// the first bytes of a character alone (they would be bytes outside UTF-8,
// which a terminal may take for controls).  A character that ends at the
// cut, or before it, stays whole.
#ifndef TESTS_STRATA_SYSLOG_CUT_CASES_H
#define TESTS_STRATA_SYSLOG_CUT_CASES_H

#include <cstddef>
#include <string>

struct SyslogCutCase {
  size_t before;          // ASCII bytes ahead of the character
  const char* character;
  size_t kept;            // the length of the system-log text

  // The message: the character after the ASCII bytes, then more text.
  std::string message() const { return std::string(before, 'm') + character + "tail"; }
};

const SyslogCutCase kSyslogCutCases[] = {
    {1021, "\xE2\x82\xAC", 1021},      // two of three bytes would fit
    {1020, "\xE2\x82\xAC", 1020},      // one of three
    {1019, "\xE2\x82\xAC", 1022},      // all three
    {1021, "\xC3\xA9", 1021},          // one of two
    {1020, "\xF0\x9F\x98\x80", 1020},  // two of four
    {1019, "\xF0\x9F\x98\x80", 1019},  // three of four
    {1018, "\xF0\x9F\x98\x80", 1022},  // all four
};

#endif
