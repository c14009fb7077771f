// db_request's reply readers fed canned payloads, its classification, the
// refusals that happen before any connection, and sql_literal.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libledger/libledger.h"

using libledger::db_request;

namespace {

// The string built from a literal argument is gone when the caller's statement ends, so texts that
// tests read later must be held by the request, not point into the payload.
std::unique_ptr<db_request> selectReply(const std::string& payload) {
    return std::unique_ptr<db_request>(db_request::from_reply(db_request::QUERY_SELECT, payload.c_str()));
}

// Gives the three outcomes different texts: a missing row, a null value and an empty value. Rows
// are looked up with find, which adds nothing, so a failed lookup leaves the row count as it was.
std::string value(db_request& request, int row, const char* column) {
    auto found = request.rows.find(row);
    if (found == request.rows.end()) {
        return "<no row>";
    }
    char* text = found->second[column];
    return text == nullptr ? "<null>" : text;
}

// Counts across the whole request, not within one row, and compares names by content because equal
// names may sit at different addresses.
int pairsNamed(db_request& request, const char* name) {
    int count = 0;
    for (auto& pair : request.field_values) {
        count += strcmp(pair.first, name) == 0 ? 1 : 0;
    }
    return count;
}

TEST(LedgerSelectReply, RowsColumnsAndFieldValues) {
    auto request = selectReply(
        "Response: OK\nNextRows: 3\nRow000001: 'ID','NAME'\nRow000002: '12','Kitchen'\nRow000003: '13','Hall'\n");
    ASSERT_EQ(nullptr, request->get_last_error());
    // NextRows counts the header line too, so 3 means two data rows. Row000002 is then row 0 and
    // Row000003 is row 1.
    EXPECT_EQ(2, request->get_rows_num());
    EXPECT_EQ(2, request->get_fields_num());
    EXPECT_STREQ("ID", request->columns.find(0)->second);
    EXPECT_STREQ("NAME", request->columns.find(1)->second);
    EXPECT_EQ("12", value(*request, 0, "ID"));
    EXPECT_EQ("Hall", value(*request, 1, "NAME"));
    // One pair is kept per value: 2 rows times 2 columns gives 4, and NAME occurs once per row.
    EXPECT_EQ(4u, request->field_values.size());
    EXPECT_EQ(2, pairsNamed(*request, "NAME"));
}

struct CountCase {
    const char* payload;
    int rows;
    int fields;
    const char* lastError;  // NULL: success
};

TEST(LedgerSelectReply, RowCountLine) {
    // A blank count, or a tag cut to "Next", reads as 0 without an error, while "3x" is refused as
    // a whole instead of being read as 3. An absent count line fails too, and a failed reply
    // reports -1 for both rows and fields.
    const CountCase cases[] = {
        {"Response: OK\nNextRows: 1\nRow000001: 'A','B','C'\n", 0, 3, nullptr},
        {"Response: OK\nNextRows: 0\n", 0, 0, nullptr},
        {"Response: OK\nNextRows: \n", 0, 0, nullptr},
        {"Response: OK\nNext\n", 0, 0, nullptr},
        {"Response: OK\nNextRows: 3x\nRow000001: 'A'\n", -1, -1,
         "db_request::db_request error numrows-tag <3x> from db-manager is not a valid number"},
        {"Response: OK\n", -1, -1,
         "db_request::db_request error getting numrows-tag from db-manager, tag is <(null)>, qryresults is <Response: OK>"},
        {"", -1, -1,
         "db_request::db_request error getting responsestatus-tag from db-manager, tag is <(null)>, qryresults is <>"},
        // The count includes the header: a further line is not a row.
        {"Response: OK\nNextRows: 2\nRow000001: 'A'\nRow000002: '1'\nRow000003: '2'\n", 1, 1, nullptr},
        // A reply cut short gives the rows that are there, and says so.
        {"Response: OK\nNextRows: 4\nRow000001: 'A'\nRow000002: '1'\n", 1, 1, nullptr},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.payload);
        auto request = selectReply(c.payload);
        if (c.lastError == nullptr) {
            EXPECT_EQ(nullptr, request->get_last_error());
        } else {
            ASSERT_NE(nullptr, request->get_last_error());
            EXPECT_STREQ(c.lastError, request->get_last_error());
        }
        EXPECT_EQ(c.rows, request->get_rows_num());
        EXPECT_EQ(c.fields, request->get_fields_num());
        // The count of -1 has to become 0 before the cast, as size_t would turn it into a huge
        // number. A failed reply leaves the row map empty.
        EXPECT_EQ(static_cast<size_t>(c.rows < 0 ? 0 : c.rows), request->rows.size());
    }
}

TEST(LedgerSelectReply, OddDataLines) {
    // A value with a comma is split there; a short line leaves empty texts;
    // a field too short for its apostrophes reads as empty.
    auto request = selectReply(
        "Response: OK\nNextRows: 4\nRow000001: 'X','Y','Z'\nRow000002: 'ab,cd','ef','gh'\n"
        "Row000003: '1'\nRow000004: ',x,''\n");
    ASSERT_EQ(nullptr, request->get_last_error());
    ASSERT_EQ(3, request->get_rows_num());
    // The commas are split first, then each piece loses its first and last character. 'ab,cd'
    // becomes the pieces 'ab and cd', read as "a" and "d"; 'ef' moves on to column Z, and 'gh' has
    // no column left to go to.
    EXPECT_EQ("a", value(*request, 0, "X"));
    EXPECT_EQ("d", value(*request, 0, "Y"));
    EXPECT_EQ("ef", value(*request, 0, "Z"));
    EXPECT_EQ("1", value(*request, 1, "X"));
    EXPECT_EQ("", value(*request, 1, "Y"));
    EXPECT_EQ("", value(*request, 1, "Z"));
    EXPECT_EQ("", value(*request, 2, "X"));
    EXPECT_EQ("", value(*request, 2, "Z"));
}

