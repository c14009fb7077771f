// db_request: one SQL statement on the database manager and the reading of
// its reply.  The request itself is written by dbmanager_socket_request; the
// reply payload is read here (its format is described in libledger.h).
#include "libledger/libledger.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "libstrata/DBManagerutil.h"
#include "libstrata/hostlog.h"
#include "libstrata/memory.h"

namespace libledger {

namespace {

const int LAST_ERROR_SIZE = 256;
const int ROW_TAG_LENGTH = 11;       // "Row000001: "
const int STATUS_TAG_LENGTH = 10;    // "Response: "
const int NUMROWS_TAG_LENGTH = 10;   // "NextRows: "
const int INSERT_TAG_LENGTH = 16;

// Case-insensitive search, so that "select" and "Select" classify alike.
// The word is upper case; a position whose first letter differs is passed
// over without the whole comparison, which every statement would otherwise
// pay once per character for each of the four words.
bool contains_nocase(const char* text, const char* word) {
    size_t wordLength = strlen(word);
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::toupper(static_cast<unsigned char>(*p)) == word[0] && strncasecmp(p, word, wordLength) == 0) {
            return true;
        }
    }
    return false;
}

const char* type_word(int type) {
    switch (type) {
    case db_request::QUERY_INSERT: return "INSERT";
    case db_request::QUERY_DELETE: return "DELETE";
    case db_request::QUERY_UPDATE: return "UPDATE";
    case db_request::QUERY_SELECT: return "SELECT";
    default: return nullptr;
    }
}

// The payload split at every line feed; a trailing line feed ends the last
// line and does not open an empty one.
std::vector<std::string> split_lines(const char* payload) {
    std::vector<std::string> lines;
    std::string text(payload == nullptr ? "" : payload);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}


std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(line.substr(start));
            return pieces;
        }
        pieces.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

// A field less its enclosing apostrophes; a field too short to hold them
// reads as the empty text.
char* unquote(const std::string& piece) {
    if (piece.size() < 2) {
        return xstrcpy(nullptr, "");
    }
    return xstrcpy(nullptr, piece.substr(1, piece.size() - 2).c_str());
}

}  // namespace

std::string sql_literal(const std::string& text) {
    // The statement travels as a C text, so the literal ends where the text
    // would end for every later reader.
    return sql_literal(text.c_str());
}

std::string sql_literal(const char* text) {
    std::string literal = "'";
    for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
        if (*p == '\'') {
            literal += "''";
        } else {
            literal += *p;
        }
    }
    literal += "'";
    return literal;
}

std::string sql_literal(long number) {
    return "'" + std::to_string(number) + "'";
}

db_request::db_request()
    : last_error(nullptr), query_type(QUERY_NONE), last_insert_id(-1), rows_num(-1), fields_num(-1) {}

db_request::db_request(int port, const char* statement) : db_request() {
    if (port != DB_MANAGER_PORT && port != DB_MANAGER_SECOND_PORT) {
        set_last_error("db_request::db_request error database service port <%d> unsupported", port);
        return;
    }
    if (statement == nullptr) {
        set_last_error("db_request::db_request error query is NULL");
        return;
    }
    int type = QUERY_NONE;
    if (validate_query(statement, &type) != 0) {
        std::string nested(last_error == nullptr ? "" : last_error);
        set_last_error("db_request::db_request error cannot validate <%s> as SQL query, nested error is <%s>",
                       statement, nested.c_str());
        return;
    }
    query_type = type;
    const char* word = type_word(type);
    if (word == nullptr) {
        set_last_error("db_request::db_request error unrecognized type of query <%d> between supported", type);
        return;
    }
    char* payload = nullptr;
    int result = 0;
    {
        // The exchange's failures are the program's own, written whatever
        // host's step it is made in (libstrata/hostlog.h).
        StrataHostScope own(nullptr, nullptr, 0);
        result = dbmanager_sql_request(port, word, statement, &payload);
    }
    if (result != DBMANAGER_OK) {
        set_last_error("db_request::db_request error calling dbmanager_socket_request <%d>", result);
    } else {
        read_reply(payload);
    }
    xfree(payload);
}

db_request* db_request::from_reply(int type, const char* payload) {
    db_request* request = new db_request();
    request->query_type = type;
    request->read_reply(payload);
    return request;
}

db_request::~db_request() {
    xfree(last_error);
    for (auto& column : columns) {
        xfree(column.second);
    }
    for (auto& cell : field_values) {
        xfree(cell.first);
        xfree(cell.second);
    }
    columns.clear();
    field_values.clear();
    rows.clear();
}

