// Allocation and text helpers of the base library.
//
// Memory convention of the whole system: every text or byte buffer that a
// base-library function hands out is a new, zero-filled allocation from
// xmalloc that the caller releases with xfree.  The functions whose names
// begin with z take free flags (non-zero: release that input after use; a
// NULL input is never released) so that callers can chain them without
// temporaries, e.g. text = zstrcat(text, more, 1, 0).  For the z functions a
// NULL pointer and an empty text are the same input.
//
// The cut functions strip a tag from a line in place; every line parser of
// the system uses them before reading a value.
#ifndef LIBSTRATA_MEMORY_H
#define LIBSTRATA_MEMORY_H

#include <cstdarg>
#include <cstddef>
#include <string>

// Zero-filled block of n bytes; NULL after an error line when it cannot be had.
void* xmalloc(int n);
// Releases p; a NULL p is allowed.
void xfree(void* p);

// New buffer holding a followed by b; a NULL text counts as empty.
char* xstrcat(const char* a, const char* b);
// New copy of src (the empty text for NULL); dest is not used.
char* xstrcpy(char* dest, const char* src);
// New buffer of n+1 bytes holding the first n characters of src; dest is not used.
char* xstrncpy(char* dest, const char* src, int n);
// The same operation as xstrncpy.
char* xstrnlcpy(char* dest, const char* src, int n);

// New buffer a followed by b; then releases a when freeA is set and b when freeB is set.
char* zstrcat(char* a, char* b, int freeA, int freeB);
// New copy of s (the empty text for an empty input); then releases s when freeS is set.
char* zstrcpy(char* s, int freeS);
// New buffer with the first n characters of s (all of s when it is shorter).
char* zstrncpy(char* s, int n, int freeS);
// New zero-filled buffer of n bytes holding p's first n bytes (zero-length when p is NULL).
unsigned char* zarrcpy(unsigned char* p, int n, int freeP);
// New text with every occurrence of pattern replaced by replacement; NULL when
// the pattern occurs and replacement is NULL.  s must not be NULL.
char* zstrreplace(char* s, const char* pattern, char* replacement, int freeS);

// New zero-filled buffer of size bytes holding the formatted text, cut to at
// most size-1 characters; NULL for a NULL format.  The last-error texts of
// the runtime's classes are made with it.
char* xvformat(int size, const char* format, va_list arguments);
// Replaces the text at *slot by xvformat's text, releasing the old one; for a
// NULL format or a failed allocation *slot stays as it was.  Every class that
// keeps a last-error text sets it this way.
void xvreplace(char** slot, int size, const char* format, va_list arguments);

// Reads a decimal long the way every line parser of the system reads its
// numbers: leading blanks and a sign are allowed, an empty rest reads as 0,
// and a value out of range or any character after the digits is refused.
// errno holds the conversion's own error number afterwards (0 when only
// trailing characters were wrong).  value is written only on success.
bool read_strict_decimal(const char* text, long* value);

// In place: the token that follows a tag of n characters and an "=".
void cutparamto(char* s, int n);
// In place: the token that follows a tag of n characters, without quotes.
void cutqueryparamto(char* s, int n);
// In place: drops the first n characters.
void cut_message_to_preserve_newline(char* s, int n);
// The C++ line parsers' form of cut_message_to_preserve_newline: the line
// without its first tagLength characters, with the same error line and the
// empty text for a line shorter than its tag.
std::string cut_tag(const std::string& line, int tagLength);
// In place: drops the first n characters and then the last character.
void cut_message_to_trim_newline(char* s, int n);

// The text with every byte below 0x20, the byte 0x7F, both bytes of a C1
// control (U+0080 to U+009F) and every byte outside well-formed UTF-8 written
// as \xNN, so that a text from outside (a peer's user name, say) cannot start
// a log line of its own or drive the terminal that shows the log.  No other
// byte changes.
std::string escape_control_bytes(const std::string& text);
// How many bytes at the end of the text begin a UTF-8 character that the
// text cuts off (0 when it ends on a whole character).
size_t utf8_cut_tail(const char* text, size_t length);

#endif
