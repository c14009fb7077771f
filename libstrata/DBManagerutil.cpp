// Client side of the database-manager line protocol.
//
// Request, one write:
//   "Request: <function>\n"            DML-SQL or DDL-SQL
//   "Type: <type>\n"                   INSERT, UPDATE, DELETE, SELECT, ...
//   "Statement payload length: <n>\n"  as the caller gives it
//   "Statement: <sql>\n"
//   "\n"
// Response: a first line "Response payload length: <L>" (tag without regard
// to case), then the payload, which begins at the first "Response: " and
// counts L bytes from that tag on.  The first read takes at most 1,024 bytes;
// further reads of the same size complete the payload.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libstrata/Cstylecode.h"
#include "libstrata/DBManagerutil.h"
#include "libstrata/exchange_internal.h"
#include "libstrata/memory.h"

namespace {

const char* const kHost = "127.0.0.1";
const size_t kRequestBufferSize = 16384;
const size_t kReadSize = 1024;
const size_t kPayloadBufferSize = 262144;
const char* const kLengthTag = "Response payload length: ";
const char* const kPayloadTag = "Response: ";
const char* const kFunctions[] = {"DDL-SQL", "DML-SQL"};
const char* const kTypes[] = {"CREATE-TRIGGER", "DROP-TRIGGER", "INSERT", "UPDATE",
                              "DELETE", "TRANSACTION", "SELECT"};

const char* text_or_empty(const char* text) {
  return text ? text : "";
}

template <size_t N>
bool is_one_of(const char* word, const char* const (&list)[N]) {
  if (word == nullptr) return false;
  for (const char* candidate : list) {
    if (strcasecmp(word, candidate) == 0) return true;
  }
  return false;
}

// A caller that passes no place for a text does not want it.
void store_or_free(char** place, char* text) {
  if (place != nullptr) {
    *place = text;
  } else {
    xfree(text);
  }
}

// What the first read of a response gave: its first line and the announced
// payload length.
struct FirstLine {
  char* line = nullptr;
  long announced = 0;
};

// The first non-empty line of the first read must carry the length tag and
// a valid number; false otherwise.
bool read_first_line(const char* bytes, size_t length, FirstLine* first) {
  size_t start = 0;
  while (start < length && bytes[start] == '\n') ++start;
  if (start == length) return false;
  const char* end = static_cast<const char*>(memchr(bytes + start, '\n', length - start));
  size_t lineLength = end ? static_cast<size_t>(end - bytes) - start : length - start;
  first->line = xstrncpy(nullptr, bytes + start, static_cast<int>(lineLength));
  size_t tagLength = strlen(kLengthTag);
  if (strlen(first->line) < tagLength || strncasecmp(first->line, kLengthTag, tagLength) != 0) {
    return false;
  }
  return read_strict_decimal(first->line + tagLength, &first->announced);
}

// The payload buffer: room for the announced length and for what one more
// read can bring, within the limit of a reply.  A reply of a few hundred
// bytes so costs a buffer of about that size, not a zeroed one of 256 KiB
// on every exchange.
size_t payload_capacity(long announced, size_t firstLength) {
  size_t wanted = announced > 0 ? static_cast<size_t>(announced) : 0;
  if (firstLength > wanted) wanted = firstLength;
  wanted += kReadSize + 1;
  return wanted < kPayloadBufferSize ? wanted : kPayloadBufferSize;
}

// Completes the payload with further reads until it holds the announced
// number of bytes.  Returns false after its own error line.
bool complete_payload(int descriptor, const char* function, long announced, char* payload,
                      size_t capacity, size_t* length) {
  if (announced >= static_cast<long>(kPayloadBufferSize)) {
    error("DBManagerutil->dbmanager_socket_request response payload of %ld bytes exceeds the "
          "limit of %zu bytes for function %s", announced, kPayloadBufferSize - 1, function);
    return false;
  }
  while (static_cast<long>(*length) < announced) {
    size_t room = capacity - 1 - *length;
    ssize_t count = strata_read_once(descriptor, payload + *length, room < kReadSize ? room : kReadSize);
    if (count <= 0) {
      const char* reason = count == 0 ? "connection closed before the announced length"
                                      : strerror(errno);
      error("DBManagerutil->dbmanager_socket_request recv reading response failed with error "
            "'%s' for function %s", reason, function);
      return false;
    }
    *length += static_cast<size_t>(count);
  }
  return true;
}

}  // namespace

