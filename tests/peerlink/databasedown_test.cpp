// The session requests and the pushes while the database manager is down: a
// statement that fails is answered 13, never as success (a discovery of no
// objects) nor as "no such object" (10 or 16), and a push whose access check
// fails is not sent, nor answered as sent.  Started again, the database
// serves the same session as before.
//
// The database stand-in of tests/sandbox/with-standins is stopped by its
// process ID; the test then starts one of its own on the same database file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "libportal/callfromcoreparameters.h"
#include "tests/peerhub/logcapture.h"
#include "tests/peerlink/pushport.h"
#include "tests/peerlink/sessionfixture.h"
#include "tests/standins_db/standin_process.h"

namespace {

using namespace sessiontest;

const char* const STANDIN_PID_FILE = "/tmp/standin/dbmanager.pid";
const char* const DATABASE_FILE = "/tmp/standin/orvl.db";

bool databaseAnswers() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(libledger::DB_MANAGER_PORT));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answers = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (answers && strata_is_self_connect(probe)) {
        // The connect was given the port itself as its source port and met
        // itself: nothing listens.  Reset, so that no TIME_WAIT keeps the
        // stand-in from binding the port again.
        const linger reset = {1, 0};
        setsockopt(probe, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        answers = false;
    }
    close(probe);
    return answers;
}

class DatabaseDown : public SessionTest {
protected:
    // Stops the database stand-in (the sandbox's first, then the test's own)
    // and waits until its port refuses connections.
    void stopDatabase() {
        if (restarted) {
            restarted->stop();
            restarted.reset();
        } else {
            long pid = 0;
            std::ifstream(STANDIN_PID_FILE) >> pid;
            ASSERT_GT(pid, 0) << STANDIN_PID_FILE;
            ASSERT_EQ(0, kill(static_cast<pid_t>(pid), SIGTERM));
        }
        for (int i = 0; i < 1000 && databaseAnswers(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(databaseAnswers());
    }

    void startDatabase() {
        restarted.reset(new standintest::StandinProcess(DATABASE_FILE, "/tmp/standin/dbmanager-again.log",
                                                        {libledger::DB_MANAGER_PORT, 45169}, false));
        ASSERT_TRUE(restarted->started()) << restarted->log();
    }

    // The core service's call that the dimmer changed.
    int dimmerChanged() {
        callfromcoreparametersnamespace::CallFromCoreParameters call(7, "127.0.0.1", "CHANGESTATUS", "12",
                                                                     "NO-PAYLOAD", "NO-OPTIONALS");
        return handler->didReceiveCallFromCore(nullptr, &call);
    }

    std::unique_ptr<standintest::StandinProcess> restarted;
};

TEST_F(DatabaseDown, EveryRequestAnswersThirteenUntilTheDatabaseIsBack) {
    PushPort neighbour;
    const std::string token = attach(true, NEIGHBOUR_UID, neighbour.port);
    ASSERT_EQ(0, exchange(request("register", token, "\"object_ids\":[12]")).code());
    const std::string action = "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"LEVEL\",\"action\":\"SET\","
                               "\"action_value\":\"30\"}]}]";
    struct Case {
        const char* name;
        std::string text;
        int code;         // with the database up: filled in by the first round
        std::string ids;  // the objects listed, likewise
    };
    Case cases[] = {
        {"discovery", request("discovery", token, "\"context_id\":\"10\""), -1, ""},
        {"register", request("register", token, "\"object_ids\":[15]"), -1, ""},
        {"unregister", request("unregister", token, "\"object_ids\":[15]"), -1, ""},
        {"doaction", request("doaction", token, action), -1, ""},
        {"getstatus", request("getstatus", token, "\"objects\":[{\"id\":12}]"), -1, ""},
    };
    for (Case& c : cases) {
        Reply reply = exchange(c.text);
        c.code = reply.code();
        c.ids = idsOf(reply.member("objects"));
        EXPECT_EQ(0, c.code) << c.name << ": " << reply.text;
    }
    EXPECT_EQ("11 12 15 ", cases[0].ids);
    EXPECT_EQ("12 ", cases[4].ids);
    EXPECT_EQ(10, dimmerChanged());
    EXPECT_NE("<none>", neighbour.take());

    ASSERT_NO_FATAL_FAILURE(stopDatabase());
    for (const Case& c : cases) {
        Reply reply = exchange(c.text);
        EXPECT_EQ(13, reply.code()) << c.name << ": " << reply.text;
        EXPECT_EQ(token, reply.member("token")) << c.name;
        EXPECT_EQ("", idsOf(reply.member("objects"))) << c.name;
    }
    // An ID that no request has loaded yet: its load cannot tell the failure
    // from a missing object, the access check can.
    EXPECT_EQ(13, exchange(request("unregister", token, "\"object_ids\":[17]")).code());
    {
        // The push is not sent, and the call does not pass for a sent one.
        LogCapture log;
        EXPECT_EQ(13, dimmerChanged());
        EXPECT_EQ("<none>", neighbour.take());
        EXPECT_TRUE(log.contains("m2mclienthandler->changeStatus error: the access check of object with ID <12> "
                                 "failed in the database, nothing is sent"));
    }

    ASSERT_NO_FATAL_FAILURE(startDatabase());
    for (const Case& c : cases) {
        Reply reply = exchange(c.text);
        EXPECT_EQ(c.code, reply.code()) << c.name << ": " << reply.text;
        EXPECT_EQ(c.ids, idsOf(reply.member("objects"))) << c.name;
    }
    EXPECT_EQ(10, dimmerChanged());
    EXPECT_NE("<none>", neighbour.take());
}

}  // namespace
