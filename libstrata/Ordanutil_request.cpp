// The client's exchanges with the core service: one connection to its Unix
// socket per request, the request composed and the response read by
// Ordanutil.cpp.  They live in a source of their own so that a program that
// answers the core service's part in its own process (the session fuzz
// target) can link its edition of the two requests in place of the
// library's, the wire format staying untouched.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libstrata/Cstylecode.h"
#include "libstrata/Ordanutil.h"
#include "libstrata/Ordanutil_internal.h"
#include "libstrata/exchange_internal.h"

namespace {

const int kConnectAttempts = 5;
const useconds_t kConnectPauseMicroseconds = 500;

const char* text_or_empty(const char* text) {
  return text ? text : "";
}

// The core service may be busy accepting; a few quick retries cover that.
int connect_with_retries(const char* socketPath) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    int descriptor = make_localtcpclient_socket(socketPath);
    if (descriptor >= 0) return descriptor;
    usleep(kConnectPauseMicroseconds);
  }
  return -1;
}

// One exchange on a new connection: the composed request written whole and
// the response read in its framing.  The label names the request in the
// error lines.
int exchange(const char* label, const char* socketPath, const char* function,
             const std::string& request, int lengthFramed, int* responseCount,
             char*** responseParameters) {
  const char* name = text_or_empty(function);
  int descriptor = connect_with_retries(socketPath);
  if (descriptor < 0) {
    error("Ordanutil->%s error opening socket Ordan clientside for function '%s'", label, name);
    return ORDAN_NO_CONNECTION;
  }
  if (!strata_send_all(descriptor, request.data(), request.size())) {
    error("Ordanutil->%s send writing request failed with error '%s' for function '%s'", label,
          strerror(errno), name);
    close(descriptor);
    return ORDAN_SEND_FAILED;
  }
  int result = ordan_read_response(descriptor, function, lengthFramed, responseCount,
                                   responseParameters);
  close(descriptor);
  return result;
}

}  // namespace

int ordan_request(const char* socketPath, const char* function, int count, char** parameters,
                  int* responseCount, char*** responseParameters, const char* waittime) {
  // A request larger than the fixed buffer is refused before connecting, so
  // that nothing is ever written past it.
  std::string request = ordan_compose_request(function, count, parameters, waittime, false);
  if (request.size() >= kOrdanPlainBufferSize) {
    error("Ordanutil->ordan_request request of %zu bytes does not fit the request buffer of %zu "
          "bytes for function '%s'", request.size(), kOrdanPlainBufferSize - 1,
          text_or_empty(function));
    return ORDAN_SEND_FAILED;
  }
  return exchange("ordan_request", socketPath, function, request, 0, responseCount,
                  responseParameters);
}

int ordan_request_lengthmgm(const char* socketPath, const char* function, int count,
                            char** parameters, int* responseCount, char*** responseParameters,
                            const char* waittime) {
  return exchange("ordan_request_lengthmgm", socketPath, function,
                  ordan_compose_request(function, count, parameters, waittime, true), 1,
                  responseCount, responseParameters);
}
