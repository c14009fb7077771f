// The Ordan line protocol, both directions.
//
// Plain framing (every line ends with "\n"):
//   request:  "Request: <function>"          response: "Response Status: ORDN-%03d"
//             "Parameter Count: <n>"                   "Parameter Count: <n>"
//             per parameter i:                         per parameter as in a request
//               "Param%03d Length: <bytes>"
//               "Param%03d:"
//               "<value>"
//             "Waittime: <text>"                       (no waiting-time line)
//             ""                                       ""
// Length framing: the same body, with "Parameter Count: %03d" and
// "Param%03d Length: %06d", preceded by "LengthRequestIs: %09d" (request) or
// "LengthResponseIs: <n>" (response) giving the body's length in bytes.
//
// Readers split at line feeds and skip empty lines, compare tags without
// regard to case, read numbers as strict decimals and take a length line's
// number after its first 17 characters whatever they are.  A length of 0 or
// less means the parameter has no value and no tag or value line follows.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "libstrata/Cstylecode.h"
#include "libstrata/Ordanutil.h"
#include "libstrata/Ordanutil_internal.h"
#include "libstrata/exchange_internal.h"
#include "libstrata/memory.h"

namespace {

const size_t kReadSize = 1024;
const size_t kLengthBodyBufferSize = 65536;
const char* const kStatusTag = "Response Status: ";
const char* const kCountTag = "Parameter Count: ";
const char* const kStatusPrefix = "ORDN-";
const char* const kLengthResponseTag = "LengthResponseIs: ";
const int kLengthLineTagLength = 17;

const char* text_or_empty(const char* text) {
  return text ? text : "";
}

void append_format(std::string* out, const char* format, ...) STRATA_PRINTF_FORMAT(2, 3);
void append_format(std::string* out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  int length = vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    std::string piece(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&piece[0], piece.size(), format, again);
    piece.resize(static_cast<size_t>(length));
    out->append(piece);
  }
  va_end(again);
}

// The parameter lines of a message; wide gives the zero-padded fields of the
// length framing.
void append_parameters(std::string* out, int count, char** parameters, bool wide) {
  for (int i = 0; i < count; ++i) {
    const char* value = parameters ? text_or_empty(parameters[i]) : "";
    int length = static_cast<int>(strlen(value));
    if (wide) {
      append_format(out, "Param%03d Length: %06d\n", i, length);
    } else {
      append_format(out, "Param%03d Length: %d\n", i, length);
    }
    append_format(out, "Param%03d:\n%s\n", i, value);
  }
}

// Walks the lines of a message, skipping empty ones.  The text is the
// reader's own copy; line feeds are replaced by terminators as it goes.
class LineReader {
 public:
  explicit LineReader(char* text) : next_(text) {}

  char* take() {
    while (*next_ == '\n') ++next_;
    if (*next_ == '\0') return nullptr;
    char* line = next_;
    char* feed = strchr(next_, '\n');
    if (feed != nullptr) {
      *feed = '\0';
      next_ = feed + 1;
    } else {
      next_ += strlen(next_);
    }
    return line;
  }

  long remaining() const {
    long lines = 0;
    for (const char* p = next_; *p != '\0'; ++p) {
      if (*p != '\n' && (p[1] == '\n' || p[1] == '\0')) ++lines;
    }
    return lines;
  }

 private:
  char* next_;
};

bool has_tag(const char* line, const char* tag) {
  return line != nullptr && strncasecmp(line, tag, strlen(tag)) == 0;
}

// A parsed response: status, count and parameter texts.
struct Response {
  int status = 0;
  int count = 0;
  char** parameters = nullptr;

  void release() {
    for (int i = 0; parameters != nullptr && i < count; ++i) xfree(parameters[i]);
    xfree(parameters);
    parameters = nullptr;
  }
};

bool parse_status(LineReader* lines, const char* label, const char* function, Response* out) {
  char* line = lines->take();
  if (!has_tag(line, kStatusTag)) {
    error("Ordanutil->%s strtok parsing 'Response Status: ' response tag failed for function "
          "'%s'", label, function);
    return false;
  }
  cut_message_to_preserve_newline(line, static_cast<int>(strlen(kStatusTag)));
  if (strncmp(line, kStatusPrefix, strlen(kStatusPrefix)) != 0) {
    error("Ordanutil->%s error: Ordan response not in the %s format for function '%s'", label,
          "ORDN-NNN", function);
    return false;
  }
  long status = 0;
  bool valid = read_strict_decimal(line + strlen(kStatusPrefix), &status);
  if (valid && (status < -2147483647L - 1 || status > 2147483647L)) {
    valid = false;
    errno = ERANGE;
  }
  if (!valid) {
    error("Ordanutil->%s error strtol with error '%s' for function '%s'", label, strerror(errno),
          function);
    return false;
  }
  out->status = static_cast<int>(status);
  return true;
}

