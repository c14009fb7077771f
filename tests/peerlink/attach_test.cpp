// Attach and detach: the states of a session and what each operation does in
// them, the refusals, and the rules that keep a failed attach from touching
// anything, stored or in memory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "libnucleus/libnucleus.h"
#include "peerlink/m2mdetachrequestdatagram.h"
#include "tests/peerhub/logcapture.h"
#include "tests/peerlink/sessionfixture.h"

namespace {

using namespace sessiontest;
using libledger::sql_literal;

int loginRequests() {
    std::ifstream log(CORE_REQUESTS_LOG);
    std::string line;
    int count = 0;
    while (std::getline(log, line)) {
        count += line.rfind("SERVICE_LOGIN\t", 0) == 0 ? 1 : 0;
    }
    return count;
}

std::string detachRequest(const std::string& token, bool clear, const std::string& source = NEIGHBOUR_UID) {
    return request("detach", token, std::string("\"clearneighbour\":") + (clear ? "1" : "0"), source);
}

std::string discoveryRequest(const std::string& token) {
    return request("discovery", token, "\"context_id\":\"\"");
}

class Attach : public SessionTest {
protected:
    void TearDown() override { setAttachFlag("1"); }

    long neighbourID() { return handler->getNeighbour() ? handler->getNeighbour()->getID() : -1; }
    std::string storedToken(long browserID) {
        return value("SELECT ACTION_VALUE FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " + sql_literal(browserID) +
                     " AND RELATION_WEB_TIPOLOGY = 'USER_RELATION';");
    }
};

// The three states of a session and the three operations.  Each row starts a
// runner of its own for a neighbour of its own.
TEST_F(Attach, StatesOfTheSession) {
    enum State { NoNeighbour, RecordedWithoutToken, Attached };
    enum Operation { AttachAgain, PlainDetach, ClearAll };
    struct Case {
        State state;
        Operation operation;
        int result;  // the handler's result
        int replied; // the response's "result"
    };
    const Case cases[] = {
        {NoNeighbour, AttachAgain, 0, 0},       {NoNeighbour, PlainDetach, 11, 11},
        {NoNeighbour, ClearAll, 11, 11},        {RecordedWithoutToken, AttachAgain, 0, 0},
        {RecordedWithoutToken, PlainDetach, 11, 11}, {RecordedWithoutToken, ClearAll, 11, 11},
        {Attached, AttachAgain, 0, 0},          {Attached, PlainDetach, 0, 0},
        {Attached, ClearAll, 39, 0},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row));
        const std::string uid = "02:00:00:00:01:" + std::to_string(10 + row++);
        startRunner();
        std::string token;
        if (c.state != NoNeighbour) {
            Reply reply = exchange(attachRequest(uid));
            ASSERT_EQ(0, reply.result);
            enableNeighbour(neighbourID());
            token = reply.member("token");
        }
        if (c.state == RecordedWithoutToken) {
            ASSERT_EQ(0, exchange(detachRequest(token, false, uid)).result);
        }
        if (c.state == Attached) {
            ASSERT_EQ(0, exchange(request("register", token, "\"object_ids\":[12]", uid)).code());
        }
        const long browserID = handler->getClientBrowser() ? handler->getClientBrowser()->getID() : -1;
        const long recorded = neighbourID();

        Reply reply;
        if (c.operation == AttachAgain) {
            reply = exchange(attachRequest(uid));
        } else {
            reply = exchange(detachRequest(token, c.operation == ClearAll, uid));
        }
        EXPECT_EQ(c.result, reply.result);
        EXPECT_EQ(c.replied, reply.code()) << reply.text;
        if (c.operation == AttachAgain) {
            // A new token replaces the old one, stored and sent back.
            std::string fresh = reply.member("token");
            EXPECT_EQ(12u, fresh.size());
            EXPECT_NE(token, fresh);
            EXPECT_EQ(fresh, storedToken(handler->getClientBrowser()->getID()));
            EXPECT_TRUE(handler->validAttachIsArrived());
            // The registrations of the session go on under the new token.
            EXPECT_EQ(c.state == Attached ? "12 13 14 " : "", registrations(handler->getClientBrowser()->getID()));
        } else {
            EXPECT_EQ("", reply.member("token"));
        }
        if (c.state == Attached && c.operation == PlainDetach) {
            EXPECT_EQ("", storedToken(browserID));
            EXPECT_EQ("", registrations(browserID));
            EXPECT_EQ("OFFLINE", value("SELECT HOST_STATUS FROM ORVLD_NEIGHBOUR WHERE ID = " + sql_literal(recorded) + ";"));
            EXPECT_TRUE(handler->validAttachIsArrived());
            EXPECT_FALSE(handler->hasClearedSession());
            // The token is gone: the session check fails from now on.
            EXPECT_EQ(29, exchange(discoveryRequest(token)).code());
        }
        if (c.state == Attached && c.operation == ClearAll) {
            EXPECT_EQ("0", value("SELECT COUNT(*) FROM ORVLD_NEIGHBOUR WHERE ID = " + sql_literal(recorded) + ";"));
            EXPECT_EQ("0", value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID IN (" + sql_literal(browserID) + ", " +
                                 sql_literal(runnerID) + ");"));
            EXPECT_EQ("0", value("SELECT COUNT(*) FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " +
                                 sql_literal(browserID) + ";"));
            EXPECT_EQ(nullptr, handler->getNeighbour());
            EXPECT_EQ(nullptr, handler->getRunner());
        } else if (c.operation == ClearAll) {
            EXPECT_EQ("1", value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";"));
        }
    }
}

