// GtwHandler: the select loop of peerlink and peerhub, the commands endpoint
// on which the core service calls the program, and the process's signal
// handlers.
//
// A core call arrives in the Ordan line protocol, in one of two framings:
//   plain:   "Request: <function>\n" "Parameter Count: <n>\n"
//            n times: "Param%03d Length: <len>\n" "Param%03d:\n" "<value>\n"
//            "Waittime: <text>\n" "\n"
//   length:  "LengthRequestIs: %09d\n" followed by a body of that many bytes
//            that is a plain request (from "Request: " on).
// Empty lines are skipped; tags compare without regard to case.  The answer
// to "SERVICE_RUNONELEMENT" is ordan_response with status 0 and no parameter.
#include "libportal/gtwhandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "libstrata/Ordanutil.h"
#include "libstrata/memory.h"

namespace gtwhandlernamespace {

namespace {

const int LAST_ERROR_SIZE = 256;
const int LISTEN_BACKLOG = 64;
const int READ_CHUNK = 1024;
const int MAX_BODY = 65536;
const int PARAMETER_SLOTS = 64;
const int MAX_VALUE_LENGTH = 511;
// The whole core call, from its accept to its last byte, must arrive within
// this many seconds.  A time-out per read would let a local client that
// trickles a long length-framed call hold the single loop without bound.
const int CALL_DEADLINE_MSEC = 5000;

const char LENGTH_TAG[] = "LengthRequestIs: ";
const char REQUEST_TAG[] = "Request: ";
const char COUNT_TAG[] = "Parameter Count: ";
const char WAITTIME_TAG[] = "Waittime: ";
const int PARAM_LENGTH_TAG_LENGTH = 17;  // "Param%03d Length: " once filled

// ---- Signal handlers -------------------------------------------------------
//
// A handler may only use async-signal-safe calls, so the error line (the same
// frame that error() writes on standard output) is assembled by hand in a
// stack buffer and written with one write; the system log is not used here.

size_t append_text(char* buffer, size_t used, size_t size, const char* text) {
    while (*text != '\0' && used + 1 < size) {
        buffer[used++] = *text++;
    }
    return used;
}

size_t append_number(char* buffer, size_t used, size_t size, long number) {
    char digits[24];
    int count = 0;
    unsigned long value = number < 0 ? 0UL - static_cast<unsigned long>(number) : number;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 23);
    if (number < 0 && used + 1 < size) {
        buffer[used++] = '-';
    }
    while (count > 0 && used + 1 < size) {
        buffer[used++] = digits[--count];
    }
    return used;
}

void write_error_line_from_signal(const char* message) {
    int savedErrno = errno;
    char line[512];
    size_t used = 0;
    used = append_text(line, used, sizeof line, "\033[1;31m<");
    used = append_number(line, used, sizeof line, static_cast<long>(getpid()));
    used = append_text(line, used, sizeof line, ">\033[0;39m \033[0;31mtarnlib ");
    used = append_text(line, used, sizeof line, message);
    used = append_text(line, used, sizeof line, "\033[0;39m\n");
    ssize_t written = write(STDOUT_FILENO, line, used);
    (void)written;
    errno = savedErrno;
}

// ---- Request reading -------------------------------------------------------

// The lines of a message, split at line feeds, empty lines skipped.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

bool has_tag(const std::string& line, const char* tag) {
    return strncasecmp(line.c_str(), tag, strlen(tag)) == 0;
}


// One call as parsed from a request: the function and the 64 slots.
struct CoreCall {
    std::string function;
    std::vector<std::string> slots = std::vector<std::string>(PARAMETER_SLOTS);
};

// Reads the lines of a request into call; on a malformed request stores the
// last error in handler and returns false.
bool parse_request(GtwHandler* handler, const std::string& request, CoreCall* call) {
    std::vector<std::string> lines = split_lines(request);
    size_t next = 0;
    auto line_at = [&lines](size_t index) { return index < lines.size() ? lines[index] : std::string(); };

    if (next >= lines.size() || !has_tag(lines[next], REQUEST_TAG)) {
        handler->setLastError("GtwHandler::run strtok parsing '%s' request tag failed, not a well formed request tag 'Request: ' continuing for the next request",
                              line_at(next).c_str());
        return false;
    }
    call->function = cut_tag(lines[next++], strlen(REQUEST_TAG));
    const char* function = call->function.c_str();

    if (next >= lines.size() || !has_tag(lines[next], COUNT_TAG)) {
        handler->setLastError("GtwHandler::run strtok parsing '%s' request tag failed, not a well formed request tag 'Parameter Count: ' for request '%s' continuing for the next request",
                              line_at(next).c_str(), function);
        return false;
    }
    std::string countText = cut_tag(lines[next++], strlen(COUNT_TAG));
    long count = 0;
    if (!read_strict_decimal(countText.c_str(), &count)) {
        handler->setLastError("GtwHandler::run number of parameters after 'Parameter Count: ' request statement is not a valid number '%s' for request '%s', continuing for the next request",
                              countText.c_str(), function);
        return false;
    }
    // The slots are fixed; a call that would need more is refused whole.
    if (count > PARAMETER_SLOTS) {
        handler->setLastError("GtwHandler::run number of parameters %ld exceeds the %d supported for request '%s', continuing for the next request",
                              count, PARAMETER_SLOTS, function);
        return false;
    }

    for (long i = 0; i < count; ++i) {
        int index = static_cast<int>(i);
        if (next >= lines.size()) {
            handler->setLastError("GtwHandler::run strtok parsing '%s' request tag failed, not a well formed request tag 'Param%03d Length: ' for request '%s' continuing for the next request",
                                  "", index, function);
            return false;
        }
        std::string lengthText = cut_tag(lines[next++], PARAM_LENGTH_TAG_LENGTH);
        long length = 0;
        if (!read_strict_decimal(lengthText.c_str(), &length)) {
            handler->setLastError("GtwHandler::run parameter length after 'Param%03d Length: ' request statement is not a valid number '%s' for request '%s', continuing for the next request",
                                  index, lengthText.c_str(), function);
            return false;
        }
        if (length <= 0) {
            continue;
        }
        if (length > MAX_VALUE_LENGTH) {
            handler->setLastError("GtwHandler::run parameter length %ld after 'Param%03d Length: ' exceeds the %d supported for request '%s', continuing for the next request",
                                  length, index, MAX_VALUE_LENGTH, function);
            return false;
        }
        if (next >= lines.size()) {
            handler->setLastError("GtwHandler::run strtok parsing '%s' request tag failed, not a well formed  request tag 'Param%03d: ' for request '%s' continuing for the next request",
                                  "", index, function);
            return false;
        }
        ++next;  // The tag line "Param%03d:" is not checked.
        if (next >= lines.size() || lines[next].size() != static_cast<size_t>(length)) {
            handler->setLastError("GtwHandler::run strtok parsing '%s' request tag failed, not a well formed request tag 'Param%03d: ' for request '%s' continuing for the next request",
                                  line_at(next).c_str(), index, function);
            return false;
        }
        call->slots[index] = lines[next++];
    }

    if (next >= lines.size() || !has_tag(lines[next], WAITTIME_TAG)) {
        handler->setLastError("GtwHandler::run strtok parsing '%s' request tag failed, not a well formed request tag 'Waittime: ' for request '%s' continuing for the next request",
                              line_at(next).c_str(), function);
        return false;
    }
    std::string waittimeText = cut_tag(lines[next++], strlen(WAITTIME_TAG));
    long waittime = 0;
    if (!read_strict_decimal(waittimeText.c_str(), &waittime)) {
        handler->setLastError("GtwHandler::run waittime parameter after 'Waittime: ' request statement is not a valid number '%s' for request '%s', continuing for the next request",
                              waittimeText.c_str(), function);
        return false;
    }
    if (next < lines.size()) {
        handler->setLastError("GtwHandler::run strtok parsing '%s' request tag failed, not a well formed request tag '\\n' for request '%s' continuing for the next request",
                              lines[next].c_str(), function);
        return false;
    }
    return true;
}

// Whether an accepted TCP connection comes from the controller itself: a
// loopback peer, or a peer address equal to the connection's own local
// address.  Only the core service of this controller may call the endpoint.
bool is_local_peer(int connection, const sockaddr_in& peer) {
    if (peer.sin_family != AF_INET) {
        return false;
    }
    if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127) {
        return true;
    }
    sockaddr_in local;
    socklen_t localLength = sizeof local;
    memset(&local, 0, sizeof local);
    if (getsockname(connection, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return false;
    }
    return local.sin_family == AF_INET && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

bool fits_fd_set(long descriptor) {
    return descriptor >= 0 && descriptor < FD_SETSIZE;
}

}  // namespace

void gtwHandlerSigsegvHandler(int) {
    write_error_line_from_signal(
        "gtwhandler->gtwHandlerSigsegvHandler called, the instance receive a 'Segmentation Fault' signal, check code");
    _exit(1);
}

void gtwHandlerSigabrtHandler(int) {
    write_error_line_from_signal(
        "gtwhandler->gtwHandlerSigabrtHandler called, the instance receive a 'Abort' signal, memory problem");
    _exit(1);
}

void gtwHandlerSigpipeHandler(int) {
    write_error_line_from_signal(
        "gtwhandler->gtwHandlerSigpipeHandler called, the instance receive a 'Pipe' signal, some handlers went down");
}

void gtwHandlerSigchldHandler(int) {
    write_error_line_from_signal(
        "gtwhandler->gtwHandlerSigchldHandler called, the instance receive a 'Child' signal, some handlers went down");
}

void gtwHandlerSigtermHandler(int) {
    _exit(0);
}

// ---- Construction ------------------------------------------------------------

GtwHandler::GtwHandler(int, char**) { construct(0, nullptr); }

GtwHandler::GtwHandler(int port, int, char**) { construct(port, nullptr); }

GtwHandler::GtwHandler(const char* path, int, char**) { construct(-1, path == nullptr ? "" : path); }

void GtwHandler::construct(int port, const char* path) {
    lastError = nullptr;
    commandsEndpointPath = path == nullptr ? nullptr : xstrcpy(nullptr, path);
    gatewayCallbacksTimeout = 5;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&readMuted);
    FD_ZERO(&writeWanted);
    maxFd = -1;
    localPortWithCore = path == nullptr ? port : -1;
    commandsFd = -1;
    selectTimeoutUsec = 0;
    selectTimeoutSec = 10;
    gatewayList = new gtwlistelementnamespace::GtwListElement*[MAX_GATEWAYS]();
    gatewayCount = 0;
    lastEventKind = 0;
}

