// Helpers shared by the line protocols; see exchange_internal.h.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libstrata/exchange_internal.h"

// Retries reads and writes that a signal interrupts, continues partial writes from where they
// stopped, and searches raw bytes, keeping no state between calls.
bool strata_send_all(int descriptor, const char* bytes, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    ssize_t result = send(descriptor, bytes + sent, length - sent, MSG_NOSIGNAL);
    // A pipe or file refuses send with ENOTSOCK; write then tries the same remainder.
    if (result < 0 && errno == ENOTSOCK) result = write(descriptor, bytes + sent, length - sent);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return false;
    // Zero sets no errno and would repeat the loop without progress.
    if (result == 0) {
      errno = EPIPE;
      return false;
    }
    sent += static_cast<size_t>(result);
  }
  return true;
}

ssize_t strata_read_once(int descriptor, char* buffer, size_t capacity) {
  for (;;) {
    ssize_t result = read(descriptor, buffer, capacity);
    if (result >= 0 || errno != EINTR) return result;
  }
}

const char* strata_find(const char* bytes, size_t length, const char* pattern) {
  // The bytes may hold NULs and need no terminator; the pattern needs one.
  return static_cast<const char*>(memmem(bytes, length, pattern, strlen(pattern)));
}
