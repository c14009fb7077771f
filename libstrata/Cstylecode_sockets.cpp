// The socket makers: TCP and Unix-domain clients, listening sockets and the
// UDP multicast sockets.  Each returns a descriptor that the caller owns, or
// -1 after its own error line; a failed call leaves no descriptor open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libstrata/Cstylecode.h"

namespace {

// Closes a socket after a failed step without letting close() change the
// errno that the caller's error line already used.
int close_failed(int descriptor) {
  int saved = errno;
  close(descriptor);
  errno = saved;
  return -1;
}

int set_reuseaddr(int descriptor) {
  int on = 1;
  return setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

sockaddr_in ipv4_address(in_addr_t address, int port) {
  sockaddr_in result;
  memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = address;
  result.sin_port = htons(static_cast<uint16_t>(port));
  return result;
}

// A path longer than the address can hold is cut to its first 107 characters.
sockaddr_un unix_address(const char* path) {
  sockaddr_un result;
  memset(&result, 0, sizeof result);
  result.sun_family = AF_UNIX;
  if (path != nullptr) strncpy(result.sun_path, path, sizeof result.sun_path - 1);
  return result;
}

}  // namespace

// The connect waits as long as the system takes; the deadline form is in
// Cstylecode_timed.cpp.
int make_internettcpclient_socket(const char* ipAddress, int port) {
  return make_internettcpclient_socket_timed(ipAddress, port, STRATA_NO_DEADLINE);
}

bool strata_is_self_connect(int descriptor) {
  sockaddr_in own{};
  sockaddr_in peer{};
  socklen_t ownLength = sizeof own;
  socklen_t peerLength = sizeof peer;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&own), &ownLength) < 0 ||
      getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) < 0) {
    return false;
  }
  return own.sin_family == AF_INET && peer.sin_family == AF_INET &&
         ownLength == sizeof own && peerLength == sizeof peer &&
         own.sin_addr.s_addr == peer.sin_addr.s_addr && own.sin_port == peer.sin_port;
}

int make_localtcpclient_socket(const char* path) {
  int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
  if (descriptor < 0) {
    error("Cstylecode->make_localtcpclient_socket socket failed with error '%s' for pid=%i",
          strerror(errno), static_cast<int>(getpid()));
    return -1;
  }
  sockaddr_un address = unix_address(path);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    error("Cstylecode->make_localtcpclient_socket connect failed with error '%s' for pid=%i",
          strerror(errno), static_cast<int>(getpid()));
    return close_failed(descriptor);
  }
  return descriptor;
}

int make_local_socket(const char* path, int backlog) {
  int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
  if (descriptor < 0) {
    error("Cstylecode->make_local_socket socket failed with error '%s' for pid=%i",
          strerror(errno), static_cast<int>(getpid()));
    return -1;
  }
  sockaddr_un address = unix_address(path);
  // A socket file left by an earlier run would make the bind fail.
  unlink(address.sun_path);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    error("Cstylecode->make_local_socket bind failed with error '%s'", strerror(errno));
    return close_failed(descriptor);
  }
  if (chmod(address.sun_path, 0777) < 0) {
    error("Cstylecode->make_local_socket chmod failed with error '%s'", strerror(errno));
    return close_failed(descriptor);
  }
  if (listen(descriptor, backlog) < 0) {
    error("Cstylecode->make_local_socket listen failed with error '%s'", strerror(errno));
    return close_failed(descriptor);
  }
  return descriptor;
}

int make_internet_socket(int port, int backlog) {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  if (descriptor < 0) {
    error("Cstylecode->make_internet_socket socket failed with error '%s' for pid=%i",
          strerror(errno), static_cast<int>(getpid()));
    return -1;
  }
  if (set_reuseaddr(descriptor) < 0) {
    error("Cstylecode->make_internet_socket setsockopt failed with error '%s'", strerror(errno));
    return close_failed(descriptor);
  }
  sockaddr_in address = ipv4_address(htonl(INADDR_ANY), port);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    error("Cstylecode->make_internet_socket bind failed with error '%s'", strerror(errno));
    return close_failed(descriptor);
  }
  if (listen(descriptor, backlog) < 0) {
    error("Cstylecode->make_internet_socket listen failed with error '%s'", strerror(errno));
    return close_failed(descriptor);
  }
  return descriptor;
}