bool parse_count(LineReader* lines, const char* label, const char* function, Response* out) {
  char* line = lines->take();
  if (!has_tag(line, kCountTag)) {
    error("Ordanutil->%s strtok parsing 'Parameter Count: ' response tag failed for function "
          "'%s'", label, function);
    return false;
  }
  cut_message_to_preserve_newline(line, static_cast<int>(strlen(kCountTag)));
  long count = 0;
  if (!read_strict_decimal(line, &count) || count < -2147483647L - 1 || count > 2147483647L) {
    error("Ordanutil->%s number of parameters after 'Parameter Count: ' response statement is "
          "not a valid number for function '%s'", label, function);
    return false;
  }
  out->count = static_cast<int>(count);
  return true;
}

void missing_length_line(const char* label, const char* function) {
  error("Ordanutil->%s strtok parsing 'ParamNNN Length: ' response tag failed, not a well formed "
        "response from Ordan for function '%s'", label, function);
}

bool parse_parameter(LineReader* lines, const char* label, const char* function, char** value) {
  char* line = lines->take();
  if (line == nullptr) {
    missing_length_line(label, function);
    return false;
  }
  cut_message_to_preserve_newline(line, kLengthLineTagLength);
  long length = 0;
  if (!read_strict_decimal(line, &length)) {
    error("Ordanutil->%s parameter length after 'ParamNNN Length: ' response statement is not a "
          "valid number, not a well formed response from Ordan for function '%s'", label,
          function);
    return false;
  }
  if (length <= 0) return true;
  char* tagLine = lines->take();
  char* valueLine = tagLine ? lines->take() : nullptr;
  if (valueLine == nullptr || static_cast<long>(strlen(valueLine)) != length) {
    error("Ordanutil->%s strtok parsing 'ParamNNN: ' response tag failed, not a well formed "
          "response from Ordan for function '%s'", label, function);
    return false;
  }
  *value = xstrcpy(nullptr, valueLine);
  return true;
}

// Parses a response body by the reading rules.  The body is modified.
bool parse_response(char* body, const char* label, const char* function, Response* out) {
  LineReader lines(body);
  if (!parse_status(&lines, label, function, out) || !parse_count(&lines, label, function, out)) {
    return false;
  }
  if (out->count > 0) {
    // Every parameter takes at least one line, so a count that the message
    // cannot hold fails at a missing length line; finding that out first
    // keeps a wild count from allocating a huge array.
    if (out->count > lines.remaining()) {
      missing_length_line(label, function);
      return false;
    }
    out->parameters = static_cast<char**>(xmalloc(out->count * static_cast<int>(sizeof(char*))));
    for (int i = 0; i < out->count; ++i) {
      if (!parse_parameter(&lines, label, function, &out->parameters[i])) {
        out->release();
        return false;
      }
    }
  }
  if (lines.take() != nullptr) {
    error("Ordanutil->%s strtok parsing '\\n' response tag failed, not a well formed response "
          "from Ordan for function '%s'", label, function);
    out->release();
    return false;
  }
  return true;
}

// Hands the parameters to the caller when both places are given.
void deliver(Response* response, int* responseCount, char*** responseParameters) {
  if (responseCount != nullptr && responseParameters != nullptr) {
    *responseCount = response->count;
    *responseParameters = response->parameters;
  } else {
    response->release();
  }
}

