// The log levels: a coloured line on standard output and, for the important
// levels, the same message in the system log.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libstrata/Cstylecode.h"
#include "libstrata/hostlog.h"
#include "libstrata/memory.h"

namespace {

const int kRed = 31;
const int kYellow = 33;
const int kBlue = 34;
const int kDefaultColour = 39;
// At most this many bytes of a message reach standard output, cut on a
// whole character and followed by a mark of how many were left out: a
// message that carries a peer's bytes (a datagram, a field of one) puts at
// most a few KiB of them into the log, however long the datagram.
const int kStdoutMessageLimit = 4096;

// The text is handed over as the message itself: a "%" that a logged peer
// datagram carries must not be read as a conversion by the system log.
void syslog_as_text(int priority, const char* text) {
  syslog(priority, "%s", text);
}

// Callers report a failed call through error() and then read errno for
// their own line (the discovery socket does), so logging must not change it;
// the system log in particular sets errno when no daemon listens.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

// The message on standard output, cut at kStdoutMessageLimit.
void print_message(const char* format, va_list arguments) {
  char text[kStdoutMessageLimit + 1];
  int length = vsnprintf(text, sizeof text, format, arguments);
  if (length < 0) return;
  if (length <= kStdoutMessageLimit) {
    fwrite(text, 1, static_cast<size_t>(length), stdout);
    return;
  }
  size_t kept = kStdoutMessageLimit;
  kept -= utf8_cut_tail(text, kept);
  fwrite(text, 1, kept, stdout);
  printf(" [... %d bytes left out]", length - static_cast<int>(kept));
}

void write_line(int colour, bool withPrefix, int level, const char* format, va_list arguments) {
  ErrnoKeeper keepErrno;
  if (!strata_host_line_passes()) return;
  va_list forSyslog;
  va_copy(forSyslog, arguments);
  printf("\033[%d;%dm<%d>\033[%d;%dm ", 1, colour, static_cast<int>(getpid()), 0,
         kDefaultColour);
  printf("\033[%d;%dm", 0, colour);
  if (withPrefix) fputs("tarnlib ", stdout);
  print_message(format, arguments);
  printf("\033[%d;%dm\n", 0, kDefaultColour);

  char text[STRATA_SYSLOG_TEXT_SIZE];
  strata_syslog_text(text, format, forSyslog);
  va_end(forSyslog);
  if (strata_syslog_sink != nullptr) strata_syslog_sink(strata_syslog_facility | level, text);
}

}  // namespace

void strata_syslog_text(char (&text)[STRATA_SYSLOG_TEXT_SIZE], const char* format, va_list arguments) {
  memset(text, 0, sizeof text);
  int length = vsnprintf(text, STRATA_SYSLOG_TEXT_SIZE - 1, format, arguments);
  if (length >= STRATA_SYSLOG_TEXT_SIZE - 1) {
    size_t kept = strlen(text);
    text[kept - utf8_cut_tail(text, kept)] = '\0';
  }
}

int strata_syslog_facility = LOG_LOCAL0;
void (*strata_syslog_sink)(int priority, const char* text) = syslog_as_text;

void openlogfile() {
  openlog(nullptr, LOG_PID | LOG_CONS, strata_syslog_facility);
}

void closelogfile() {
  closelog();
}

void set_stdout_linebuffered() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
}

void error(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_line(kRed, true, LOG_ERR, format, arguments);
  va_end(arguments);
}

void own_error(const char* format, ...) {
  StrataHostScope own(nullptr, nullptr, 0);
  va_list arguments;
  va_start(arguments, format);
  write_line(kRed, true, LOG_ERR, format, arguments);
  va_end(arguments);
}

void warning(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_line(kYellow, true, LOG_WARNING, format, arguments);
  va_end(arguments);
}

void debug(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_line(kBlue, true, LOG_DEBUG, format, arguments);
  va_end(arguments);
}

void verbose_debug(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_line(kBlue, false, LOG_DEBUG, format, arguments);
  va_end(arguments);
}

void info(const char* format, ...) {
  ErrnoKeeper keepErrno;
  if (!strata_host_line_passes()) return;
  va_list arguments;
  va_start(arguments, format);
  printf("\033[%d;%dm\033[%d;%dm ", 1, 30, 0, kDefaultColour);
  print_message(format, arguments);
  putchar('\n');
  va_end(arguments);
}

void verbose_info(const char*, ...) {}

void byteinfo(const unsigned char*, int) {}