TEST(LedgerSelectReply, DuplicatedColumnName) {
    auto request = selectReply("Response: OK\nNextRows: 2\nRow000001: 'ID','ID'\nRow000002: '1','2'\n");
    ASSERT_EQ(nullptr, request->get_last_error());
    auto row = request->rows.find(0);
    // Has to be an ASSERT: the lines below dereference the iterator, which must not happen at
    // end().
    ASSERT_NE(request->rows.end(), row);
    // The row keeps the first value under a repeated name, so "2" is absent here, while
    // field_values still holds both pairs.
    EXPECT_EQ(1, row->second.Size());
    EXPECT_STREQ("1", row->second["ID"]);
    EXPECT_EQ(2, pairsNamed(*request, "ID"));
}

TEST(LedgerInsertReply, LastInsertId) {
    // The id comes from the text after INSERT or after LastInsertedID. An opening apostrophe is
    // skipped and trailing text ignored; with no digits the id is 0 without an error, but a number
    // too large for even a 64-bit long gives -1 and an error.
    struct {
        const char* payload;
        long id;
        bool fails;
    } cases[] = {
        {"Response: INSERT 56\nNextRows: 0\n", 56, false},
        {"LastInsertedID: 57\n", 57, false},
        {"LastInsertedID: '58' more", 58, false},
        {"LastInsertedID: none", 0, false},
        {"LastInsertedID: 99999999999999999999999", -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        std::unique_ptr<db_request> request(db_request::from_reply(db_request::QUERY_INSERT, c.payload));
        EXPECT_EQ(c.id, request->get_last_insert_id());
        EXPECT_EQ(c.fails, request->get_last_error() != nullptr);
        // Stays -1 even when the insert succeeded, and even for the first payload, which has a
        // NextRows line.
        EXPECT_EQ(-1, request->get_rows_num());
    }
}

TEST(LedgerRequest, ClassificationAndRefusalsBeforeConnecting) {
    struct {
        const char* statement;
        // 4 wins over the leading verb whenever "select" occurs in the statement, in either case,
        // even inside a longer word or a quoted text such as 'deselected'.
        int type;  // -1: refused
    } cases[] = {
        {"insert into T (A) values (1)", 1},
        {"DELETE FROM T", 2},
        {"update T set A = 1", 3},
        {"UPDATE T SET A = 1 WHERE ID IN (SELECT ID FROM U)", 4},
        {"INSERT INTO T (A) VALUES (1); SELECT last_insert_rowid() AS ID;", 4},
        {"UPDATE T SET NOTE = 'deselected'", 4},
        {"PRAGMA user_version", -1},
    };
    // Its own reply failed, which does not matter here: it merely provides an object to call
    // validate_query on.
    auto probe = selectReply("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        // Starts at 0, which no case expects, so a call that leaves the type unset cannot pass.
        int type = 0;
        EXPECT_EQ(c.type < 0 ? -1 : 0, probe->validate_query(c.statement, &type));
        if (c.type > 0) {
            EXPECT_EQ(c.type, type);
        }
    }

    // The constructor reports a refusal through get_last_error, with the message of validate_query
    // nested in its own.
    db_request unclassified(45168, "PRAGMA user_version");
    EXPECT_STREQ("db_request::db_request error cannot validate <PRAGMA user_version> as SQL query, nested error is "
                 "<db_request::validate_query error query <PRAGMA user_version> is not in recognizable format>",
                 unclassified.get_last_error());
    EXPECT_EQ(-1, unclassified.get_rows_num());
    // The statement is a valid one here, and the port is an accepted one in the next case, so each
    // refusal has a single cause.
    db_request wrongPort(3306, "SELECT 1");
    EXPECT_STREQ("db_request::db_request error database service port <3306> unsupported", wrongPort.get_last_error());
    db_request noStatement(45168, nullptr);
    EXPECT_STREQ("db_request::db_request error query is NULL", noStatement.get_last_error());
}

TEST(LedgerRequest, AssociativeArray) {
    libledger::AssociativeArray<char*> row;
    char one[] = "1";
    EXPECT_EQ(1, row.AddItem("A", one));
    // Adding a name that exists returns 0 and keeps the old value, here "1" and not null. Names
    // are case-sensitive.
    EXPECT_EQ(0, row.AddItem("A", nullptr));
    EXPECT_EQ(0, row.IsItem("a"));
    // Reading an absent name inserts it with a null value, which is why the size is 2 afterwards.
    EXPECT_EQ(nullptr, row["B"]);
    EXPECT_EQ(2, row.Size());
    EXPECT_STREQ("1", row["A"]);
}

TEST(LedgerRequest, SqlLiteral) {
    EXPECT_EQ("'plain'", libledger::sql_literal("plain"));
    EXPECT_EQ("'O''Brien'", libledger::sql_literal(std::string("O'Brien")));
    // The four apostrophes inside are doubled and two enclose the result, so the text stays one
    // literal.
    EXPECT_EQ("''' OR ''1''=''1'", libledger::sql_literal("' OR '1'='1"));
    // The cast picks the pointer overload; null gives the same literal as an empty text.
    EXPECT_EQ("''", libledger::sql_literal(static_cast<const char*>(nullptr)));
    EXPECT_EQ("''", libledger::sql_literal(""));
    EXPECT_EQ("'-42'", libledger::sql_literal(-42L));
    EXPECT_EQ("'7'", libledger::sql_literal(7));
}

}  // namespace