GtwHandler::~GtwHandler() {
    for (int i = 0; i < MAX_GATEWAYS; ++i) {
        delete gatewayList[i];
    }
    delete[] gatewayList;
    gatewayCount = 0;
    xfree(lastError);
    xfree(commandsEndpointPath);
}

// ---- Set-up --------------------------------------------------------------------

int GtwHandler::installSignalHandlers() {
    struct Installation {
        int signalNumber;
        void (*handler)(int);
        int flags;
        const char* maskText;
        const char* installText;
    };
    static const Installation installations[] = {
        {SIGSEGV, gtwHandlerSigsegvHandler, 0, "GtwHandler::initialize error sigemptyset segv_action '%s'",
         "GtwHandler::initialize error cannot initialize SIGSEGV handler"},
        {SIGABRT, gtwHandlerSigabrtHandler, 0, "GtwHandler::initialize error sigemptyset abrt_action '%s'",
         "GtwHandler::initialize error cannot initialize SIGABRT handler"},
        {SIGPIPE, gtwHandlerSigpipeHandler, SA_RESTART, "GtwHandler::initialize error sigemptyset pipe_action '%s'",
         "GtwHandler::initialize error cannot initialize SIGPIPE handler"},
        {SIGCHLD, gtwHandlerSigchldHandler, SA_RESTART, "GtwHandler::initialize error sigemptyset chld_action '%s'",
         "GtwHandler::initialize error cannot initialize SIGCHLD handler"},
        {SIGTERM, gtwHandlerSigtermHandler, 0, "GtwHandler::initialize error sigemptyset term_action '%s'",
         "GtwHandler::initialize error cannot initialize SIGTERM handler"},
    };
    for (const Installation& installation : installations) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        if (sigemptyset(&action.sa_mask) != 0) {
            setLastError(installation.maskText, strerror(errno));
            return -1;
        }
        action.sa_handler = installation.handler;
        action.sa_flags = installation.flags;
        if (sigaction(installation.signalNumber, &action, nullptr) != 0) {
            setLastError("%s", installation.installText);
            return -1;
        }
    }
    return 0;
}

