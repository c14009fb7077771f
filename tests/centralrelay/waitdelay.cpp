// A fixture preloaded into centralrelay by the end-to-end tests (LD_PRELOAD):
// the wait for a client (a poll without a time-out, or any ppoll, that
// watches a listening socket) is entered only half a second late, after
// "waiting\n" was written to the descriptor named by RELAY_WAIT_MARK_FD.  A signal that the test sends on
// that mark so lands after the program's last look at its flags and before
// the wait itself: the window in which a SIGTERM must not be lost, and which
// is otherwise a few microseconds wide.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool watches_a_listener(const pollfd* descriptors, nfds_t count) {
  for (nfds_t i = 0; i < count; ++i) {
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(descriptors[i].fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
      return true;
    }
  }
  return false;
}

void enter_late() {
  const char* mark = getenv("RELAY_WAIT_MARK_FD");
  if (mark != nullptr) {
    ssize_t written = write(atoi(mark), "waiting\n", 8);
    (void)written;
  }
  // The whole delay, also when a signal's handler ran meanwhile: that is
  // the case under test.
  timespec left = {0, 500 * 1000 * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

template <typename Function>
Function next_of(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int poll(pollfd* descriptors, nfds_t count, int timeout) {
  static const auto real = next_of<int (*)(pollfd*, nfds_t, int)>("poll");
  int saved = errno;
  if (timeout < 0 && watches_a_listener(descriptors, count)) enter_late();
  errno = saved;
  return real(descriptors, count, timeout);
}

extern "C" int ppoll(pollfd* descriptors, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  static const auto real = next_of<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
  int saved = errno;
  if (watches_a_listener(descriptors, count)) enter_late();
  errno = saved;
  return real(descriptors, count, timeout, mask);
}
