// What the core-service stand-in does for each request and control command.
//
//   "SERVICE_LOGIN" (user name, "{SHA}" hash, address): the hash is compared
//       in constant time with the user's STANDIN_CREDENTIAL row.
//   "SERVICE_LOGINDATARELOAD": nothing to reload; always 0.
//   "SERVICE_RUNONELEMENT" (address, session, object ID, action, payload,
//       optionals, hash code, caller tag):
//       "COMMANDLINETOOL" with "RUN" starts the runner object's command line
//           and answers once its status line has come; with "QUIT" it stops
//           the runner and answers once the process has ended;
//       "M2MCLIENT" is a neighbour's action: the session token must be that
//           of a "USER_RELATION" row, the action one that the object's type
//           allows; "ON" sets the current value to "1", "OFF" to "0", "SET" to
//           the payload.  Then every runner that serves a neighbour holding
//           an enabled registration of the element gets "CHANGESTATUS".
//
// The calls on runners are only queued here; the loop makes them after the
// answer has gone out (see coreserver.h).
#include <openssl/crypto.h>
#include <strings.h>

#include <csignal>
#include <ctime>
#include <set>
#include <tuple>

#include "standins/core/coreserver.h"

namespace corestandin {

namespace {

// Equal texts, compared without telling through the time taken how much of
// a secret matched.
bool sameSecret(const std::string& given, const std::string& stored) {
    if (given.size() != stored.size()) return false;
    return CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
}

bool isAllowed(const std::string& allowedActions, const std::string& action) {
    std::size_t start = 0;
    while (start <= allowedActions.size()) {
        std::size_t end = allowedActions.find('|', start);
        if (end == std::string::npos) end = allowedActions.size();
        if (!action.empty() && allowedActions.compare(start, end - start, action) == 0 &&
            end - start == action.size())
            return true;
        start = end + 1;
    }
    return false;
}

// A parameter that its sender could not fill travels as a placeholder.
bool isPlaceholder(const std::string& value) {
    return value.empty() || value == "NO-VALUE" || value == "NO-PAYLOAD";
}

bool readObjectId(const std::string& text, long* id) {
    return !text.empty() && readDecimal(text, id) && *id >= 0;
}

}  // namespace

CoreServer::Answer CoreServer::handle(const OrdanRequest& request, int fd) {
    requestLog_.request(request);
    logLine("request %s [%s]", request.function.c_str(), joinTexts(printableParameters(request), "|").c_str());
    const char* function = request.function.c_str();
    if (strcasecmp(function, "SERVICE_LOGIN") == 0) return login(request);
    if (strcasecmp(function, "SERVICE_LOGINDATARELOAD") == 0) return Answer{};
    if (strcasecmp(function, "SERVICE_RUNONELEMENT") == 0) return runOnElement(request, fd);
    logLine("unknown function %s refused", function);
    return Answer{false, kStatusBadRequest};
}

int CoreServer::answerAtOnce(const OrdanRequest& request) {
    Answer result = handle(request, -1);
    if (!result.deferred) return result.status;
    // Nobody is there to receive the deferred answer.
    for (auto waiting = pending_.begin(); waiting != pending_.end();) {
        waiting = waiting->fd < 0 ? pending_.erase(waiting) : waiting + 1;
    }
    return kStatusRunnerState;
}

CoreServer::Answer CoreServer::login(const OrdanRequest& request) {
    if (request.parameters.size() < 2) return Answer{false, kStatusBadRequest};
    const std::string& username = request.parameters[0];
    std::string stored;
    DbStatus status = database_.credentialOf(username, &stored);
    if (status == DbStatus::Failed) return Answer{false, kStatusDatabase};
    // An unknown user costs the same comparison as a known one.
    bool known = status == DbStatus::Ok && !stored.empty();
    bool valid = sameSecret(request.parameters[1], known ? stored : request.parameters[1]) && known;
    logLine("login of '%s' %s", username.c_str(), valid ? "accepted" : "refused");
    return Answer{false, valid ? kStatusOk : kStatusRefused};
}

CoreServer::Answer CoreServer::runOnElement(const OrdanRequest& request, int fd) {
    const std::vector<std::string>& parameters = request.parameters;
    if (parameters.size() < 8) {
        logLine("SERVICE_RUNONELEMENT with %zu parameters refused; it needs 8", parameters.size());
        return Answer{false, kStatusBadRequest};
    }
    const std::string& caller = parameters[7];
    if (caller == "M2MCLIENT") return clientAction(request);
    if (caller != "COMMANDLINETOOL") {
        logLine("caller tag '%s' refused", caller.c_str());
        return Answer{false, kStatusBadRequest};
    }
    long id = -1;
    if (!readObjectId(parameters[2], &id)) return Answer{false, kStatusUnknownObject};
    if (parameters[3] == "RUN") return runRunner(id, fd);
    if (parameters[3] == "QUIT") return quitRunner(id, fd);
    logLine("runner action '%s' refused", parameters[3].c_str());
    return Answer{false, kStatusBadRequest};
}

CoreServer::Answer CoreServer::runRunner(long id, int fd) {
    RunnerProcess* running = runners_.find(id);
    if (running && running->alive) {
        logLine("runner %ld is running already (process %d); RUN refused", id, static_cast<int>(running->pid));
        return Answer{false, kStatusRunnerState};
    }
    std::string command;
    DbStatus status = database_.runnerCommand(id, &command);
    if (status != DbStatus::Ok) {
        logLine("no runner object %ld", id);
        return Answer{false, status == DbStatus::NotFound ? kStatusUnknownObject : kStatusDatabase};
    }
    std::string why;
    if (!runners_.start(id, command, &why)) {
        logLine("runner %ld cannot start: %s", id, why.c_str());
        return Answer{false, kStatusRunnerState};
    }
    pending_.push_back(PendingAnswer{fd, id, false, false, now() + kRunStartSeconds});
    return Answer{true, kStatusOk};
}

CoreServer::Answer CoreServer::quitRunner(long id, int fd) {
    RunnerProcess* runner = runners_.find(id);
    if (!runner) {
        logLine("runner %ld was never started here; QUIT refused", id);
        return Answer{false, kStatusUnknownObject};
    }
    if (!runner->alive) return Answer{};
    runners_.signal(*runner, SIGTERM);
    pending_.push_back(PendingAnswer{fd, id, true, false, now() + kQuitSeconds});
    return Answer{true, kStatusOk};
}

bool CoreServer::knownSessionToken(const std::string& token, bool* databaseFailed) const {
    std::vector<std::string> tokens;
    *databaseFailed = database_.sessionTokens(&tokens) == DbStatus::Failed;
    bool known = false;
    for (const std::string& stored : tokens) known = sameSecret(token, stored) || known;
    return known;
}

CoreServer::Answer CoreServer::clientAction(const OrdanRequest& request) {
    const std::vector<std::string>& parameters = request.parameters;
    const std::string& action = parameters[3];
    const std::string& payload = parameters[4];
    bool databaseFailed = false;
    if (isPlaceholder(parameters[1]) || !knownSessionToken(parameters[1], &databaseFailed)) {
        logLine("action refused: %s", databaseFailed ? "the database cannot be read" : "unknown session token");
        return Answer{false, databaseFailed ? kStatusDatabase : kStatusRefused};
    }
    long id = -1;
    std::string type;
    std::string allowed;
    DbStatus status = readObjectId(parameters[2], &id) ? database_.objectActions(id, &type, &allowed) : DbStatus::NotFound;
    if (status != DbStatus::Ok) return Answer{false, status == DbStatus::NotFound ? kStatusUnknownObject : kStatusDatabase};
    if (!isAllowed(allowed, action)) {
        logLine("action '%s' is not allowed on object %ld of type '%s'", action.c_str(), id, type.c_str());
        return Answer{false, kStatusRefused};
    }
    std::string value;
    if (action == "ON") value = "1";
    else if (action == "OFF") value = "0";
    else if (action == "SET" && !isPlaceholder(payload)) value = payload;
    else {
        logLine("action '%s' with payload '%s' cannot be executed on object %ld", action.c_str(), payload.c_str(), id);
        return Answer{false, kStatusBadRequest};
    }
    status = database_.setCurrentValue(id, value);
    if (status != DbStatus::Ok) return Answer{false, status == DbStatus::NotFound ? kStatusUnknownObject : kStatusDatabase};
    logLine("object %ld now holds '%s'", id, value.c_str());
    queueNotifications(id);
    return Answer{};
}

void CoreServer::queueNotifications(long elementId) {
    std::vector<Registration> registrations;
    std::vector<RunnerRow> runnerRows;
    if (database_.registrationsOf(elementId, &registrations) != DbStatus::Ok ||
        (!registrations.empty() && database_.runnerRows(&runnerRows) != DbStatus::Ok)) {
        logLine("the registrations of object %ld cannot be read; nobody is told of its change", elementId);
        return;
    }
    // A neighbour holding the same registration twice still hears of it once.
    std::set<std::tuple<long, long>> queued;
    for (const Registration& registration : registrations) {
        if (registration.neighbourId.empty()) continue;
        for (const RunnerRow& row : runnerRows) {
            if (row.neighbourId != registration.neighbourId) continue;
            RunnerProcess* runner = runners_.find(row.id);
            if (!runner || !runner->alive || runner->port <= 0) {
                logLine("runner %ld of neighbour %s is not running; not told of object %ld", row.id,
                        row.neighbourId.c_str(), registration.registeredObjectId);
                continue;
            }
            if (!queued.insert({row.id, registration.registeredObjectId}).second) continue;
            queued_.push_back(Notification{row.id, runner->port, elementId, registration.registeredObjectId});
        }
    }
}

std::string CoreServer::controlCommand(const std::string& line) {
    if (line == "RUNNERS") {
        std::string text;
        for (const auto& entry : runners_.all()) {
            const RunnerProcess& runner = entry.second;
            text += std::to_string(runner.id) + " " + std::to_string(runner.pid) + " " + std::to_string(runner.port) +
                    " " + (runner.alive ? "1" : "0") + "\n";
        }
        return text + "END\n";
    }
    if (line.compare(0, 4, "SET ") != 0) return "ERR unknown command\n";
    std::size_t blank = line.find(' ', 4);
    long id = -1;
    if (blank == std::string::npos || !readObjectId(line.substr(4, blank - 4), &id))
        return "ERR usage: SET <objectId> <value>\n";
    std::string value = line.substr(blank + 1);
    DbStatus status = database_.setCurrentValue(id, value);
    if (status == DbStatus::NotFound) return "ERR no object " + std::to_string(id) + "\n";
    if (status == DbStatus::Failed) return "ERR the database cannot be written\n";
    logLine("control: object %ld now holds '%s'", id, value.c_str());
    queueNotifications(id);
    return "OK\n";
}

}  // namespace corestandin