int GtwHandler::initialize() {
    if (installSignalHandlers() != 0) {
        return -1;
    }
    commandsFd = -1;
    int descriptor;
    if (localPortWithCore == -1) {
        descriptor = make_local_socket(commandsEndpointPath, LISTEN_BACKLOG);
    } else if (localPortWithCore != 0) {
        descriptor = make_internet_socket(localPortWithCore, LISTEN_BACKLOG);
    } else {
        int port = 0;
        descriptor = make_internet_socket_randomport(&port, LISTEN_BACKLOG);
        if (descriptor > 0 && port > 0) {
            localPortWithCore = port;
        }
    }
    if (descriptor < 0) {
        setLastError("GtwHandler::initialize error cannot initialize commands endpoint");
        return -1;
    }
    commandsFd = descriptor;
    return 0;
}

// ---- Gateways --------------------------------------------------------------------

int GtwHandler::addGateway(int descriptor, gtwbasenamespace::GtwBaseClass* gateway) {
    if (gatewayCount >= MAX_GATEWAYS) {
        return 30;
    }
    gatewayList[gatewayCount++] = new gtwlistelementnamespace::GtwListElement(descriptor, gateway);
    // A descriptor that the set cannot hold is never waited for: the wait
    // must not examine memory past the set.
    if (fits_fd_set(descriptor)) {
        FD_CLR(descriptor, &readMuted);
        FD_CLR(descriptor, &writeWanted);
        FD_SET(descriptor, &readSet);
        if (descriptor > maxFd) {
            maxFd = descriptor;
        }
    }
    return 0;
}

