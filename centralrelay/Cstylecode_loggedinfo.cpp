// centralrelay's edition of the logged-information level: the text goes to
// the system log only, at LOG_ERR, and nothing to standard output.  It
// replaces libstrata's edition (which writes nothing) in this program only;
// see m2m_program_editions in cmake/Editions.cmake.
#include <syslog.h>

#include <cerrno>
#include <cstdarg>

#include "libstrata/Cstylecode.h"

bool logged_info_writes() { return true; }

void logged_info(const char* format, ...) {
  // Callers read errno after a failed call for their own line.
  int savedErrno = errno;
  if (!strata_host_line_passes()) {
    errno = savedErrno;
    return;
  }
  // Cut as the other levels cut their system-log text: at most 1,022
  // bytes, on a whole character.
  char text[STRATA_SYSLOG_TEXT_SIZE];
  va_list arguments;
  va_start(arguments, format);
  strata_syslog_text(text, format, arguments);
  va_end(arguments);
  // Handed over as the message itself, so a "%" in it is logged unchanged.
  if (strata_syslog_sink != nullptr) strata_syslog_sink(strata_syslog_facility | LOG_ERR, text);
  errno = savedErrno;
}
