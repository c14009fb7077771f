// M2MScriptRunner against the database and core-service stand-ins.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libledger/libledger.h"
#include "m2mobjects/m2mscriptrunner.h"

namespace {

const char* const kCoreRequests = "/tmp/standin/core-requests.log";

std::unique_ptr<libledger::db_request> sql(const std::string& statement) {
    std::unique_ptr<libledger::db_request> request(new libledger::db_request(45168, statement.c_str()));
    // A null error text means success. The message is built only when the check fails, so the text
    // streamed there is not null.
    EXPECT_EQ(request->get_last_error(), nullptr) << statement << ": " << request->get_last_error();
    return request;
}

// The one value of a one-row, one-column select; "<none>" without a row.
std::string selectOne(const std::string& statement) {
    auto request = sql(statement);
    // The marker keeps a missing row apart from a row whose value is an empty text.
    if (request->get_rows_num() < 1 || request->field_values.empty()) {
        return "<none>";
    }
    return request->field_values.begin()->second;
}

bool rowExists(long id) {
    return selectOne("SELECT COUNT(*) AS N FROM ORVLD_OBJECT WHERE ID=" + libledger::sql_literal(id) + ";") == "1";
}

// The core stand-in's request log lines whose object ID parameter is the given ID.
std::vector<std::string> coreRequestsFor(long id) {
    std::vector<std::string> found;
    // If the log does not exist yet, the loop ends at once and the result is empty, the same as
    // for no requests.
    std::ifstream log(kCoreRequests);
    // The tabs on both sides make the ID match as a whole field: 21 is not found in a line for
    // 121.
    const std::string marker = "\t" + std::to_string(id) + "\t";
    for (std::string line; std::getline(log, line);) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind("SERVICE_RUNONELEMENT\t", 0) == 0 && line.find(marker) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// The full expected line, compared for equality, so a change in the order or number of the fields
// fails the tests. Session, ID and action are the parts that vary.
std::string runonelement(const std::string& session, long id, const std::string& action) {
    return "SERVICE_RUNONELEMENT\t127.0.0.1\t" + session + "\t" + std::to_string(id) + "\t" + action +
           "\tNO-PAYLOAD\tNO-OPTIONALS\tNO-HASHCODE\tCOMMANDLINETOOL";
}

long insertRunner(const std::string& command, const std::string& optionals) {
    // The local object goes away on return but its row stays, and the ID is all that callers need
    // to load it again.
    M2MScriptRunner runner(command, optionals);
    EXPECT_EQ(runner.insertOnDB(), 0);
    return runner.getID();
}

}  // namespace

TEST(ScriptRunner, CommandLineForAnAttachPort) {
    struct Case {
        bool firstRun, ssl;
        const char* command;
    } cases[] = {
        {true, false, "/usr/local/bin/peerlink --first-run --noSSL --fd 7 --listen-for-attach-on-port 40875"},
        {true, true, "/usr/local/bin/peerlink --first-run --fd 7 --listen-for-attach-on-port 40875"},
        {false, false, "/usr/local/bin/peerlink --noSSL --fd 7 --listen-for-attach-on-port 40875"},
        {false, true, "/usr/local/bin/peerlink --fd 7 --listen-for-attach-on-port 40875"},
    };
    for (const Case& c : cases) {
        // The arguments are first run, descriptor, port and SSL. SSL is the default on the command
        // line, so it is the false value that adds a parameter.
        M2MScriptRunner runner(c.firstRun, 7, 40875, c.ssl);
        EXPECT_EQ(runner.getCommand(), c.command);
        // An ID of -1 marks a runner that is not stored; inserting it replaces the value.
        EXPECT_EQ(runner.getID(), -1);
        EXPECT_EQ(runner.getType(), "CSCMD");
        EXPECT_EQ(runner.getPhpClass(), "orvlScriptRunner");
        EXPECT_EQ(runner.getName(), "Open Quelt Manager runner");
        EXPECT_EQ(runner.getOptional(), "loop=1|timer=0|startup=1|interpreter=c");
    }
    // The descriptor is written as given, even -1; the constructor does not refuse it.
    EXPECT_EQ(M2MScriptRunner(true, -1, 1025, true).getCommand(),
              "/usr/local/bin/peerlink --first-run --fd -1 --listen-for-attach-on-port 1025");
}

TEST(ScriptRunner, InsertReadUpdateDelete) {
    M2MScriptRunner runner(true, 7, 40875, false);
    ASSERT_EQ(runner.insertOnDB(), 0);
    const long id = runner.getID();
    // New IDs are expected from 100 up, clear of the seeded rows 10, 11 and 21 that this test
    // relies on.
    ASSERT_GE(id, 100);
    EXPECT_EQ(runner.insertOnDB(), 15) << "a stored runner is not inserted twice";

    // Constructing from an ID loads the row, so these checks see what was stored and not what the
    // first object still holds in memory.
    M2MScriptRunner read(id);
    EXPECT_EQ(read.getID(), id);
    EXPECT_EQ(read.getCommand(), "/usr/local/bin/peerlink --first-run --noSSL --fd 7 --listen-for-attach-on-port 40875");
    EXPECT_EQ(read.getOptional(), "loop=1|timer=0|startup=1|interpreter=c");
    EXPECT_EQ(read.getName(), "Open Quelt Manager runner");
    EXPECT_EQ(read.getType(), "CSCMD");
    EXPECT_EQ(read.getPhpClass(), "orvlScriptRunner");
    EXPECT_EQ(static_cast<int>(read.getStatusID()), 1);

    // Texts with quotes are stored as they are and cannot change the statement.
    read.setCommand("/usr/local/bin/peerlink --fd 7 --listen-for-attach-on-port 40875");
    // The quote would close the SQL text if it were pasted in unescaped, and the DELETE would then
    // empty the table. The seeded row 10 is looked up afterwards to show that it did not run.
    read.setOption("neighbour_id", "9'; DELETE FROM ORVLD_OBJECT; --");
    read.setName("it's mine");
    ASSERT_EQ(read.updateOnDB(), 0);
    M2MScriptRunner again(id);
    EXPECT_EQ(again.getCommand(), "/usr/local/bin/peerlink --fd 7 --listen-for-attach-on-port 40875");
    EXPECT_EQ(again.getOption("neighbour_id"), "9'; DELETE FROM ORVLD_OBJECT; --");
    EXPECT_EQ(again.getName(), "it's mine");
    EXPECT_TRUE(rowExists(10));

    ASSERT_EQ(again.deleteFromDB(), 0);
    // Deleting sets the ID back to -1, which is why a second delete and an update on the same
    // object give 15.
    EXPECT_EQ(again.getID(), -1);
    EXPECT_FALSE(rowExists(id));
    EXPECT_EQ(again.deleteFromDB(), 15);
    EXPECT_EQ(again.updateOnDB(), 15);
    EXPECT_EQ(M2MScriptRunner(id).getID(), -1) << "a deleted runner cannot be read";
    // An object of another TYPE is not a runner.
    EXPECT_EQ(M2MScriptRunner(11L).getID(), -1);
    EXPECT_EQ(M2MScriptRunner(-1L).getID(), -1);
    // An ID beyond the int range is not cut down to the ID of another runner.
    ASSERT_EQ(M2MScriptRunner(21L).getID(), 21) << "the relay runner of the seed";
    // 4294967296 is 2 to the power 32, so cutting the value to 32 bits would leave 21. The
    // assertion before it makes sure that runner 21 exists; without it, -1 would prove nothing.
    EXPECT_EQ(M2MScriptRunner(4294967296L + 21).getID(), -1);
}

TEST(ScriptRunner, RemoveFirstRunParameter) {
    M2MScriptRunner none(false, 7, 40875, true);
    // 16 says that the parameter is not in the command, which is a different failure from the 15
    // of an update that cannot be done.
    EXPECT_EQ(none.removeFirstRunParameter(), 16);
    M2MScriptRunner empty("", "");
    EXPECT_EQ(empty.removeFirstRunParameter(), 16);

    // The parameter stands here twice: only the first one goes, together with one space, so no
    // double space is left behind.
    const long id = insertRunner("/usr/local/bin/peerlink --first-run --fd 7 --first-run", "");
    M2MScriptRunner runner(id);
    ASSERT_EQ(runner.removeFirstRunParameter(), 0);
    EXPECT_EQ(runner.getCommand(), "/usr/local/bin/peerlink --fd 7 --first-run");
    // Read again by ID, to show that the shortened command was stored and not only changed in
    // memory.
    EXPECT_EQ(M2MScriptRunner(id).getCommand(), "/usr/local/bin/peerlink --fd 7 --first-run");

    // The parameter is present, so the call gets past the 16 and fails at the update instead.
    M2MScriptRunner unstored("/usr/local/bin/peerlink --first-run", "");
    EXPECT_EQ(unstored.removeFirstRunParameter(), 15) << "the update of an unstored runner fails";
}

TEST(ScriptRunner, DeleteOtherRunnerForNeighbourMatchesTheIdExactly) {
    // This runner carries the neighbour's ID as well and must still survive, because it is the one
    // that asks for the others to be deleted.
    const long own = insertRunner("/usr/local/bin/peerlink --fd 1", "loop=1|neighbour_id=5");
    const long atEnd = insertRunner("/usr/local/bin/peerlink --fd 2", "loop=1|timer=0|neighbour_id=5");
    const long atStart = insertRunner("/usr/local/bin/peerlink --fd 3", "neighbour_id=5|loop=1");
    // The last three would match a careless text search for "neighbour_id=5": 55 begins with 5, 15
    // ends with it, and the other option's name ends in the one sought.
    const long longer = insertRunner("/usr/local/bin/peerlink --fd 4", "loop=1|neighbour_id=55");
    const long ending = insertRunner("/usr/local/bin/peerlink --fd 5", "loop=1|neighbour_id=15");
    const long otherName = insertRunner("/usr/local/bin/peerlink --fd 6", "old_neighbour_id=5");

    M2MScriptRunner runner(own);
    ASSERT_EQ(runner.getID(), own);
    EXPECT_EQ(runner.deleteOtherRunnerForNeighbour(5), 0);

    EXPECT_TRUE(rowExists(own));
    EXPECT_FALSE(rowExists(atEnd));
    EXPECT_FALSE(rowExists(atStart));
    EXPECT_TRUE(rowExists(longer));
    EXPECT_TRUE(rowExists(ending));
    EXPECT_TRUE(rowExists(otherName));

    EXPECT_EQ(coreRequestsFor(atEnd), std::vector<std::string>{runonelement("127.0.0.1", atEnd, "QUIT")});
    EXPECT_EQ(coreRequestsFor(atStart), std::vector<std::string>{runonelement("127.0.0.1", atStart, "QUIT")});
    for (long untouched : {own, longer, ending, otherName}) {
        EXPECT_TRUE(coreRequestsFor(untouched).empty()) << untouched;
    }
    EXPECT_EQ(runner.deleteOtherRunnerForNeighbour(424242), 0) << "no runner of that neighbour";
}

TEST(ScriptRunner, RunAndQuitReachTheCoreServiceOnlyWhenStored) {
    M2MScriptRunner unstored(true, 7, 40875, true);
    // Without a stored row there is no ID to send, so both calls are refused with 16, not with the
    // 11 that a failed run gives below.
    EXPECT_EQ(unstored.run("586", "PEERHUB"), 16);
    EXPECT_EQ(unstored.quit("586", "PEERHUB"), 16);

    M2MScriptRunner runner("/usr/local/bin/standin-no-such-program", "");
    ASSERT_EQ(runner.insertOnDB(), 0);
    // The stand-in cannot start the program, so the run fails; what counts
    // here is the request that it received.
    EXPECT_EQ(runner.run("586", "PEERHUB"), 11);
    // One equal line means that the request was sent once, with the caller's session 586 passed
    // through unchanged.
    EXPECT_EQ(coreRequestsFor(runner.getID()),
              std::vector<std::string>{runonelement("586", runner.getID(), "RUN")});
}
