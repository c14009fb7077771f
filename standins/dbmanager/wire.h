// The line protocol of the database manager, both directions, in one place.
//
// Request (one per connection), every line ended by a single line feed:
//   "Request: <function>"            DML-SQL or DDL-SQL
//   "Type: <type>"                   CREATE-TRIGGER, DROP-TRIGGER, INSERT,
//                                    UPDATE, DELETE, TRANSACTION or SELECT
//   "Statement payload length: <L>"  decimal byte count of the statement
//   "Statement: " + L bytes + "\n"   the statement, which may hold line feeds
//   "\n"                             an empty line ends the request
// Tags and words compare without regard to case.
//
// Reply, written at once:
//   "Response payload length: <P>\n" followed by the P bytes of the payload:
//   "Response: OK\n"                 or, when the last statement of the text
//                                    inserted, "Response: INSERT <rowid>\n"
//   "NextRows: <N>\n"                header line plus data rows; 0 when the
//                                    text returned no columns
//   "Row000001: 'COL1','COL2'\n"     the column names
//   "Row000002: 'v1','v2'\n"         one line per data row; NULL as ''
// The payload length counts from the "R" of "Response: " to the last line feed.
//
// The new row's ID stands where the client's insert-reply reader looks for
// it: that reader drops the first 16 characters of the payload
// ("Response: INSERT"), skips blanks, and reads the number that follows.
#ifndef STANDINS_DBMANAGER_WIRE_H
#define STANDINS_DBMANAGER_WIRE_H

#include <optional>
#include <string>
#include <vector>

namespace dbstandin {

// The longest header line and statement this service accepts.  The system's
// client composes requests in 16 KiB; the limits keep a faulty or hostile
// client from making the service allocate without bound.
constexpr size_t kMaxHeaderLine = 256;
constexpr size_t kMaxStatementBytes = 1024 * 1024;

// The row tag has six digits, so a reply holds at most 999,999 lines, the
// header included.
constexpr size_t kMaxReplyLines = 999999;

struct DbRequest {
  std::string function;
  std::string type;
  std::string statement;
};

// Reads one request from a connected socket.  On failure returns false with
// a text that says why (the caller logs it and closes without a reply).
bool read_request(int fd, DbRequest& request, std::string& error);

// What a statement text produced, as the reply reports it.
struct QueryResult {
  bool has_columns = false;  // some statement of the text returned columns
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  bool last_was_insert = false;
  long long last_insert_id = 0;
};

// Builds the whole reply, first line included.  Every column whose name or
// value holds a comma or a line feed, which this format cannot carry, is
// added to `damaged_columns` once.
std::string compose_reply(const QueryResult& result, std::vector<std::string>& damaged_columns);

// Writes the whole buffer; false when the peer is gone.
bool send_all(int fd, const std::string& data);

}  // namespace dbstandin

#endif
