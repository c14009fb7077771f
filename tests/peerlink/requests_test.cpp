// The session requests: the session check of each, the action loop, the
// access rule on every object a request names, and the session that goes on
// after a restart of its runner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "m2mobjects/m2mclientbrowser.h"
#include "m2mobjects/m2mremotableobject.h"
#include "tests/peerlink/sessionfixture.h"

namespace {

using namespace sessiontest;
using libledger::sql_literal;

std::string discovery(const std::string& token, const std::string& context = "") {
    return request("discovery", token, "\"context_id\":" + quoted(context));
}
std::string registration(const std::string& token, const std::string& ids) {
    return request("register", token, "\"object_ids\":[" + ids + "]");
}
std::string unregistration(const std::string& token, const std::string& ids) {
    return request("unregister", token, "\"object_ids\":[" + ids + "]");
}
std::string action(long id, const std::string& item, const std::string& what, const std::string& value) {
    return "{\"id\":" + std::to_string(id) + ",\"items\":[{\"name\":" + quoted(item) + ",\"action\":" + quoted(what) +
           ",\"action_value\":" + quoted(value) + "}]}";
}
std::string doaction(const std::string& token, const std::string& objects) {
    return request("doaction", token, "\"objects\":[" + objects + "]");
}
std::string getstatus(const std::string& token, const std::string& ids) {
    std::string objects;
    size_t from = 0;
    while (from < ids.size()) {
        size_t comma = ids.find(',', from);
        std::string id = ids.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        objects += (objects.empty() ? "" : ",") + std::string("{\"id\":") + id + "}";
        from = comma == std::string::npos ? ids.size() : comma + 1;
    }
    return request("getstatus", token, "\"objects\":[" + objects + "]");
}

std::string currentValue(long id) {
    return value("SELECT CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID = " + sql_literal(id) + ";");
}

// The runner as a program of the build (bin/peerlink), started as the
// core service starts it from its record: resumed, without TLS, on a port
// of its own.  Its output goes to a file of the sandbox's /tmp.  Killed at
// the end of the test if it still runs.
class RunnerProgram {
public:
    RunnerProgram(long runnerID, int port)
        : port_(port), output_("/tmp/peerlink-" + std::to_string(runnerID) + ".out") {
        const char* build = std::getenv("M2M_BUILD_DIR");
        std::vector<std::string> arguments = {std::string(build != nullptr ? build : ".") + "/bin/peerlink",
                                              "--noSSL",
                                              "--listen-for-attach-on-port",
                                              std::to_string(port),
                                              "--id",
                                              std::to_string(runnerID)};
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~RunnerProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    RunnerProgram(const RunnerProgram&) = delete;
    RunnerProgram& operator=(const RunnerProgram&) = delete;

    // One connection carrying the datagram, and what came back before the
    // runner closed it.  The runner opens its port after its status line:
    // refused connections are tried again for at most 10 s.  A runner that
    // never answers fails the exchange in 10 s.
    Reply exchange(const std::string& bytes) {
        Reply reply;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int client = -1;
        for (;;) {
            client = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port_));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                break;
            }
            const int failure = errno;
            close(client);
            if (failure != ECONNREFUSED || std::chrono::steady_clock::now() > deadline || ended()) {
                ADD_FAILURE() << "the runner takes no connection on port " << port_ << "; its output:\n" << output();
                return reply;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const timeval wait = {10, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(client, bytes.data(), bytes.size(), 0));
        reply.text = readToEnd(client);
        close(client);
        return reply;
    }

