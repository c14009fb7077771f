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

}  // namespace

int ordan_request(const char* socketPath, const char* function, int count, char** parameters,
                  int* responseCount, char*** responseParameters, const char* waittime) {
  const char* name = text_or_empty(function);
  // A request larger than the fixed buffer is refused before connecting, so
  // that nothing is ever written past it.
  std::string request = ordan_compose_request(function, count, parameters, waittime, false);
  if (request.size() >= kOrdanPlainBufferSize) {
    error("Ordanutil->ordan_request request of %zu bytes does not fit the request buffer of %zu "
          "bytes for function '%s'", request.size(), kOrdanPlainBufferSize - 1, name);
    return ORDAN_SEND_FAILED;
  }
  int descriptor = connect_with_retries(socketPath);
  if (descriptor < 0) {
    error("Ordanutil->ordan_request error opening socket Ordan clientside for function '%s'",
          name);
    return ORDAN_NO_CONNECTION;
  }
  if (!strata_send_all(descriptor, request.data(), request.size())) {
    error("Ordanutil->ordan_request send writing request failed with error '%s' for function "
          "'%s'", strerror(errno), name);
    close(descriptor);
    return ORDAN_SEND_FAILED;
  }
  int result = ordan_read_response(descriptor, function, 0, responseCount, responseParameters);
  close(descriptor);
  return result;
}

int ordan_request_lengthmgm(const char* socketPath, const char* function, int count,
                            char** parameters, int* responseCount, char*** responseParameters,
                            const char* waittime) {
  const char* name = text_or_empty(function);
  int descriptor = connect_with_retries(socketPath);
  if (descriptor < 0) {
    error("Ordanutil->ordan_request_lengthmgm error opening socket Ordan clientside for function "
          "'%s'", name);
    return ORDAN_NO_CONNECTION;
  }
  std::string request = ordan_compose_request(function, count, parameters, waittime, true);
  if (!strata_send_all(descriptor, request.data(), request.size())) {
    error("Ordanutil->ordan_request_lengthmgm send writing request failed with error '%s' for "
          "function '%s'", strerror(errno), name);
    close(descriptor);
    return ORDAN_SEND_FAILED;
  }
  int result = ordan_read_response(descriptor, function, 1, responseCount, responseParameters);
  close(descriptor);
  return result;
}