int GtwHandler::removeGateway(int descriptor) {
    for (int i = 0; i < gatewayCount; ++i) {
        if (gatewayList[i]->getFd() != descriptor) {
            continue;
        }
        delete gatewayList[i];
        // Its owner lets the descriptor go: a resting endpoint may take it.
        commandsPause.end();
        if (fits_fd_set(descriptor)) {
            FD_CLR(descriptor, &readMuted);
            FD_CLR(descriptor, &writeWanted);
        }
        for (int j = i; j + 1 < gatewayCount; ++j) {
            gatewayList[j] = gatewayList[j + 1];
        }
        gatewayList[gatewayCount - 1] = nullptr;
        --gatewayCount;
        refreshMaxFd();
        break;
    }
    return 16;
}

void GtwHandler::watchGateway(int descriptor, bool readable, bool writable) {
    if (!fits_fd_set(descriptor)) {
        return;
    }
    if (readable) {
        FD_CLR(descriptor, &readMuted);
    } else {
        FD_SET(descriptor, &readMuted);
    }
    if (writable) {
        FD_SET(descriptor, &writeWanted);
    } else {
        FD_CLR(descriptor, &writeWanted);
    }
    refreshMaxFd();
}

void GtwHandler::refreshMaxFd() {
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    maxFd = -1;
    if (fits_fd_set(commandsFd)) {
        FD_SET(commandsFd, &readSet);
        maxFd = commandsFd;
    }
    for (int i = 0; i < gatewayCount; ++i) {
        long descriptor = gatewayList[i]->getFd();
        if (fits_fd_set(descriptor)) {
            if (!FD_ISSET(static_cast<int>(descriptor), &readMuted)) {
                FD_SET(static_cast<int>(descriptor), &readSet);
            }
            if (FD_ISSET(static_cast<int>(descriptor), &writeWanted)) {
                FD_SET(static_cast<int>(descriptor), &writeSet);
            }
            if (descriptor > maxFd) {
                maxFd = static_cast<int>(descriptor);
            }
        }
    }
}

int GtwHandler::cleanup() {
    refreshMaxFd();
    return 0;
}

gtwlistelementnamespace::GtwListElement* GtwHandler::getGatewayAt(int slot) const {
    if (slot < 0 || slot >= MAX_GATEWAYS) {
        return nullptr;
    }
    return gatewayList[slot];
}

// ---- The loop --------------------------------------------------------------------

