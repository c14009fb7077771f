// Helpers shared by the two line protocols of the library (database manager
// and Ordan): whole writes, interrupted reads and the strict decimal numbers
// of their headers.  Not part of the public interface.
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

// Reads a decimal long the way every header of the protocols is read:
// leading blanks and a sign are allowed, an empty rest reads as 0, and a
// value out of range or any character after the digits is refused.  errno
// holds the conversion's own error number afterwards (0 when only trailing
// characters were wrong).
bool strata_parse_decimal(const char* text, long* value);

// The first occurrence of a byte pattern inside length bytes, or NULL.
const char* strata_find(const char* bytes, size_t length, const char* pattern);

#endif
