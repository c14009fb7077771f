// The stand-in's statements on the installation's database.  Every value
// enters a statement as a bound parameter, never as text of the statement.
#include "standins/core/coredb.h"

#include <sqlite3.h>

#include <variant>

#include "standins/core/corelog.h"
#include "standins/core/corewire.h"

namespace corestandin {

namespace {

using Value = std::variant<long, std::string>;
using Row = std::vector<std::string>;

// One connection for one operation: opened without creating the file, with
// the busy time-out that lets the database stand-in finish its own writes.
class Connection {
public:
    explicit Connection(const std::string& path) {
        // Without SQLITE_OPEN_CREATE a missing file is an open error here, rather than a new empty
        // database whose tables would then be missing.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            // SQLite normally hands back a handle even when opening fails, and the message lives
            // in it, so it is read before the close. A null handle means there was no memory for
            // one.
            logLine("cannot open the database %s: %s", path.c_str(), db_ ? sqlite3_errmsg(db_) : "out of memory");
            sqlite3_close(db_);
            // Null is how get() reports the failed open to execute(), and it makes the
            // destructor's sqlite3_close do nothing instead of closing the handle a second time.
            db_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Connection() { sqlite3_close(db_); }
    // A copy would close the same handle twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

bool bindAll(sqlite3_stmt* statement, const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers parameters from 1, so values[0] fills ?1 and values[1] fills ?2; the
        // order of the list must follow the numbers in the statement.
        int index = static_cast<int>(i) + 1;
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not
        // depend on how long the list lives.
        int rc = std::holds_alternative<long>(values[i])
                     ? sqlite3_bind_int64(statement, index, std::get<long>(values[i]))
                     : sqlite3_bind_text(statement, index, std::get<std::string>(values[i]).c_str(), -1,
                                         SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

// Valid only while the statement stands on a row. Numbers arrive as decimal text, and NULL becomes
// an empty string, so callers cannot tell the two apart.
Row readRow(sqlite3_stmt* statement) {
    Row row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const unsigned char* text = sqlite3_column_text(statement, column);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    return row;
}

// Runs one statement; collects its rows when asked, and the number of rows
// it changed when asked.
DbStatus execute(const std::string& path, const char* sql, const std::vector<Value>& values,
                 std::vector<Row>* rows, int* changes = nullptr) {
    // Declared before the statement so that it is destroyed last: sqlite3_close refuses a
    // connection that still has unfinalized statements.
    Connection connection(path);
    if (connection.get() == nullptr) return DbStatus::Failed;
    sqlite3_stmt* statement = nullptr;
    // Binding is tried only after a successful prepare. If the prepare failed, statement is still
    // null and finalizing it does nothing.
    if (sqlite3_prepare_v2(connection.get(), sql, -1, &statement, nullptr) != SQLITE_OK ||
        !bindAll(statement, values)) {
        logLine("database statement failed: %s", sqlite3_errmsg(connection.get()));
        sqlite3_finalize(statement);
        return DbStatus::Failed;
    }
    int rc = SQLITE_ROW;
    // Rows read before a failing step stay in the list, so a Failed status can come with partial
    // results.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        if (rows) rows->push_back(readRow(statement));
    if (rc != SQLITE_DONE) logLine("database statement failed: %s", sqlite3_errmsg(connection.get()));
    // The connection is fresh, so the count can only come from this statement: an UPDATE that
    // matches no row leaves it at 0.
    if (changes) *changes = sqlite3_changes(connection.get());
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? DbStatus::Ok : DbStatus::Failed;
}

// The first column of the first row, or NotFound.
DbStatus selectOne(const std::string& path, const char* sql, const std::vector<Value>& values, Row* row) {
    std::vector<Row> rows;
    DbStatus status = execute(path, sql, values, &rows);
    if (status != DbStatus::Ok) return status;
    // The output row is left untouched unless the status is Ok.
    if (rows.empty()) return DbStatus::NotFound;
    *row = rows.front();
    return DbStatus::Ok;
}

}  // namespace

std::string optionValue(const std::string& options, const std::string& name) {
    if (options.empty() || options == "NO-VALUE") return "";
    std::size_t start = 0;
    // With "a=1|b=2" and name "b", the first pass takes "a=1" and moves start to 4, and the second
    // takes "b=2" and returns "2". At the last item end equals the size, so start passes it and
    // the loop ends.
    while (start <= options.size()) {
        std::size_t end = options.find('|', start);
        if (end == std::string::npos) end = options.size();
        std::string item = options.substr(start, end - start);
        std::size_t equals = item.find('=');
        // The whole name must match, so "id" does not find "neighbour_id=7". Only the first '='
        // splits the item, so a value may contain more of them; the first matching item wins.
        if (equals != std::string::npos && item.compare(0, equals, name) == 0 && equals == name.size())
            return item.substr(equals + 1);
        start = end + 1;
    }
    return "";
}

DbStatus CoreDatabase::credentialOf(const std::string& username, std::string* sha) const {
    Row row;
    DbStatus status = selectOne(path_, "SELECT SHA FROM STANDIN_CREDENTIAL WHERE USERNAME = ?1", {username}, &row);
    // A NULL SHA arrives as an empty string with Ok; login() treats that like an unknown user.
    if (status == DbStatus::Ok) *sha = row[0];
    return status;
}

DbStatus CoreDatabase::sessionTokens(std::vector<std::string>* tokens) const {
    std::vector<Row> rows;
    // No matching row gives Ok with nothing appended, not NotFound. The comparison with '' also
    // drops NULL values.
    DbStatus status = execute(path_,
                              "SELECT ACTION_VALUE FROM ORVLD_OBJECT_RELATION "
                              "WHERE RELATION_WEB_TIPOLOGY = 'USER_RELATION' AND ACTION_VALUE <> ''",
                              {}, &rows);
    for (const Row& row : rows) tokens->push_back(row[0]);
    return status;
}

DbStatus CoreDatabase::runnerCommand(long id, std::string* command) const {
    Row row;
    DbStatus status =
        selectOne(path_, "SELECT MSP FROM ORVLD_OBJECT WHERE ID = ?1 AND TYPE = 'CSCMD'", {id}, &row);
    // An object of another type is NotFound, even though its ID exists.
    if (status == DbStatus::Ok) *command = row[0];
    return status;
}

DbStatus CoreDatabase::objectActions(long id, std::string* type, std::string* allowedActions) const {
    Row row;
    // The LEFT JOIN keeps an object whose type is not listed: it yields Ok with no allowed
    // actions, so isAllowed() refuses the action instead of the object seeming unknown.
    DbStatus status = selectOne(path_,
                                "SELECT O.TYPE, IFNULL(T.ALLOWED_ACTIONS, '') FROM ORVLD_OBJECT AS O "
                                "LEFT JOIN ORVLD_OBJECT_TYPES AS T ON T.TYPE = O.TYPE WHERE O.ID = ?1",
                                {id}, &row);
    if (status == DbStatus::Ok) {
        *type = row[0];
        *allowedActions = row[1];
    }
    return status;
}

DbStatus CoreDatabase::setCurrentValue(long id, const std::string& value) const {
    int changes = 0;
    DbStatus status =
        execute(path_, "UPDATE ORVLD_OBJECT SET CURRENT_VALUE = ?1 WHERE ID = ?2", {value, id}, nullptr, &changes);
    // An UPDATE that matches nothing still succeeds, so only the count reveals a missing object.
    // Writing the value already held counts as a change and stays Ok.
    if (status == DbStatus::Ok && changes == 0) return DbStatus::NotFound;
    return status;
}

DbStatus CoreDatabase::registrationsOf(long elementId, std::vector<Registration>* registrations) const {
    // A row counts as enabled unless its flag reads as 0: the register
    // statement leaves the flag to the column's default.
    std::vector<Row> rows;
    // A NULL flag reads as 1 and keeps the row, while '0' casts to 0 and drops it. The inner join
    // leaves out registrations whose child object does not exist.
    DbStatus status = execute(path_,
                              "SELECT R.ACTION_VALUE, IFNULL(B.OPTIONALP, '') FROM ORVLD_OBJECT_RELATION AS R "
                              "JOIN ORVLD_OBJECT AS B ON B.ID = R.CHILDOBJ_ID "
                              "WHERE R.PARENTOBJ_ID = ?1 "
                              "AND R.RELATION_WEB_TIPOLOGY = 'REMOTABLE_LOGIC_IMPLICIT_RELATION' "
                              "AND IFNULL(CAST(R.ENABLE_FLAG AS INTEGER), 1) <> 0 ORDER BY R.ID",
                              {elementId}, &rows);
    for (const Row& row : rows) {
        Registration registration;
        // One unusable row is skipped alone; the others are still delivered and the status stays
        // Ok.
        if (!readDecimal(row[0], &registration.registeredObjectId) || row[0].empty()) {
            logLine("registration of element %ld has no object ID in its action value; skipped", elementId);
            continue;
        }
        // Stays empty when the option is absent; queueNotifications() passes over such a
        // registration.
        registration.neighbourId = optionValue(row[1], "neighbour_id");
        registrations->push_back(registration);
    }
    return status;
}

DbStatus CoreDatabase::runnerRows(std::vector<RunnerRow>* runners) const {
    std::vector<Row> rows;
    DbStatus status = execute(
        path_, "SELECT ID, IFNULL(OPTIONALP, '') FROM ORVLD_OBJECT WHERE TYPE = 'CSCMD' ORDER BY ID", {}, &rows);
    for (const Row& row : rows) {
        RunnerRow runner;
        if (!readDecimal(row[0], &runner.id)) continue;
        // Runners without the option are listed too, with an empty text that queueNotifications()
        // never matches, as it skips registrations with an empty neighbour.
        runner.neighbourId = optionValue(row[1], "neighbour_id");
        runners->push_back(runner);
    }
    return status;
}

}  // namespace corestandin
