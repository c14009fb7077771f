// GtwHandler against a real commands endpoint on a loopback port chosen by
// the system, with gateways on socket pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libportal/gtwhandler.h"

using callfromcoreparametersnamespace::CallFromCoreParameters;
using gtwhandlernamespace::GtwHandler;

namespace {

const std::string kAnswer = "Response Status: ORDN-000\nParameter Count: 0\n\n";

class RecordingGateway : public gtwbasenamespace::GtwBaseClass {
public:
    explicit RecordingGateway(int coreResult = 7, int dataResult = 9)
        : coreResult(coreResult), dataResult(dataResult) {}
    ~RecordingGateway() {
        for (CallFromCoreParameters* call : calls) {
            delete call;
        }
    }
    int didReceiveCallFromCore(GtwHandler*, CallFromCoreParameters* parameters) override {
        calls.push_back(parameters->clone());
        return coreResult;
    }
    int didReceiveCustomGatewayData(GtwHandler*, int descriptor) override {
        char byte;
        ssize_t got = read(descriptor, &byte, 1);
        (void)got;
        served.push_back(descriptor);
        return dataResult;
    }

    int coreResult;
    int dataResult;
    std::vector<CallFromCoreParameters*> calls;
    std::vector<int> served;
};

std::string plainCall(const std::string& function, const std::vector<std::string>& parameters,
                      const std::string& waittime = "5") {
    std::string text = "Request: " + function + "\nParameter Count: " + std::to_string(parameters.size()) + "\n";
    char line[128];
    for (size_t i = 0; i < parameters.size(); ++i) {
        snprintf(line, sizeof line, "Param%03zu Length: %zu\nParam%03zu:\n", i, parameters[i].size(), i);
        text += line + parameters[i] + "\n";
    }
    return text + "Waittime: " + waittime + "\n\n";
}

std::string lengthFramedCall(const std::string& function, const std::vector<std::string>& parameters) {
    char line[128];
    snprintf(line, sizeof line, "Parameter Count: %03zu\n", parameters.size());
    std::string body = "Request: " + function + "\n" + line;
    for (size_t i = 0; i < parameters.size(); ++i) {
        snprintf(line, sizeof line, "Param%03zu Length: %06zu\nParam%03zu:\n", i, parameters[i].size(), i);
        body += line + parameters[i] + "\n";
    }
    body += "Waittime: 5\n\n";
    snprintf(line, sizeof line, "LengthRequestIs: %09zu\n", body.size());
    return line + body;
}

int connectTo(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr(address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
}

// Everything the peer wrote until it closed the connection.
std::string readToEnd(int fd) {
    timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    char chunk[512];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

// While it lives, this process may open no further descriptor: the next
// one would be the lowest free number, which the limit now forbids.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        getrlimit(RLIMIT_NOFILE, &saved);
        int probe = open("/dev/null", O_RDONLY);
        close(probe);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(probe);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorsUsedUp() { setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved;
};

// Makes every accept of this process fail with the given errno, as the
// kernel answers when memory or descriptors run out (both calls: which one
// the C library's accept makes depends on the machine).  Only for a child
// process, since a filter cannot be taken back; the test's calls are native
// ones, so the filter looks at the call's number alone.
bool failEveryAccept(int code) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(code) & SECCOMP_RET_DATA)),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs body in a child process on a handler with its endpoint open, the
// child's standard output going into a pipe whose reading end comes back
// through output; the child ends with body's result as its exit code (50
// when the endpoint cannot be opened).
template <typename Body>
pid_t childWithHandler(int* output, Body body) {
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    fflush(stdout);  // what the test wrote so far is not the child's
    pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], STDOUT_FILENO);
        GtwHandler handler(0, nullptr);
        int code = handler.initialize() == 0 ? body(handler) : 50;
        fflush(stdout);
        _exit(code);
    }
    close(ends[1]);
    *output = ends[0];
    return child;
}

class GtwHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        handler = new GtwHandler(0, nullptr);
        ASSERT_EQ(0, handler->initialize());
        port = handler->getLocalPortWithCore();
        ASSERT_GT(port, 0);
        handler->setSelectTimeout(3, 0);
    }
    void TearDown() override {
        close(handler->getCommandsFd());
        delete handler;
        for (int fd : ownFds) {
            close(fd);
        }
    }

    // A connected client that has already sent its call.
    int clientWith(const std::string& text) {
        int fd = connectTo("127.0.0.1", port);
        EXPECT_GE(fd, 0);
        sendAll(fd, text);
        return fd;
    }

    // Both ends of a socket pair; the first end is given to a gateway.
    int gatewayPair(int* peer) {
        int ends[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        ownFds.push_back(ends[0]);
        ownFds.push_back(ends[1]);
        *peer = ends[1];
        return ends[0];
    }

    int runOnce() {
        handler->cleanup();
        return handler->run();
    }

    GtwHandler* handler = nullptr;
    int port = 0;
    std::vector<int> ownFds;
};

void expectCall(const RecordingGateway& gateway, size_t index, long objectID,
                const std::vector<std::string>& texts) {
    ASSERT_LT(index, gateway.calls.size());
    const CallFromCoreParameters* call = gateway.calls[index];
    EXPECT_EQ(objectID, call->objectID);
    EXPECT_EQ(texts[0], call->param1);
    EXPECT_EQ(texts[1], call->param2);
    EXPECT_EQ(texts[2], call->param3);
    EXPECT_EQ(texts[3], call->param4);
    EXPECT_EQ(texts[4], call->param5);
}

TEST_F(GtwHandlerTest, RunOnElementReachesEveryGatewayInBothFramings) {
    int peer;
    RecordingGateway first(7), second(8);
    handler->addGateway(gatewayPair(&peer), &first);
    handler->addGateway(gatewayPair(&peer), &second);
    std::vector<std::string> six = {"42", "runner", "CHANGESTATUS", "11", "p4", "p5"};
    std::vector<std::string> texts = {"runner", "CHANGESTATUS", "11", "p4", "p5"};

    int client = clientWith(plainCall("SERVICE_RUNONELEMENT", six));
    EXPECT_EQ(8, runOnce());  // The last callback's result.
    EXPECT_EQ(1, handler->getLastEventKind());
    EXPECT_EQ(kAnswer, readToEnd(client));
    EXPECT_EQ(46u, kAnswer.size());
    close(client);

    // The length framing, its body completed by a second write after the first read.
    std::string framed = lengthFramedCall("service_runonelement", six);
    client = connectTo("127.0.0.1", port);
    size_t split = framed.find("Param001");
    sendAll(client, framed.substr(0, split));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sendAll(client, framed.substr(split));
    });
    EXPECT_EQ(8, runOnce());
    late.join();
    EXPECT_EQ(kAnswer, readToEnd(client));
    close(client);

    // Only three parameters: the missing texts are empty.
    client = clientWith(plainCall("SERVICE_RUNONELEMENT", {"7", "a", "b"}));
    EXPECT_EQ(8, runOnce());
    close(client);

    for (RecordingGateway* gateway : {&first, &second}) {
        ASSERT_EQ(3u, gateway->calls.size());
        expectCall(*gateway, 0, 42, texts);
        expectCall(*gateway, 1, 42, texts);
        expectCall(*gateway, 2, 7, {"a", "b", "", "", ""});
        EXPECT_TRUE(gateway->served.empty());
    }
}

struct RefusedCall {
    const char* name;
    std::string request;
    bool answered;
    std::string lastError;
};