// Reads the length line and the body of a length-framed response; false
// after its own error line.
bool read_length_framed(int descriptor, const char* function, char* body, size_t* bodyLength) {
  char first[kReadSize + 1] = {0};
  ssize_t count = strata_read_once(descriptor, first, kReadSize);
  if (count < 0) {
    error("Ordanutil->ordan_request_lengthmgm recv reading request failed with error '%s', "
          "continuing for the next request", strerror(errno));
    return false;
  }
  // The first line is read from a copy, so that the body keeps its line feeds.
  char lineCopy[kReadSize + 1];
  memcpy(lineCopy, first, sizeof lineCopy);
  LineReader lines(lineCopy);
  char* line = lines.take();
  if (!has_tag(line, kLengthResponseTag)) {
    error("Ordanutil->ordan_request_lengthmgm strtok parsing 'LengthResponseIs: ' response tag "
          "failed for function '%s'", function);
    return false;
  }
  long announced = 0;
  const char* number = line + strlen(kLengthResponseTag);
  if (!read_strict_decimal(number, &announced)) {
    error("Ordanutil->ordan_request_lengthmgm length of request after 'LengthResponseIs: ' "
          "response statement is not a valid number '%s', continuing for the next request",
          number);
    return false;
  }
  if (announced >= static_cast<long>(kLengthBodyBufferSize)) {
    error("Ordanutil->ordan_request_lengthmgm response body of %ld bytes exceeds the limit of "
          "%zu bytes, continuing for the next request", announced, kLengthBodyBufferSize - 1);
    return false;
  }
  const char* start = strata_find(first, static_cast<size_t>(count), kStatusTag);
  *bodyLength = 0;
  if (start != nullptr) {
    *bodyLength = static_cast<size_t>(first + count - start);
    memcpy(body, start, *bodyLength);
  }
  while (static_cast<long>(*bodyLength) < announced) {
    size_t room = kLengthBodyBufferSize - 1 - *bodyLength;
    ssize_t more = strata_read_once(descriptor, body + *bodyLength, room < kReadSize ? room : kReadSize);
    if (more <= 0) {
      error("Ordanutil->ordan_request_lengthmgm recv reading request failed with error '%s', "
            "continuing for the next request",
            more == 0 ? "connection closed before the announced length" : strerror(errno));
      return false;
    }
    *bodyLength += static_cast<size_t>(more);
  }
  return true;
}

}  // namespace

std::string ordan_compose_request(const char* function, int count, char** parameters,
                                  const char* waittime, bool lengthFramed) {
  std::string body;
  append_format(&body, "Request: %s\n", text_or_empty(function));
  append_format(&body, lengthFramed ? "Parameter Count: %03d\n" : "Parameter Count: %d\n", count);
  append_parameters(&body, count, parameters, lengthFramed);
  append_format(&body, "Waittime: %s\n\n", text_or_empty(waittime));
  if (!lengthFramed) return body;
  std::string request;
  append_format(&request, "LengthRequestIs: %09zu\n", body.size());
  return request + body;
}

int ordan_read_response(int descriptor, const char* function, int lengthFramed,
                        int* responseCount, char*** responseParameters) {
  const char* name = text_or_empty(function);
  Response response;
  if (lengthFramed) {
    char* reply = static_cast<char*>(xmalloc(kLengthBodyBufferSize));
    size_t replyLength = 0;
    bool parsed = read_length_framed(descriptor, name, reply, &replyLength) &&
                  parse_response(reply, "ordan_request_lengthmgm", name, &response);
    xfree(reply);
    if (!parsed) return ORDAN_READ_FAILED;
  } else {
    // The plain framing is judged by one read alone.
    char reply[kReadSize + 1] = {0};
    ssize_t received = strata_read_once(descriptor, reply, kReadSize);
    if (received < 0) {
      error("Ordanutil->ordan_request recv reading response failed with error '%s' for function "
            "'%s'", strerror(errno), name);
      return ORDAN_READ_FAILED;
    }
    if (!parse_response(reply, "ordan_request", name, &response)) return ORDAN_READ_FAILED;
  }
  deliver(&response, responseCount, responseParameters);
  return response.status;
}

int ordan_response(int descriptor, int status, int count, char** parameters) {
  std::string response;
  append_format(&response, "Response Status: ORDN-%03d\n", status);
  append_format(&response, "Parameter Count: %d\n", count);
  append_parameters(&response, count, parameters, false);
  response += "\n";
  if (response.size() >= kOrdanPlainBufferSize) {
    error("Ordanutil->ordan_response response of %zu bytes does not fit the response buffer of "
          "%zu bytes", response.size(), kOrdanPlainBufferSize - 1);
    close(descriptor);
    return ORDAN_SEND_FAILED;
  }
  if (!strata_send_all(descriptor, response.data(), response.size())) {
    error("Ordanutil->ordan_response send writing response failed with error '%s'",
          strerror(errno));
    close(descriptor);
    return ORDAN_SEND_FAILED;
  }
  return 0;
}
