// How the database-backed entities of the object model run their statements
// and read the texts of a reply.
//
// Every statement is one libledger::db_request to the database manager on the
// loopback port 45168, released as soon as the caller's handle goes out of
// scope.  Values enter a statement only through libledger::sql_literal.  Every
// value of a reply is a text (or NULL for a column the row lacks); numbers are
// read in base 10, and a text without digits reads as 0.
#ifndef M2MOBJECTS_M2MDBSTATEMENT_H
#define M2MOBJECTS_M2MDBSTATEMENT_H

#include "libledger/libledger.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace m2mdb {

// The database manager of the controller; the only port the object model uses.
const int kDatabasePort = libledger::DB_MANAGER_PORT;

using Request = std::unique_ptr<libledger::db_request>;

// Runs the statement; failure, including a database manager that cannot be
// reached, shows as the request's last error.
inline Request runStatement(const std::string& statement)
{
    return Request(new libledger::db_request(kDatabasePort, statement.c_str()));
}

inline long toNumber(const char* text)
{
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

inline std::string toText(const char* text)
{
    return text != nullptr ? text : "";
}

}  // namespace m2mdb

#endif
