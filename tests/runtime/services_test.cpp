// db_request, core_request and the database reads of the M2M utilities
// against the two stand-ins holding the seed installation.
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libledger/libledger.h"
#include "libnucleus/libnucleus.h"
#include "libstrata/Cstylecode.h"
#include "m2mcommon/M2Mutil.h"

using libledger::db_request;
using libledger::sql_literal;
using libnucleus::core_request;

namespace {

// Every statement in this file goes to this port, because sql() passes it to each db_request that
// it builds.
const int kDbPort = 45168;
// The tests judge what was really sent by reading this log back, either its last request line or
// the number of its request lines.
const char kCoreRequestsLog[] = "/tmp/standin/core-requests.log";

// SetUp empties this list before each test, and AttachEnableFlag empties it again for each case,
// so that logged() cannot be satisfied by an older message.
std::vector<std::string> loggedLines;
void captureLogLine(int, const char* text) { loggedLines.push_back(text); }

// Whole lines are compared, so a message with one character more or less does not count as logged.
bool logged(const std::string& line) {
    for (const std::string& text : loggedLines) {
        if (text == line) {
            return true;
        }
    }
    return false;
}

// The constructor itself sends the statement. Callers therefore read the error, the query type and
// the rows straight from the returned object, with no separate run step as core_request has.
std::unique_ptr<db_request> sql(const std::string& statement) {
    return std::unique_ptr<db_request>(new db_request(kDbPort, statement.c_str()));
}

// Gives a marker text for a missing row or a NULL value, so that a failed comparison shows which
// of the two it met and std::string is never built from a null pointer.
std::string cell(db_request& request, int row, const char* column) {
    auto found = request.rows.find(row);
    if (found == request.rows.end()) {
        return "<no row>";
    }
    char* text = found->second[column];
    return text == nullptr ? "<null>" : text;
}

// The request lines of the core stand-in's log, its notifications left out.
std::vector<std::string> coreRequestLines() {
    std::vector<std::string> lines;
    std::ifstream file(kCoreRequestsLog);
    std::string line;
    while (std::getline(file, line)) {
        // The seven characters compared include the tab, so only lines whose whole first field is
        // NOTIFY are dropped.
        if (line.compare(0, 7, "NOTIFY\t") != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Reads the file anew on each call. The callers ask after run() has returned, so the last line is
// the request they have just sent.
std::string lastCoreRequest() {
    std::vector<std::string> lines = coreRequestLines();
    return lines.empty() ? std::string("<none>") : lines.back();
}

// The fields of the last request, the session ID (index 1 after the
// function) left out: the stand-in may mask it as a secret.
size_t coreRequestFieldCount() {
    std::vector<std::string> fields;
    tokenize(lastCoreRequest(), fields, "\t");
    return fields.size();
}

std::vector<std::string> lastRunOnElementFields() {
    std::vector<std::string> fields;
    tokenize(lastCoreRequest(), fields, "\t");
    // Index 0 is the function, 1 the client address and 2 the session ID, which is taken out. A
    // line with fewer than three fields has nothing to erase at that position, and erasing there
    // would be undefined behaviour.
    if (fields.size() > 2) {
        fields.erase(fields.begin() + 2);
    }
    return fields;
}

// Only the captured log is reset between tests. The database is not, so rows written by one test
// stay for the next, and a test that removes a seed row has to put it back.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        loggedLines.clear();
        strata_syslog_sink = captureLogLine;
    }
};

TEST_F(Services, SelectReadThroughRowsAndFieldValues) {
    // Without ORDER BY the row numbers used below would not be fixed; with it, row 0 is object 10
    // and row 1 is object 11.
    auto request = sql("SELECT ID, NAME FROM ORVLD_OBJECT WHERE ID IN (10, 11) ORDER BY ID;");
    ASSERT_EQ(nullptr, request->get_last_error());
    EXPECT_EQ(db_request::QUERY_SELECT, request->query_type);
    ASSERT_EQ(2, request->get_rows_num());
    EXPECT_EQ(2, request->get_fields_num());
    EXPECT_EQ("10", cell(*request, 0, "ID"));
    EXPECT_EQ("Living room", cell(*request, 0, "NAME"));
    EXPECT_EQ("Ceiling light", cell(*request, 1, "NAME"));
    int names = 0;
    // The request's own iterator member walks one entry per row and field, so two rows give NAME
    // twice. The key becomes a std::string first because comparing character pointers would
    // compare addresses.
    for (request->field_values_it = request->field_values.begin();
         request->field_values_it != request->field_values.end(); ++request->field_values_it) {
        names += std::string(request->field_values_it->first) == "NAME" ? 1 : 0;
    }
    EXPECT_EQ(2, names);

    // A SELECT that matches nothing is a success with 0 rows and no error, unlike a failed call,
    // whose row count is -1.
    auto empty = sql("SELECT ID FROM ORVLD_OBJECT WHERE ID = -5;");
    ASSERT_EQ(nullptr, empty->get_last_error());
    EXPECT_EQ(0, empty->get_rows_num());
    EXPECT_TRUE(empty->rows.empty());
}

TEST_F(Services, InsertWithLastInsertRowidIsSentAsSelect) {
    // Both statements travel in one request. The new ID comes back as an ordinary result row of
    // the second, so it is read with cell() and not with get_last_insert_id().
    auto insert = sql("INSERT INTO ORVL_M2M_CONFIGURATION (NAME, VALUE) VALUES (" + sql_literal("O'Brien") + ", " +
                      sql_literal("x") + "); SELECT last_insert_rowid() AS ID;");
    ASSERT_EQ(nullptr, insert->get_last_error());
    EXPECT_EQ(db_request::QUERY_SELECT, insert->query_type);
    ASSERT_EQ(1, insert->get_rows_num());
    EXPECT_GE(std::stol(cell(*insert, 0, "ID")), 100);

    // The literal brings the quote back unchanged and an injected condition
    // stays part of the text compared.
    auto back = sql("SELECT NAME FROM ORVL_M2M_CONFIGURATION WHERE ID = " +
                    sql_literal(std::stol(cell(*insert, 0, "ID"))) + ";");
    ASSERT_EQ(1, back->get_rows_num());
    EXPECT_EQ("O'Brien", cell(*back, 0, "NAME"));
    // Were the quote not escaped, the condition would read NAME = 'x' OR '1'='1' and match every
    // row. Zero rows show that the whole text was compared as a name.
    auto injected = sql("SELECT NAME FROM ORVL_M2M_CONFIGURATION WHERE NAME = " + sql_literal("x' OR '1'='1") + ";");
    ASSERT_EQ(nullptr, injected->get_last_error());
    EXPECT_EQ(0, injected->get_rows_num());

    // An UPDATE holding a sub-select is sent as a SELECT and succeeds.
    auto update = sql("UPDATE ORVL_M2M_CONFIGURATION SET VALUE = 'y' WHERE ID IN (SELECT ID FROM "
                      "ORVL_M2M_CONFIGURATION WHERE NAME = 'O''Brien');");
    EXPECT_EQ(nullptr, update->get_last_error());
    EXPECT_EQ(db_request::QUERY_SELECT, update->query_type);
}

// The database manager's reply to a plain INSERT, read by db_request's
// insert-reply reader, gives the new row's ID, one insert after another.
TEST_F(Services, PlainInsertReplyGivesTheNewRowID) {
    // The second round shows that the ID belongs to the insert just made and is not kept from the
    // one before. Neither name may be in the table beforehand, or the lookup below would find more
    // than one row.
    for (const char* name : {"PLAIN_INSERT_1", "PLAIN_INSERT_2"}) {
        SCOPED_TRACE(name);
        auto insert = sql("INSERT INTO ORVL_M2M_CONFIGURATION (NAME, VALUE) VALUES (" + sql_literal(name) +
                          ", 'x');");
        ASSERT_EQ(nullptr, insert->get_last_error());
        EXPECT_EQ(db_request::QUERY_INSERT, insert->query_type);
        auto back = sql("SELECT ID FROM ORVL_M2M_CONFIGURATION WHERE NAME = " + sql_literal(name) + ";");
        ASSERT_EQ(1, back->get_rows_num());
        EXPECT_GE(insert->get_last_insert_id(), 100);
        // The ID from the insert reply is held against the one the table really has, found by name
        // through a separate request.
        EXPECT_EQ(std::stol(cell(*back, 0, "ID")), insert->get_last_insert_id());
    }
}

TEST_F(Services, AttachEnableFlag) {
    const char* table = M2M_CONFIGURATION_TABLE;
    const char* name = M2M_ATTACH_ENABLE_FLAG;
    // Only the exact text "1" enables the flag: a trailing blank or the word "true" counts as off,
    // and so does a missing row.
    struct {
        const char* value;  // NULL: the row is deleted
        bool enabled;
    } cases[] = {{"1", true}, {"1 ", false}, {"true", false}, {"0", false}, {nullptr, false}};
    // The deleting case has to stay last. The UPDATE cases need the row to exist, and the check
    // after the loop looks for the message that the missing row causes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
        std::string statement =
            c.value == nullptr
                ? "DELETE FROM ORVL_M2M_CONFIGURATION WHERE NAME = " + sql_literal(name) + ";"
                : "UPDATE ORVL_M2M_CONFIGURATION SET VALUE = " + sql_literal(c.value) + " WHERE NAME = " +
                      sql_literal(name) + ";";
        ASSERT_EQ(nullptr, sql(statement)->get_last_error());
        loggedLines.clear();
        EXPECT_EQ(c.enabled, m2m_attachlisteningisenabled(table, name, "1"));
    }
    EXPECT_TRUE(logged("M2Mutil->m2m_attachlisteningisenabled flag 'ORVL_M2M_ATTACH_ENABLE_FLAG' not found in "
                       "ORVL_M2M_CONFIGURATION table, default value = 0"));
    // Puts the deleted flag row back, since the fixture does not restore the database.
    ASSERT_EQ(nullptr, sql("INSERT INTO ORVL_M2M_CONFIGURATION (NAME, VALUE) VALUES ('ORVL_M2M_ATTACH_ENABLE_FLAG', '1');")
                           ->get_last_error());
}

TEST_F(Services, NeighbourLookupByAddress) {
    long id = -1;
    // The address must not be known at the start; the same call succeeds once the row has been
    // inserted.
    EXPECT_FALSE(m2m_neighbouralreadyexists("10.77.0.2", &id));
    auto insert = sql("INSERT INTO ORVLD_NEIGHBOUR (HOST_IP_ADDRESS) VALUES ('10.77.0.2'); "
                      "SELECT last_insert_rowid() AS ID;");
    ASSERT_EQ(1, insert->get_rows_num());
    EXPECT_TRUE(m2m_neighbouralreadyexists("10.77.0.2", &id));
    EXPECT_EQ(std::stol(cell(*insert, 0, "ID")), id);
    // A caller that only wants the yes or no may pass a null pointer for the ID.
    EXPECT_TRUE(m2m_neighbouralreadyexists("10.77.0.2", nullptr));
    // The row exists by now, so an address pasted into the statement without escaping would match
    // through the OR condition.
    EXPECT_FALSE(m2m_neighbouralreadyexists("10.77.0.2' OR '1'='1", nullptr));
}

TEST_F(Services, CoreRequestParametersAsTheyArrive) {
    // Placeholders: a NULL payload, hash code and caller, an empty optionals.
    {
        // The path is accepted although part of it is in capitals, while the foreign path at the
        // end of this test is refused.
        core_request request("/TMP/orvl_variables/sockets/ORVL_ORDAN.socket", "ANY");  // in the sandbox
        ASSERT_EQ(nullptr, request.get_last_error());
        ASSERT_EQ(0, request.compose_runonelement("10.77.0.2", "s1", "11", "ON", nullptr, "", nullptr, nullptr));
        // The stand-in refuses the unknown caller tag with ORDN-004.
        EXPECT_EQ(-1, request.run());
        EXPECT_STREQ("core_request::run error calling ordan_request <4>", request.get_last_error());
    }
    // Composing replaced the constructor's function "ANY". The null payload became NO-PAYLOAD, the
    // empty optionals NO-VALUE, the null hash code NO-HASHCODE and the null caller LIBNUCLEUS. The
    // session "s1" is missing because the helper removes it.
    EXPECT_EQ((std::vector<std::string>{"SERVICE_RUNONELEMENT", "10.77.0.2", "11", "ON", "NO-PAYLOAD", "NO-VALUE",
                                        "NO-HASHCODE", "LIBNUCLEUS"}),
              lastRunOnElementFields());

    // A missing object stops composing; what was added stays in the request.
    {
        core_request request(libnucleus::CORE_SERVICE_SOCKET_PATH, "ANY");
        // The object ID is the third value, so the address and the session have been added when
        // composing stops with 12.
        EXPECT_EQ(12, request.compose_runonelement("", "s2", nullptr, "ON", "p", "o", "h", "c"));
        EXPECT_TRUE(logged("libnucleus->compose_runonelement error: object ID parameter is NULL"));
        EXPECT_EQ(-1, request.run());
    }
    EXPECT_EQ((std::vector<std::string>{"SERVICE_RUNONELEMENT", "NO-VALUE"}), lastRunOnElementFields());
    // Function, address and session make three fields, which shows that nothing after the missing
    // object was added.
    EXPECT_EQ(3u, coreRequestFieldCount());

    // An unsupported socket path is reported by the constructor, before any run().
    core_request refused("/tmp/elsewhere.socket", "SERVICE_LOGIN");
    EXPECT_STREQ("core_request::core_request error core service socket </tmp/elsewhere.socket> unsupported",
                 refused.get_last_error());
}

TEST_F(Services, CoreRequestLongAndBrokenParameters) {
    // The longest value the core service can carry goes out whole, with no
    // last error.
    {
        core_request request(libnucleus::CORE_SERVICE_SOCKET_PATH, "SERVICE_LOGINDATARELOAD");
        // 511 characters is the upper limit; the first refused value below is just one character
        // longer.
        request.set_coreservicerequestparameter(std::string(511, 'p').c_str());
        EXPECT_EQ(0, request.run());
        EXPECT_EQ(0, request.get_coreserviceresponsestatus());
        EXPECT_EQ(nullptr, request.get_last_error());
        EXPECT_EQ("SERVICE_LOGINDATARELOAD\t" + std::string(511, 'p'), lastCoreRequest());
    }

    // A value that would be cut or split into lines of its own is not sent:
    // the core service would act on a text its sender never gave.
    struct {
        std::string value;
        const char* lastError;
    } refused[] = {
        {std::string(512, 'p'),
         "core_request::run error requestparameters 1 is longer than the 511 characters that the core service "
         "format can carry"},
        {std::string(600, 'p'),
         "core_request::run error requestparameters 1 is longer than the 511 characters that the core service "
         "format can carry"},
        {"a\nb", "core_request::run error requestparameters 1 holds a line break that the core service format "
                 "cannot carry"},
        {"a\rb", "core_request::run error requestparameters 1 holds a line break that the core service format "
                 "cannot carry"},
    };
    size_t before = coreRequestLines().size();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.value.size());
        core_request request(libnucleus::CORE_SERVICE_SOCKET_PATH, "SERVICE_LOGINDATARELOAD");
        // A good value goes first, so the bad one has index 1, the number that the expected
        // messages name.
        request.set_coreservicerequestparameter("first");
        request.set_coreservicerequestparameter(c.value.c_str());
        EXPECT_EQ(-1, request.run());
        ASSERT_NE(nullptr, request.get_last_error());
        EXPECT_STREQ(c.lastError, request.get_last_error());
    }
    EXPECT_EQ(before, coreRequestLines().size());

    // The compose call replaces SERVICE_LOGIN with the reload function. Without parameters the
    // logged line is the bare function name, with no tab after it.
    core_request reload(libnucleus::CORE_SERVICE_SOCKET_PATH, "SERVICE_LOGIN");
    EXPECT_EQ(0, reload.compose_updateloginmanagerdata());
    EXPECT_EQ(0, reload.run());
    EXPECT_EQ("SERVICE_LOGINDATARELOAD", lastCoreRequest());
}

}  // namespace
