// The session handler's command line: the four options it knows, how their
// values are read, and what it starts from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/peerlink/sessionfixture.h"

namespace {

using namespace sessiontest;

std::unique_ptr<M2MClientHandler> handlerFor(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "peerlink");
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    return std::unique_ptr<M2MClientHandler>(new M2MClientHandler(static_cast<int>(argv.size()), argv.data()));
}

TEST(CommandLine, OptionsAndTheirValues) {
    M2MScriptRunner record(false, 7, 1, false);
    ASSERT_EQ(0, record.insertOnDB());
    const std::string id = std::to_string(record.getID());
    const std::string port = std::to_string(freePort());
    struct Case {
        std::vector<std::string> arguments;
        int port;
        bool firstRun;
        bool tls;
        long runner;  // the runner's ID, -2 for none held
    };
    const Case cases[] = {
        {{"--listen-for-attach-on-port", port, "--id", id, "--noSSL"}, std::stoi(port), false, false,
         record.getID()},
        // "--id" in any case; the other options exactly as written.
        {{"--ID", id, "--NOSSL", "--First-Run", "--listen-for-attach-on-port", port}, std::stoi(port), false, true,
         record.getID()},
        // Values read as strtol reads them; an option standing last has none.
        {{"--listen-for-attach-on-port", " +" + port + "x", "--noSSL", "--listen-for-attach-on-port"},
         std::stoi(port), false, false, -2},
        {{"--noSSL", "--first-run", "--id", "-1", "--id"}, -1, true, false, -2},
        // A runner that cannot be read is held with ID -1; "--fd" and its number are ignored.
        {{"--noSSL", "--fd", "7", "--id", "99999"}, -1, false, false, -1},
        // The last value wins.
        {{"--noSSL", "--id", "99999", "--id", id}, -1, false, false, record.getID()},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& argument : c.arguments) {
            line += argument + " ";
        }
        SCOPED_TRACE(line);
        auto handler = handlerFor(c.arguments);
        EXPECT_EQ(c.port, handler->getPort());
        EXPECT_EQ(c.firstRun, handler->getFirstRun());
        EXPECT_EQ(c.tls, handler->isSSLEnabled());
        EXPECT_EQ(c.tls, handler->getSSLServerContext() != nullptr);
        EXPECT_EQ(c.runner, handler->getRunner() ? handler->getRunner()->getID() : -2);
        // Without a neighbour named by the runner, the session starts empty.
        ASSERT_NE(nullptr, handler->getNeighbour());
        EXPECT_EQ(-1, handler->getNeighbour()->getID());
        EXPECT_FALSE(handler->validAttachIsArrived());
        EXPECT_FALSE(handler->getSourceUID().empty());
    }
}

}  // namespace
