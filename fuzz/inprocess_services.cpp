// The session fuzz target's edition of the library's request functions: the
// database manager and the core service answered in the same process (see
// inprocess_services.h).
#include "fuzz/inprocess_services.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "libledger/libledger.h"
#include "libstrata/DBManagerutil.h"
#include "libstrata/Ordanutil.h"
#include "libstrata/memory.h"
#include "standins/core/coreserver.h"
#include "standins/dbmanager/database.h"
#include "standins/dbmanager/wire.h"

namespace {

// An in-memory database that every connection of this process opening the
// name shares; it ends with the last connection, which the database
// stand-in's own holds.
const char* const kDatabaseName = "file:sessionfuzz?mode=memory&cache=shared";
// The folder that the core stand-in runs runners' programs from: none, so
// that no process is ever started.
const char* const kNoProgramFolder = "/nonexistent/sessionfuzz";

corestandin::Options coreOptions()
{
    corestandin::Options options;
    options.database = kDatabaseName;
    options.binDir = kNoProgramFolder;
    options.requestsPath = "/dev/null";
    return options;
}

struct Services {
    dbstandin::Database database;
    corestandin::CoreServer core{coreOptions()};
    int failed = 0;
};

std::unique_ptr<Services> services;

}  // namespace

namespace inprocess {

void reset(const std::string& schemaFile, const std::string& seedFile)
{
    // SQLite reads a name as a URI only when told so before its first use;
    // the core stand-in opens the database by its name without that flag.
    static const bool uris = sqlite3_config(SQLITE_CONFIG_URI, 1) == SQLITE_OK;
    if (!uris) {
        fprintf(stderr, "inprocess: SQLite does not take URI names\n");
        abort();
    }
    services.reset();
    // The last installation ended with its last connection; one still open
    // elsewhere would keep it, and the new one would not start afresh.
    sqlite3* probe = nullptr;
    sqlite3_open_v2(kDatabaseName, &probe, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    int tables = -1;
    sqlite3_exec(
        probe, "SELECT COUNT(*) FROM sqlite_master;",
        [](void* count, int, char** values, char**) {
            *static_cast<int*>(count) = std::atoi(values[0]);
            return 0;
        },
        &tables, nullptr);
    sqlite3_close(probe);
    if (tables != 0) {
        fprintf(stderr, "inprocess: the last installation is still open\n");
        abort();
    }
    services.reset(new Services());
    std::string error;
    if (!services->database.open(kDatabaseName, schemaFile, seedFile, error)) {
        fprintf(stderr, "inprocess: the installation cannot be made: %s\n", error.c_str());
        abort();
    }
}

int failedStatements()
{
    return services ? services->failed : 0;
}

const char* databaseName()
{
    return kDatabaseName;
}

}  // namespace inprocess

// The database manager listens on its two ports only.  A statement that
// fails is answered as the stand-in answers it, by closing without a reply:
// the client's read fails.
int dbmanager_sql_request(int port, const char* /*type*/, const char* statement, char** payload)
{
    if (!services || (port != libledger::DB_MANAGER_PORT && port != libledger::DB_MANAGER_SECOND_PORT)) {
        return DBMANAGER_NO_CONNECTION;
    }
    dbstandin::QueryResult result;
    std::string error;
    if (!services->database.execute(statement != nullptr ? statement : "", result, error)) {
        ++services->failed;
        return DBMANAGER_READ_FAILED;
    }
    std::vector<std::string> damaged;
    const std::string reply = dbstandin::compose_reply(result, damaged);
    // The client's payload is the reply from its "Response: " tag on.
    *payload = xstrcpy(nullptr, reply.c_str() + reply.find("Response: "));
    return DBMANAGER_OK;
}

namespace {

// The core stand-in answers every request with a status and no parameters.
int answerCoreRequest(const char* function, int count, char** parameters, int* responseCount,
                      char*** responseParameters)
{
    if (!services) {
        return ORDAN_NO_CONNECTION;
    }
    corestandin::OrdanRequest request;
    request.function = function != nullptr ? function : "";
    for (int i = 0; i < count; ++i) {
        request.parameters.push_back(parameters != nullptr && parameters[i] != nullptr ? parameters[i] : "");
    }
    int status = services->core.answerAtOnce(request);
    if (responseCount != nullptr && responseParameters != nullptr) {
        *responseCount = 0;
        *responseParameters = nullptr;
    }
    return status;
}

}  // namespace

int ordan_request(const char* /*socketPath*/, const char* function, int count, char** parameters,
                  int* responseCount, char*** responseParameters, const char* /*waittime*/)
{
    return answerCoreRequest(function, count, parameters, responseCount, responseParameters);
}

int ordan_request_lengthmgm(const char* /*socketPath*/, const char* function, int count, char** parameters,
                            int* responseCount, char*** responseParameters, const char* /*waittime*/)
{
    return answerCoreRequest(function, count, parameters, responseCount, responseParameters);
}