TEST_F(Attach, FirstAttachRecordsTheNeighbourDisabledAndTiesTheSessionToIt) {
    Reply reply = exchange(attachRequest(NEIGHBOUR_UID, "m2muser", PASSWORD, "127.0.0.1", 47000, "my tag"));
    ASSERT_EQ(0, reply.result);
    const long id = neighbourID();
    ASSERT_GE(id, 100);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"my tag", "127.0.0.1", "47000", "ONLINE", "0", "0"}}),
              rows("SELECT HOST_NAME, HOST_IP_ADDRESS, HOST_PORT, HOST_STATUS, ENABLE_FLAG, USE_SSL FROM "
                   "ORVLD_NEIGHBOUR WHERE HOST_UID = " + sql_literal(NEIGHBOUR_UID) + ";"));
    const std::string tie = "neighbour_id=" + std::to_string(id);
    EXPECT_NE(std::string::npos,
              value("SELECT OPTIONALP FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";").find(tie));
    EXPECT_EQ(tie, value("SELECT OPTIONALP FROM ORVLD_OBJECT WHERE ID = " +
                         sql_literal(handler->getClientBrowser()->getID()) + ";"));
    EXPECT_EQ(reply.member("token"), storedToken(handler->getClientBrowser()->getID()));
    // The stored command line lost "--first-run" at the start.
    EXPECT_EQ(std::string::npos,
              value("SELECT MSP FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";").find("--first-run"));
    // Disabled: the token is good, but the session check fails.
    EXPECT_EQ(29, exchange(discoveryRequest(reply.member("token"))).code());
}

// Who may attach.  With a neighbour recorded by this runner only that
// neighbour (its "source") is served, whatever the flag says; without one,
// anyone while attaching is enabled, no one while it is not, also a
// neighbour that another runner knows.  A refused attach gets no response
// and changes nothing.  A served one records the address its connection
// came from, not one it announces off its link, for the neighbour and its
// client browser alike.
TEST_F(Attach, WhoMayAttachAndTheAddressRecorded) {
    struct Case {
        bool recorded;    // this runner has recorded a neighbour
        bool sameSource;  // the attach names that neighbour (without one: a neighbour another runner knows)
        bool enabled;     // the attach-enable flag is "1"
        bool served;
        const char* from;  // the address the attach connects from
    };
    const Case cases[] = {
        {false, false, true, true, "127.0.0.1"},   {false, true, true, true, "10.77.0.1"},
        {false, false, false, false, "127.0.0.1"}, {false, true, false, false, "10.77.0.1"},
        {true, true, true, true, "10.77.0.1"},     {true, false, true, false, "10.77.0.1"},
        {true, true, false, true, "127.0.0.1"},    {true, false, false, false, "127.0.0.1"},
    };
    const std::string announced = "192.0.2.9";
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row));
        const std::string known = "02:00:00:00:04:" + std::to_string(10 + row);
        const std::string stranger = "02:00:00:00:05:" + std::to_string(10 + row++);
        setAttachFlag("1");
        startRunner();
        if (c.recorded) {
            ASSERT_EQ(0, exchange(attachRequest(known), Finish::Keep, "127.0.0.1").result);
        } else if (c.sameSource) {
            ASSERT_EQ(0, exchange(attachRequest(known), Finish::Keep, "127.0.0.1").result);
            startRunner();
        }
        setAttachFlag(c.enabled ? "1" : "0");
        const std::string source = c.sameSource ? known : stranger;
        const std::string before = sessionRows();

        Reply reply =
            exchange(attachRequest(source, "m2muser", PASSWORD, announced, 47001), Finish::Keep, c.from);
        if (!c.served) {
            EXPECT_EQ(29, reply.result);
            EXPECT_FALSE(reply.answered());
            EXPECT_EQ(before, sessionRows());
            continue;
        }
        EXPECT_EQ(0, reply.result);
        EXPECT_EQ(12u, reply.member("token").size()) << reply.text;
        EXPECT_EQ(c.from, value("SELECT HOST_IP_ADDRESS FROM ORVLD_NEIGHBOUR WHERE HOST_UID = " +
                                sql_literal(source) + ";"));
        ASSERT_NE(nullptr, handler->getClientBrowser());
        EXPECT_EQ(c.from, value("SELECT MSP FROM ORVLD_OBJECT WHERE ID = " +
                                sql_literal(handler->getClientBrowser()->getID()) + ";"));
    }
}