TEST_F(GtwHandlerTest, MalformedCallsAreDroppedWithTheirLastError) {
    std::string longValue(600, 'v');
    std::vector<std::string> many(65, "x");
    const RefusedCall cases[] = {
        {"object ID not decimal", plainCall("SERVICE_RUNONELEMENT", {"4x", "a"}), true,
         "GtwHandler::run ObjectID in first parameter <4x> is not a valid number, continuing for the next request"},
        {"waittime a word", plainCall("SERVICE_RUNONELEMENT", {"42"}, "soon"), false,
         "GtwHandler::run waittime parameter after 'Waittime: ' request statement is not a valid number 'soon' for request 'SERVICE_RUNONELEMENT', continuing for the next request"},
        {"no request tag", "Requst: X\nParameter Count: 0\nWaittime: 5\n\n", false,
         "GtwHandler::run strtok parsing 'Requst: X' request tag failed, not a well formed request tag 'Request: ' continuing for the next request"},
        {"value of another length", "Request: F\nParameter Count: 1\nParam000 Length: 5\nParam000:\nabcd\nWaittime: 5\n", false,
         "GtwHandler::run strtok parsing 'abcd' request tag failed, not a well formed request tag 'Param000: ' for request 'F' continuing for the next request"},
        {"line after waittime", "Request: F\nParameter Count: 0\nWaittime: 5\nmore\n", false,
         "GtwHandler::run strtok parsing 'more' request tag failed, not a well formed request tag '\\n' for request 'F' continuing for the next request"},
        {"length framing not a number", "LengthRequestIs: 12a\nRequest: F\n", false,
         "GtwHandler::run length of request after 'LengthRequestIs: ' request statement is not a valid number '12a', continuing for the next request"},
        {"more than 64 parameters", lengthFramedCall("SERVICE_RUNONELEMENT", many), false,
         "GtwHandler::run number of parameters 65 exceeds the 64 supported for request 'SERVICE_RUNONELEMENT', continuing for the next request"},
        {"value over 511 characters", lengthFramedCall("SERVICE_RUNONELEMENT", {"1", longValue}), false,
         "GtwHandler::run parameter length 600 after 'Param001 Length: ' exceeds the 511 supported for request 'SERVICE_RUNONELEMENT', continuing for the next request"},
        {"value of 512 characters", lengthFramedCall("SERVICE_RUNONELEMENT", {"1", std::string(512, 'v')}), false,
         "GtwHandler::run parameter length 512 after 'Param001 Length: ' exceeds the 511 supported for request 'SERVICE_RUNONELEMENT', continuing for the next request"},
    };
    int peer;
    RecordingGateway gateway;
    handler->addGateway(gatewayPair(&peer), &gateway);
    for (const RefusedCall& refused : cases) {
        SCOPED_TRACE(refused.name);
        int client = clientWith(refused.request);
        EXPECT_EQ(-1, runOnce());
        ASSERT_NE(nullptr, handler->getLastError());
        EXPECT_EQ(refused.lastError, handler->getLastError());
        EXPECT_EQ(refused.answered ? kAnswer : std::string(), readToEnd(client));
        close(client);
    }
    EXPECT_TRUE(gateway.calls.empty());
}

// A body of five values of the longest length a slot holds is over 2 KiB:
// it takes at least three reads of 1,024 bytes, and arrives whole.
TEST_F(GtwHandlerTest, LongLengthFramedCallArrivesWhole) {
    int peer;
    RecordingGateway gateway;
    handler->addGateway(gatewayPair(&peer), &gateway);
    std::vector<std::string> texts;
    for (char letter : std::string("abcde")) {
        texts.push_back(std::string(511, letter));
    }
    std::vector<std::string> parameters = {"42"};
    parameters.insert(parameters.end(), texts.begin(), texts.end());
    std::string framed = lengthFramedCall("SERVICE_RUNONELEMENT", parameters);
    ASSERT_GT(framed.size(), 2u * 1024u + 1u);

    int client = clientWith(framed);
    EXPECT_EQ(7, runOnce());
    EXPECT_EQ(kAnswer, readToEnd(client));
    close(client);
    ASSERT_EQ(1u, gateway.calls.size());
    expectCall(gateway, 0, 42, texts);
}

TEST_F(GtwHandlerTest, OtherFunctionsAreClosedUnanswered) {
    int peer;
    RecordingGateway gateway;
    handler->addGateway(gatewayPair(&peer), &gateway);
    std::string login = plainCall("SERVICE_LOGIN", {"m2muser", "hash", "127.0.0.1"});
    int client = clientWith(login);
    // No callback was made: the result is the number of bytes read.
    EXPECT_EQ(static_cast<int>(login.size()), runOnce());
    EXPECT_EQ("", readToEnd(client));
    close(client);
    EXPECT_TRUE(gateway.calls.empty());
}

