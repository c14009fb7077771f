// The core service's calls and the changestatus pushed to the neighbour, and
// the message IDs of the runner's own requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "libportal/callfromcoreparameters.h"
#include "tests/peerhub/logcapture.h"
#include "tests/peerlink/pushport.h"
#include "tests/peerlink/sessionfixture.h"

namespace {

using namespace sessiontest;
using callfromcoreparametersnamespace::CallFromCoreParameters;
using libledger::sql_literal;

class CoreCalls : public SessionTest {
protected:
    int call(const std::string& what, const std::string& object) {
        CallFromCoreParameters parameters(7, "127.0.0.1", what.c_str(), object.c_str(), "NO-PAYLOAD",
                                          "NO-OPTIONALS");
        return handler->didReceiveCallFromCore(nullptr, &parameters);
    }
};

TEST_F(CoreCalls, ChangeStatusPushesTheObjectsValues) {
    // An object 42, so that "42abc" names one.
    run("INSERT INTO ORVLD_OBJECT (ID, NAME, TYPE, PHPCLASS, IS_REMOTABLE, IS_VISIBLE, IS_DISCOVERABLE, "
        "CURRENT_VALUE) VALUES (42, 'Fan', 'VESKOBJ', 'orvlSwitch', 1, 1, 1, '1');");
    PushPort neighbour;
    EXPECT_EQ(10, call("CHANGESTATUS", "42"));  // before any attach: ignored
    EXPECT_EQ("<none>", neighbour.take());

    attach(true, NEIGHBOUR_UID, neighbour.port);
    {
        LogCapture log;
        EXPECT_EQ(2, call("changestatus", "42"));
        EXPECT_TRUE(log.contains("m2mclienthandler->didReceiveCallFromCore error: received unknown request 7, "
                                 "127.0.0.1, changestatus, 42"));
    }
    EXPECT_EQ("<none>", neighbour.take());

    EXPECT_EQ(10, call("CHANGESTATUS", "42abc"));
    std::string push = neighbour.take();
    Reply pushed;
    pushed.text = push;
    EXPECT_EQ("request", pushed.member("type"));
    EXPECT_EQ("changestatus", pushed.member("function"));
    EXPECT_EQ(handler->getSourceUID(), pushed.member("source"));
    EXPECT_EQ(NEIGHBOUR_UID, pushed.member("target"));
    EXPECT_EQ("", pushed.member("token"));
    EXPECT_EQ("[{\"id\":42,\"type\":\"VESKOBJ\",\"current_value\":\"1\",\"name\":\"Fan\"}]", pushed.member("objects"));
    EXPECT_EQ("0", pushed.member("answer_required"));
    // The message ID: eight characters of one code from 1 to 127, or eight
    // zero characters when the code drawn is 0 (one push in 128), which a C
    // string reads as an empty text.  Such a push is made again, so that a
    // push without its ID cannot pass.
    std::string msgID = pushed.member("msg_id");
    for (int again = 0; again < 3 && msgID.empty(); ++again) {
        ASSERT_EQ(10, call("CHANGESTATUS", "42abc"));
        Reply next;
        next.text = neighbour.take();
        msgID = next.member("msg_id");
    }
    ASSERT_EQ(8u, msgID.size()) << msgID;
    EXPECT_EQ(std::string(8, msgID[0]), msgID);
    EXPECT_GE(msgID[0], 1);
}

// The call's texts come from outside: in the log line they keep no byte that
// could begin a line of its own or drive a terminal.
TEST_F(CoreCalls, TheCallsTextsAreLoggedEscaped) {
    PushPort neighbour;
    attach(true, NEIGHBOUR_UID, neighbour.port);
    CallFromCoreParameters parameters(7, "127.0.0.1\n<3> forged", "SWITCH\x1b[2J\xc2\x9b", "\xff" "12", "", "");
    LogCapture log;
    EXPECT_EQ(2, handler->didReceiveCallFromCore(nullptr, &parameters));
    EXPECT_TRUE(log.contains("m2mclienthandler->didReceiveCallFromCore error: received unknown request 7, "
                             "127.0.0.1\\x0A<3> forged, SWITCH\\x1B[2J\\xC2\\x9B, \\xFF12"));
}

// Values go only to a neighbour whose session stands: not to one disabled in
// the web interface, nor to one that has detached.
TEST_F(CoreCalls, NothingIsPushedOutsideAStandingSession) {
    PushPort neighbour;
    const std::string token = attach(true, NEIGHBOUR_UID, neighbour.port);
    ASSERT_EQ(10, call("CHANGESTATUS", "12"));
    ASSERT_NE("<none>", neighbour.take());

    enableNeighbour(handler->getNeighbour()->getID(), false);
    EXPECT_EQ(10, call("CHANGESTATUS", "12"));
    EXPECT_EQ("<none>", neighbour.take());

    enableNeighbour(handler->getNeighbour()->getID());
    ASSERT_EQ(0, exchange(request("detach", token, "\"clearneighbour\":0")).code());
    EXPECT_EQ(10, call("CHANGESTATUS", "12"));
    EXPECT_EQ("<none>", neighbour.take());
}

// A push carries only what the user may see now: a registration does not
// keep a right that was withdrawn since, and an object the user never had a
// right to is not pushed when the core service names it.
TEST_F(CoreCalls, APushCarriesOnlyWhatTheUserMaySeeNow) {
    run("INSERT INTO ORVLD_OBJECT (ID, NAME, TYPE, PHPCLASS, IS_REMOTABLE, IS_VISIBLE, IS_DISCOVERABLE, "
        "WITH_PERMISSION, CURRENT_VALUE) VALUES (43, 'Fountain', 'VESKOBJ', 'orvlSwitch', 1, 1, 1, 0, '1');");
    PushPort neighbour;
    const std::string token = attach(true, NEIGHBOUR_UID, neighbour.port);
    ASSERT_EQ(0, exchange(request("register", token, "\"object_ids\":[43]")).code());
    const std::string pushed43 = "[{\"id\":43,\"type\":\"VESKOBJ\",\"current_value\":\"1\",\"name\":\"Fountain\"}]";
    struct Step {
        const char* permission;  // WITH_PERMISSION of object 43 before the call
        const char* object;      // the object the core service names
        bool pushed;
        const char* line;        // the debug line of an object left out
    };
    const Step steps[] = {
        {"0", "43", true, nullptr},
        // Withdrawn: seen by nobody, or only by groups related to it (none).
        {"-1", "43", false, "object with ID <43> left out of the push: the user may not see it"},
        {"2", "43", false, "object with ID <43> left out of the push: the user may not see it"},
        // Never granted: the gate (2, no group) and the boiler (-1).
        {"0", "16", false, "object with ID <16> left out of the push: the user may not see it"},
        {"0", "17", false, "object with ID <17> left out of the push: the user may not see it"},
        {"0", "43", true, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("permission ") + step.permission + ", object " + step.object);
        run(std::string("UPDATE ORVLD_OBJECT SET WITH_PERMISSION = ") + step.permission + " WHERE ID = 43;");
        LogCapture log;
        EXPECT_EQ(10, call("CHANGESTATUS", step.object));
        Reply push;
        push.text = neighbour.take();
        if (step.pushed) {
            EXPECT_EQ(pushed43, push.member("objects"));
        } else {
            EXPECT_EQ("<none>", push.text);
            EXPECT_TRUE(log.contains(std::string("m2mclienthandler->changeStatus ") + step.line));
        }
    }
}

// An object the user may see but that cannot be loaded (its class has no
// row) is not pushed as an empty list of objects, and the call does not pass
// for a sent push.
TEST_F(CoreCalls, APushOfAnObjectThatCannotBeLoadedIsNotSent) {
    run("INSERT INTO ORVLD_OBJECT (ID, NAME, TYPE, PHPCLASS, IS_REMOTABLE, IS_VISIBLE, IS_DISCOVERABLE, "
        "WITH_PERMISSION, CURRENT_VALUE) VALUES (44, 'Ghost', 'VESKOBJ', 'orvlMissingClass', 1, 1, 1, 0, '1');");
    PushPort neighbour;
    attach(true, NEIGHBOUR_UID, neighbour.port);
    LogCapture log;
    EXPECT_EQ(16, call("CHANGESTATUS", "44"));
    EXPECT_EQ("<none>", neighbour.take());
    EXPECT_TRUE(log.contains("m2mclienthandler->changeStatus error: object with ID <44> cannot be loaded, it is left "
                             "out of the push"));
}

TEST_F(CoreCalls, ClosedNeighbourPortGivesSixAndTheRunnerGoesOn) {
    const int closed = freePort();
    const std::string token = attach(true, NEIGHBOUR_UID, closed);
    LogCapture log;
    EXPECT_EQ(6, call("CHANGESTATUS", "12"));
    EXPECT_TRUE(log.contains("m2mclienthandler->changeStatus error opening socket to address <127.0.0.1> and port <" +
                             std::to_string(closed) + ">"));
    EXPECT_EQ(0, exchange(request("getstatus", token, "\"objects\":[{\"id\":12}]")).code());
}

// A listening socket of the test on one local address and a given port.
class Listener {
public:
    Listener(const char* address, int port) {
        listening = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        local.sin_addr.s_addr = inet_addr(address);
        EXPECT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&local), sizeof local)) << address;
        EXPECT_EQ(0, listen(listening, 4));
    }
    ~Listener() { close(listening); }
    bool reached() {
        pollfd ready{listening, POLLIN, 0};
        if (poll(&ready, 1, 0) != 1) {
            return false;
        }
        close(accept(listening, nullptr, nullptr));
        return true;
    }
    int listening = -1;
};