// Attaching counts as enabled only with the flag "1": missing, "0" and "1 "
// keep a runner without a neighbour from recording one.
TEST_F(Attach, EveryFlagButOneKeepsAttachingDisabled) {
    for (const char* flag : {static_cast<const char*>(nullptr), "0", "1 "}) {
        SCOPED_TRACE(flag ? flag : "no flag");
        startRunner();
        setAttachFlag(flag);
        const std::string before = sessionRows();
        Reply reply = exchange(attachRequest());
        EXPECT_EQ(29, reply.result);
        EXPECT_FALSE(reply.answered());
        EXPECT_EQ(before, sessionRows());
    }
}

// One runner serves a neighbour: a valid attach has the core service stop
// every other runner recorded for the same neighbour and deletes its row,
// and leaves the runners of other neighbours alone.
TEST_F(Attach, ValidAttachStopsTheNeighboursOtherRunners) {
    attach();
    const long earlier = runnerID;
    startRunner();
    attach(true, OTHER_UID);
    const long othersRunner = runnerID;

    startRunner();
    ASSERT_EQ(0, exchange(attachRequest()).result);
    EXPECT_EQ(1, quitRequests(earlier));
    EXPECT_EQ("0", value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(earlier) + ";"));
    for (long untouched : {othersRunner, runnerID}) {
        EXPECT_EQ(0, quitRequests(untouched)) << untouched;
        EXPECT_EQ("1", value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(untouched) + ";"))
            << untouched;
    }
}

TEST_F(Attach, CommunicationModeTwoIsRefusedWithoutAnswer) {
    attach();
    const std::string before = sessionRows();
    Reply reply = exchange(attachRequest(NEIGHBOUR_UID, "m2muser", PASSWORD, "127.0.0.1", 0, "neighbour", 2));
    EXPECT_EQ(4, reply.result);
    EXPECT_FALSE(reply.answered());
    EXPECT_EQ(before, sessionRows());
}

// Anyone can reach a fresh runner and name a known neighbour's UID.  A failed
// login must leave that neighbour's records alone, and so must the attach
// time-out that follows, which deletes what the runner holds.
TEST_F(Attach, FailedAttachWithAKnownNeighboursUIDChangesNothing) {
    const std::string token = attach();
    ASSERT_EQ(0, exchange(request("register", token, "\"object_ids\":[12]")).code());
    const long victim = neighbourID();
    const long victimBrowser = handler->getClientBrowser()->getID();
    const long victimRunner = runnerID;

    startRunner();
    const std::string before = sessionRows();
    Reply reply = exchange(attachRequest(NEIGHBOUR_UID, "m2muser", "wrong password"));
    EXPECT_EQ(29, reply.result);
    EXPECT_EQ(29, reply.code());
    EXPECT_EQ("", reply.member("token"));
    EXPECT_EQ(before, sessionRows());
    EXPECT_EQ(-1, neighbourID());
    EXPECT_EQ(nullptr, handler->getClientBrowser());
    EXPECT_FALSE(handler->validAttachIsArrived());

    // What main does at the time-out: only this runner's own row goes.
    EXPECT_EQ(0, handler->deleteFromDB());
    EXPECT_EQ("0", value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";"));
    EXPECT_EQ("1", value("SELECT COUNT(*) FROM ORVLD_NEIGHBOUR WHERE ID = " + sql_literal(victim) + ";"));
    EXPECT_EQ("2", value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID IN (" + sql_literal(victimBrowser) + ", " +
                         sql_literal(victimRunner) + ");"));
    EXPECT_EQ(token, storedToken(victimBrowser));
    EXPECT_EQ("3", value("SELECT COUNT(*) FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " +
                         sql_literal(victimBrowser) + " AND RELATION_WEB_TIPOLOGY = "
                         "'REMOTABLE_LOGIC_IMPLICIT_RELATION';"));
}

