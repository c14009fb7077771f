// Allocation and text helpers; see memory.h for the ownership convention.
#include "libstrata/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libstrata/Cstylecode.h"

namespace {

// The z functions treat NULL and the empty text alike.
bool is_empty(const char* s) {
  return s == nullptr || s[0] == '\0';
}

// Nothing in the system recovers from an exhausted allocation, so the text
// helpers end the process instead of handing out a NULL that every caller
// would then dereference.
char* must_alloc(size_t n) {
  if (n > 0x7fffffff) {
    error("memory->xmalloc reports an out of memory for %zu new bytes", n);
    abort();
  }
  char* p = static_cast<char*>(xmalloc(static_cast<int>(n)));
  if (p == nullptr) abort();
  return p;
}

void release_if(void* p, int flag) {
  if (flag && p != nullptr) free(p);
}

// The checks shared by the four cut functions: true when the cut may go on.
bool cut_checks(char* s, int n, const char* name, bool fillLengthLine) {
  if (s == nullptr || s[0] == '\0') {
    error("memory->%s received a null pointer", name);
    return false;
  }
  int length = static_cast<int>(strlen(s));
  if (n > length) {
    if (fillLengthLine) {
      error("memory->%s len is greater than string length; returning a null string. "
            "str = '%s', len = %d", name, s, length);
    } else {
      error("memory->%s len is greater than string length; returning a null string", name);
    }
    s[0] = '\0';
    return false;
  }
  if (n > 0) memmove(s, s + n, static_cast<size_t>(length - n) + 1);
  return true;
}

// Moves the token that starts after the skipped characters to the front and
// ends it at the first stop character.
void keep_token(char* s, const char* firstSkip, const char* furtherSkip, const char* stops) {
  size_t start = strspn(s, firstSkip);
  start += strspn(s + start, furtherSkip);
  size_t length = strlen(s + start);
  memmove(s, s + start, length + 1);
  s[strcspn(s, stops)] = '\0';
}

}  // namespace

void* xmalloc(int n) {
  void* p = nullptr;
  if (n >= 0) p = calloc(n > 0 ? static_cast<size_t>(n) : 1, 1);
  if (p == nullptr) error("memory->xmalloc reports an out of memory for %d new bytes", n);
  return p;
}

void xfree(void* p) {
  free(p);
}

char* xstrcat(const char* a, const char* b) {
  size_t la = a ? strlen(a) : 0;
  size_t lb = b ? strlen(b) : 0;
  char* result = must_alloc(la + lb + 1);
  if (la) memcpy(result, a, la);
  if (lb) memcpy(result + la, b, lb);
  return result;
}

char* xstrcpy(char*, const char* src) {
  // No caller passes NULL; an empty copy is the harmless answer if one does.
  size_t length = src ? strlen(src) : 0;
  char* result = must_alloc(length + 1);
  memcpy(result, src, length);
  return result;
}

char* xstrncpy(char*, const char* src, int n) {
  if (n < 0) n = 0;
  char* result = must_alloc(static_cast<size_t>(n) + 1);
  if (src != nullptr) strncpy(result, src, static_cast<size_t>(n));
  return result;
}

char* xstrnlcpy(char* dest, const char* src, int n) {
  return xstrncpy(dest, src, n);
}

char* zstrcat(char* a, char* b, int freeA, int freeB) {
  char* result = xstrcat(is_empty(a) ? nullptr : a, is_empty(b) ? nullptr : b);
  release_if(a, freeA);
  release_if(b, freeB);
  return result;
}

char* zstrcpy(char* s, int freeS) {
  char* result = xstrcat(is_empty(s) ? nullptr : s, nullptr);
  release_if(s, freeS);
  return result;
}

char* zstrncpy(char* s, int n, int freeS) {
  size_t length = is_empty(s) ? 0 : strlen(s);
  // The buffer follows the length of s, not n, so a large n costs nothing.
  char* result = must_alloc(length + 1);
  size_t take = n < 0 ? 0 : static_cast<size_t>(n);
  if (take > length) take = length;
  if (take) memcpy(result, s, take);
  release_if(s, freeS);
  return result;
}

