// The relay's db_request: the statement goes out through
// dbmanager_socket_request, and the reply is read here by its tags (the
// format is described in libledger.h).
#include "centralrelay/libledger.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "libstrata/DBManagerutil.h"
#include "libstrata/hostlog.h"
#include "libstrata/memory.h"

namespace libledger {

namespace {

// The row number is six digits wide, so the same 11 characters (3 + 6 + 2) cover the tag of
// "Row000002: " and later lines too; read_fields cuts by this length and does not compare the
// tag's text.
const size_t ROW_TAG_LENGTH = 11;  // "Row000001: "
const char* const HEADER_TAG = "Row000001: ";
const char* const NUMROWS_TAG = "NextRows: ";
const char* const INSERT_ID_TAG = "LastInsertedID: ";

// NULL for a type outside the four, which the constructor turns into a failure before anything is
// sent.
const char* type_word(int type) {
    switch (type) {
    case db_request::QUERY_INSERT: return "INSERT";
    case db_request::QUERY_DELETE: return "DELETE";
    case db_request::QUERY_UPDATE: return "UPDATE";
    case db_request::QUERY_SELECT: return "SELECT";
    default: return nullptr;
    }
}

// The number after the first occurrence of tag, read leniently: blanks
// skipped, a sign, the digits up to the first other character (none give
// 0), held to the range of an int.  found tells whether the tag was there.
int number_after_tag(const std::string& payload, const char* tag, bool* found) {
    size_t at = payload.find(tag);
    *found = at != std::string::npos;
    if (!*found) {
        return 0;
    }
    const char* p = payload.c_str() + at + strlen(tag);
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    long long number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Digits past the range are skipped rather than added, so the sum cannot overflow:
        // "99999999999" stops growing at 9999999999 and is then held to 2147483647. With a minus
        // sign the lowest result is -2147483647.
        if (number <= INT_MAX) {
            number = number * 10 + (*p - '0');
        }
    }
    if (number > INT_MAX) {
        number = INT_MAX;
    }
    return static_cast<int>(negative ? -number : number);
}

// A field less its enclosing apostrophes; a field too short to hold them
// reads as the empty text.
std::string unquote(const std::string& piece) {
    // The first and last characters go whatever they are: "'v1'" gives v1, and "''" gives the
    // empty text.
    return piece.size() < 2 ? std::string() : piece.substr(1, piece.size() - 2);
}

}  // namespace

// -1 means "not read": it stays after a failure and for statement types whose reply sets no such
// number, while a SELECT without rows stores 0.
db_request::db_request() : query_type(QUERY_NONE), last_insert_id(-1), rows_num(-1), fields_num(-1) {}

// No failure here is thrown: each stores its text in last_error and leaves a complete object, so a
// caller must look at last_error before using the result.
db_request::db_request(int port, const char* statement) : db_request() {
    if (port != DB_MANAGER_PORT && port != DB_MANAGER_SECOND_PORT) {
        set_last_error("db_request::db_request error database service port <" + std::to_string(port) +
                       "> unsupported\n");
        return;
    }
    if (statement == nullptr || statement[0] == '\0') {
        set_last_error("db_request::db_request error query is NULL");
        return;
    }
    int type = QUERY_NONE;
    // On failure type is not stored and query_type stays QUERY_NONE. The nested text is copied
    // into the new one before set_last_error replaces it.
    if (validate_query(statement, &type) != 0) {
        set_last_error(std::string("db_request::db_request error cannot validate <") + statement +
                       "> as SQL query, nested error is <" + last_error + ">\n");
        return;
    }
    query_type = type;
    const char* word = type_word(type);
    if (word == nullptr) {
        set_last_error("db_request::db_request error unrecognized type of query <" + std::to_string(type) +
                       "> between supported\n");
        return;
    }
    char* payload = nullptr;
    int result = 0;
    {
        // The exchange's failures are the program's own, written whatever
        // client's step it is made in (libstrata/hostlog.h).
        StrataHostScope own(nullptr, nullptr, 0);
        result = dbmanager_sql_request(port, word, statement, &payload);
    }
    if (result != DBMANAGER_OK) {
        set_last_error("db_request::db_request error calling dbmanager_socket_request <" +
                       std::to_string(result) + "> \n");
    } else {
        // A missing payload is read as an empty one, since a std::string cannot be built from
        // NULL; for a SELECT that is a success with no rows.
        read_reply(payload == nullptr ? "" : payload);
    }
    // The reading has copied what it keeps into the members, so nothing points into this buffer
    // any more.
    xfree(payload);
}

db_request* db_request::from_reply(int type, const std::string& payload) {
    db_request* request = new db_request();
    // Set before the reading, because read_reply chooses its branch by query_type.
    request->query_type = type;
    request->read_reply(payload);
    return request;
}

db_request::~db_request() {
    columns.clear();
    first_row.clear();
    rows.clear();
}

std::string db_request::get_last_error() { return last_error; }
int db_request::get_last_insert_id() { return last_insert_id; }
int db_request::get_rows_num() { return rows_num; }
int db_request::get_fields_num() { return fields_num; }
const char* db_request::get_version() { return libledger_defs::version; }
void db_request::set_last_error(std::string text) { last_error = text; }

