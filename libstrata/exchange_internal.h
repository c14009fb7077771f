// Helpers shared by the two line protocols of the library (database manager
// and Ordan): whole writes, interrupted reads and byte searches.  Their
// numbers are read with read_strict_decimal (memory.h).  Not part of the
// public interface.
#ifndef LIBSTRATA_EXCHANGE_INTERNAL_H
#define LIBSTRATA_EXCHANGE_INTERNAL_H

#include <sys/types.h>

#include <cstddef>

// Writes all length bytes; false with errno set when the connection fails.
// A peer that has gone away gives EPIPE instead of raising SIGPIPE.
bool strata_send_all(int descriptor, const char* bytes, size_t length);

// One read of at most capacity bytes, repeated only when a signal interrupts
// it: the count read, 0 when the peer closed, -1 with errno set on failure.
ssize_t strata_read_once(int descriptor, char* buffer, size_t capacity);

// The first occurrence of a byte pattern inside length bytes, or NULL.
const char* strata_find(const char* bytes, size_t length, const char* pattern);

#endif
