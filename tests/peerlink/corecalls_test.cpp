// The core service's calls and the changestatus pushed to the neighbour, and
// the message IDs of the runner's own requests.
#include <gtest/gtest.h>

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
    const std::string msgID = pushed.member("msg_id");
    EXPECT_TRUE(msgID.empty() || msgID == std::string(8, msgID[0])) << msgID;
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

TEST_F(CoreCalls, ClosedNeighbourPortGivesSixAndTheRunnerGoesOn) {
    const int closed = freePort();
    const std::string token = attach(true, NEIGHBOUR_UID, closed);
    LogCapture log;
    EXPECT_EQ(6, call("CHANGESTATUS", "12"));
    EXPECT_TRUE(log.contains("m2mclienthandler->changeStatus error opening socket to address <127.0.0.1> and port <" +
                             std::to_string(closed) + ">"));
    EXPECT_EQ(0, exchange(request("getstatus", token, "\"objects\":[{\"id\":12}]")).code());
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