unsigned char* zarrcpy(unsigned char* p, int n, int freeP) {
  if (p == nullptr || n < 0) n = 0;
  unsigned char* result = reinterpret_cast<unsigned char*>(must_alloc(static_cast<size_t>(n)));
  if (n > 0) memcpy(result, p, static_cast<size_t>(n));
  release_if(p, freeP);
  return result;
}

char* zstrreplace(char* s, const char* pattern, char* replacement, int freeS) {
  // An empty pattern would match everywhere without advancing; nothing in the
  // system passes one, so it is taken as a pattern that never occurs.
  const char* hit = (s && pattern && pattern[0]) ? strstr(s, pattern) : nullptr;
  if (hit == nullptr) return zstrcpy(s, freeS);
  char* result = nullptr;
  if (replacement != nullptr && s[0] != '\0') {
    size_t patternLength = strlen(pattern);
    const char* position = s;
    result = zstrcpy(nullptr, 0);
    while (hit != nullptr) {
      char* before = zstrncpy(const_cast<char*>(position), static_cast<int>(hit - position), 0);
      result = zstrcat(result, before, 1, 1);
      result = zstrcat(result, replacement, 1, 0);
      position = hit + patternLength;
      hit = strstr(position, pattern);
    }
    result = zstrcat(result, const_cast<char*>(position), 1, 0);
  }
  release_if(s, freeS);
  return result;
}

char* xvformat(int size, const char* format, va_list arguments) {
  if (format == nullptr || size < 1) return nullptr;
  char* text = static_cast<char*>(xmalloc(size));
  if (text != nullptr) vsnprintf(text, static_cast<size_t>(size), format, arguments);
  return text;
}

void xvreplace(char** slot, int size, const char* format, va_list arguments) {
  char* text = xvformat(size, format, arguments);
  if (text == nullptr) return;
  xfree(*slot);
  *slot = text;
}

std::string cut_tag(const std::string& line, int tagLength) {
  char* work = xstrcpy(nullptr, line.c_str());
  cut_message_to_preserve_newline(work, tagLength);
  std::string rest(work);
  xfree(work);
  return rest;
}

bool read_strict_decimal(const char* text, long* value) {
  char* end = nullptr;
  errno = 0;
  long result = strtol(text == nullptr ? "" : text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = result;
  return true;
}

void cutparamto(char* s, int n) {
  if (!cut_checks(s, n, "cutparamto", false)) return;
  keep_token(s, " \t=", " \t", " \t");
}

void cutqueryparamto(char* s, int n) {
  if (!cut_checks(s, n, "cutqueryparamto", false)) return;
  keep_token(s, " \t'~", " \t'", " \t'");
}

void cut_message_to_preserve_newline(char* s, int n) {
  cut_checks(s, n, "cut_message_to_preserve_newline", true);
}

void cut_message_to_trim_newline(char* s, int n) {
  if (!cut_checks(s, n, "cut_message_to_trim_newline", true)) return;
  size_t length = strlen(s);
  if (length > 0) s[length - 1] = '\0';
}

namespace {

// The length of the well-formed UTF-8 sequence that begins at text[i] (1 for
// an ASCII byte), or 0 when none begins there: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, a cut sequence.
size_t utf8_sequence_length(const std::string& text, size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char byte = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF)) return 0;
  }
  return length;
}

}  // namespace

size_t utf8_cut_tail(const char* text, size_t length) {
  for (size_t back = 1; back <= 3 && back <= length; ++back) {
    unsigned char byte = static_cast<unsigned char>(text[length - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    size_t whole = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return whole > back ? back : 0;
  }
  return 0;
}

std::string escape_control_bytes(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // Bytes that need no escape are copied in runs: a peer's datagram of
  // 64 KiB is logged more than once, and a copy per character would cost
  // the loop milliseconds each time.
  size_t run = 0;
  while (i < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    size_t length = byte >= 0x20 && byte < 0x7F ? 1 : utf8_sequence_length(text, i);
    // A terminal takes C1 controls (U+0080 to U+009F, C2 80 to C2 9F) for
    // commands as it does C0 ones, and may take a byte outside well-formed
    // UTF-8 for the 8-bit form of one: each is written as \xNN too.
    bool control = byte < 0x20 || byte == 0x7F ||
                   (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (length == 0 || control) {
      out.append(text, run, i - run);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
      ++i;
      run = i;
    } else {
      i += length;
    }
  }
  out.append(text, run, i - run);
  return out;
}