int GtwHandler::run() {
    struct timeval timeout;
    timeout.tv_sec = selectTimeoutSec;
    timeout.tv_usec = selectTimeoutUsec;
    const strata_deadline now = strata_deadline_after(0);
    if (commandsPause.paused(now)) {
        // The endpoint rests (see gtwhandler.h): unwatched, and the wait
        // ends with the rest at the latest, a millisecond past it so that
        // it is over when the next pass looks.
        if (fits_fd_set(commandsFd)) {
            FD_CLR(commandsFd, &readSet);
        }
        const long long left = commandsPause.until() - now + 1;
        if (left < static_cast<long long>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000) {
            timeout.tv_sec = static_cast<time_t>(left / 1000);
            timeout.tv_usec = static_cast<suseconds_t>(left % 1000) * 1000;
        }
    }
    // Blocks at most the select time-out (10 s, or less when a gateway asked
    // for less or the endpoint's rest ends sooner); a core call then blocks
    // at most CALL_DEADLINE_MSEC in all, and a gateway as long as its
    // callback.
    int readable = select(maxFd + 1, &readSet, &writeSet, nullptr, &timeout);
    if (readable < 0) {
        setLastError("GtwHandler::run select failed with error '%s'", strerror(errno));
        return -1;
    }
    if (readable == 0) {
        lastEventKind = 0;
        return 0;
    }
    int passResult = readable;
    if (fits_fd_set(commandsFd) && FD_ISSET(commandsFd, &readSet)) {
        bool refused = false;
        passResult = serveCoreCall(passResult, &refused);
        if (refused) {
            return passResult;
        }
    }
    return serveGateway(passResult);
}

// Reads one core call from its connection into request.  Returns the number
// of bytes of the last read, or -1 after storing the last error.
int GtwHandler::readCoreCall(int connection, std::string* request, strata_deadline deadline) {
    char chunk[READ_CHUNK + 1];
    // Blocks at most until the deadline set at accept, like every read below.
    int got = read_socket_timed(connection, nullptr, chunk, READ_CHUNK, deadline);
    if (got < 0) {
        setLastError("GtwHandler::run recv reading request [1] failed with error '%s', continuing for the next request",
                     strerror(errno));
        return -1;
    }
    chunk[got] = '\0';
    std::string text(chunk);
    int lastRead = static_cast<int>(got);

    std::vector<std::string> lines = split_lines(text);
    if (lines.empty() || !has_tag(lines[0], LENGTH_TAG)) {
        *request = text;
        return lastRead;
    }
    std::string lengthText = cut_tag(lines[0], strlen(LENGTH_TAG));
    long length = 0;
    if (!read_strict_decimal(lengthText.c_str(), &length)) {
        setLastError("GtwHandler::run length of request after 'LengthRequestIs: ' request statement is not a valid number '%s', continuing for the next request",
                     lengthText.c_str());
        return -1;
    }
    // The body buffer is fixed; a longer body is refused whole.
    if (length >= MAX_BODY) {
        setLastError("GtwHandler::run length of request after 'LengthRequestIs: ' request statement exceeds the %d bytes supported '%s', continuing for the next request",
                     MAX_BODY - 1, lengthText.c_str());
        return -1;
    }
    size_t bodyStart = text.find(REQUEST_TAG);
    std::string body = bodyStart == std::string::npos ? std::string() : text.substr(bodyStart);
    while (static_cast<long>(body.size()) < length) {
        got = read_socket_timed(connection, nullptr, chunk, READ_CHUNK, deadline);
        if (got <= 0) {
            setLastError("GtwHandler::run recv reading request [2] failed with error '%s', continuing for the next request",
                         got == 0 ? "connection closed before the announced length" : strerror(errno));
            return -1;
        }
        body.append(chunk, static_cast<size_t>(got));
        lastRead = static_cast<int>(got);
    }
    *request = body;
    return lastRead;
}

int GtwHandler::receiveCoreCall(int connection, std::string* function,
                                std::vector<std::string>* slots) {
    std::string request;
    CoreCall call;
    const strata_deadline deadline = strata_deadline_after(CALL_DEADLINE_MSEC);
    if (readCoreCall(connection, &request, deadline) < 0 || !parse_request(this, request, &call)) {
        return -1;
    }
    *function = call.function;
    *slots = call.slots;
    return 0;
}