// A mistyped password leaves no user behind: the next attach, with the right
// one, succeeds.
TEST_F(Attach, MistypedPasswordCanBeCorrected) {
    const char* const uid = "02:00:00:00:02:01";
    EXPECT_EQ(29, exchange(attachRequest(uid, "m2muser", "m2mpas")).code());
    EXPECT_EQ(29, exchange(attachRequest(uid, "nobody", PASSWORD)).code());
    EXPECT_EQ("0", value("SELECT COUNT(*) FROM ORVLD_NEIGHBOUR WHERE HOST_UID = " + sql_literal(uid) + ";"));
    EXPECT_EQ(0, exchange(attachRequest(uid)).code());
}

// What the log keeps of the address a neighbour attaches from, after a try
// of that address within the minute has used up its lines (a host's lines
// are written for one connection of its address a minute).  A neighbour
// that has proved who it is, by its password, is written all the same,
// with the count of what its connection had left out; the program's own
// failures, a core service out of reach or a statement that fails, are
// written whatever host's step they happen in.
TEST_F(Attach, TheLogKeepsAValidAttachAndTheProgramsOwnFailures) {
    const std::string trusted = "m2mclienthandler->didReceiveCustomGatewayData 1 lines of this connection of "
                                "address <127.0.0.1> left out before its peer proved who it is";
    const std::string pushes = "m2mclienthandler->handleAttachRequest pushes go to the source address <127.0.0.1>, "
                               "not to the announced address <127.0.0.2>: it is a loopback address";
    enum Fault { None, CoreOutOfReach, FlagUnread };
    struct Case {
        const char* name;
        std::string earlier;                // the first try, from the same address
        Fault fault;                        // during the attach
        int code;                           // the attach's answer
        std::vector<std::string> expected;  // lines the log holds, in this order
    };
    const Case cases[] = {
        {"junk, then a valid attach", "x", None, 0, {trusted, pushes}},
        {"a mistyped password, then the right one", attachRequest("02:00:00:00:04:02", "m2muser", "wrong"), None, 0,
         {trusted, pushes}},
        {"junk, then an attach with the core service out of reach", "x", CoreOutOfReach, 29,
         {"Ordanutil->ordan_request error opening socket Ordan clientside for function 'SERVICE_LOGIN'",
          "m2mclienthandler->checkUsernameAndPasswordValidity( <SERVICE_LOGIN> ) error: username and password not "
          "valid [ error code -1 ]"}},
        {"junk, then an attach whose flag cannot be read", "x", FlagUnread, 13,
         {"M2Mutil->m2m_attachlisteningisenabled query error from tarn server"}},
    };
    const std::string coreSocket = libnucleus::CORE_SERVICE_SOCKET_PATH;
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startRunner();  // a log of its own, which has seen no address
        const std::string uid = "02:00:00:00:04:0" + std::to_string(++row);
        LogCapture log;
        exchange(c.earlier);
        const size_t before = LogCapture::lines().size();
        ASSERT_GT(before, 0u) << "the first try wrote nothing";
        if (c.fault == CoreOutOfReach) {
            ASSERT_EQ(0, std::rename(coreSocket.c_str(), (coreSocket + ".away").c_str()));
        } else if (c.fault == FlagUnread) {
            std::ofstream("/tmp/standin/dbmanager.failures") << "1 FROM ORVL_M2M_CONFIGURATION\n";
        }
        const int code = exchange(attachRequest(uid, "m2muser", PASSWORD, "127.0.0.2")).code();
        if (c.fault == CoreOutOfReach) {
            ASSERT_EQ(0, std::rename((coreSocket + ".away").c_str(), coreSocket.c_str()));
        }
        std::remove("/tmp/standin/dbmanager.failures");
        EXPECT_EQ(c.code, code);
        // The lines the attach wrote, each expected one found after the one
        // before it.
        const std::vector<std::string> lines(LogCapture::lines().begin() + static_cast<long>(before),
                                             LogCapture::lines().end());
        size_t at = 0;
        for (const std::string& expected : c.expected) {
            while (at < lines.size() && lines[at].find(expected) == std::string::npos) {
                ++at;
            }
            EXPECT_LT(at, lines.size()) << "missing: " << expected;
        }
        if (c.code != 0) {
            // A refused or failed attach proved nothing: its own lines stay
            // left out, as the host's.
            for (const std::string& line : lines) {
                EXPECT_EQ(std::string::npos, line.find("m2mclienthandler->handleAttachRequest")) << line;
            }
        }
    }
}

