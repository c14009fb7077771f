// centralrelay's edition of the logged-information level: the text goes to
// the system log only, at LOG_ERR, and nothing to standard output.  It
// replaces libstrata's edition (which writes nothing) in this program only;
// see m2m_program_editions in cmake/Editions.cmake.
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "libstrata/Cstylecode.h"

namespace {

// At most 1,022 characters of a message reach the system log, as for the
// other levels.
const int kSyslogBufferSize = 1024;

}  // namespace

bool logged_info_writes() { return true; }

void logged_info(const char* format, ...) {
  // Callers read errno after a failed call for their own line.
  int savedErrno = errno;
  char text[kSyslogBufferSize] = {0};
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, kSyslogBufferSize - 1, format, arguments);
  va_end(arguments);
  // Handed over as the message itself, so a "%" in it is logged unchanged.
  if (strata_syslog_sink != nullptr) strata_syslog_sink(strata_syslog_facility | LOG_ERR, text);
  errno = savedErrno;
}