    // Sends SIGTERM and waits for the end, for at most `bound`: its exit
    // code, or -1 when it still runs then or did not exit by itself.
    int terminate(std::chrono::milliseconds bound) {
        if (pid_ <= 0 || kill(pid_, SIGTERM) != 0) {
            return -1;
        }
        const auto deadline = std::chrono::steady_clock::now() + bound;
        do {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return -1;
    }

    std::string output() const {
        std::ifstream in(output_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    bool ended() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
        }
        return pid_ <= 0;
    }

    pid_t pid_ = -1;
    int port_;
    std::string output_;
};

class Requests : public SessionTest {};

// A neighbour whose row is disabled, or one that sends no token after its
// detach, fails the check of every request, each with its own code.
TEST_F(Requests, EveryRequestChecksTheSession) {
    const std::string token = attach(false);
    struct Case {
        std::string text;
        int code;
    };
    const Case disabled[] = {
        {discovery(token), 29}, {registration(token, "12"), 3}, {unregistration(token, "12"), 29},
        {doaction(token, action(12, "POWER", "ON", "1")), 29}, {getstatus(token, "12"), 11},
    };
    for (const Case& c : disabled) {
        Reply reply = exchange(c.text);
        EXPECT_EQ(c.code, reply.code()) << c.text;
        EXPECT_EQ("", reply.member("token"));
    }
    EXPECT_EQ("0", currentValue(13));

    enableNeighbour(handler->getNeighbour()->getID());
    Reply good = exchange(discovery(token));
    EXPECT_EQ(0, good.code());
    EXPECT_EQ(token, good.member("token"));
    for (const char* wrong : {"", "AAAAAAAAAAA=", " "}) {
        EXPECT_EQ(29, exchange(discovery(wrong)).code()) << wrong;
    }
    ASSERT_EQ(0, exchange(request("detach", token, "\"clearneighbour\":0")).code());
    EXPECT_EQ(29, exchange(discovery("")).code());
    EXPECT_EQ(29, exchange(discovery(token)).code());
}

TEST_F(Requests, ActionsStopAtTheFirstThatFails) {
    const std::string token = attach();
    ASSERT_EQ(0, exchange(registration(token, "12")).code());
    Reply reply = exchange(doaction(token, action(12, "POWER", "ON", "1") + "," + action(12, "NOPE", "ON", "1") +
                                               "," + action(12, "LEVEL", "SET", "50")));
    EXPECT_EQ(0, reply.result);
    EXPECT_EQ(16, reply.code());  // no element child of that name
    EXPECT_EQ("1", currentValue(13));
    EXPECT_EQ("0", currentValue(14));

    Reply none = exchange(request("doaction", token, "\"objects\":[]"));
    EXPECT_EQ(0, none.result);
    EXPECT_EQ(10, none.code());
    EXPECT_EQ(16, exchange(request("register", token, "")).code());
    EXPECT_EQ(16, exchange(request("getstatus", token, "")).code());
}

// The access rule of discovery holds for every object a register, doaction
// or getstatus names: the alarm (permission 2, related to m2muser's group),
// the gate (permission 2, related to no group), the boiler (permission -1)
// and the hidden lamp (not visible), for m2muser and for a user in no group.
TEST_F(Requests, EveryObjectRequestKeepsTheAccessRuleOfDiscovery) {
    const std::string token = attach();
    // Every object is cached once: the cache hands them out without a test.
    for (long id : {11L, 15L, 16L, 17L, 18L}) {
        M2MRemotableObject::getNewRemotableObject(id);
    }
    struct Case {
        long user;
        long object;
        bool allowed;
    };
    const Case cases[] = {
        {1, 11, true},  {1, 15, true},  {1, 16, false}, {1, 17, false}, {1, 18, false},
        {3, 11, true},  {3, 15, false}, {3, 16, false}, {3, 17, false}, {3, 18, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("user " + std::to_string(c.user) + ", object " + std::to_string(c.object));
        M2MClientBrowser browser(*handler->getClientBrowser());
        browser.setUser(c.user);
        handler->setClientBrowser(&browser);
        const std::string id = std::to_string(c.object);

        // A denied ID counts as one with no object (16); an allowed one registers.
        EXPECT_EQ(c.allowed ? 0 : 16, exchange(registration(token, id)).code());
        // A denied object is answered as one that does not exist (10); an
        // allowed object without element children acts on nobody (16).
        EXPECT_EQ(c.allowed ? 16 : 10, exchange(doaction(token, action(c.object, "POWER", "ON", "1"))).code());
        // A denied object is left out of the read and of the response.
        Reply status = exchange(getstatus(token, id));
        EXPECT_EQ(0, status.code());
        EXPECT_EQ(c.allowed, status.member("objects").find("\"id\":" + id) != std::string::npos)
            << status.member("objects");
        exchange(unregistration(token, id));
    }
    // Denied IDs among allowed ones are skipped alone.
    Reply mixed = exchange(getstatus(token, "16,11,17"));
    EXPECT_EQ(0, mixed.code());
    EXPECT_EQ("[{\"id\":11,\"type\":\"VESKOBJ\",\"current_value\":\"0\",\"name\":\"Ceiling light\"}]",
              mixed.member("objects"));
    Reply none = exchange(getstatus(token, "16,17"));
    EXPECT_EQ(0, none.code());
    EXPECT_EQ("[]", none.member("objects"));
}

// An ID beyond the int range names no object: not the one of its low 32 bits
// (4294967308 = 2^32 + 12, the dimmer), in none of the requests.
TEST_F(Requests, AnIDBeyondTheIntRangeNamesNoObject) {
    const std::string token = attach();
    ASSERT_EQ(0, exchange(registration(token, "12")).code());
    const long wide = (1L << 32) + 12;
    const std::string browser = sql_literal(handler->getClientBrowser()->getID());
    const std::string registrations = "SELECT COUNT(*) FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " + browser +
                                      " AND RELATION_WEB_TIPOLOGY = 'REMOTABLE_LOGIC_IMPLICIT_RELATION';";
    const std::string registered = value(registrations);
    const std::string level = currentValue(14);
    ASSERT_NE("77", level);

    EXPECT_EQ(10, exchange(doaction(token, action(wide, "LEVEL", "SET", "77"))).code());
    EXPECT_EQ(level, currentValue(14));
    EXPECT_EQ(16, exchange(unregistration(token, std::to_string(wide))).code());
    EXPECT_EQ(registered, value(registrations));
    EXPECT_EQ(16, exchange(registration(token, std::to_string(wide))).code());
    Reply status = exchange(getstatus(token, std::to_string(wide)));
    EXPECT_EQ(0, status.code());
    EXPECT_EQ("[]", status.member("objects"));
}

// Two neighbours, each with a runner and a client browser of its own, have
// registered the dimmer (12, with its element children 13 and 14).  One
// unregisters it: its own rows go, the other's stay, so that the other
// neighbour is still told of the dimmer's changes.
TEST_F(Requests, UnregisterRemovesOnlyTheNeighboursOwnRows) {
    const std::string first = attach();
    ASSERT_EQ(0, exchange(registration(first, "12")).code());
    const long firstBrowser = handler->getClientBrowser()->getID();

    startRunner();
    const std::string second = attach(true, OTHER_UID);
    ASSERT_EQ(0, exchange(request("register", second, "\"object_ids\":[12]", OTHER_UID)).code());
    const long secondBrowser = handler->getClientBrowser()->getID();
    ASSERT_NE(firstBrowser, secondBrowser);
    ASSERT_EQ("12 13 14 ", registrations(secondBrowser));

    Reply reply = exchange(request("unregister", second, "\"object_ids\":[12]", OTHER_UID));
    EXPECT_EQ(0, reply.code()) << reply.text;
    EXPECT_EQ("", registrations(secondBrowser));
    EXPECT_EQ("12 13 14 ", registrations(firstBrowser));
}

// Deleted in the web interface, the neighbour fails the session check at
// once, although the handler still holds the flag its row last had.
TEST_F(Requests, DeletedNeighbourFailsAtOnce) {
    const std::string token = attach();
    ASSERT_EQ(0, exchange(discovery(token)).code());
    run("DELETE FROM ORVLD_NEIGHBOUR WHERE ID = " + sql_literal(handler->getNeighbour()->getID()) + ";");
    EXPECT_EQ(29, exchange(discovery(token)).code());
    EXPECT_EQ(29, exchange(doaction(token, action(12, "POWER", "ON", "1"))).code());
}

// After a restart the runner resumes the session of the neighbour its record
// names: the neighbour's registrations are live again, so its actions work.
TEST_F(Requests, ResumedSessionCanAct) {
    const std::string token = attach();
    ASSERT_EQ(0, exchange(registration(token, "12")).code());
    // A new process: nothing is registered in its cache.
    for (long id : {12L, 13L, 14L}) {
        M2MRemotableObject::getNewRemotableObject(id)->setRegister(false);
    }
    restartRunner();
    ASSERT_TRUE(handler->validAttachIsArrived());
    ASSERT_NE(nullptr, handler->getClientBrowser());
    Reply reply = exchange(doaction(token, action(12, "LEVEL", "SET", "42")));
    EXPECT_EQ(0, reply.code()) << reply.text;
    EXPECT_EQ("42", currentValue(14));
}

// A resumed runner whose client browser row is gone counts as attached but
// fails every session check until an attach.
TEST_F(Requests, ResumedWithoutClientBrowserNeedsAnAttach) {
    const std::string token = attach();
    run("DELETE FROM ORVLD_OBJECT WHERE ID = " + sql_literal(handler->getClientBrowser()->getID()) + ";");
    restartRunner();
    EXPECT_TRUE(handler->validAttachIsArrived());
    EXPECT_EQ(nullptr, handler->getClientBrowser());
    EXPECT_EQ(29, exchange(discovery(token)).code());
    Reply reply = exchange(attachRequest());
    EXPECT_EQ(0, reply.code());
    EXPECT_EQ(0, exchange(discovery(reply.member("token"))).code());
}

// A runner started again from its record after its neighbour's row was
// deleted holds no session: it waits for a valid attach, as a first run
// does, and main ends it at its time-out with the deletes of what it holds.
// The attach of a new neighbour (which gets a client browser of its own)
// deletes the client browser that named the gone neighbour: its own row,
// its user relation and its registrations.  From then on the time-out no
// longer applies; the runner ends by that neighbour's clear-all, which
// deletes the runner's row and the new neighbour's rows, or by SIGTERM,
// which deletes nothing, so that its next start resumes the new session.
// SIGTERM is sent to the runner as the program it is (bin/peerlink),
// which must end with 0 at once, within seconds.
TEST_F(Requests, ResumedWithoutNeighbourWaitsForAnAttach) {
    enum class End { TimeOut, AttachThenClearAll, AttachThenTerminate };
    for (const End end : {End::TimeOut, End::AttachThenClearAll, End::AttachThenTerminate}) {
        SCOPED_TRACE(end == End::TimeOut              ? "the time-out"
                     : end == End::AttachThenClearAll ? "a new neighbour attaches, then clears all"
                                                      : "a new neighbour attaches, then SIGTERM");
        startRunner();
        const std::string token = attach();
        ASSERT_EQ(0, exchange(registration(token, "12")).code());
        const long browser = handler->getClientBrowser()->getID();
        run("DELETE FROM ORVLD_NEIGHBOUR WHERE ID = " + sql_literal(handler->getNeighbour()->getID()) + ";");
        restartRunner();
        EXPECT_FALSE(handler->validAttachIsArrived());
        EXPECT_EQ(nullptr, handler->getClientBrowser());
        EXPECT_EQ(29, exchange(discovery(token)).code());
        // Its row, its user relation and the registrations of 12, 13 and 14.
        ASSERT_EQ("1 4", browserRows(browser));

        long otherBrowser = -1;
        std::string other;
        if (end == End::TimeOut) {
            // What main does at the time-out, which it tests only while no
            // valid attach has arrived.
            EXPECT_EQ(0, handler->deleteFromDB());
        } else {
            // The runner that SIGTERM ends is the program, started again
            // from its record as the handler above was.
            std::unique_ptr<RunnerProgram> program;
            if (end == End::AttachThenTerminate) {
                handler.reset();
                program.reset(new RunnerProgram(runnerID, freePort()));
            }
            auto served = [&](const std::string& bytes) {
                return program ? program->exchange(bytes) : exchange(bytes);
            };
            Reply reply = served(attachRequest(OTHER_UID));
            ASSERT_EQ(0, reply.code()) << reply.text << (program ? program->output() : "");
            other = reply.member("token");
            const long otherNeighbour =
                std::stol(value("SELECT ID FROM ORVLD_NEIGHBOUR WHERE HOST_UID = " + sql_literal(OTHER_UID) + ";"));
            M2MClientBrowser found;
            ASSERT_TRUE(found.searchOnDBByNeighbourID(false, otherNeighbour));
            otherBrowser = found.getID();
            EXPECT_NE(browser, otherBrowser);
            if (!program) {
                EXPECT_TRUE(handler->validAttachIsArrived());
                ASSERT_NE(nullptr, handler->getClientBrowser());
                EXPECT_EQ(otherBrowser, handler->getClientBrowser()->getID());
            }
            enableNeighbour(otherNeighbour);
            ASSERT_EQ(0, served(request("register", other, "\"object_ids\":[12]", OTHER_UID)).code());
            if (end == End::AttachThenClearAll) {
                Reply cleared = exchange(request("detach", other, "\"clearneighbour\":1", OTHER_UID));
                EXPECT_EQ(0, cleared.code()) << cleared.text;
                EXPECT_EQ(M2MClientHandler::RESULT_SESSION_CLEARED, cleared.result);
            } else {
                // It ends at once (in milliseconds); one that went on
                // serving fails here, not at the test's time limit.
                EXPECT_EQ(0, program->terminate(std::chrono::seconds(5)))
                    << "SIGTERM did not end the runner with 0 within 5 s; its output:\n"
                    << program->output();
            }
        }
        EXPECT_EQ("0 0", browserRows(browser)) << "the gone neighbour's client browser";
        const bool kept = end == End::AttachThenTerminate;
        EXPECT_EQ(kept ? "1" : "0",
                  value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";"))
            << "the runner's row";
        if (otherBrowser < 0) {
            continue;
        }
        EXPECT_EQ(kept ? "1 4" : "0 0", browserRows(otherBrowser)) << "the new neighbour's client browser";
        EXPECT_EQ(kept ? "1" : "0",
                  value("SELECT COUNT(*) FROM ORVLD_NEIGHBOUR WHERE HOST_UID = " + sql_literal(OTHER_UID) + ";"));
        if (kept) {
            // The core service starts the runner again: the new session,
            // whose token is still good.
            restartRunner();
            EXPECT_TRUE(handler->validAttachIsArrived());
            ASSERT_NE(nullptr, handler->getClientBrowser());
            EXPECT_EQ(otherBrowser, handler->getClientBrowser()->getID());
            Reply resumed = exchange(request("discovery", other, "\"context_id\":\"\"", OTHER_UID));
            EXPECT_EQ(0, resumed.code()) << resumed.text;
            EXPECT_EQ(other, resumed.member("token"));
            // Cleared, so that the next case starts with no neighbour of that UID.
            EXPECT_EQ(0, handler->deleteFromDB());
        }
    }
}

}  // namespace