int make_internet_socket_randomport(int* port, int backlog) {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  if (descriptor < 0) {
    error("Cstylecode->make_internet_socket_randomport socket failed with error '%s' for pid=%i",
          strerror(errno), static_cast<int>(getpid()));
    return -1;
  }
  if (set_reuseaddr(descriptor) < 0) {
    error("Cstylecode->make_internet_socket_randomport setsockopt failed with error '%s'",
          strerror(errno));
    return close_failed(descriptor);
  }
  sockaddr_in address = ipv4_address(htonl(INADDR_ANY), 0);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    error("Cstylecode->make_internet_socket_randomport bind failed with error '%s'",
          strerror(errno));
    return close_failed(descriptor);
  }
  socklen_t length = sizeof address;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    error("Cstylecode->make_internet_socket_randomport getsockname failed with error '%s'",
          strerror(errno));
    return close_failed(descriptor);
  }
  int chosen = ntohs(address.sin_port);
  if (chosen < 1) {
    error("Cstylecode->make_internet_socket_randomport port chosen is invalid '%d'", chosen);
    return close_failed(descriptor);
  }
  if (port != nullptr) *port = chosen;
  if (listen(descriptor, backlog) < 0) {
    error("Cstylecode->make_internet_socket_randomport listen failed with error '%s'",
          strerror(errno));
    return close_failed(descriptor);
  }
  return descriptor;
}

int make_localudpclient_socket_incoming(const char* groupAddress, int port) {
  int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
  if (descriptor < 0) {
    error("Cstylecode->make_localudpclient_socket_incoming socket with error '%s' for pid=%i",
          strerror(errno), static_cast<int>(getpid()));
    return -1;
  }
  if (set_reuseaddr(descriptor) < 0) {
    error("Cstylecode->make_localudpclient_socket error in reuseaddr setsockopt: '%s'",
          strerror(errno));
    return close_failed(descriptor);
  }
  sockaddr_in address = ipv4_address(htonl(INADDR_ANY), port);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    error("Cstylecode->make_localudpclient_socket bind failed with error '%s'", strerror(errno));
    return close_failed(descriptor);
  }
  ip_mreq membership;
  memset(&membership, 0, sizeof membership);
  membership.imr_multiaddr.s_addr = inet_addr(groupAddress ? groupAddress : "");
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) < 0) {
    error("Cstylecode->make_localudpclient_socket error joining multicast: '%s'",
          strerror(errno));
    return close_failed(descriptor);
  }
  return descriptor;
}

int make_localudpclient_socket_outgoing(const char*, int, unsigned char timeToLive,
                                        int loopback) {
  int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
  if (descriptor < 0) {
    error("Cstylecode->make_localudpclient_socket_outgoing socket with error '%s' for pid=%i",
          strerror(errno), static_cast<int>(getpid()));
    return -1;
  }
  sockaddr_in address = ipv4_address(htonl(INADDR_ANY), 0);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    error("Cstylecode->make_localudpclient_socket_outgoing bind with error '%s'",
          strerror(errno));
    return close_failed(descriptor);
  }
  in_addr anyInterface;
  anyInterface.s_addr = htonl(INADDR_ANY);
  unsigned char loop = loopback ? 1 : 0;
  if (setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &anyInterface, sizeof anyInterface) < 0 ||
      setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &timeToLive, sizeof timeToLive) < 0 ||
      setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0) {
    error("Cstylecode->make_localudpclient_socket_outgoing setsockopt with error '%s'",
          strerror(errno));
    return close_failed(descriptor);
  }
  return descriptor;
}
