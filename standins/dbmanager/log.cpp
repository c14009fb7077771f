// The log lines of the database-manager stand-in, and the form in which a
// statement enters them: every literal that is not a plain number as '?'.
#include "standins/dbmanager/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace dbstandin {

void log_line(const char* format, ...) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%H:%M:%S", &local);

  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Texts from clients may hold control characters; a log line stays one
  // line and cannot move a terminal's cursor.
  for (char* c = text; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 && *c != '\t') *c = '?';
  }
  std::printf("%s.%03ld standin_dbmanager: %s\n", stamp, static_cast<long>(now.tv_usec / 1000), text);
  std::fflush(stdout);
}

namespace {

bool is_plain_number(const std::string& text) {
  if (text.empty()) return false;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::string printable_statement(const std::string& statement) {
  std::string out;
  out.reserve(statement.size());
  size_t i = 0;
  while (i < statement.size()) {
    char c = statement[i];
    if (c != '\'') {
      // Line feeds would split the log line; show them as blanks.
      out += (c == '\n' || c == '\r') ? ' ' : c;
      ++i;
      continue;
    }
    // A literal runs to the next lone apostrophe; a doubled one is part of it.
    std::string literal;
    size_t j = i + 1;
    while (j < statement.size()) {
      if (statement[j] == '\'') {
        if (j + 1 < statement.size() && statement[j + 1] == '\'') {
          literal += '\'';
          j += 2;
          continue;
        }
        break;
      }
      literal += statement[j++];
    }
    out += is_plain_number(literal) ? "'" + literal + "'" : std::string("'?'");
    i = j + 1;
  }
  return out;
}

}  // namespace dbstandin