int db_request::validate_query(std::string statement, int* type) {
    if (statement.empty()) {
        set_last_error("db_request::validate_query error query is NULL");
        return -1;
    }
    // Only the first word counts, and leading blanks are not skipped.
    static const char* const words[] = {"INSERT", "DELETE", "UPDATE", "SELECT"};
    // The order of the words must follow the enum, since the type is the index plus one: "select
    // 1" matches at index 3 and gives QUERY_SELECT, 4.
    for (int i = 0; i < 4; ++i) {
        if (strncasecmp(statement.c_str(), words[i], 6) == 0) {
            if (type != nullptr) {
                *type = i + 1;
            }
            return 0;
        }
    }
    set_last_error("db_request::validate_query error query <" + statement + "> is not in recognizable format\n");
    return -1;
}

std::vector<std::string> db_request::split(std::string text, std::string delimiter) {
    std::vector<std::string> pieces;
    // An empty delimiter would be found at start each time without moving it, and the loop below
    // would never end.
    if (delimiter.empty()) {
        if (!text.empty()) {
            pieces.push_back(text);
        }
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        size_t at = text.find(delimiter, start);
        std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        // A newline at the end of the text therefore adds no piece, and "a,,b" gives two.
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (at == std::string::npos) {
            return pieces;
        }
        start = at + delimiter.size();
    }
}

// For a DELETE or UPDATE nothing is read, so an empty last_error says only that the exchange
// itself succeeded.
void db_request::read_reply(const std::string& payload) {
    if (query_type == QUERY_INSERT) {
        read_insert_reply(payload);
    } else if (query_type == QUERY_SELECT) {
        read_select_reply(payload);
    }
}

void db_request::read_insert_reply(const std::string& payload) {
    bool found = false;
    int id = number_after_tag(payload, INSERT_ID_TAG, &found);
    // A reply without the tag is no error: last_insert_id stays -1.
    if (found) {
        last_insert_id = id;
    }
}

// One line of the reply, from its tag on, as unquoted fields; false when its
// first field holds nothing after the tag.
bool db_request::read_fields(const std::string& line, std::vector<std::string>* fields) {
    // "Row000002: 'v1',''" is cut into "Row000002: 'v1'" and "''"; the empty value survives split
    // because its apostrophes are still on. The tag then leaves the first piece, and unquoting
    // gives v1 and the empty text.
    std::vector<std::string> pieces = split(line, ",");
    if (pieces.empty() || pieces[0].size() <= ROW_TAG_LENGTH) {
        return false;
    }
    pieces[0].erase(0, ROW_TAG_LENGTH);
    // The caller passes the same vector for each data line; without this, a line's values would be
    // added to those of the line before.
    fields->clear();
    for (const std::string& piece : pieces) {
        fields->push_back(unquote(piece));
    }
    return true;
}

void db_request::read_select_reply(const std::string& payload) {
    bool found = false;
    int announced = number_after_tag(payload, NUMROWS_TAG, &found);
    // No tag, 0 and a negative number all count as an empty result, not as a failure.
    if (announced < 1) {
        rows_num = 0;
        fields_num = 0;
        return;
    }
    size_t header = payload.find(HEADER_TAG);
    if (header == std::string::npos) {
        set_last_error("db_request::db_request error reply announces <" + std::to_string(announced) +
                       "> lines but holds no 'Row000001: ' tag\n");
        return;
    }
    // Cutting from the header on keeps the status and count lines out of the number of lines
    // compared below.
    std::vector<std::string> lines = split(payload.substr(header), "\n");
    // This check keeps lines[index] in range in the loop. Lines beyond the announced number are
    // ignored.
    if (lines.size() < static_cast<size_t>(announced)) {
        set_last_error("db_request::db_request error reply announces <" + std::to_string(announced) +
                       "> lines but holds <" + std::to_string(lines.size()) + ">\n");
        return;
    }
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (int index = 0; index < announced; ++index) {
        // The names must outlive the header's pass, as each later line is matched to them by
        // position.
        std::vector<std::string>* fields = index == 0 ? &names : &values;
        if (!read_fields(lines[index], fields)) {
            set_last_error("db_request::db_request error line <" + std::to_string(index + 1) +
                           "> of the reply holds nothing after its tag\n");
            break;
        }
        if (index == 0) {
            for (size_t i = 0; i < names.size(); ++i) {
                columns[static_cast<int>(i)] = names[i];
            }
            continue;
        }
        // A value holding a comma shows here as one field too many; reading
        // on would put every later value under the wrong column.
        if (values.size() > names.size()) {
            set_last_error("db_request::db_request error line <" + std::to_string(index + 1) + "> of the reply holds <" +
                           std::to_string(values.size()) + "> fields, more than the <" +
                           std::to_string(names.size()) + "> columns of its header\n");
            break;
        }
        // With "NextRows: 3" the two data lines become rows 0 and 1. A line with fewer values than
        // the header is accepted, and its last columns are then absent from the row's map.
        std::map<std::string, std::string>& row = rows[index - 1];
        for (size_t j = 0; j < values.size(); ++j) {
            // insert keeps what is there already: of two columns with the same name the first
            // value stays, and in first_row a later row fills only columns still missing.
            row.insert(std::make_pair(names[j], values[j]));
            first_row.insert(std::make_pair(names[j], values[j]));
        }
    }
    // A line that failed midway discards the rows read before it, so a caller gets the whole
    // result or none; the counts stay -1. This relies on last_error being empty when the reading
    // starts.
    if (!last_error.empty()) {
        columns.clear();
        first_row.clear();
        rows.clear();
        return;
    }
    rows_num = announced - 1;
    // values still holds the last data line, so this is that line's field count, not the header's;
    // a reply with only a header gives 0 although columns is filled.
    fields_num = announced > 1 ? static_cast<int>(values.size()) : 0;
}

}  // namespace libledger
