// The select loop of the core-service stand-in and every descriptor it owns.
//
// Each pass: wait at most one second; note the signals that the wake-up pipe
// carries; reap ended runners; accept; read the clients' requests and answer
// each complete one (or keep its connection until its runner has told how
// its start or stop went); drain the runners' output; move the calls on
// runners along; enforce the time-outs; and only then start the calls that
// requests queued in this pass.  Nothing in the loop blocks on a runner.
//
// The time-outs are listed in coreserver.h.
#include "standins/core/coreserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace corestandin {

namespace {

// Counts only connections whose request is still being read: readClient takes a connection out of
// clients_ once its request is complete, so those waiting for a runner do not use up places.
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxControls = 8;
// Bounds the calls open at one time; further ones stay in queued_ until a later pass finds a free
// place.
constexpr std::size_t kMaxCalls = 32;
constexpr std::size_t kMaxControlLine = 1024;
constexpr std::size_t kMaxCallAnswer = 4096;
constexpr int kStopGraceMilliseconds = 5000;

// A socket file that nobody answers on is left over from an earlier run and
// is removed; one that answers belongs to a running service and is kept.
bool clearStaleSocket(const std::string& path, const sockaddr_un& address) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return true;
    if (!S_ISSOCK(info.st_mode)) {
        logLine("%s exists and is not a socket", path.c_str());
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool answered = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (answered) {
        logLine("another service already listens on %s", path.c_str());
        return false;
    }
    // bind fails on a path that already exists, so the leftover file has to go first.
    unlink(path.c_str());
    return true;
}

int listenOn(const std::string& path) {
    sockaddr_un address{};
    // The comparison is >= because the terminating null must fit as well: with a sun_path of 108
    // bytes, the longest path accepted has 107 characters.
    if (path.size() >= sizeof address.sun_path) {
        logLine("the socket path %s is too long", path.c_str());
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (!makeParentFolders(path) || !clearStaleSocket(path, address)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        logLine("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Makes a single attempt: on a non-blocking socket a short count is reported as failure, not
// continued. MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE
// that could end the process.
bool sendText(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void watch(int fd, fd_set* set, int* highest) {
    FD_SET(fd, set);
    if (fd > *highest) *highest = fd;
}

// Descriptors beyond what select can watch are refused at once.
int acceptFrom(int listenFd) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // FD_SET on such a number would write outside the fd_set. A failed accept4 gives -1, which
    // passes this test and is returned as it is.
    if (fd >= FD_SETSIZE) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The monotonic clock keeps deadlines unaffected by changes to the system time. Fractions are
// dropped, so a time-out can run up to a second short: a 10 s deadline set at 100.9 is stored as
// 110 and is due at 110.0, after 9.1 s.
std::time_t CoreServer::now() {
    struct timespec clock;
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return clock.tv_sec;
}

CoreServer::CoreServer(const Options& options)
    : options_(options), database_(options.database), requestLog_(options.requestsPath),
      runners_(options.binDir) {}

// After shutdown() the containers are empty and both listening descriptors are -1, so nothing is
// closed twice. The closes matter when the object goes away without serve() having run.
CoreServer::~CoreServer() {
    for (auto& entry : clients_) close(entry.first);
    for (auto& entry : controls_) close(entry.first);
    for (auto& entry : calls_) close(entry.first);
    for (PendingAnswer& waiting : pending_) close(waiting.fd);
    if (listenFd_ >= 0) close(listenFd_);
    if (controlFd_ >= 0) close(controlFd_);
}

// Succeeds with both sockets or leaves neither: if the control socket fails, the first one is
// closed and its file removed.
bool CoreServer::open() {
    listenFd_ = listenOn(options_.socketPath);
    if (listenFd_ < 0) return false;
    controlFd_ = listenOn(options_.controlPath);
    if (controlFd_ < 0) {
        close(listenFd_);
        listenFd_ = -1;
        unlink(options_.socketPath.c_str());
        return false;
    }
    logLine("listening on %s, control on %s, database %s, programs from %s", options_.socketPath.c_str(),
            options_.controlPath.c_str(), options_.database.c_str(), options_.binDir.c_str());
    return true;
}

int CoreServer::serve(int wakeFd) {
    bool stopping = false;
    while (!stopping) {
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        if (waitForEvents(wakeFd, &readable, &writable) < 0) {
            // After a failed select the contents of the sets are unspecified, so the pass is
            // abandoned and the sets are built afresh.
            if (errno == EINTR) continue;
            logLine("select failed: %s", std::strerror(errno));
            break;
        }
        // A stop request does not cut the pass short; the remaining steps run once more before
        // shutdown().
        if (FD_ISSET(wakeFd, &readable)) stopping = handleWakeups(wakeFd);
        // Runs on every pass, also when select merely timed out and both sets are empty.
        reapRunners();
        serveReady(readable, writable);
        expireDeadlines();
        startQueuedCalls();
    }
    shutdown();
    return 0;
}

void CoreServer::serveReady(const fd_set& readable, const fd_set& writable) {
    if (FD_ISSET(listenFd_, &readable)) acceptClient();
    if (FD_ISSET(controlFd_, &readable)) acceptControl();
    // Serving a descriptor may close it and change the maps: collect first.
    std::vector<int> ready;
    for (auto& entry : clients_)
        if (FD_ISSET(entry.first, &readable)) ready.push_back(entry.first);
    for (int fd : ready) readClient(fd);
    ready.clear();
    for (auto& entry : controls_)
        if (FD_ISSET(entry.first, &readable)) ready.push_back(entry.first);
    for (int fd : ready) readControl(fd);
    std::vector<long> talking;
    for (const auto& entry : runners_.all())
        if (entry.second.outputFd >= 0 && FD_ISSET(entry.second.outputFd, &readable)) talking.push_back(entry.first);
    // Ids are collected instead of pointers and looked up again here. The result of find is used
    // unchecked, so draining one runner must not remove another from the table.
    for (long id : talking) drainRunner(*runners_.find(id));
    ready.clear();
    // Every call is visited, ready or not, because progressCall decides from both flags; with
    // neither set it does nothing. The copy is needed since finishCall erases from calls_.
    for (auto& entry : calls_) ready.push_back(entry.first);
    for (int fd : ready) progressCall(fd, FD_ISSET(fd, &readable), FD_ISSET(fd, &writable));
}

int CoreServer::waitForEvents(int wakeFd, fd_set* readable, fd_set* writable) {
    int highest = -1;
    watch(wakeFd, readable, &highest);
    watch(listenFd_, readable, &highest);
    watch(controlFd_, readable, &highest);
    for (auto& entry : clients_) watch(entry.first, readable, &highest);
    for (auto& entry : controls_) watch(entry.first, readable, &highest);
    for (const auto& entry : runners_.all())
        if (entry.second.outputFd >= 0) watch(entry.second.outputFd, readable, &highest);
    for (auto& entry : calls_) {
        const OutgoingCall& call = entry.second;
        // Each call is watched for one direction only. A connected socket is nearly always
        // writable, so watching for that after the request has gone out would make select return
        // at once and the loop spin until the answer came.
        bool writing = !call.connected || call.sent < call.toSend.size();
        watch(entry.first, writing ? writable : readable, &highest);
    }
    // The limit makes expireDeadlines run about once a second even when no descriptor is active.
    // Linux changes the timeval during select, so it is set anew for each call.
    struct timeval wait = {1, 0};
    return select(highest + 1, readable, writable, nullptr, &wait);
}

// Each byte in the pipe is a signal number; those other than SIGTERM and SIGINT only wake the
// loop. Reading goes on until the pipe is empty, so wakeFd must be non-blocking or the last read
// would hang the loop.
bool CoreServer::handleWakeups(int wakeFd) {
    bool stop = false;
    unsigned char signals[64];
    ssize_t count;
    while ((count = read(wakeFd, signals, sizeof signals)) > 0)
        for (ssize_t i = 0; i < count; ++i)
            if (signals[i] == SIGTERM || signals[i] == SIGINT) stop = true;
    return stop;
}

void CoreServer::acceptClient() {
    int fd = acceptFrom(listenFd_);
    if (fd < 0) return;
    if (clients_.size() >= kMaxClients) {
        logLine("too many clients at once; connection closed");
        close(fd);
        return;
    }
    clients_[fd].deadline = now() + kRequestSeconds;
}

void CoreServer::acceptControl() {
    int fd = acceptFrom(controlFd_);
    if (fd < 0) return;
    if (controls_.size() >= kMaxControls) {
        close(fd);
        return;
    }
    controls_[fd] = ControlClient{};
}

void CoreServer::readClient(int fd) {
    Client& client = clients_[fd];
    char buffer[4096];
    ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count > 0) client.received.append(buffer, count);
    bool peerClosed = count <= 0;
    // The whole text received so far is parsed again after each read. With peerClosed set, the
    // parser never answers NeedMore, so a closed or failed connection always leaves clients_
    // below.
    ParseResult parsed = parseRequest(client.received, peerClosed);
    if (parsed.outcome == ParseOutcome::NeedMore) return;
    // Must be read before the erase, which destroys the entry that client refers to.
    bool empty = client.received.empty();
    clients_.erase(fd);
    if (parsed.outcome == ParseOutcome::Malformed) {
        // A connection that closes without a byte only looked whether the service is up.
        if (!empty) logLine("malformed request, connection closed: %s", parsed.error.c_str());
        close(fd);
        return;
    }
    Answer result = handle(parsed.request, fd);
    // A deferred result leaves the descriptor open; resolveRun, resolveQuit or expireDeadlines
    // answers and closes it later.
    if (!result.deferred) answer(fd, result.status);
}

void CoreServer::readControl(int fd) {
    ControlClient& control = controls_[fd];
    char buffer[1024];
    ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count <= 0) {
        close(fd);
        controls_.erase(fd);
        return;
    }
    control.received.append(buffer, count);
    std::size_t end;
    // One read may bring several commands or part of one: for "a\nb", the command "a" is answered
    // now and "b" stays until its line feed arrives.
    while ((end = control.received.find('\n')) != std::string::npos) {
        std::string line = control.received.substr(0, end);
        control.received.erase(0, end + 1);
        sendText(fd, controlCommand(line));
    }
    // Complete lines are already gone here, so the limit applies to the unfinished rest.
    if (control.received.size() > kMaxControlLine) {
        sendText(fd, "ERR line too long\n");
        close(fd);
        controls_.erase(fd);
    }
}

// Closes the descriptor whether or not the text could be sent, so callers must drop it from their
// containers and not use it again.
void CoreServer::answer(int fd, int status) {
    if (!sendText(fd, composeResponse(status)))
        logLine("answer ORDN-%03d could not be written: %s", status, std::strerror(errno));
    else
        logLine("answered ORDN-%03d", status);
    close(fd);
}

void CoreServer::drainRunner(RunnerProcess& runner) {
    DrainResult result = runners_.drain(runner);
    if (!result.statusLine) return;
    if (result.port > 0) {
        resolveRun(runner.id, kStatusOk);
        return;
    }
    // A runner whose start failed must not be left running unsupervised.
    runners_.signal(runner, SIGTERM);
    resolveRun(runner.id, kStatusRunnerState);
}

void CoreServer::reapRunners() {
    for (const ReapedRunner& ended : runners_.reap()) {
        RunnerProcess* runner = runners_.find(ended.id);
        // What it wrote before it ended is in the pipe already: its status
        // line, if it printed one, counts before its end does.
        drainRunner(*runner);
        // If a status line was seen, drainRunner has already settled the waiting start. A waiting
        // stop is answered with kStatusOk below, however the runner ended.
        if (!runner->statusSeen) resolveRun(ended.id, kStatusRunnerState);
        resolveQuit(ended.id);
    }
}

// Answers the waiting starts of this runner; entries with quit set are left for resolveQuit. erase
// returns the next entry, so the iterator only advances when nothing was removed.
void CoreServer::resolveRun(long runnerId, int status) {
    for (auto waiting = pending_.begin(); waiting != pending_.end();) {
        if (waiting->runnerId == runnerId && !waiting->quit) {
            answer(waiting->fd, status);
            waiting = pending_.erase(waiting);
        } else {
            ++waiting;
        }
    }
}

void CoreServer::resolveQuit(long runnerId) {
    for (auto waiting = pending_.begin(); waiting != pending_.end();) {
        if (waiting->runnerId == runnerId && waiting->quit) {
            answer(waiting->fd, kStatusOk);
            waiting = pending_.erase(waiting);
        } else {
            ++waiting;
        }
    }
}

void CoreServer::expireDeadlines() {
    std::time_t current = now();
    for (auto client = clients_.begin(); client != clients_.end();) {
        if (client->second.deadline > current) {
            ++client;
            continue;
        }
        logLine("request not complete after %ld s; connection closed", static_cast<long>(kRequestSeconds));
        close(client->first);
        client = clients_.erase(client);
    }
    for (auto waiting = pending_.begin(); waiting != pending_.end();) {
        if (waiting->deadline > current) {
            ++waiting;
            continue;
        }
        RunnerProcess* runner = runners_.find(waiting->runnerId);
        // A stop expires in two stages. With a deadline of 105, SIGKILL is sent at 105 and the
        // deadline moves to 107; if reapRunners sees the end before then, the client gets
        // kStatusOk, otherwise kStatusRunnerState at 107.
        if (waiting->quit && !waiting->killed && runner) {
            logLine("runner %ld did not end on SIGTERM; killing it", waiting->runnerId);
            runners_.signal(*runner, SIGKILL);
            waiting->killed = true;
            waiting->deadline = current + 2;
            ++waiting;
            continue;
        }
        if (!waiting->quit && runner) {
            logLine("runner %ld printed no status line in %ld s; stopping it", waiting->runnerId,
                    static_cast<long>(kRunStartSeconds));
            runners_.signal(*runner, SIGTERM);
        }
        answer(waiting->fd, kStatusRunnerState);
        waiting = pending_.erase(waiting);
    }
    std::vector<int> late;
    for (auto& entry : calls_)
        if (entry.second.deadline <= current) late.push_back(entry.first);
    for (int fd : late) finishCall(fd, "no answer in time");
}

void CoreServer::startQueuedCalls() {
    while (!queued_.empty() && calls_.size() < kMaxCalls) {
        // Copied, because pop_front destroys the element that front refers to. A call that cannot
        // be started adds nothing to calls_, so the loop simply goes on to the next one.
        Notification what = queued_.front();
        queued_.pop_front();
        startCall(what);
    }
}

void CoreServer::startCall(const Notification& what) {
    RunnerProcess* runner = runners_.find(what.runnerId);
    // Time may have passed in the queue, so the runner must still be alive and on the port noted
    // when the call was queued.
    if (!runner || !runner->alive || runner->port != what.port) {
        logLine("runner %ld ended before its CHANGESTATUS %ld; not called", what.runnerId, what.registeredId);
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(what.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= FD_SETSIZE) {
        close(fd);
        fd = -1;
    }
    int rc = fd < 0 ? -1 : connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // On a non-blocking socket EINPROGRESS means that the connection is still being made;
    // progressCall learns the result once the socket becomes writable.
    if (fd < 0 || (rc != 0 && errno != EINPROGRESS)) {
        logLine("cannot call runner %ld on port %d: %s", what.runnerId, what.port, std::strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    OutgoingCall& call = calls_[fd];
    call.what = what;
    call.connected = rc == 0;
    call.deadline = now() + kCallSeconds;
    call.toSend = composeRequest("SERVICE_RUNONELEMENT",
                                 {std::to_string(what.elementId), "127.0.0.1", "CHANGESTATUS",
                                  std::to_string(what.registeredId), "NO-PAYLOAD", "NO-OPTIONALS"},
                                 "5");
}

void CoreServer::progressCall(int fd, bool readable, bool writable) {
    OutgoingCall& call = calls_[fd];
    // A socket becomes writable when connecting has ended, whether it worked or not; SO_ERROR
    // tells which. On success control falls through and sending starts in the same pass.
    if (!call.connected && writable) {
        int problem = 0;
        socklen_t size = sizeof problem;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &size);
        if (problem != 0) return finishCall(fd, std::string("cannot connect: ") + std::strerror(problem));
        call.connected = true;
    }
    if (call.connected && call.sent < call.toSend.size() && writable) {
        ssize_t count = send(fd, call.toSend.data() + call.sent, call.toSend.size() - call.sent, MSG_NOSIGNAL);
        if (count < 0 && errno != EAGAIN && errno != EINTR)
            return finishCall(fd, std::string("writing failed: ") + std::strerror(errno));
        if (count > 0) call.sent += count;
        // Logged once, when the last byte has been handed to the socket: from then on sent equals
        // the size and this branch is not entered again.
        if (call.sent == call.toSend.size()) requestLog_.notification(call.what.runnerId, call.what.port, call.what.registeredId);
        return;
    }
    if (call.sent < call.toSend.size() || !readable) return;
    char buffer[1024];
    ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count < 0) return finishCall(fd, std::string("reading failed: ") + std::strerror(errno));
    // Reading ends at the end of the stream or at the size limit. With 4000 bytes held, another
    // 200 would make 4200, over 4096: the new bytes are dropped and the 4000 are parsed.
    if (count > 0 && call.received.size() + count <= kMaxCallAnswer) {
        call.received.append(buffer, count);
        return;
    }
    // The commands endpoint answers and closes; the answer is complete at the end of the stream.
    int status = -1;
    if (!parseResponseStatus(call.received, &status)) return finishCall(fd, "no valid answer");
    char outcome[32];
    std::snprintf(outcome, sizeof outcome, "answered ORDN-%03d", status);
    finishCall(fd, outcome);
}

void CoreServer::finishCall(int fd, const std::string& outcome) {
    // Refers into calls_, so the log line has to come before the erase. For the same reason
    // progressCall returns right after calling this method.
    const Notification& what = calls_[fd].what;
    logLine("CHANGESTATUS %ld (element %ld) on runner %ld, port %d: %s", what.registeredId, what.elementId,
            what.runnerId, what.port, outcome.c_str());
    close(fd);
    calls_.erase(fd);
}

void CoreServer::shutdown() {
    logLine("stopping: ending every runner");
    runners_.stopAll(kStopGraceMilliseconds);
    for (auto& entry : clients_) close(entry.first);
    for (auto& entry : controls_) close(entry.first);
    for (auto& entry : calls_) close(entry.first);
    // Clients still waiting for a runner get no answer, only a closed connection.
    for (PendingAnswer& waiting : pending_) close(waiting.fd);
    clients_.clear();
    controls_.clear();
    calls_.clear();
    pending_.clear();
    close(listenFd_);
    close(controlFd_);
    // Together with the cleared containers this keeps the destructor from closing numbers that may
    // by then belong to other descriptors.
    listenFd_ = controlFd_ = -1;
    unlink(options_.socketPath.c_str());
    unlink(options_.controlPath.c_str());
    logLine("stopped");
}

}  // namespace corestandin
