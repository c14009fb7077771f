// standin_test_runner: a runner program for the tests of the core-service
// stand-in.  It behaves as a started runner must: it opens a commands
// endpoint on a port the system chooses, prints "0,<port>", and answers each
// call with "ORDN-000" until SIGTERM ends it with exit code 0.
//
//   --id N             the runner object's ID (appended by the stand-in)
//   --record PATH      appends one line per call received: the function and
//                      the parameters, TAB-joined
//   --fail             prints "-1,-1" and exits 1, as a runner whose start failed
//   --silent           prints nothing and waits for SIGTERM, as a runner that hangs
//   --act T:ID:ACTION  before serving, sends the stand-in a neighbour's action
//                      with session token T on object ID and waits for the
//                      answer without a time-out, as a session runner does;
//                      records "ACTION\t<status>"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "standins/core/corewire.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
const char* const kCoreSocket = "/tmp/orvl_variables/sockets/orvl_ordan.socket";  // the sandbox's /tmp

void requestStop(int) { stopRequested = 1; }

void record(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) std::perror("record");
    close(fd);
}

std::string readUntilClosed(int fd, bool stopAtRequest) {
    std::string received;
    char buffer[1024];
    for (;;) {
        if (stopAtRequest &&
            corestandin::parseRequest(received, false).outcome != corestandin::ParseOutcome::NeedMore)
            break;
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) break;
        received.append(buffer, count);
    }
    return received;
}

// A neighbour's action as a session runner sends it: one connection, one
// request, and a wait for the answer that nothing limits.
int sendAction(const std::string& what) {
    std::size_t first = what.find(':');
    std::size_t second = what.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) return -1;
    std::vector<std::string> parameters{"10.77.0.2",  what.substr(0, first),  what.substr(first + 1, second - first - 1),
                                        what.substr(second + 1), "NO-PAYLOAD", "NO-OPTIONALS", "NO-HASHCODE", "M2MCLIENT"};
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kCoreSocket, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    std::string request = corestandin::composeRequest("SERVICE_RUNONELEMENT", parameters, "5");
    int status = -1;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
        corestandin::parseResponseStatus(readUntilClosed(fd, false), &status);
    close(fd);
    return status;
}

int openEndpoint(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

void serveCall(int fd, const std::string& recordPath) {
    corestandin::ParseResult parsed = corestandin::parseRequest(readUntilClosed(fd, true), true);
    if (parsed.outcome != corestandin::ParseOutcome::Complete) return;
    std::string answer = corestandin::composeResponse(0);
    if (write(fd, answer.data(), answer.size()) < 0) std::perror("answer");
    std::string line = parsed.request.function;
    for (const std::string& parameter : parsed.request.parameters) line += "\t" + parameter;
    record(recordPath, line);
}

}  // namespace

int main(int argc, char** argv) {
    std::string id = "?";
    std::string recordPath;
    std::string action;
    bool fail = false;
    bool silent = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "--id" && hasValue) id = argv[++i];
        else if (option == "--record" && hasValue) recordPath = argv[++i];
        else if (option == "--act" && hasValue) action = argv[++i];
        else if (option == "--fail") fail = true;
        else if (option == "--silent") silent = true;
    }
    if (fail) {
        std::printf("-1,-1\n");
        std::fflush(stdout);
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    if (silent) {
        while (!stopRequested) pause();
        return 0;
    }
    int port = -1;
    int listening = openEndpoint(&port);
    if (listening < 0) {
        std::printf("-1,-1\n");
        return 1;
    }
    std::printf("0,%d\n", port);
    std::printf("test runner %s serving\n", id.c_str());
    std::fflush(stdout);
    if (!action.empty()) record(recordPath, "ACTION\t" + std::to_string(sendAction(action)));
    while (!stopRequested) {
        int connection = accept(listening, nullptr, nullptr);
        if (connection < 0) continue;
        serveCall(connection, recordPath);
        close(connection);
    }
    close(listening);
    return 0;
}