int dbmanager_exchange(int descriptor, const char* function, const char* request,
                       size_t requestLength, char** responseLengthLine, char** responseLength,
                       char** payloadOut) {
  if (!strata_send_all(descriptor, request, requestLength)) {
    error("DBManagerutil->dbmanager_socket_request send writing request failed with error '%s' "
          "for function %s", strerror(errno), function);
    return DBMANAGER_SEND_FAILED;
  }
  char first[kReadSize];
  ssize_t count = strata_read_once(descriptor, first, sizeof first);
  if (count < 0) {
    error("DBManagerutil->dbmanager_socket_request recv reading response failed with error '%s' "
          "for function %s", strerror(errno), function);
    return DBMANAGER_READ_FAILED;
  }
  FirstLine firstLine;
  if (!read_first_line(first, static_cast<size_t>(count), &firstLine)) {
    error("DBManagerutil->dbmanager_socket_request strtok parsing 'Response payload length: ' "
          "response tag failed for function %s", function);
    xfree(firstLine.line);
    return DBMANAGER_READ_FAILED;
  }
  size_t length = 0;
  const char* start = strata_find(first, static_cast<size_t>(count), kPayloadTag);
  if (start != nullptr) length = static_cast<size_t>(first + count - start);
  size_t capacity = payload_capacity(firstLine.announced, length);
  char* payload = static_cast<char*>(xmalloc(static_cast<int>(capacity)));
  if (length > 0) memcpy(payload, start, length);
  if (!complete_payload(descriptor, function, firstLine.announced, payload, capacity, &length)) {
    xfree(firstLine.line);
    xfree(payload);
    return DBMANAGER_READ_FAILED;
  }
  char lengthText[32];
  snprintf(lengthText, sizeof lengthText, "%zu", length);
  *responseLengthLine = firstLine.line;
  *responseLength = xstrcpy(nullptr, lengthText);
  *payloadOut = zstrncpy(payload, static_cast<int>(length), 1);
  return DBMANAGER_OK;
}

int dbmanager_socket_request(int port, const char* function, const char* type,
                             const char* payloadLength, const char* statement,
                             char** responseLengthLine, char** status, char** responseLength,
                             char** payload) {
  // A statement that does not fit the request buffer is refused before any
  // connection is made, so that nothing is ever written past the buffer.
  char request[kRequestBufferSize];
  int composed = snprintf(request, sizeof request,
                          "Request: %s\nType: %s\nStatement payload length: %s\nStatement: %s\n\n",
                          text_or_empty(function), text_or_empty(type),
                          text_or_empty(payloadLength), text_or_empty(statement));
  if (composed < 0 || static_cast<size_t>(composed) >= sizeof request) {
    error("DBManagerutil->dbmanager_socket_request request of %d bytes does not fit the request "
          "buffer of %zu bytes for function %s", composed, sizeof request - 1,
          text_or_empty(function));
    return DBMANAGER_SEND_FAILED;
  }
  int descriptor = make_internettcpclient_socket(kHost, port);
  if (descriptor < 0) {
    error("DBManagerutil->dbmanager_socket_request error opening socket DBManager clientside for "
          "function %s", text_or_empty(function));
    return DBMANAGER_NO_CONNECTION;
  }
  int result = DBMANAGER_OK;
  if (!is_one_of(function, kFunctions)) {
    error("DBManagerutil->dbmanager_socket_request error function %s not supported",
          text_or_empty(function));
    result = DBMANAGER_NOT_SUPPORTED;
  } else if (!is_one_of(type, kTypes)) {
    error("DBManagerutil->dbmanager_socket_request error type %s not supported",
          text_or_empty(type));
    result = DBMANAGER_NOT_SUPPORTED;
  }
  char* lengthLine = nullptr;
  char* lengthText = nullptr;
  char* payloadText = nullptr;
  if (result == DBMANAGER_OK) {
    result = dbmanager_exchange(descriptor, text_or_empty(function), request, static_cast<size_t>(composed),
                      &lengthLine, &lengthText, &payloadText);
  }
  // The reply has been read whole, so the close alone ends the connection
  // as a shutdown would: one system call less on every exchange.
  close(descriptor);
  if (result != DBMANAGER_OK) return result;
  store_or_free(responseLengthLine, lengthLine);
  store_or_free(status, xstrcpy(nullptr, "ORDN-000"));
  store_or_free(responseLength, lengthText);
  store_or_free(payload, payloadText);
  return DBMANAGER_OK;
}

queryresults* queryresultsinit() {
  queryresults* record = static_cast<queryresults*>(xmalloc(sizeof(queryresults)));
  if (record != nullptr) {
    record->status = nullptr;
    record->rows = -1;
  }
  return record;
}

int queryresultsfree(queryresults* record) {
  if (record == nullptr) return -1;
  xfree(record->status);
  xfree(record);
  return 0;
}
