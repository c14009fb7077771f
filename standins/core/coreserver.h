// The core-service stand-in: one select loop over its Unix socket, its
// control socket, the connections of its clients, the output pipes of the
// runners it started and the calls it makes on runners' commands endpoints.
//
// The loop lives in coreserver.cpp; what each request does lives in
// corerequests.cpp.  The one rule that ties them: a runner waits for the
// answer to its request without a time-out, so the stand-in answers first
// and makes its calls on runners only later, from the loop, without ever
// blocking on them.
#ifndef STANDINS_CORE_CORESERVER_H
#define STANDINS_CORE_CORESERVER_H

#include <sys/select.h>

#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "standins/core/coredb.h"
#include "standins/core/corelog.h"
#include "standins/core/corewire.h"
#include "standins/core/runners.h"

namespace corestandin {

struct Options {
    std::string database;
    std::string binDir = "/usr/local/bin";
    std::string socketPath = "/tmp/orvl_variables/sockets/orvl_ordan.socket";
    std::string controlPath = "/tmp/standin/core-control.socket";
    std::string requestsPath = "/tmp/standin/core-requests.log";
};

// The status numbers of the stand-in's answers ("ORDN-%03d").
enum Status {
    kStatusOk = 0,
    kStatusRefused = 1,        // wrong password, unknown token, action not allowed
    kStatusUnknownObject = 2,  // no such object, runner row or started runner
    kStatusRunnerState = 3,    // runner already running, or its start failed
    kStatusBadRequest = 4,     // unknown function, caller tag or action; parameters missing
    kStatusDatabase = 5,       // the database could not be read or written
};

// Time-outs of the loop: a request must be complete 10 s after its
// connection opened; a started runner must print its status line within
// 10 s; a runner asked to quit gets 5 s before SIGKILL; a call on a runner
// must be answered within 10 s.
constexpr std::time_t kRequestSeconds = 10;
constexpr std::time_t kRunStartSeconds = 10;
constexpr std::time_t kQuitSeconds = 5;
constexpr std::time_t kCallSeconds = 10;

class CoreServer {
public:
    explicit CoreServer(const Options& options);
    ~CoreServer();
    CoreServer(const CoreServer&) = delete;
    CoreServer& operator=(const CoreServer&) = delete;

    // Opens both sockets; false after logging why.
    bool open();
    // Serves until SIGTERM or SIGINT arrives on the wake-up pipe; then stops
    // every runner and removes the socket files.  Returns the exit code.
    int serve(int wakeFd);
    // Answers one request at once, without the sockets and without the
    // loop, for a process that holds the stand-in itself (the session fuzz
    // target): the status of the answer.  The loop alone starts and stops
    // runners and calls them, so an answer that would wait for a runner
    // gives kStatusRunnerState; such a caller names a program folder that
    // does not exist, and no runner ever starts.
    int answerAtOnce(const OrdanRequest& request);

private:
    // A connection of a client whose request is still being read.
    struct Client {
        std::string received;
        std::time_t deadline = 0;
    };
    struct ControlClient {
        std::string received;
    };
    // A "RUN" or "QUIT" whose answer waits for the runner's status line or its end.
    struct PendingAnswer {
        int fd = -1;
        long runnerId = -1;
        bool quit = false;
        bool killed = false;
        std::time_t deadline = 0;
    };
    struct Notification {
        long runnerId = -1;
        int port = -1;
        long elementId = -1;
        long registeredId = -1;
    };
    // A call on a runner's commands endpoint, connecting, writing or reading.
    struct OutgoingCall {
        Notification what;
        std::string toSend;
        std::size_t sent = 0;
        bool connected = false;
        std::string received;
        std::time_t deadline = 0;
    };
    struct Answer {
        bool deferred = false;
        int status = kStatusOk;
    };

    // The loop (coreserver.cpp).
    static std::time_t now();
    int waitForEvents(int wakeFd, fd_set* readable, fd_set* writable);
    bool handleWakeups(int wakeFd);
    void serveReady(const fd_set& readable, const fd_set& writable);
    void acceptClient();
    void acceptControl();
    void readClient(int fd);
    void readControl(int fd);
    void answer(int fd, int status);
    void drainRunner(RunnerProcess& runner);
    void reapRunners();
    void resolveRun(long runnerId, int status);
    void resolveQuit(long runnerId);
    void expireDeadlines();
    void startQueuedCalls();
    void startCall(const Notification& what);
    void progressCall(int fd, bool readable, bool writable);
    void finishCall(int fd, const std::string& outcome);
    void shutdown();

    // What the requests do (corerequests.cpp).
    Answer handle(const OrdanRequest& request, int fd);
    Answer login(const OrdanRequest& request);
    Answer runOnElement(const OrdanRequest& request, int fd);
    Answer runRunner(long id, int fd);
    Answer quitRunner(long id, int fd);
    Answer clientAction(const OrdanRequest& request);
    bool knownSessionToken(const std::string& token, bool* databaseFailed) const;
    void queueNotifications(long elementId);
    std::string controlCommand(const std::string& line);

    Options options_;
    CoreDatabase database_;
    RequestLog requestLog_;
    RunnerTable runners_;
    int listenFd_ = -1;
    int controlFd_ = -1;
    std::map<int, Client> clients_;
    std::map<int, ControlClient> controls_;
    std::vector<PendingAnswer> pending_;
    std::deque<Notification> queued_;
    std::map<int, OutgoingCall> calls_;
};

}  // namespace corestandin

#endif