TEST_F(GtwHandlerTest, OnlyTheFirstReadableGatewayIsServedPerPass) {
    int firstPeer, secondPeer;
    RecordingGateway first(0, 21), second(0, 22);
    int firstFd = gatewayPair(&firstPeer);
    int secondFd = gatewayPair(&secondPeer);
    handler->addGateway(firstFd, &first);
    handler->addGateway(secondFd, &second);
    sendAll(firstPeer, "a");
    sendAll(secondPeer, "b");

    EXPECT_EQ(21, runOnce());
    EXPECT_EQ(2, handler->getLastEventKind());
    EXPECT_EQ(std::vector<int>{firstFd}, first.served);
    EXPECT_TRUE(second.served.empty());

    // A core call and the still readable second gateway in the same pass:
    // the callbacks first, then the gateway, whose result is the pass result.
    int client = clientWith(plainCall("SERVICE_RUNONELEMENT", {"5"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(22, runOnce());
    EXPECT_EQ(1u, first.calls.size());
    EXPECT_EQ(1u, second.calls.size());
    EXPECT_EQ(std::vector<int>{secondFd}, second.served);
    close(client);
}

// A gateway that serves several connections registers each: a core call
// still reaches it once, in the place of its first registration.
TEST_F(GtwHandlerTest, GatewayOfSeveralDescriptorsHearsEachCallOnce) {
    int peer;
    RecordingGateway many(11), other(12);
    handler->addGateway(gatewayPair(&peer), &many);
    handler->addGateway(gatewayPair(&peer), &other);
    handler->addGateway(gatewayPair(&peer), &many);
    int client = clientWith(plainCall("SERVICE_RUNONELEMENT", {"5"}));
    EXPECT_EQ(12, runOnce());
    EXPECT_EQ(1u, many.calls.size());
    EXPECT_EQ(1u, other.calls.size());
    close(client);
}

// What a descriptor is watched for: a gateway waiting to write is woken when
// its descriptor can be written, and one that does not watch for reading is
// not woken by what arrives.
TEST_F(GtwHandlerTest, DescriptorsAreWatchedForWhatTheirGatewayWaitsFor) {
    // Counts its calls and reads nothing: the test decides what is pending.
    struct CountingGateway : RecordingGateway {
        int didReceiveCustomGatewayData(GtwHandler*, int descriptor) override {
            served.push_back(descriptor);
            return 31;
        }
    };
    int peer;
    CountingGateway gateway;
    int fd = gatewayPair(&peer);
    handler->addGateway(fd, &gateway);
    handler->setSelectTimeout(0, 200000);

    handler->watchGateway(fd, false, true);
    EXPECT_EQ(31, runOnce()) << "a writable descriptor wakes its gateway";
    sendAll(peer, "x");
    handler->watchGateway(fd, false, false);
    EXPECT_EQ(0, runOnce()) << "what arrives on a descriptor not watched for reading wakes nobody";
    handler->watchGateway(fd, true, false);
    EXPECT_EQ(31, runOnce());
    EXPECT_EQ(2u, gateway.served.size());

    // A new registration of the same descriptor is watched for reading again.
    handler->watchGateway(fd, false, false);
    handler->removeGateway(fd);
    handler->addGateway(fd, &gateway);
    sendAll(peer, "y");
    EXPECT_EQ(31, runOnce());
}

TEST_F(GtwHandlerTest, RegistrationKeepsOrderAndLimit) {
    RecordingGateway gateways[3];
    for (int i = 0; i < GtwHandler::MAX_GATEWAYS; ++i) {
        ASSERT_EQ(0, handler->addGateway(100 + i, &gateways[i % 3]));
    }
    EXPECT_EQ(30, handler->addGateway(200, &gateways[0]));
    EXPECT_EQ(GtwHandler::MAX_GATEWAYS, handler->getGatewayCount());

    EXPECT_EQ(16, handler->removeGateway(999));
    EXPECT_EQ(GtwHandler::MAX_GATEWAYS, handler->getGatewayCount());
    for (int i = GtwHandler::MAX_GATEWAYS - 1; i >= 3; --i) {
        EXPECT_EQ(16, handler->removeGateway(100 + i));
    }
    ASSERT_EQ(3, handler->getGatewayCount());
    EXPECT_EQ(16, handler->removeGateway(101));
    ASSERT_EQ(2, handler->getGatewayCount());
    EXPECT_EQ(100, handler->getGatewayAt(0)->getFd());
    EXPECT_EQ(&gateways[0], handler->getGatewayAt(0)->getHandler());
    EXPECT_EQ(102, handler->getGatewayAt(1)->getFd());
    EXPECT_EQ(&gateways[2], handler->getGatewayAt(1)->getHandler());
    EXPECT_EQ(nullptr, handler->getGatewayAt(2));
}

TEST_F(GtwHandlerTest, SilentClientDoesNotHoldTheLoopPastItsTimeout) {
    RecordingGateway gateway;
    int peer;
    handler->addGateway(gatewayPair(&peer), &gateway);
    int silent = connectTo("127.0.0.1", port);
    ASSERT_GE(silent, 0);
    int caller = clientWith(plainCall("SERVICE_RUNONELEMENT", {"42"}));
    auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(-1, runOnce());
    ASSERT_NE(nullptr, handler->getLastError());
    EXPECT_NE(nullptr, strstr(handler->getLastError(), "GtwHandler::run recv reading request [1] failed"));
    EXPECT_EQ(7, runOnce());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The call's 5 s began after the test's instant; a loaded machine may
    // serve the pass well after it ends (a loop without the limit would
    // wait for ever).
    EXPECT_LT(seconds, 12.0);
    EXPECT_GE(seconds, 4.99);
    EXPECT_EQ(kAnswer, readToEnd(caller));
    EXPECT_EQ(1u, gateway.calls.size());
    close(silent);
    close(caller);
}

// The deadline holds for the whole call: a client that sends one byte of a
// long length-framed call every second never lets a single read time out,
// yet it is cut five seconds after its accept, and a search waiting meanwhile
// is served by the next pass.
TEST_F(GtwHandlerTest, TricklingClientIsCutAtTheCallDeadline) {
    RecordingGateway search;
    int searcher;
    handler->addGateway(gatewayPair(&searcher), &search);
    int trickler = connectTo("127.0.0.1", port);
    ASSERT_GE(trickler, 0);
    sendAll(trickler, "LengthRequestIs: 000003000\nRequest: SERVICE_RUNONELEMENT\n");
    std::atomic<bool> stop(false);
    std::atomic<int> trickled(0);
    // A dozen bytes at most, so that a loop without the deadline ends too.
    std::thread trickle([&] {
        for (int i = 0; i < 12 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (send(trickler, "x", 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            ++trickled;
        }
    });
    sendAll(searcher, "s");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, runOnce());
    double cut = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int trickledBeforeTheCut = trickled;
    ASSERT_NE(nullptr, handler->getLastError());
    EXPECT_NE(nullptr, strstr(handler->getLastError(), "GtwHandler::run recv reading request [2] failed"))
        << handler->getLastError();
    // The 5 s run from the accept, which came after the test's instant.  The
    // client was still sending when it was cut: a loop that only bounded
    // each read would have read on until its last byte, 12 s in.
    EXPECT_GE(cut, 4.99);
    EXPECT_LT(trickledBeforeTheCut, 12);

    // The search waited in its socket: the next pass serves it at once (a
    // pass that missed it would wait for the loop's 10 s).
    EXPECT_EQ(9, runOnce());
    double served = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(served - cut, 5.0);
    EXPECT_EQ(1u, search.served.size());
    EXPECT_TRUE(search.calls.empty());
    stop = true;
    trickle.join();
    close(trickler);
}

// A call from the controller itself waits in the endpoint's queue while the
// program has no descriptor left for it: the endpoint rests instead of
// failing the same accept pass after pass, is watched again once a gateway
// is removed or a second has passed, and then serves the call.
TEST_F(GtwHandlerTest, CommandsEndpointRestsWhileDescriptorsAreUsedUp) {
    int peer;
    RecordingGateway gateway;
    int gatewayFd = gatewayPair(&peer);
    handler->addGateway(gatewayFd, &gateway);
    handler->setSelectTimeout(0, 100000);
    int caller = clientWith(plainCall("SERVICE_RUNONELEMENT", {"42"}));
    auto start = std::chrono::steady_clock::now();
    {
        DescriptorsUsedUp usedUp;
        EXPECT_EQ(-1, runOnce()) << "the accept fails";
    }
    EXPECT_EQ(0, runOnce()) << "descriptors are free again, but the endpoint rests for its second";
    EXPECT_TRUE(gateway.calls.empty());
    int result = 0;
    double seconds = 0;
    while (result != 7 && seconds < 10.0) {
        result = runOnce();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    EXPECT_EQ(7, result) << "the rest ends";
    // The rest began after the test's instant; a loaded machine may serve
    // the pass well after it ends.
    EXPECT_GE(seconds, 1.0);
    EXPECT_EQ(kAnswer, readToEnd(caller));
    close(caller);
    ASSERT_EQ(1u, gateway.calls.size());

    // Within the minute the failure is not reported again; a gateway
    // removed (its owner let a descriptor go) ends the rest at once.
    caller = clientWith(plainCall("SERVICE_RUNONELEMENT", {"43"}));
    {
        DescriptorsUsedUp usedUp;
        EXPECT_EQ(0, runOnce()) << "the accept fails again within the minute";
    }
    handler->removeGateway(gatewayFd);
    handler->addGateway(gatewayFd, &gateway);
    EXPECT_EQ(7, runOnce());
    EXPECT_EQ(kAnswer, readToEnd(caller));
    close(caller);
    ASSERT_EQ(2u, gateway.calls.size());
    EXPECT_EQ(43, gateway.calls[1]->objectID);
}

// The five handlers, read back as the system holds them: the restarting
// flag decides whether an interrupted call goes on or fails.
TEST_F(GtwHandlerTest, SignalSettingsReadBack) {
    const struct {
        int signalNumber;
        void (*handler)(int);
        bool restarts;
    } table[] = {
        {SIGSEGV, gtwhandlernamespace::gtwHandlerSigsegvHandler, false},
        {SIGABRT, gtwhandlernamespace::gtwHandlerSigabrtHandler, false},
        {SIGPIPE, gtwhandlernamespace::gtwHandlerSigpipeHandler, true},
        {SIGCHLD, gtwhandlernamespace::gtwHandlerSigchldHandler, true},
        {SIGTERM, gtwhandlernamespace::gtwHandlerSigtermHandler, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(strsignal(row.signalNumber));
        struct sigaction installed;
        ASSERT_EQ(0, sigaction(row.signalNumber, nullptr, &installed));
        EXPECT_EQ(row.handler, installed.sa_handler);
        EXPECT_EQ(row.restarts, (installed.sa_flags & SA_RESTART) != 0);
    }
}

// From the neighbour host of the sandbox the endpoint is another host: the
// connection is closed unread.  The controller's own address is local.
TEST_F(GtwHandlerTest, OnlyLocalPeersMayCall) {
    if (getenv("M2M_SANDBOX") == nullptr || getenv("M2M_SOURCE_DIR") == nullptr) {
        GTEST_SKIP() << "needs the sandbox's neighbour host";
    }
    RecordingGateway gateway;
    int peer;
    handler->addGateway(gatewayPair(&peer), &gateway);

    std::string script =
        "import socket,sys\n"
        "s=socket.create_connection(('10.77.0.1'," + std::to_string(port) + "),timeout=5)\n"
        "s.sendall(sys.stdin.buffer.read())\n"
        "n=0\n"
        "try:\n"
        "  while True:\n"
        "    b=s.recv(512)\n"
        "    if not b: break\n"
        "    n+=len(b)\n"
        "except OSError: pass\n"
        "print(n)\n";
    std::string scriptPath = "/tmp/gtwhandler_neighbour_client.py";
    std::string callPath = "/tmp/gtwhandler_neighbour_call.txt";
    FILE* file = fopen(scriptPath.c_str(), "w");
    fputs(script.c_str(), file);
    fclose(file);
    file = fopen(callPath.c_str(), "w");
    fputs(plainCall("SERVICE_RUNONELEMENT", {"42"}).c_str(), file);
    fclose(file);
    std::string command = std::string(getenv("M2M_SOURCE_DIR")) + "/tests/sandbox/neighbour python3 " +
                          scriptPath + " < " + callPath;

    std::string output;
    bool done = false;
    std::thread neighbour([&] {
        FILE* pipe = popen(command.c_str(), "r");
        char line[64] = {0};
        if (pipe != nullptr) {
            if (fgets(line, sizeof line, pipe) != nullptr) {
                output = line;
            }
            pclose(pipe);
        }
        done = true;
    });
    // A pass may also end early when the neighbour's process ends (SIGCHLD);
    // the refusal is the pass that names no select failure.
    int refusals = 0;
    for (int pass = 0; pass < 10 && refusals == 0; ++pass) {
        int result = runOnce();
        if (result == -1 && (handler->getLastError() == nullptr ||
                             strstr(handler->getLastError(), "select failed") == nullptr)) {
            ++refusals;
        }
    }
    neighbour.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(1, refusals);
    EXPECT_EQ("0\n", output);
    EXPECT_TRUE(gateway.calls.empty());

    int own = connectTo("10.77.0.1", port);
    ASSERT_GE(own, 0);
    sendAll(own, plainCall("SERVICE_RUNONELEMENT", {"43"}));
    EXPECT_EQ(7, runOnce());
    EXPECT_EQ(kAnswer, readToEnd(own));
    close(own);
    ASSERT_EQ(1u, gateway.calls.size());
    EXPECT_EQ(43, gateway.calls[0]->objectID);
}

// The handlers end the process with the documented exit codes; SIGCHLD is
// logged and ends only the wait of that pass.
TEST(GtwHandlerSignals, ExitCodesAndChildSignal) {
    struct Case {
        int signalNumber;
        int exitCode;
    };
    for (Case signalCase : {Case{SIGTERM, 0}, Case{SIGSEGV, 1}, Case{SIGABRT, 1}}) {
        SCOPED_TRACE(signalCase.signalNumber);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            GtwHandler handler(0, nullptr);
            if (handler.initialize() != 0) {
                _exit(50);
            }
            for (;;) {
                handler.cleanup();
                handler.run();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(child, signalCase.signalNumber);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(signalCase.exitCode, WEXITSTATUS(status));
    }

    int output = -1;
    pid_t child = childWithHandler(&output, [](GtwHandler& handler) {
        if (fork() == 0) {
            usleep(200000);
            _exit(0);
        }
        handler.cleanup();
        int result = handler.run();
        return result == -1 ? 3 : 4;
    });
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    std::string text = readToEnd(output);
    close(output);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos,
              text.find("tarnlib gtwhandler->gtwHandlerSigchldHandler called, the instance receive a 'Child' "
                        "signal, some handlers went down"));
}

// Every accept failure that outlasts its connection makes the endpoint
// rest, each in a child whose accepts the kernel fails so: a call waiting
// in the queue costs one pass a second, not a spinning loop; the failure is
// logged once and reported by one pass, whatever peerhub logs of each.
TEST(GtwHandlerRest, EveryLastingAcceptFailureRests) {
    const int failures[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM};
    const double kWatchedSeconds = 2.5;
    for (int failure : failures) {
        SCOPED_TRACE(strerror(failure));
        struct Passes {
            int count;
            int reported;  // passes that gave -1
            int first;
        } passes = {0, 0, 0};
        int results[2];
        ASSERT_EQ(0, pipe(results));
        int output = -1;
        pid_t child = childWithHandler(&output, [&](GtwHandler& handler) {
            int caller = connectTo("127.0.0.1", handler.getLocalPortWithCore());
            if (caller < 0 || !failEveryAccept(failure)) {
                return caller < 0 ? 51 : 52;
            }
            auto start = std::chrono::steady_clock::now();
            while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
                   kWatchedSeconds) {
                handler.cleanup();
                int result = handler.run();
                if (passes.count++ == 0) {
                    passes.first = result;
                }
                if (result == -1) {
                    ++passes.reported;
                }
            }
            ssize_t written = write(results[1], &passes, sizeof passes);
            return written == static_cast<ssize_t>(sizeof passes) ? 0 : 53;
        });
        close(results[1]);
        ASSERT_GE(child, 0);
        std::string text = readToEnd(output);
        ssize_t got = read(results[0], &passes, sizeof passes);
        close(output);
        close(results[0]);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 52) {
            GTEST_SKIP() << "this kernel lets no process filter its own calls";
        }
        ASSERT_EQ(0, WEXITSTATUS(status));
        ASSERT_EQ(static_cast<ssize_t>(sizeof passes), got);
        // About two passes a second (the rest's end, the accept that fails
        // again); a loop without the rest makes thousands.
        EXPECT_LE(passes.count, 20);
        EXPECT_EQ(-1, passes.first);
        EXPECT_EQ(1, passes.reported);
        const std::string line = std::string("gtwhandler->run the commands endpoint cannot accept a call, error '") +
                                 strerror(failure) + "'";
        size_t at = text.find(line);
        EXPECT_NE(std::string::npos, at) << text;
        EXPECT_EQ(std::string::npos, text.find(line, at == std::string::npos ? 0 : at + 1)) << "logged once";
    }
}

// The Unix endpoint has no peer address to check; a fixed port in use cannot
// be opened.
TEST(GtwHandlerEndpoints, UnixPathAndPortInUse) {
    char folder[] = "/tmp/gtwhandler_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    std::string path = std::string(folder) + "/commands.socket";
    GtwHandler handler(path.c_str(), 0, nullptr);
    ASSERT_EQ(0, handler.initialize());
    EXPECT_EQ(-1, handler.getLocalPortWithCore());
    RecordingGateway gateway;
    // Never readable; neither may disturb the set nor widen the wait past it.
    RecordingGateway unwaited;
    handler.addGateway(-1, &gateway);
    handler.addGateway(FD_SETSIZE + 10, &unwaited);

    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to));
    sendAll(client, plainCall("SERVICE_RUNONELEMENT", {"9"}));
    handler.cleanup();
    EXPECT_EQ(7, handler.run());
    EXPECT_EQ(kAnswer, readToEnd(client));
    close(client);
    ASSERT_EQ(1u, gateway.calls.size());
    EXPECT_EQ(9, gateway.calls[0]->objectID);
    EXPECT_EQ(1u, unwaited.calls.size());
    EXPECT_TRUE(unwaited.served.empty());
    close(handler.getCommandsFd());
    unlink(path.c_str());
    rmdir(folder);

    GtwHandler first(0, nullptr);
    ASSERT_EQ(0, first.initialize());
    GtwHandler second(first.getLocalPortWithCore(), 0, nullptr);
    EXPECT_EQ(-1, second.initialize());
    EXPECT_STREQ("GtwHandler::initialize error cannot initialize commands endpoint", second.getLastError());
    close(first.getCommandsFd());
}

TEST(GtwHandlerParts, ListElementAndCallParameters) {
    gtwlistelementnamespace::GtwListElement empty;
    EXPECT_EQ(-1, empty.getFd());
    EXPECT_EQ(nullptr, empty.getHandler());

    CallFromCoreParameters* original = new CallFromCoreParameters(42, "a", "b", "c", "d", "e");
    CallFromCoreParameters* copy = original->clone();
    delete original;
    EXPECT_EQ(42, copy->objectID);
    EXPECT_EQ("a", copy->param1);
    EXPECT_EQ("e", copy->param5);
    delete copy;
}

}  // namespace