// Pushes go to the address the neighbour attached from, at the port it
// announced: an announced address that is not the neighbour's own on its
// link is never where the runner connects (it could name the controller's
// own loopback services), and a port outside 1 to 65535 gets no connection
// at all.  (Where an announced address on the link takes the pushes: the
// end-to-end test "pushes", with a neighbour on another host.)  The controller has a second address
// of its own in the sandbox, 10.77.0.1, for a neighbour that comes from
// elsewhere than loopback.
TEST_F(CoreCalls, PushesGoWhereTheNeighbourAttachedFrom) {
    const char* const eth0 = "10.77.0.1";
    const int port = freePort();
    struct Case {
        const char* what;
        const char* from;
        std::string announced;
        int announcedPort;     // 0 and above; -1 for the listeners' port
        const char* stored;
        int pushResult;
        const char* reached;   // the listener that gets the push, or none
    };
    const Case cases[] = {
        {"loopback announced from eth0", eth0, "127.0.0.1", -1, eth0, 10, eth0},
        {"eth0 announced from loopback", "127.0.0.1", eth0, -1, "127.0.0.1", 10, "127.0.0.1"},
        {"an address the database cannot hold", "127.0.0.1", "127.0.0.1,2", -1, "127.0.0.1", 10, "127.0.0.1"},
        {"port 0: no pushes wanted", eth0, eth0, 0, eth0, 6, nullptr},
        {"the first port past 65535", eth0, eth0, 65536, eth0, 6, nullptr},
        {"a port beyond 16 bits", eth0, eth0, 65536 + port, eth0, 6, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startRunner();
        Listener onLoopback("127.0.0.1", port), onEth0(eth0, port);
        const int announcedPort = c.announcedPort < 0 ? port : c.announcedPort;
        Reply reply = exchange(attachRequest(NEIGHBOUR_UID, "m2muser", PASSWORD, c.announced, announcedPort),
                               Finish::Keep, c.from);
        ASSERT_EQ("0", reply.member("result")) << reply.text;
        const long id = handler->getNeighbour()->getID();
        enableNeighbour(id);
        EXPECT_EQ((std::vector<std::vector<std::string>>{{c.stored, std::to_string(announcedPort)}}),
                  rows("SELECT HOST_IP_ADDRESS, HOST_PORT FROM ORVLD_NEIGHBOUR WHERE ID = " + sql_literal(id) + ";"));
        EXPECT_EQ(c.stored, value("SELECT NAME FROM ORVLD_OBJECT WHERE ID = " +
                                  sql_literal(handler->getClientBrowser()->getID()) + ";"));
        LogCapture log;
        EXPECT_EQ(c.pushResult, call("CHANGESTATUS", "12"));
        EXPECT_EQ(c.reached != nullptr && std::string(c.reached) == "127.0.0.1", onLoopback.reached());
        EXPECT_EQ(c.reached != nullptr && std::string(c.reached) == eth0, onEth0.reached());
        if (c.reached == nullptr) {
            EXPECT_TRUE(log.contains("m2mclienthandler->changeStatus error opening socket to address <" +
                                     std::string(c.stored) + "> and port <" + std::to_string(announcedPort) +
                                     "> with error: the port is outside 1 to 65535"));
        }
    }

    // A resumed start pushes where the last attach came from.
    startRunner();
    Listener onLoopback("127.0.0.1", port), onEth0(eth0, port);
    ASSERT_EQ("0", exchange(attachRequest(NEIGHBOUR_UID, "m2muser", PASSWORD, "127.0.0.1", port), Finish::Keep, eth0)
                       .member("result"));
    enableNeighbour(handler->getNeighbour()->getID());
    restartRunner();
    EXPECT_EQ(10, call("CHANGESTATUS", "12"));
    EXPECT_FALSE(onLoopback.reached());
    EXPECT_TRUE(onEth0.reached());
}

// A push gives up a neighbour that does not answer in time: a listener
// whose accept queue is full drops the connect, which is given 5 s; one that
// accepts over TLS and never makes its handshake is given up at the end of
// the push's 10 s.  Each call returns once its limit has passed (never
// before: the limit runs from after the call began), and not long after:
// within twice its limit, which a loaded machine keeps to (a push without a
// limit would wait for ever).
TEST_F(CoreCalls, PushToAStalledNeighbourEndsAtItsLimit) {
    const int port = freePort();
    attach(true, NEIGHBOUR_UID, port);
    // The same runner over TLS, resuming the session: it pushes with the TLS
    // client handshake.
    handler = makeHandler({"--listen-for-attach-on-port", std::to_string(freePort()), "--id",
                           std::to_string(runnerID)});
    ASSERT_TRUE(handler->isSSLEnabled());
    struct Case {
        const char* what;
        bool fullQueue;
        double atLeast;
        double below;
    };
    const Case cases[] = {
        {"a full accept queue: the connect", true, 5.0, 12.0},
        {"no TLS handshake: the whole push", false, 10.0, 22.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listener stalled("127.0.0.1", port);
        int parked = -1;
        if (c.fullQueue) {
            ASSERT_EQ(0, listen(stalled.listening, 0));
            parked = connectLoopback(port);
        }
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(6, call("CHANGESTATUS", "12"));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_GE(seconds, c.atLeast - 0.01);
        EXPECT_LT(seconds, c.below);
        if (parked >= 0) {
            close(parked);
        }
    }
}

// The expire request (nothing in the program sends it yet): the session is
// closed first, then the neighbour is told why.
TEST_F(CoreCalls, ExpireClosesTheSessionAndTellsTheNeighbour) {
    EXPECT_EQ(16, handler->neighbourExpire(4));
    PushPort neighbour;
    const std::string token = attach(true, NEIGHBOUR_UID, neighbour.port);
    ASSERT_EQ(0, exchange(request("register", token, "\"object_ids\":[12]")).code());
    EXPECT_EQ(10, handler->neighbourExpire(4));
    Reply pushed;
    pushed.text = neighbour.take();
    EXPECT_EQ("expire", pushed.member("function"));
    EXPECT_EQ("4", pushed.member("reason"));
    EXPECT_EQ(NEIGHBOUR_UID, pushed.member("target"));
    const std::string browser = sql_literal(handler->getClientBrowser()->getID());
    EXPECT_EQ("", value("SELECT ACTION_VALUE FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " + browser +
                        " AND RELATION_WEB_TIPOLOGY = 'USER_RELATION';"));
    EXPECT_EQ("0", value("SELECT MAX(ENABLE_FLAG) FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " + browser +
                         " AND RELATION_WEB_TIPOLOGY = 'REMOTABLE_LOGIC_IMPLICIT_RELATION';"));
    EXPECT_EQ(29, exchange(request("discovery", token, "\"context_id\":\"\"")).code());
}

// The IDs of the runner's own requests do not follow the C library's
// generator, which nothing seeds and a peer could so replay; their form is
// eight characters of one code below 128.
TEST(MessageIDs, ComeFromTheSecureGenerator) {
    char arguments[][16] = {"peerlink", "--noSSL"};
    char* argv[] = {arguments[0], arguments[1]};
    M2MClientHandler handler(2, argv);
    auto draw = [&handler] {
        std::string all;
        for (int i = 0; i < 16; ++i) {
            std::string id = handler.generateNewMessageID();
            EXPECT_EQ(8u, id.size());
            EXPECT_EQ(std::string(8, id[0]), id);
            EXPECT_LT(static_cast<unsigned char>(id[0]), 128);
            all += id;
        }
        return all;
    };
    std::srand(1);
    const std::string first = draw();
    std::srand(1);
    EXPECT_NE(first, draw());
}

}  // namespace
