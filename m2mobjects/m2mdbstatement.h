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
#include "libstrata/Cstylecode.h"

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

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

// The select reply of the database manager separates fields with commas and
// lines with line feeds and cannot carry either inside a value: a stored text
// holding one is read back cut there, and every later column of its row
// shifts (a peer's name can then land in the enable flag).  A text that a
// peer supplies is therefore checked before any statement carries it.
inline bool isStorableText(const std::string& text)
{
    return text.find_first_of(",\n\r") == std::string::npos;
}

// One column and the text meant for it.
using ColumnText = std::pair<const char*, const std::string*>;

// The check of an entity's peer texts: the first text that cannot be stored
// is logged under the entity's source name by its column, never by its value
// (it is the peer's), and gives the database-failure result 13; else 0.
inline int refuseUnstorableTexts(const char* source, std::initializer_list<ColumnText> texts)
{
    for (const ColumnText& text : texts) {
        if (!isStorableText(*text.second)) {
            error("%s->checkStorableTexts error: the text for %s holds a comma or a line break, which the "
                  "database manager cannot carry; nothing is stored",
                  source, text.first);
            return 13;
        }
    }
    return 0;
}

}  // namespace m2mdb

#endif
