// The SQLite side of the database-manager stand-in: one connection for the
// life of the process, set up once, and the execution of one statement text.
#ifndef STANDINS_DBMANAGER_DATABASE_H
#define STANDINS_DBMANAGER_DATABASE_H

#include <string>

#include "standins/dbmanager/wire.h"

struct sqlite3;

namespace dbstandin {

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creates) the file.  When it holds no table yet, runs the schema
  // file and then the seed file, when given, as one transaction, so that a
  // failed set-up leaves an empty database rather than half an installation.
  bool open(const std::string& path, const std::string& schema_file, const std::string& seed_file,
            std::string& error);

  // Runs every statement of the text in order inside one transaction and
  // commits; on any error rolls everything back and returns false.
  bool execute(const std::string& text, QueryResult& result, std::string& error);

 private:
  bool is_empty(bool& empty, std::string& error);
  bool run_script(const std::string& file, std::string& error);
  bool run_statements(const std::string& text, QueryResult& result, std::string& error);
  void roll_back();

  sqlite3* db_ = nullptr;
};

}  // namespace dbstandin

#endif
