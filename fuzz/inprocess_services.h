// The database manager and the core service of the session fuzz target,
// answered in the target's own process at the library's boundary.
//
// inprocess_services.cpp defines the library's request functions
// (dbmanager_sql_request of libstrata/DBManagerutil_request.cpp,
// ordan_request and ordan_request_lengthmgm of
// libstrata/Ordanutil_request.cpp) as the target's edition of those pieces:
// linked into the target as an object of its own, it is taken before the
// library's, and every statement and core-service request of the code under
// test lands here instead of on a socket.  Behind them run the stand-ins'
// own code: the database stand-in's SQLite execution and reply, on an
// in-memory database holding the schema and the seed, and the core
// stand-in's answers (logins, actions) on the same database.
//
// The client's own limits of a request (a statement that does not fit its
// 16 KiB buffer, a core request beyond 1 KiB) are not applied: what they
// would refuse is answered here.
#ifndef FUZZ_INPROCESS_SERVICES_H
#define FUZZ_INPROCESS_SERVICES_H

#include <string>

namespace inprocess {

// A fresh installation: the database of the last one is dropped and a new
// one made from the schema and seed files; the core service starts afresh
// on it.  Aborts when the files cannot be run.
void reset(const std::string& schemaFile, const std::string& seedFile);

// The statements that failed in the database since the last reset.
int failedStatements();

// The name under which the database can be opened (sqlite3_open_v2 with
// SQLITE_OPEN_URI) while the installation lives, for the target's own reads.
const char* databaseName();

}  // namespace inprocess

#endif
