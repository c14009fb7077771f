// What the client exchanges with the core service (Ordanutil_request.cpp)
// take from the wire format, which is written and read in Ordanutil.cpp
// only.  Not part of the public interface.
#ifndef LIBSTRATA_ORDANUTIL_INTERNAL_H
#define LIBSTRATA_ORDANUTIL_INTERNAL_H

#include <cstddef>
#include <string>

// The buffer of a message in the plain framing: a longer one is refused
// whole, by the writer of a request and of a response alike.
constexpr size_t kOrdanPlainBufferSize = 1024;

// A request in the plain framing, or with lengthFramed in the length
// framing, its "LengthRequestIs: " line first.
std::string ordan_compose_request(const char* function, int count, char** parameters,
                                  const char* waittime, bool lengthFramed);

#endif
