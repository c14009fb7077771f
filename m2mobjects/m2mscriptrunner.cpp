// M2MScriptRunner: the runner rows of ORVLD_OBJECT and their start and stop
// through the core service.  Every statement is one libledger::db_request;
// every value in a statement is written by libledger::sql_literal.
#include "m2mobjects/m2mscriptrunner.h"

#include <strings.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "libledger/libledger.h"
#include "libnucleus/libnucleus.h"
#include "libstrata/Cstylecode.h"

const char* const M2MScriptRunner::RUNNER_TYPE = "CSCMD";
const char* const M2MScriptRunner::RUNNER_PHPCLASS = "orvlScriptRunner";
const char* const M2MScriptRunner::RUNNER_NAME = "Open Quelt Manager runner";
const char* const M2MScriptRunner::RUNNER_OPTIONALS = "loop=1|timer=0|startup=1|interpreter=c";
const char* const M2MScriptRunner::RUNNER_EXECUTABLE = "/usr/local/bin/peerlink";
const char* const M2MScriptRunner::RUNNER_CALLER = "COMMANDLINETOOL";
const char* const M2MScriptRunner::RUNNER_REQUESTER = "127.0.0.1";

namespace {

const int DB_PORT = libledger::DB_MANAGER_PORT;

// A database request that is deleted with the scope that made it.
using DbRequest = std::unique_ptr<libledger::db_request>;

DbRequest runStatement(const std::string& statement) {
    return DbRequest(new libledger::db_request(DB_PORT, statement.c_str()));
}

// Columns of a reply are matched by name without regard to case; a column
// that the row lacks reads as NULL.
const char* columnValue(libledger::AssociativeArray<char*>& row, const char* column) {
    for (const auto& item : row.items) {
        if (strcasecmp(item.name.c_str(), column) == 0) {
            return item.data;
        }
    }
    return nullptr;
}

// Numbers of a reply are read with base 10; a text that is not a number reads as 0.
long numberOf(const char* text) {
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

std::string textOf(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

M2MScriptRunner::M2MScriptRunner()
    : statusID(runnerStatusID{}), pid(-1), port(-1) {
    setFixedTexts();
}

M2MScriptRunner::M2MScriptRunner(bool firstRun, int fd, int attachPort, bool sslEnabled)
    : M2MScriptRunner() {
    std::ostringstream line;
    line << RUNNER_EXECUTABLE;
    if (firstRun) {
        line << " --first-run";
    }
    if (!sslEnabled) {
        line << " --noSSL";
    }
    line << " --fd " << fd;
    line << " --listen-for-attach-on-port " << attachPort;
    command = line.str();
    optional = RUNNER_OPTIONALS;
}

M2MScriptRunner::M2MScriptRunner(std::string commandLine, std::string optionals)
    : M2MScriptRunner() {
    command = commandLine;
    optional = optionals;
}

M2MScriptRunner::M2MScriptRunner(long id)
    : statusID(runnerStatusID{}), pid(-1), port(-1) {
    // Row IDs are read as int; a larger number would be cut to the ID of
    // another row, which the caller might then stop or delete.
    if (id > std::numeric_limits<int>::max()) {
        error("m2mscriptrunner->readFromDB error: no runner with ID <%ld> on DB", id);
        return;
    }
    if (id >= 0) {
        readFromDB(static_cast<int>(id));
    }
}

M2MScriptRunner::M2MScriptRunner(M2MScriptRunner* other)
    : M2MOrvldObject(other), statusID(runnerStatusID{}), pid(-1), port(-1) {
    if (other == nullptr) {
        setFixedTexts();
        return;
    }
    name = other->name;
    pid = other->pid;
    port = other->port;
    statusID = other->statusID;
}

void M2MScriptRunner::setFixedTexts() {
    type = RUNNER_TYPE;
    phpClass = RUNNER_PHPCLASS;
    name = RUNNER_NAME;
}

std::string M2MScriptRunner::getName() const { return name; }
void M2MScriptRunner::setName(const std::string& text) { name = text; }
runnerStatusID M2MScriptRunner::getStatusID() const { return statusID; }
void M2MScriptRunner::setStatusID(runnerStatusID status) { statusID = status; }
int M2MScriptRunner::getPID() const { return pid; }
void M2MScriptRunner::setPID(int value) { pid = value; }
int M2MScriptRunner::getPort() const { return port; }
void M2MScriptRunner::setPort(int value) { port = value; }
std::string M2MScriptRunner::getCommand() const { return command; }
void M2MScriptRunner::setCommand(const std::string& text) { command = text; }

int M2MScriptRunner::insertOnDB() {
    if (ID >= 0) {
        error("m2mscriptrunner->insertOnDB error: this object is already present on DB (its ID is <%d>), you may want to use updateOnDB()?",
              static_cast<int>(ID));
        return 15;
    }
    // The new row's ID is selected in the same text, so that it is the ID of
    // this insert and not of another one made on a separate connection.
    std::string statement =
        "INSERT INTO ORVLD_OBJECT (NAME, TYPE, STATUS_ID, MSP, OPTIONALP, PHPCLASS) VALUES (" +
        libledger::sql_literal(name) + ", " + libledger::sql_literal(type) + ", " +
        libledger::sql_literal("1") + ", " + libledger::sql_literal(command) + ", " +
        libledger::sql_literal(optional) + ", " + libledger::sql_literal(phpClass) +
        "); SELECT last_insert_rowid() AS ID;\n";
    DbRequest request = runStatement(statement);
    if (request->get_last_error() != nullptr) {
        own_error("m2mscriptrunner->insertOnDB query error from tarn server: %s\n", request->get_last_error());
        return 13;
    }
    if (request->get_rows_num() < 1 || request->rows.empty()) {
        error("m2mscriptrunner->insertOnDB error retrieving the ID of the last object inserted");
        return 13;
    }
    // A reply without an ID column leaves the runner unstored (ID -1).
    if (const char* v = columnValue(request->rows.begin()->second, "ID")) ID = numberOf(v);
    return 0;
}

int M2MScriptRunner::updateOnDB() {
    if (ID < 0) {
        error("m2mscriptrunner->updateOnDB error: cannot update the runner, the ID <%d> is not valid ",
              static_cast<int>(ID));
        return 15;
    }
    std::string statement = "UPDATE ORVLD_OBJECT SET NAME=" + libledger::sql_literal(name) +
                            ", MSP=" + libledger::sql_literal(command) +
                            ", OPTIONALP=" + libledger::sql_literal(optional) +
                            " WHERE ID=" + libledger::sql_literal(ID) + ";\n";
    DbRequest request = runStatement(statement);
    if (request->get_last_error() != nullptr) {
        own_error("m2mscriptrunner->updateOnDB query error from tarn server: %s\n", request->get_last_error());
        return 13;
    }
    return 0;
}

int M2MScriptRunner::readFromDB(int id) {
    std::string statement =
        "SELECT O.ID AS ID, O.NAME AS NAME, O.TYPE AS TYPE, O.STATUS_ID AS STATUS_ID, "
        "O.VALUES_TYPE AS PID, O.MIN_VALUE AS ORVLD_PORT, O.MSP AS COMMAND, "
        "O.OPTIONALP AS OPTIONALS, O.PHPCLASS AS PHPCLASS FROM ORVLD_OBJECT AS O WHERE O.ID=" +
        libledger::sql_literal(id) + " AND O.TYPE=" + libledger::sql_literal(RUNNER_TYPE) + ";\n";
    DbRequest request = runStatement(statement);
    if (request->get_last_error() != nullptr) {
        own_error("m2mscriptrunner->readFromDB query error from tarn server: %s\n", request->get_last_error());
        return 13;
    }
    if (request->get_rows_num() < 1 || request->rows.empty()) {
        error("m2mscriptrunner->readFromDB error: no runner with ID <%d> on DB", id);
        return 13;
    }
    libledger::AssociativeArray<char*>& row = request->rows.begin()->second;
    // Each column that arrived sets its field; a column the reply lacks
    // leaves the field as it was.
    if (const char* v = columnValue(row, "ID")) ID = numberOf(v);
    if (const char* v = columnValue(row, "NAME")) name = v;
    if (const char* v = columnValue(row, "TYPE")) type = v;
    if (const char* v = columnValue(row, "STATUS_ID")) statusID = static_cast<runnerStatusID>(numberOf(v));
    if (const char* v = columnValue(row, "PID")) pid = static_cast<int>(numberOf(v));
    if (const char* v = columnValue(row, "ORVLD_PORT")) port = static_cast<int>(numberOf(v));
    if (const char* v = columnValue(row, "OPTIONALS")) optional = v;
    if (const char* v = columnValue(row, "COMMAND")) command = v;
    if (const char* v = columnValue(row, "PHPCLASS")) phpClass = v;
    return 0;
}

int M2MScriptRunner::deleteFromDB() {
    if (ID < 0) {
        error("m2mscriptrunner->deleteFromDB error: cannot delete the runner, the ID <%d> is not valid ",
              static_cast<int>(ID));
        return 15;
    }
    DbRequest request =
        runStatement("DELETE FROM ORVLD_OBJECT WHERE ID=" + libledger::sql_literal(ID) + ";\n");
    if (request->get_last_error() != nullptr) {
        own_error("m2mscriptrunner->deleteFromDB query error from tarn server: %s\n", request->get_last_error());
        return 13;
    }
    ID = -1;
    return 0;
}

int M2MScriptRunner::removeFirstRunParameter() {
    static const std::string firstRun = " --first-run";
    if (command.empty() || command == "NO-VALUE") {
        return 16;
    }
    std::string::size_type at = command.find(firstRun);
    if (at == std::string::npos) {
        return 16;
    }
    command.erase(at, firstRun.size());
    return updateOnDB();
}

int M2MScriptRunner::deleteOtherRunnerForNeighbour(long neighbourID) {
    const std::string wanted = std::to_string(neighbourID);
    // The pattern only narrows the rows: "neighbour_id=5" is also found inside
    // "neighbour_id=55", so each row's item is compared exactly below.
    std::string statement =
        "SELECT O.ID AS ID, O.OPTIONALP AS OPTIONALS FROM ORVLD_OBJECT AS O WHERE O.ID<>" +
        libledger::sql_literal(ID) + " AND O.TYPE=" + libledger::sql_literal(RUNNER_TYPE) +
        " AND O.OPTIONALP LIKE " + libledger::sql_literal("%neighbour_id=" + wanted + "%") + ";\n";
    DbRequest request = runStatement(statement);
    if (request->get_last_error() != nullptr) {
        own_error("m2mscriptrunner->deleteOtherRunnerForNeighbour query error from tarn server: %s\n",
                  request->get_last_error());
        return 13;
    }
    std::vector<long> runnerIDs;
    for (auto& entry : request->rows) {
        M2MOrvldObject candidate;
        candidate.setOptional(textOf(columnValue(entry.second, "OPTIONALS")));
        if (candidate.getOption("neighbour_id") == wanted) {
            runnerIDs.push_back(numberOf(columnValue(entry.second, "ID")));
        }
    }
    request.reset();
    // Every runner is read before any is stopped, so that a read that fails
    // stops none: the caller, told 13, may take back what it did before.
    std::vector<M2MScriptRunner> others;
    for (long runnerID : runnerIDs) {
        others.emplace_back();
        if (runnerID < 0 || runnerID > std::numeric_limits<int>::max() ||
            others.back().readFromDB(static_cast<int>(runnerID)) != 0) {
            error("m2mscriptrunner->deleteOtherRunnerForNeighbour error: runner <%ld> could not be read, no runner "
                  "is stopped",
                  runnerID);
            return 13;
        }
    }
    // One runner that cannot be stopped or deleted does not keep the others
    // alive; a row that stays is a failure all the same.  The core
    // service's answer is not one: a runner it does not know is not running.
    int result = 0;
    for (M2MScriptRunner& other : others) {
        other.quit(RUNNER_REQUESTER, "");
        if (other.deleteFromDB() != 0) {
            result = 13;
        }
    }
    return result;
}

int M2MScriptRunner::run(std::string sessionID, std::string /*caller*/) {
    return executeOrdanCommand(RUNNER_REQUESTER, sessionID, "RUN", RUNNER_CALLER);
}

int M2MScriptRunner::quit(std::string sessionID, std::string /*caller*/) {
    return executeOrdanCommand(RUNNER_REQUESTER, sessionID, "QUIT", RUNNER_CALLER);
}

int M2MScriptRunner::executeOrdanCommand(std::string ip, std::string sessionID, std::string action,
                                         std::string caller) {
    if (ID < 0) {
        error("m2mscriptrunner->executeOrdanCommand( <%s> ) error: object ID <%d> on database not valid! You forgot to insert the object into DB or to read it from DB?",
              action.c_str(), static_cast<int>(ID));
        return 16;
    }
    std::unique_ptr<libnucleus::core_request> request(
        new libnucleus::core_request(libnucleus::CORE_SERVICE_SOCKET_PATH, action.c_str()));
    if (request->get_last_error() != nullptr) {
        own_error("m2mscriptrunner->executeOrdanCommand( <%s> ) error creating the request to tarn server: %s",
                  action.c_str(), request->get_last_error());
        return 11;
    }
    const std::string objectID = std::to_string(ID);
    request->compose_runonelement(ip.c_str(), sessionID.c_str(), objectID.c_str(), action.c_str(),
                                  nullptr, nullptr, nullptr, caller.c_str());
    if (request->run() < 0) {
        own_error("m2mscriptrunner->executeOrdanCommand( <%s> ) error contacting tarn server: %s",
                  action.c_str(), request->get_last_error());
        return 11;
    }
    return request->get_coreserviceresponsestatus();
}