// A text that the database manager cannot carry is refused before the login
// and before anything is stored.
TEST_F(Attach, UnstorableTextIsRefusedBeforeTheLogin) {
    const std::string before = sessionRows();
    const int logins = loginRequests();
    for (const char* tag : {"tag,with comma", "tag\nwith line feed"}) {
        Reply reply = exchange(attachRequest(NEIGHBOUR_UID, "m2muser", PASSWORD, "127.0.0.1", 0, tag));
        EXPECT_EQ(13, reply.result);
        EXPECT_EQ(13, reply.code());
    }
    EXPECT_EQ(before, sessionRows());
    EXPECT_EQ(logins, loginRequests());
}

// Whatever a refused attach carries, no log line it causes holds a control
// byte: the peer's texts cannot start a log line of their own.
TEST_F(Attach, RefusedAttachLeavesNoControlByteInTheLog) {
    LogCapture log;
    const std::string forged = "m2muser\n<1> tarnlib forged\x1b[0m";
    // A new neighbour's name read by name, and a known neighbour's refused.
    exchange(attachRequest("02:00:00:00:03:01", forged, "wrong"));
    exchange(attachRequest(NEIGHBOUR_UID, forged, "wrong"));
    exchange(attachRequest("02:00\r\n:03", forged, PASSWORD, "127.0.0.1", 0, "tag,\n"));
    exchange(request("n\nope", "", ""));
    ASSERT_FALSE(LogCapture::lines().empty());
    for (const std::string& line : LogCapture::lines()) {
        for (char c : line) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
        }
    }
}

// A neighbour that now attaches from the address another neighbour attached
// from gets a client browser of its own, not the other's.
TEST_F(Attach, BrowserFoundByAddressMustNotBeAnotherNeighbours) {
    attach();
    const long first = handler->getClientBrowser()->getID();
    const std::string firstRow = value("SELECT OPTIONALP FROM ORVLD_OBJECT WHERE ID = " + sql_literal(first) + ";");

    startRunner();
    Reply reply = exchange(attachRequest(OTHER_UID));
    ASSERT_EQ(0, reply.result);
    ASSERT_NE(nullptr, handler->getClientBrowser());
    EXPECT_NE(first, handler->getClientBrowser()->getID());
    EXPECT_EQ(firstRow, value("SELECT OPTIONALP FROM ORVLD_OBJECT WHERE ID = " + sql_literal(first) + ";"));
    EXPECT_EQ(std::to_string(neighbourID()), handler->getClientBrowser()->getOption("neighbour_id"));
}

// A clear-all detach that passed the session check ends the runner, also when
// its response cannot be written: its records are gone (or some of them).
TEST_F(Attach, ClearAllEndsTheSessionWhateverTheWriteGave) {
    const std::string token = attach();
    ASSERT_EQ(0, exchange(discoveryRequest(token)).code());  // the enabled row read again
    M2MDetachRequestDatagram detach(detachRequest(token, true));
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    close(pair[1]);  // the neighbour has gone: the response cannot be written
    EXPECT_EQ(6, handler->handleDetachRequest(&detach, pair[0]));
    close(pair[0]);
    EXPECT_TRUE(handler->hasClearedSession());
    EXPECT_EQ(0, handler->getClearAllResult());
    EXPECT_EQ("0", value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";"));

    // The client browser is not stored, so its deletion fails: the session is
    // cleared all the same, with that result for main to end on.
    startRunner();
    const std::string second = attach();
    M2MClientBrowser unstored(*handler->getClientBrowser());
    unstored.setID(-1);
    handler->setClientBrowser(&unstored);
    Reply reply = exchange(detachRequest(second, true));
    EXPECT_EQ(15, reply.code());
    EXPECT_EQ(15, reply.result);
    EXPECT_TRUE(handler->hasClearedSession());
    EXPECT_EQ(15, handler->getClearAllResult());
    EXPECT_EQ(nullptr, handler->getNeighbour());
}

}  // namespace
