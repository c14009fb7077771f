// The writes of the connection table and their time limits: a response
// larger than the sockets hold, to a peer that reads it slowly or never.
//
// The handler's listening socket is given a small send buffer, which every
// connection it accepts inherits, and each neighbour's socket a small
// receive buffer before its connect: a response of about 60,000 bytes then
// goes out in many writes even on loopback, each waiting for the room that
// the neighbour's reads make.  The response is the plain reply to an
// unknown function (or the detach response), which echoes the request's
// "msg_id": a long one makes it long.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "libportal/gtwhandler.h"
#include "tests/peerhub/logcapture.h"
#include "tests/peerlink/sessionfixture.h"

namespace {

using namespace sessiontest;
using Clock = std::chrono::steady_clock;

const int SMALL_BUFFER = 4096;
const size_t LONG_ID = 60000;

class Connections : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        setsockopt(handler->getListeningSocket(), SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
    }

    // A neighbour's connection that takes in little at a time.  Its reads
    // give up after 30 s: a connection that the handler never ends fails
    // the test instead of holding it.
    int connectSmall() {
        int client = connectLoopback(port, nullptr, SMALL_BUFFER);
        timeval limit = {30, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return client;
    }

    // The plain reply that an unknown function gets, as the wire form has it.
    std::string unknownReply(const std::string& msgID) {
        return "{\"type\":\"response\",\"function\":\"unknown\",\"source\":" + quoted(handler->getSourceUID()) +
               ",\"target\":" + quoted(NEIGHBOUR_UID) + ",\"token\":\"\",\"msg_id\":" + quoted(msgID) +
               ",\"result\":2}";
    }

    // Steps the handler, as the gateway handler and main would, until no
    // connection is left or the limit passes.
    void stepUntilNoneLeft(double seconds) {
        const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
        while (handler->getConnectionCount() > 0 && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            handler->didReceiveCustomGatewayData(nullptr, -1);
            handler->expireConnections(nullptr);
        }
    }
};

// Reads everything until the end of the stream, a little at a time.
std::string readSlowly(int descriptor) {
    std::string text;
    char buffer[1024];
    ssize_t count;
    while ((count = recv(descriptor, buffer, sizeof buffer, 0)) > 0) {
        text.append(buffer, static_cast<size_t>(count));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return text;
}

// Two connections whose time runs out while the loop does not pass by
// (the test steps the handler only when their deadlines have passed):
//   - one whose response was queued and is never read: its write ends at
//     the deadline, which is the response's own, with result 6;
//   - one whose datagram had arrived in time, unread: at the deadline it
//     is read and handled, and its response is queued with a deadline of
//     its own, so that it still reaches the neighbour whole.
TEST_F(Connections, AResponseHasADeadlineOfItsOwn) {
    const std::string neverReadID(LONG_ID, 'n');
    const std::string lateID(LONG_ID, 'l');
    int neverRead = connectSmall();
    const std::string first = request("unknown", "", "", NEIGHBOUR_UID, "request", neverReadID);
    ASSERT_EQ(static_cast<ssize_t>(first.size()), send(neverRead, first.data(), first.size(), 0));
    // Its first byte now, so that it is handed over; the rest later.
    int late = connectSmall();
    const std::string second = request("unknown", "", "", NEIGHBOUR_UID, "request", lateID);
    ASSERT_EQ(1, send(late, second.data(), 1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Both accepted; the first datagram handled and its response queued.
    handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
    const auto stepped = Clock::now();
    ASSERT_EQ(2, handler->getConnectionCount());

    std::string lateReply;
    std::thread neighbour([&] {
        EXPECT_EQ(static_cast<ssize_t>(second.size() - 1), send(late, second.data() + 1, second.size() - 1, 0));
        lateReply = readSlowly(late);
    });

    // Both deadlines were set before `stepped`, 10 s ahead.
    std::this_thread::sleep_until(stepped + std::chrono::milliseconds(10300));
    {
        LogCapture log;
        handler->expireConnections(nullptr);
        EXPECT_EQ(1, handler->getConnectionCount()) << "the late datagram's response is on its way";
        EXPECT_EQ(6, handler->getLastConnectionResult());
        EXPECT_TRUE(log.contains("m2mclienthandler->didReceiveCustomGatewayData error sending json "
                                 "<{\"type\":\"response\",\"function\":\"unknown\""));
    }
    stepUntilNoneLeft(20);
    neighbour.join();
    EXPECT_EQ(2, handler->getLastConnectionResult());
    EXPECT_TRUE(lateReply == unknownReply(lateID)) << lateReply.size() << " bytes: " << lateReply.substr(0, 200);

    // The response that was never read was cut at its deadline.
    const std::string cut = readToEnd(neverRead);
    const std::string whole = unknownReply(neverReadID);
    EXPECT_LT(cut.size(), whole.size());
    EXPECT_EQ(whole.substr(0, cut.size()), cut);
    close(neverRead);
    close(late);
}

// The loop as main runs it, on the gateway handler's own wait, with two
// connections that are all there is: one idle after its first byte, and one
// whose long request (its first byte at once) comes at 5 s and whose
// response is never read.  Nothing but the end of
// the wait wakes the loop, so each connection ends on time only when the
// wait is shortened to the nearest deadline: the idle one at its 10 s
// (with a 10 s wait it would end at the next wait's end, near 15 s), the
// response 10 s after its request came, cut there; then the table is empty.
// Both are bounded from instants the test controls: the connect, which
// comes before the accept, and the sending of the request, which comes
// before its handling.
TEST_F(Connections, TheLoopWakesAtTheNearestDeadline) {
    gtwhandlernamespace::GtwHandler loop(0, 0, nullptr);
    ASSERT_EQ(0, loop.addGateway(handler->getListeningSocket(), handler.get()));
    const std::string neverReadID(LONG_ID, 'n');
    const std::string text = request("unknown", "", "", NEIGHBOUR_UID, "request", neverReadID);

    const auto connected = Clock::now();
    int idle = connectLoopback(port);
    int neverRead = connectSmall();
    ASSERT_EQ(1, send(idle, "{", 1, 0));
    ASSERT_EQ(1, send(neverRead, text.data(), 1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler->didReceiveCustomGatewayData(&loop, handler->getListeningSocket());
    ASSERT_EQ(2, handler->getConnectionCount());

    Clock::time_point idleEnded;
    std::thread idleNeighbour([&] {
        readToEnd(idle);
        idleEnded = Clock::now();
    });
    Clock::time_point sent;
    std::thread sender([&] {
        std::this_thread::sleep_until(connected + std::chrono::seconds(5));
        sent = Clock::now();
        EXPECT_EQ(static_cast<ssize_t>(text.size() - 1), send(neverRead, text.data() + 1, text.size() - 1, 0));
    });

    LogCapture log;
    Clock::time_point emptied;
    const auto limit = connected + std::chrono::seconds(40);
    while (Clock::now() < limit) {
        loop.cleanup();
        loop.run();
        handler->expireConnections(&loop);
        if (handler->getConnectionCount() == 0) {
            emptied = Clock::now();
            break;
        }
    }
    if (handler->getConnectionCount() > 0) {
        shutdown(idle, SHUT_RDWR);  // its reader would wait for ever
    }
    sender.join();
    idleNeighbour.join();
    auto seconds = [](Clock::duration span) { return std::chrono::duration<double>(span).count(); };

    const double idleLived = seconds(idleEnded - connected);
    EXPECT_GE(idleLived, 10.0);
    EXPECT_LT(idleLived, 11.5) << "the idle connection waited for the end of a 10 s wait";
    ASSERT_EQ(0, handler->getConnectionCount()) << "the response never read is still queued after 40 s";
    const double responseLived = seconds(emptied - sent);
    EXPECT_GE(responseLived, 10.0) << "the response was not given 10 s of its own";
    EXPECT_LT(responseLived, 11.5);
    EXPECT_EQ(6, handler->getLastConnectionResult());
    EXPECT_TRUE(log.contains("m2mclienthandler->didReceiveCustomGatewayData error sending json "
                             "<{\"type\":\"response\",\"function\":\"unknown\""));
    const std::string cut = readToEnd(neverRead);
    const std::string whole = unknownReply(neverReadID);
    EXPECT_LT(cut.size(), whole.size());
    EXPECT_EQ(whole.substr(0, cut.size()), cut);
    close(idle);
    close(neverRead);
}

// The response to a clear-all detach is the runner's last: it is written
// whole before the handler lets the runner end, as the neighbour reads it.
TEST_F(Connections, TheLastResponseIsWrittenWholeBeforeTheEnd) {
    const std::string token = attach();
    const std::string msgID(LONG_ID, 'd');
    const std::string detach =
        request("detach", token, "\"clearneighbour\":1", NEIGHBOUR_UID, "request", msgID);
    int client = connectSmall();
    std::string reply;
    std::thread neighbour([&] {
        EXPECT_EQ(static_cast<ssize_t>(detach.size()), send(client, detach.data(), detach.size(), 0));
        reply = readSlowly(client);
    });
    const auto limit = Clock::now() + std::chrono::seconds(20);
    // The connection is handed over once its bytes are there; the first
    // pass may take the whole datagram already and end there.
    pollfd handedOver = {handler->getListeningSocket(), POLLIN, 0};
    poll(&handedOver, 1, 5000);
    int result = handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
    while (handler->getConnectionCount() > 0 && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        result = handler->didReceiveCustomGatewayData(nullptr, -1);
    }
    neighbour.join();
    close(client);
    EXPECT_EQ(39, result);
    EXPECT_TRUE(handler->hasClearedSession());
    const std::string expected = "{\"type\":\"response\",\"function\":\"detach\",\"source\":" +
                                 quoted(handler->getSourceUID()) + ",\"target\":" + quoted(NEIGHBOUR_UID) +
                                 ",\"token\":\"\",\"msg_id\":" + quoted(msgID) + ",\"result\":0}";
    EXPECT_TRUE(reply == expected) << reply.size() << " bytes: " << reply.substr(0, 200);
}

}  // namespace
