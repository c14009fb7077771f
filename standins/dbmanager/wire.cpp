// The line protocol of the database manager: a request read and checked, a
// reply composed (a value that would break the reply's format is noted),
// and the whole reply sent.
#include "standins/dbmanager/wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

namespace dbstandin {

namespace {

const char* const kFunctions[] = {"DML-SQL", "DDL-SQL"};
const char* const kTypes[] = {"CREATE-TRIGGER", "DROP-TRIGGER", "INSERT", "UPDATE",
                              "DELETE",         "TRANSACTION",  "SELECT"};

// Buffered reads from one connection; a read that times out or fails ends the
// request like a connection closed too early.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // One line without its line feed; false when none ends within `max` bytes.
  bool read_line(std::string& line, size_t max) {
    line.clear();
    for (;;) {
      if (pos_ == buf_.size() && !fill()) return false;
      char c = buf_[pos_++];
      if (c == '\n') return true;
      if (line.size() >= max) return false;
      line += c;
    }
  }

  // No byte has come at all: a client that only probed the port.
  bool received_nothing() const { return received_ == 0; }

  bool read_exact(std::string& out, size_t count) {
    out.clear();
    out.reserve(count);
    while (out.size() < count) {
      if (pos_ == buf_.size() && !fill()) return false;
      size_t take = std::min(count - out.size(), buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
    }
    return true;
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n;
    do {
      n = recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    received_ += static_cast<size_t>(n);
    buf_.assign(chunk, static_cast<size_t>(n));
    pos_ = 0;
    return true;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t received_ = 0;
};

// Splits "<tag><value>" with the tag compared without regard to case.
bool take_tag(const std::string& line, const char* tag, std::string& value) {
  size_t len = std::strlen(tag);
  if (line.size() < len || strncasecmp(line.c_str(), tag, len) != 0) return false;
  value = line.substr(len);
  return true;
}

template <size_t N>
bool is_one_of(const std::string& word, const char* const (&list)[N]) {
  for (const char* entry : list) {
    if (strcasecmp(word.c_str(), entry) == 0) return true;
  }
  return false;
}

// A decimal length: leading blanks, then digits only, nothing after them;
// an empty text reads as 0.
bool parse_length(const std::string& text, size_t& length) {
  length = 0;
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return true;
  for (char c : text.substr(start)) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<size_t>(c - '0');
    if (length > kMaxStatementBytes) return false;
  }
  return true;
}

void append_field(std::string& line, const std::string& text, bool first) {
  if (!first) line += ',';
  line += '\'';
  line += text;
  line += '\'';
}

bool damages_format(const std::string& text) {
  return text.find_first_of(",\n") != std::string::npos;
}

void note_damage(std::vector<std::string>& damaged, const std::string& column) {
  if (std::find(damaged.begin(), damaged.end(), column) == damaged.end()) {
    damaged.push_back(column);
  }
}

std::string row_tag(size_t number) {
  char tag[16];
  std::snprintf(tag, sizeof tag, "Row%06zu: ", number);
  return tag;
}

}  // namespace

bool read_request(int fd, DbRequest& request, std::string& error) {
  Reader reader(fd);
  std::string line;
  std::string length_text;

  if (!reader.read_line(line, kMaxHeaderLine) || !take_tag(line, "Request: ", request.function)) {
    error = reader.received_nothing() ? "connection closed before any request byte"
                                      : "missing or malformed \"Request: \" line";
    return false;
  }
  if (!is_one_of(request.function, kFunctions)) {
    error = "function <" + request.function + "> not supported";
    return false;
  }
  if (!reader.read_line(line, kMaxHeaderLine) || !take_tag(line, "Type: ", request.type)) {
    error = "missing or malformed \"Type: \" line";
    return false;
  }
  if (!is_one_of(request.type, kTypes)) {
    error = "type <" + request.type + "> not supported";
    return false;
  }
  size_t length = 0;
  if (!reader.read_line(line, kMaxHeaderLine) ||
      !take_tag(line, "Statement payload length: ", length_text) ||
      !parse_length(length_text, length)) {
    error = "missing, malformed or too large \"Statement payload length: \" line";
    return false;
  }

  // The statement is taken by its announced length, not as a line: it may
  // hold line feeds of its own.  The request then ends with its line feed and
  // the empty line, which also proves that the length was right.
  std::string tag;
  if (!reader.read_exact(tag, 11) || strncasecmp(tag.c_str(), "Statement: ", 11) != 0) {
    error = "missing \"Statement: \" tag";
    return false;
  }
  if (!reader.read_exact(request.statement, length)) {
    error = "connection ended before the announced " + std::to_string(length) +
            " statement bytes";
    return false;
  }
  std::string end;
  if (!reader.read_exact(end, 2) || end != "\n\n") {
    error = "statement not followed by a line feed and an empty line "
            "(wrong payload length?)";
    return false;
  }
  if (request.statement.find('\0') != std::string::npos) {
    error = "statement holds a NUL byte";
    return false;
  }
  return true;
}

std::string compose_reply(const QueryResult& result, std::vector<std::string>& damaged_columns) {
  size_t lines = result.has_columns ? result.rows.size() + 1 : 0;

  std::string payload = result.last_was_insert
                            ? "Response: INSERT " + std::to_string(result.last_insert_id) + "\n"
                            : std::string("Response: OK\n");
  payload += "NextRows: " + std::to_string(lines) + "\n";
  if (result.has_columns) {
    std::string header = row_tag(1);
    for (size_t c = 0; c < result.columns.size(); ++c) {
      if (damages_format(result.columns[c])) note_damage(damaged_columns, result.columns[c]);
      append_field(header, result.columns[c], c == 0);
    }
    payload += header + "\n";
    for (size_t r = 0; r < result.rows.size(); ++r) {
      std::string line = row_tag(r + 2);
      const auto& row = result.rows[r];
      for (size_t c = 0; c < row.size(); ++c) {
        const std::string value = row[c].value_or(std::string());
        if (damages_format(value)) note_damage(damaged_columns, result.columns[c]);
        append_field(line, value, c == 0);
      }
      payload += line + "\n";
    }
  }
  return "Response payload length: " + std::to_string(payload.size()) + "\n" + payload;
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace dbstandin
