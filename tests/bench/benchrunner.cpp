// benchrunner: the floor of a runner's start.  It is linked against the
// shared libraries of peerlink (OpenSSL, jansson, the C++ library), so that
// the loader does the same work for it, and does nothing of peerlink's own:
// it opens a listening socket on a port the system chooses, as peerlink's
// commands endpoint, prints the status line "0,<port>" and waits for SIGTERM
// (at most a minute, as long as peerlink waits for its attach).  It ignores
// its command line, which is a runner's.
#include <jansson.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

const unsigned kLifeSeconds = 60;

// One function of each library is kept referenced, so that no linker
// setting can drop a library that peerlink needs.
void* const volatile kLibraries[] = {reinterpret_cast<void*>(&TLS_method),
                                     reinterpret_cast<void*>(&OpenSSL_version_num),
                                     reinterpret_cast<void*>(&json_loads),
                                     reinterpret_cast<void*>(&std::terminate)};

}  // namespace

int main() {
  (void)kLibraries;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::printf("-1,-1\n");
    return 1;
  }
  std::printf("0,%d\n", ntohs(address.sin_port));
  // SIGTERM ends it by its default disposition; the alarm, if none comes.
  alarm(kLifeSeconds);
  for (;;) pause();
}