int GtwHandler::serveCoreCall(int passResult, bool* refused) {
    sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int connection = accept(commandsFd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (connection < 0) {
        const int failure = errno;
        *refused = true;
        if (!StrataAcceptPause::persists(failure)) {
            return -1;
        }
        // The connection stays queued and the next accept would fail at
        // once: the endpoint rests (see gtwhandler.h).
        if (!commandsPause.start(strata_deadline_after(0))) {
            return 0;
        }
        error("gtwhandler->run the commands endpoint cannot accept a call, error '%s'; it waits until a "
              "connection ends (at most %d ms); logged once a minute",
              strerror(failure), StrataAcceptPause::PAUSE_MILLISECONDS);
        return -1;
    }
    if (localPortWithCore != -1 && !is_local_peer(connection, peer)) {
        close(connection);
        *refused = true;
        return -1;
    }
    const strata_deadline deadline = strata_deadline_after(CALL_DEADLINE_MSEC);
    std::string request;
    int lastRead = readCoreCall(connection, &request, deadline);
    CoreCall call;
    if (lastRead < 0 || !parse_request(this, request, &call)) {
        close(connection);
        *refused = true;
        return -1;
    }
    passResult = lastRead;

    if (strcasecmp(call.function.c_str(), "SERVICE_RUNONELEMENT") != 0) {
        // Only the one function is served; any other call goes unanswered.
        close(connection);
        return passResult;
    }
    if (ordan_response(connection, 0, 0, nullptr) == 0) {
        shutdown(connection, SHUT_RDWR);
        close(connection);
    }
    lastEventKind = 1;
    long objectID = 0;
    if (!read_strict_decimal(call.slots[0].c_str(), &objectID)) {
        setLastError("GtwHandler::run ObjectID in first parameter <%s> is not a valid number, continuing for the next request",
                     call.slots[0].c_str());
        *refused = true;
        return -1;
    }
    callfromcoreparametersnamespace::CallFromCoreParameters* parameters =
        new callfromcoreparametersnamespace::CallFromCoreParameters(
            objectID, call.slots[1].c_str(), call.slots[2].c_str(), call.slots[3].c_str(),
            call.slots[4].c_str(), call.slots[5].c_str());
    // A gateway that serves several connections registers one descriptor
    // for each; it is told of a call once, at its first registration.
    for (int i = 0; i < gatewayCount; ++i) {
        gtwbasenamespace::GtwBaseClass* gateway = gatewayList[i]->getHandler();
        bool toldAlready = false;
        for (int j = 0; j < i && !toldAlready; ++j) {
            toldAlready = gatewayList[j]->getHandler() == gateway;
        }
        if (gateway != nullptr && !toldAlready) {
            passResult = gateway->didReceiveCallFromCore(this, parameters);
        }
    }
    delete parameters;
    return passResult;
}

int GtwHandler::serveGateway(int passResult) {
    for (int i = 0; i < gatewayCount; ++i) {
        long descriptor = gatewayList[i]->getFd();
        gtwbasenamespace::GtwBaseClass* gateway = gatewayList[i]->getHandler();
        if (gateway == nullptr || !fits_fd_set(descriptor) ||
            (!FD_ISSET(descriptor, &readSet) && !FD_ISSET(descriptor, &writeSet))) {
            continue;
        }
        lastEventKind = 2;
        return gateway->didReceiveCustomGatewayData(this, static_cast<int>(descriptor));
    }
    return passResult;
}

// ---- Accessors -------------------------------------------------------------------

char* GtwHandler::getLastError() { return lastError; }

void GtwHandler::setLastError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    xvreplace(&lastError, LAST_ERROR_SIZE, format, arguments);
    va_end(arguments);
    logged_info("%s", lastError != nullptr ? lastError : "");
}

int GtwHandler::getLocalPortWithCore() { return localPortWithCore; }

void GtwHandler::setSelectTimeout(unsigned int seconds, unsigned int microseconds) {
    selectTimeoutSec = seconds;
    selectTimeoutUsec = microseconds;
}

int GtwHandler::getGatewayCallbacksTimeout() { return gatewayCallbacksTimeout; }

const char* GtwHandler::getVersion() { return libportal_defs::version; }

}  // namespace gtwhandlernamespace
