// The SQLite side of the database-manager stand-in: the installation opened
// (made from the schema and the seed when empty), and each request's
// statements run as one transaction, rolled back when one fails.
#include "standins/dbmanager/database.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sqlite3.h>
#include <strings.h>

namespace dbstandin {

namespace {

// The core-service stand-in opens the same file with SQLite on its own; a
// statement that meets its lock waits this long before it fails.
constexpr int kBusyTimeoutMs = 5000;

// A reply this large would be of no use to the system's client, which
// collects a payload in 256 KiB; refusing it bounds the memory one request
// can take.
constexpr size_t kMaxResultBytes = 64 * 1024 * 1024;

// True when the statement's first word is `word` (SQL comments skipped).
bool starts_with_word(const char* sql, const char* word) {
  const char* p = sql;
  for (;;) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* close = std::strstr(p + 2, "*/");
      p = close ? close + 2 : p + std::strlen(p);
    } else {
      break;
    }
  }
  size_t len = std::strlen(word);
  return strncasecmp(p, word, len) == 0 && !std::isalnum(static_cast<unsigned char>(p[len])) &&
         p[len] != '_';
}

bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

}  // namespace

Database::~Database() {
  if (db_) sqlite3_close(db_);
}

bool Database::open(const std::string& path, const std::string& schema_file,
                    const std::string& seed_file, std::string& error) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    error = "cannot open database <" + path + ">: " + sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Write-ahead logging lets the core stand-in read while a request writes.
  sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);

  bool empty = false;
  if (!is_empty(empty, error)) return false;
  if (!empty || (schema_file.empty() && seed_file.empty())) return true;

  if (sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = std::string("cannot begin the set-up: ") + sqlite3_errmsg(db_);
    return false;
  }
  if ((!schema_file.empty() && !run_script(schema_file, error)) ||
      (!seed_file.empty() && !run_script(seed_file, error))) {
    roll_back();
    return false;
  }
  if (sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = std::string("cannot commit the set-up: ") + sqlite3_errmsg(db_);
    roll_back();
    return false;
  }
  return true;
}

bool Database::is_empty(bool& empty, std::string& error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM sqlite_master WHERE type='table';", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    error = std::string("cannot read the table list: ") + sqlite3_errmsg(db_);
    return false;
  }
  bool ok = sqlite3_step(stmt) == SQLITE_ROW;
  if (ok) empty = sqlite3_column_int(stmt, 0) == 0;
  else error = std::string("cannot read the table list: ") + sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return ok;
}

bool Database::run_script(const std::string& file, std::string& error) {
  std::string text;
  if (!read_file(file, text)) {
    error = "cannot read <" + file + ">";
    return false;
  }
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = "<" + file + ">: " + (message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
  }
  return true;
}

void Database::roll_back() {
  if (!sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
}

bool Database::execute(const std::string& text, QueryResult& result, std::string& error) {
  // One transaction per request: the statements of a text see each other's
  // changes, last_insert_rowid() names the row the text itself inserted, and
  // a failure part-way leaves nothing behind.  IMMEDIATE takes the write lock
  // at once, so a text that reads before it writes cannot find its snapshot
  // outdated by the core stand-in half-way through.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = std::string("cannot begin a transaction: ") + sqlite3_errmsg(db_);
    return false;
  }
  if (!run_statements(text, result, error)) {
    roll_back();
    return false;
  }
  // A text that ended the transaction itself leaves nothing to commit.
  if (!sqlite3_get_autocommit(db_) &&
      sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = std::string("cannot commit: ") + sqlite3_errmsg(db_);
    roll_back();
    return false;
  }
  return true;
}

bool Database::run_statements(const std::string& text, QueryResult& result, std::string& error) {
  const char* next = text.c_str();
  const char* end = next + text.size();
  size_t result_bytes = 0;

  while (next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &stmt, &tail) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    next = tail;
    if (!stmt) continue;  // Only blanks or a comment were left.

    int columns = sqlite3_column_count(stmt);
    if (columns > 0) {
      // The reply carries the rows of the last statement that has columns.
      result.has_columns = true;
      result.columns.clear();
      result.rows.clear();
      result_bytes = 0;
      for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        result.columns.emplace_back(name ? name : "");
      }
    }

    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (columns == 0) continue;
      if (result.rows.size() + 1 >= kMaxReplyLines || result_bytes > kMaxResultBytes) {
        error = "result too large for one reply";
        sqlite3_finalize(stmt);
        return false;
      }
      std::vector<std::optional<std::string>> row;
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
          continue;
        }
        const unsigned char* value = sqlite3_column_text(stmt, c);
        int bytes = sqlite3_column_bytes(stmt, c);
        row.emplace_back(std::string(reinterpret_cast<const char*>(value), static_cast<size_t>(bytes)));
        result_bytes += static_cast<size_t>(bytes) + 3;
      }
      result.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      sqlite3_finalize(stmt);
      return false;
    }
    result.last_was_insert = starts_with_word(sqlite3_sql(stmt), "INSERT") ||
                             starts_with_word(sqlite3_sql(stmt), "REPLACE");
    if (result.last_was_insert) result.last_insert_id = sqlite3_last_insert_rowid(db_);
    sqlite3_finalize(stmt);
  }
  return true;
}

}  // namespace dbstandin
