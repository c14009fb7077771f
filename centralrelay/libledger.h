// centralrelay's own edition of db_request: one SQL statement run on the
// database manager, and its result held in standard strings and maps.
//
// It is a class of its own, not the one of libledger/: the relay links this
// edition and never the ledger library, so the two never meet in a program.
// Where the editions differ: a statement is classified by its first six
// characters (an insert followed by "SELECT last_insert_rowid() AS ID;" is an
// INSERT here), and the reply is read by seeking its tags:
//   "Response: <status>\n"            the status, not examined
//   "NextRows: <N>\n"                 N counts the header line too; without
//                                     the tag N is 0
//   "Row000001: 'COL1','COL2'\n"      the header; every line from it on is
//   "Row000002: 'v1','v2'\n"          cut at "," and each field loses its
//                                     enclosing apostrophes
//   "LastInsertedID: <id>\n"          the new row ID of an INSERT
// Numbers after a tag are read leniently: blanks skipped, digits up to the
// first other character, none giving 0.  A reply that cannot be read (no
// header, fewer lines than announced, a line with more fields than the
// header or nothing after its tag) fails the request; nothing is read
// outside the reply.
//
// Failures are reported through last_error only; an empty last_error means
// success.  Texts built for it end with a newline, except the two "query is
// NULL" texts.
#ifndef CENTRALRELAY_LIBLEDGER_H
#define CENTRALRELAY_LIBLEDGER_H

#include <map>
#include <string>
#include <vector>

// The library's version text of this program's build (libledger/version.cpp,
// compiled with the relay's edition macro).
namespace libledger_defs {
extern const char* const version;
}

namespace libledger {

// The database manager listens on the loopback address at this port (and at
// the next one, which the system does not use).
const int DB_MANAGER_PORT = 45168;
const int DB_MANAGER_SECOND_PORT = 45169;

class db_request {
public:
    enum { QUERY_NONE = 0, QUERY_INSERT = 1, QUERY_DELETE = 2, QUERY_UPDATE = 3, QUERY_SELECT = 4 };

    // All members are public and read directly by callers.
    std::string last_error;
    int query_type;
    int last_insert_id;
    int rows_num;
    int fields_num;
    std::map<int, std::string> columns;
    std::map<int, std::string>::iterator columns_it;
    // Column name to the first value met for it, row after row.
    std::map<std::string, std::string> first_row;
    std::map<std::string, std::string>::iterator first_row_it;
    std::map<int, std::map<std::string, std::string>> rows;
    std::map<int, std::map<std::string, std::string>>::iterator rows_it;

    // Runs the statement on the database manager at 127.0.0.1:port (45168
    // or 45169) and reads its reply.
    db_request(int port, const char* statement);
    ~db_request();

    db_request(const db_request&) = delete;
    db_request& operator=(const db_request&) = delete;

    // The result of a statement of the given type read from a reply payload
    // received already (the text from "Response: " on); the caller deletes
    // it.  It does no I/O, so a test or a fuzz target can feed it any text;
    // the constructor reads its own replies the same way.
    static db_request* from_reply(int type, const std::string& payload);

    std::string get_last_error();
    int get_last_insert_id();
    int get_rows_num();
    int get_fields_num();
    static const char* get_version();
    void set_last_error(std::string text);

    // 0 with the type stored, or -1 with the last error set.
    int validate_query(std::string statement, int* type);

    // The pieces between the occurrences of delimiter, in order, empty
    // pieces left out.
    static std::vector<std::string> split(std::string text, std::string delimiter);

private:
    db_request();
    void read_reply(const std::string& payload);
    void read_insert_reply(const std::string& payload);
    void read_select_reply(const std::string& payload);
    bool read_fields(const std::string& line, std::vector<std::string>* fields);
};

}  // namespace libledger

#endif