char* db_request::get_last_error() { return last_error; }
long db_request::get_last_insert_id() { return last_insert_id; }
int db_request::get_rows_num() { return rows_num; }
int db_request::get_fields_num() { return fields_num; }
const char* db_request::get_version() { return libledger_defs::version; }

void db_request::set_last_error(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    xvreplace(&last_error, LAST_ERROR_SIZE, format, arguments);
    va_end(arguments);
}

int db_request::validate_query(const char* statement, int* type) {
    if (statement == nullptr) {
        set_last_error("db_request::validate_query error query is NULL");
        return -1;
    }
    // The last word found wins: an insert followed by
    // "SELECT last_insert_rowid() AS ID;" must be sent (and read) as a SELECT.
    int found = QUERY_NONE;
    static const char* const words[] = {"INSERT", "DELETE", "UPDATE", "SELECT"};
    for (int i = 0; i < 4; ++i) {
        if (contains_nocase(statement, words[i])) {
            found = i + 1;
        }
    }
    if (found == QUERY_NONE) {
        set_last_error("db_request::validate_query error query <%s> is not in recognizable format", statement);
        return -1;
    }
    if (type != nullptr) {
        *type = found;
    }
    return 0;
}

void db_request::read_reply(const char* payload) {
    if (query_type == QUERY_SELECT) {
        read_select_reply(payload);
    } else if (query_type == QUERY_INSERT) {
        read_insert_reply(payload);
    }
}

void db_request::read_select_reply(const char* payload) {
    const char* text = payload == nullptr ? "" : payload;
    std::vector<std::string> lines = split_lines(text);
    if (lines.empty()) {
        set_last_error("db_request::db_request error getting responsestatus-tag from db-manager, tag is <%s>, qryresults is <%s>",
                       "(null)", text);
        return;
    }
    // The status after "Response: " is the database manager's own business.
    cut_tag(lines[0], STATUS_TAG_LENGTH);
    if (lines.size() < 2) {
        set_last_error("db_request::db_request error getting numrows-tag from db-manager, tag is <%s>, qryresults is <%s>",
                       "(null)", lines[0].c_str());
        return;
    }
    std::string numrowsText = cut_tag(lines[1], NUMROWS_TAG_LENGTH);
    long announced = 0;
    if (!read_strict_decimal(numrowsText.c_str(), &announced)) {
        set_last_error("db_request::db_request error numrows-tag <%s> from db-manager is not a valid number",
                       numrowsText.c_str());
        return;
    }
    if (announced < 1) {
        rows_num = 0;
        fields_num = 0;
        return;
    }
    std::string header = lines.size() > 2 ? cut_tag(lines[2], ROW_TAG_LENGTH) : std::string();
    std::vector<std::string> names;
    if (!header.empty()) {
        names = split_fields(header);
    }
    fields_num = static_cast<int>(names.size());
    for (int i = 0; i < fields_num; ++i) {
        columns.insert(std::make_pair(i, unquote(names[i])));
    }
    // A reply cut short yields the rows that are present; the count says so,
    // so callers walking the rows by index never look past them.
    int rowCount = 0;
    for (long r = 0; r < announced - 1 && static_cast<size_t>(3 + r) < lines.size(); ++r) {
        add_row(static_cast<int>(r), lines[3 + r]);
        ++rowCount;
    }
    rows_num = rowCount;
}

void db_request::add_row(int rowIndex, const std::string& line) {
    std::vector<std::string> pieces = split_fields(cut_tag(line, ROW_TAG_LENGTH));
    AssociativeArray<char*> row;
    columns_it = columns.begin();
    for (int i = 0; i < fields_num; ++i, ++columns_it) {
        char* value = i < static_cast<int>(pieces.size()) ? unquote(pieces[i]) : xstrcpy(nullptr, "");
        const char* name = columns_it->second;
        field_values.insert(std::make_pair(xstrcpy(nullptr, name), value));
        // A second column of the same name keeps only its pair in
        // field_values; the row holds the first value.
        row.AddItem(name, value);
    }
    rows.insert(std::make_pair(rowIndex, row));
}

void db_request::read_insert_reply(const char* payload) {
    char* work = xstrcpy(nullptr, payload == nullptr ? "" : payload);
    cutqueryparamto(work, INSERT_TAG_LENGTH);
    errno = 0;
    long number = strtol(work, nullptr, 10);
    if (errno != 0) {
        set_last_error("db_request::db_request error calling strtol to convert last_insert_id <%s> to number", work);
        last_insert_id = -1;
    } else {
        last_insert_id = number;
    }
    xfree(work);
}

}  // namespace libledger
