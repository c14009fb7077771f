// The relay's db_request: its tag-seeking reader fed canned replies, its
// classification by the first word, and the refusals that happen before any
// connection is made.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "centralrelay/libledger.h"

using libledger::db_request;
using Row = std::map<std::string, std::string>;

namespace {

// from_reply hands back a raw pointer that the caller owns, so it is wrapped at once and freed
// with the test's variable.
std::unique_ptr<db_request> reply(int type, const std::string& payload) {
  return std::unique_ptr<db_request>(db_request::from_reply(type, payload));
}

// The count in NextRows includes the header line, Row000001, which only names the columns. So a
// count of 2 over 'A' and 'x' gives one row, {A: x}, while a count of 1 or 0, or no count, gives
// no rows and still no error.
TEST(RelayLedgerReply, SelectReplies) {
  struct Case {
    const char* name;
    const char* payload;
    int rows;
    // Follows the first row, not the header: with 'ID','NAME' over the single value '20' it is 1,
    // but an empty value '' still counts, which makes it 2.
    int fields;
    std::vector<Row> data;  // the rows by index
    Row firstRow;
  } cases[] = {
      {"no row-count tag", "Response: OK\n", 0, 0, {}, {}},
      {"row count 0", "Response: OK\nNextRows: 0\n", 0, 0, {}, {}},
      {"header only", "Response: OK\nNextRows: 1\nRow000001: 'A','B'\n", 0, 0, {}, {}},
      {"row count with letters after it", "Response: OK\nNextRows: 2abc\nRow000001: 'A'\nRow000002: 'x'\n",
       1, 1, {{{"A", "x"}}}, {{"A", "x"}}},
      {"leading blanks before the count",
       "Response: OK\nNextRows:    2\nRow000001: 'A'\nRow000002: 'x'\n", 1, 1, {{{"A", "x"}}},
       {{"A", "x"}}},
      {"three columns, one row",
       "Response: OK\nNextRows: 2\nRow000001: 'ID','NAME','OPTIONALP'\n"
       "Row000002: '20','Central','kessa_port=45301'\n",
       1, 3, {{{"ID", "20"}, {"NAME", "Central"}, {"OPTIONALP", "kessa_port=45301"}}},
       {{"ID", "20"}, {"NAME", "Central"}, {"OPTIONALP", "kessa_port=45301"}}},
      {"first_row keeps the first line's values",
       "Response: OK\nNextRows: 3\nRow000001: 'ID','NAME'\nRow000002: '20','one'\n"
       "Row000003: '30','two'\n",
       2, 2, {{{"ID", "20"}, {"NAME", "one"}}, {{"ID", "30"}, {"NAME", "two"}}},
       {{"ID", "20"}, {"NAME", "one"}}},
      {"a short line lacks its last columns",
       "Response: OK\nNextRows: 2\nRow000001: 'ID','NAME'\nRow000002: '20'\n", 1, 1,
       {{{"ID", "20"}}}, {{"ID", "20"}}},
      {"empty value and empty lines",
       "Response: OK\nNextRows: 2\n\nRow000001: 'ID','NAME'\n\nRow000002: '20',''\n", 1, 2,
       {{{"ID", "20"}, {"NAME", ""}}}, {{"ID", "20"}, {"NAME", ""}}},
      {"lines after the announced ones are not read",
       "Response: OK\nNextRows: 2\nRow000001: 'ID'\nRow000002: '20'\nLastInsertedID: 7\n", 1, 1,
       {{{"ID", "20"}}}, {{"ID", "20"}}},
  };
  for (const Case& c : cases) {
    auto request = reply(db_request::QUERY_SELECT, c.payload);
    EXPECT_EQ("", request->get_last_error()) << c.name;
    EXPECT_EQ(c.rows, request->get_rows_num()) << c.name;
    EXPECT_EQ(c.fields, request->get_fields_num()) << c.name;
    // The keys of rows are left out of the comparison; only the rows and their order are checked.
    std::vector<Row> data;
    for (const auto& row : request->rows) data.push_back(row.second);
    EXPECT_EQ(c.data, data) << c.name;
    EXPECT_EQ(c.firstRow, request->first_row) << c.name;
  }
}

// A reply that disagrees with its own count or header is refused whole. A comma splits a value
// even inside quotes, so '20','a=1,5' makes three fields under two columns.
TEST(RelayLedgerReply, UnreadableSelectRepliesFail) {
  struct Case {
    const char* name;
    const char* payload;
    const char* lastError;
  } cases[] = {
      {"a value holding a comma",
       "Response: OK\nNextRows: 2\nRow000001: 'ID','OPTIONALP'\nRow000002: '20','a=1,5'\n",
       "db_request::db_request error line <2> of the reply holds <3> fields, more than the <2> "
       "columns of its header\n"},
      {"fewer lines than announced", "Response: OK\nNextRows: 3\nRow000001: 'ID'\nRow000002: '20'\n",
       "db_request::db_request error reply announces <3> lines but holds <2>\n"},
      {"no header", "Response: OK\nNextRows: 2\n",
       "db_request::db_request error reply announces <2> lines but holds no 'Row000001: ' tag\n"},
      {"nothing after a line's tag", "Response: OK\nNextRows: 2\nRow000001: 'ID'\nRow000002: \n",
       "db_request::db_request error line <2> of the reply holds nothing after its tag\n"},
      {"a huge row count", "Response: OK\nNextRows: 99999999999\nRow000001: 'ID'\n",
       "db_request::db_request error reply announces <2147483647> lines but holds <1>\n"},
  };
  for (const Case& c : cases) {
    auto request = reply(db_request::QUERY_SELECT, c.payload);
    EXPECT_EQ(c.lastError, request->get_last_error()) << c.name;
    // A failed select gives -1, so that a caller can tell it from one that found nothing, which
    // gives 0.
    EXPECT_EQ(-1, request->get_rows_num()) << c.name;
    EXPECT_EQ(-1, request->get_fields_num()) << c.name;
    // Rows read before the fault must not stay: the reply that announces 3 lines and holds 2 has a
    // well-formed row '20'.
    EXPECT_TRUE(request->rows.empty()) << c.name;
    EXPECT_TRUE(request->first_row.empty()) << c.name;
  }
}

// Blanks before the digits are skipped and what follows them is ignored, so '   42x' gives 42. A
// tag without digits gives 0 and a reply without the tag -1; neither sets an error, so only the id
// tells them apart.
TEST(RelayLedgerReply, InsertReplies) {
  struct Case {
    const char* payload;
    int lastInsertId;
  } cases[] = {
      {"Response: OK\nNextRows: 0\nLastInsertedID: 17\n", 17},
      {"Response: OK\nLastInsertedID:   42x\n", 42},
      {"Response: OK\nLastInsertedID: none\n", 0},
      {"Response: OK\nNextRows: 0\n", -1},
  };
  for (const Case& c : cases) {
    auto request = reply(db_request::QUERY_INSERT, c.payload);
    EXPECT_EQ("", request->get_last_error()) << c.payload;
    EXPECT_EQ(c.lastInsertId, request->get_last_insert_id()) << c.payload;
  }
}

// Later words do not count: an INSERT followed by a SELECT is an insert. Letter case is ignored,
// but leading blanks are not skipped, and a word cut short, such as SELEC, is refused.
TEST(RelayLedgerStatement, ClassifiedByItsFirstWord) {
  struct Case {
    const char* statement;
    int type;  // -1: refused
  } cases[] = {
      {"select ID from ORVLD_OBJECT", db_request::QUERY_SELECT},
      {"INSERT INTO T VALUES (1); SELECT last_insert_rowid() AS ID;", db_request::QUERY_INSERT},
      {"Update T SET A = (SELECT 1)", db_request::QUERY_UPDATE},
      {"DELETE FROM T", db_request::QUERY_DELETE},
      {"  SELECT 1", -1},
      {"MERGE INTO T", -1},
      {"SELEC", -1},
  };
  auto request = reply(db_request::QUERY_NONE, "");
  for (const Case& c : cases) {
    int type = 0;
    EXPECT_EQ(c.type < 0 ? -1 : 0, request->validate_query(c.statement, &type)) << c.statement;
    // After a refusal the type is not looked at. The check relies on the query constants being
    // above 0; one equal to 0 would be passed over silently.
    if (c.type > 0) {
      EXPECT_EQ(c.type, type) << c.statement;
    }
  }
  // An empty statement gets the message of a null one. The null type pointer demands that the
  // refusal come before a type is stored.
  EXPECT_EQ(-1, request->validate_query("", nullptr));
  EXPECT_EQ("db_request::validate_query error query is NULL", request->get_last_error());
}

// None of these reach the database manager, so no sandbox is needed.
TEST(RelayLedgerStatement, RefusedBeforeAnyConnection) {
  struct Case {
    int port;
    const char* statement;
    // In the last case the message of validate_query is nested with its own newline, hence the
    // line break before the closing bracket.
    const char* lastError;
  } cases[] = {
      {1234, "SELECT 1", "db_request::db_request error database service port <1234> unsupported\n"},
      {libledger::DB_MANAGER_PORT, nullptr, "db_request::db_request error query is NULL"},
      {libledger::DB_MANAGER_PORT, "", "db_request::db_request error query is NULL"},
      {libledger::DB_MANAGER_PORT, " SELECT 1",
       "db_request::db_request error cannot validate < SELECT 1> as SQL query, nested error is "
       "<db_request::validate_query error query < SELECT 1> is not in recognizable format\n>\n"},
  };
  for (const Case& c : cases) {
    // The constructor itself refuses. It reports this through the error text and a row count of
    // -1, so whoever builds a request has to look at these before using it.
    db_request request(c.port, c.statement);
    EXPECT_EQ(c.lastError, request.get_last_error());
    EXPECT_EQ(-1, request.get_rows_num());
  }
}

// Separators at either end or side by side add nothing: ',a,,b,' gives two pieces, not five. A
// text without the separator comes back whole.
TEST(RelayLedgerStatement, SplitLeavesOutEmptyPieces) {
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), db_request::split(",a,,b,", ","));
  EXPECT_EQ((std::vector<std::string>{"abc"}), db_request::split("abc", ","));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), db_request::split("a\n\nb\n", "\n"));
  EXPECT_TRUE(db_request::split("", ",").empty());
}

}  // namespace
