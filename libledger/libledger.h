// One SQL statement run on the database manager, and its result.
//
// Every statement of peerlink and peerhub goes through db_request.  Texts are
// placed into statements only through sql_literal, so that no value received
// from a peer or read from the database can change what a statement does.
//
// Reply format read here (the payload handed over by dbmanager_socket_request):
//   "Response: <status>\n"
//   "NextRows: <N>\n"                       N counts the header line too
//   "Row000001: 'COL1','COL2'\n"            the header
//   "Row000002: 'v1','v2'\n"                one line per data row
// An insert reply is read as "<16 characters of tag><number>".
#ifndef LIBLEDGER_LIBLEDGER_H
#define LIBLEDGER_LIBLEDGER_H

#include <map>
#include <string>
#include <vector>

// The library's version text of this program's build (libledger/version.cpp,
// compiled per program; centralrelay's own edition of db_request reads the
// same constant).
namespace libledger_defs {
extern const char* const version;
}

namespace libledger {

// The database manager listens on the loopback address at this port (and at
// the next one, which the system does not use).
const int DB_MANAGER_PORT = 45168;
const int DB_MANAGER_SECOND_PORT = 45169;

// The text as an SQL string literal: between single quotes, every single
// quote doubled.  A NULL text gives ''.
std::string sql_literal(const std::string& text);
std::string sql_literal(const char* text);
// The number in decimal between single quotes.
std::string sql_literal(long number);
// Keeps a plain int (and the literal 0) from being ambiguous between the
// pointer and the number overloads.
inline std::string sql_literal(int number) { return sql_literal(static_cast<long>(number)); }

// Ordered (name, value) items with unique names; one result row.  Names
// compare exactly.  For char* the items copy pointers, never texts.
template <class T>
class AssociativeArray {
public:
    struct _Data {
        T data;
        std::string name;
    };

    std::vector<_Data> items;

    // 1 when appended, 0 (and nothing changes) when the name exists already.
    int AddItem(std::string name, T data) {
        if (IsItem(name)) {
            return 0;
        }
        items.push_back(_Data{data, name});
        return 1;
    }

    int IsItem(std::string name) {
        for (const _Data& item : items) {
            if (item.name == name) {
                return 1;
            }
        }
        return 0;
    }

    // The slot of the named item; a name the row lacks is appended with a
    // default (NULL) value, so callers can test the result for NULL.
    T& operator[](std::string name) {
        for (_Data& item : items) {
            if (item.name == name) {
                return item.data;
            }
        }
        items.push_back(_Data{T(), name});
        return items.back().data;
    }

    int Size() { return static_cast<int>(items.size()); }
};

class db_request {
public:
    enum { QUERY_NONE = 0, QUERY_INSERT = 1, QUERY_DELETE = 2, QUERY_UPDATE = 3, QUERY_SELECT = 4 };

    // All members are read directly by the object model.  The object owns
    // every text: the last error, the column names, and each name copy and
    // value of field_values; the rows point at the values of field_values.
    char* last_error;
    int query_type;
    long last_insert_id;
    int rows_num;
    int fields_num;
    std::multimap<int, char*> columns;
    std::multimap<int, char*>::iterator columns_it;
    std::multimap<char*, char*> field_values;
    std::multimap<char*, char*>::iterator field_values_it;
    std::multimap<int, AssociativeArray<char*>> rows;
    std::multimap<int, AssociativeArray<char*>>::iterator rows_it;

    // Runs the statement on the database manager at 127.0.0.1:port (45168 or
    // 45169) and reads its reply.  Success leaves last_error NULL.
    db_request(int port, const char* statement);
    ~db_request();

    db_request(const db_request&) = delete;
    db_request& operator=(const db_request&) = delete;

    // The result of a statement of the given type (QUERY_INSERT ...
    // QUERY_SELECT) read from a reply payload that was received already; the
    // caller deletes it.  The constructor reads its own replies the same way.
    static db_request* from_reply(int type, const char* payload);

    char* get_last_error();
    long get_last_insert_id();
    int get_rows_num();
    int get_fields_num();
    static const char* get_version();
    void set_last_error(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // 0 with the type stored, or -1 with the last error set.
    int validate_query(const char* statement, int* type);

private:
    db_request();
    void read_reply(const char* payload);
    void read_select_reply(const char* payload);
    void read_insert_reply(const char* payload);
    void add_row(int rowIndex, const std::string& line);
};

}  // namespace libledger

#endif
