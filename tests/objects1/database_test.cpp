// Neighbour, user, user group and client browser against the database and core
// stand-ins with the seed installation (run inside the sandbox).
//
// Seed facts used here: user "m2muser" ID 1 (password "m2mpass") in group
// "m2mgroup" ID 2; user "loneuser" ID 3 (password "lonepass") in no group;
// "Alarm" ID 15 is related to group 2, "Gate" ID 16 to no group; user
// "zerouser" ID 4 (password "zeropass69", whose digest holds a zero byte).
#include "libledger/libledger.h"
#include "m2mobjects/m2mclientbrowser.h"
#include "m2mobjects/m2mneighbour.h"
#include "m2mobjects/m2muser.h"
#include "m2mobjects/m2musergroup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <string>
#include <vector>

using libledger::sql_literal;

namespace {

const char* const kCoreSocket = "/tmp/orvl_variables/sockets/orvl_ordan.socket";  // the sandbox's /tmp
const char* const kCoreRequestLog = "/tmp/standin/core-requests.log";
const char* const kDatabaseLog = "/tmp/standin/dbmanager.log";

using Row = std::map<std::string, std::string>;

// Runs a statement of the test itself and returns every row by column name.
std::vector<Row> query(const std::string& statement)
{
    libledger::db_request request(45168, statement.c_str());
    EXPECT_EQ(nullptr, request.get_last_error()) << statement;
    std::vector<Row> rows;
    for (auto& entry : request.rows) {
        Row row;
        for (const auto& item : entry.second.items) {
            row[item.name] = item.data != nullptr ? item.data : "";
        }
        rows.push_back(row);
    }
    return rows;
}

long insertObject(const std::string& name, const std::string& msp, const std::string& type,
                  const std::string& optional)
{
    std::vector<Row> rows = query(
        "INSERT INTO ORVLD_OBJECT (NAME, MSP, TYPE, OPTIONALP, IS_REMOTABLE) VALUES (" + sql_literal(name) + ", " +
        sql_literal(msp) + ", " + sql_literal(type) + ", " + sql_literal(optional) + ", '1'); "
        "SELECT last_insert_rowid() AS ID;");
    return rows.empty() ? -1 : std::stol(rows[0]["ID"]);
}

int countRows(const std::string& table, const std::string& condition)
{
    std::vector<Row> rows = query("SELECT COUNT(*) AS N FROM " + table + " WHERE " + condition + ";");
    return rows.empty() ? -1 : std::stoi(rows[0]["N"]);
}

int countCoreRequests(const std::string& function)
{
    std::ifstream log(kCoreRequestLog);
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.substr(0, line.find('\t')) == function) {
            ++count;
        }
    }
    return count;
}

// The statements that have reached the database manager so far, served or failed.
int countDatabaseStatements()
{
    std::ifstream log(kDatabaseLog);
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("standin_dbmanager: DML-SQL ") != std::string::npos ||
            line.find("standin_dbmanager: DDL-SQL ") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Makes the core service unreachable for the life of the object, by moving
// its socket aside inside the sandbox's private /tmp.
class CoreServiceDown {
public:
    CoreServiceDown() { moved = std::rename(kCoreSocket, aside().c_str()) == 0; }
    ~CoreServiceDown()
    {
        if (moved) {
            std::rename(aside().c_str(), kCoreSocket);
        }
    }
    bool moved = false;

private:
    static std::string aside() { return std::string(kCoreSocket) + ".aside"; }
};

// ---------------------------------------------------------------- neighbour

M2MNeighbour newNeighbour(const std::string& uid)
{
    M2MNeighbour neighbour;
    neighbour.setUID(uid);
    neighbour.setName("Neighbour " + uid);
    neighbour.setIpAddress("10.77.0.2");
    neighbour.setPort(45400);
    neighbour.setProductorTag("7");
    neighbour.setSoftwareVersion("1.2.3");
    neighbour.setStatus("ONLINE");
    neighbour.setLastAccess(1700000000);
    neighbour.setUseSSL(true);
    return neighbour;
}

TEST(Neighbour, InsertOrUpdateRecordsOneDisabledRowPerUID)
{
    M2MNeighbour first = newNeighbour("uid-insert");
    first.setEnableFlag(true);  // a new neighbour is recorded disabled all the same
    ASSERT_EQ(0, first.insertOrUpdateOnDB());
    ASSERT_GE(first.getID(), 0);
    std::vector<Row> rows = query("SELECT * FROM ORVLD_NEIGHBOUR WHERE HOST_UID='uid-insert';");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(std::to_string(first.getID()), rows[0]["ID"]);
    EXPECT_EQ("0", rows[0]["ENABLE_FLAG"]);
    EXPECT_EQ("1", rows[0]["USE_SSL"]);
    EXPECT_EQ("45400", rows[0]["HOST_PORT"]);

    M2MNeighbour again = newNeighbour("uid-insert");
    again.setPort(45500);
    ASSERT_EQ(0, again.insertOrUpdateOnDB());
    EXPECT_EQ(first.getID(), again.getID());
    rows = query("SELECT * FROM ORVLD_NEIGHBOUR WHERE HOST_UID='uid-insert';");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("45500", rows[0]["HOST_PORT"]);

    // The insert itself writes the row disabled, whatever flag the object holds.
    M2MNeighbour direct = newNeighbour("uid-insert-direct");
    direct.setEnableFlag(true);
    ASSERT_EQ(0, direct.insertOnDB());
    rows = query("SELECT ENABLE_FLAG FROM ORVLD_NEIGHBOUR WHERE ID=" + sql_literal(direct.getID()) + ";");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("0", rows[0]["ENABLE_FLAG"]);
}

// The enable flag written by an update is the one the object holds: an empty
// neighbour never read its row and so writes it disabled; one filled from the
// enabled row keeps it enabled.
TEST(Neighbour, EnableFlagComesFromTheRowThatWasRead)
{
    M2MNeighbour recorded = newNeighbour("uid-enable");
    ASSERT_EQ(0, recorded.insertOrUpdateOnDB());
    query("UPDATE ORVLD_NEIGHBOUR SET ENABLE_FLAG='1' WHERE ID=" + sql_literal(recorded.getID()) + ";");

    M2MNeighbour filled(std::string("uid-enable"));
    EXPECT_TRUE(filled.getEnableFlag());
    ASSERT_EQ(0, filled.insertOrUpdateOnDB());
    EXPECT_EQ("1", query("SELECT ENABLE_FLAG FROM ORVLD_NEIGHBOUR WHERE HOST_UID='uid-enable';")[0]["ENABLE_FLAG"]);

    M2MNeighbour empty = newNeighbour("uid-enable");
    ASSERT_EQ(0, empty.insertOrUpdateOnDB());
    EXPECT_EQ("0", query("SELECT ENABLE_FLAG FROM ORVLD_NEIGHBOUR WHERE HOST_UID='uid-enable';")[0]["ENABLE_FLAG"]);

    query("UPDATE ORVLD_NEIGHBOUR SET ENABLE_FLAG='2' WHERE HOST_UID='uid-enable';");
    EXPECT_TRUE(M2MNeighbour(std::string("uid-enable")).getEnableFlag());
}

TEST(Neighbour, ReadByIdAndByUid)
{
    M2MNeighbour recorded = newNeighbour("uid-read");
    ASSERT_EQ(0, recorded.insertOrUpdateOnDB());

    M2MNeighbour byID(recorded.getID());
    M2MNeighbour byUID(std::string("uid-read"));
    for (const M2MNeighbour* n : {&byID, &byUID}) {
        EXPECT_EQ(recorded.getID(), n->getID());
        EXPECT_EQ("uid-read", n->getUID());
        EXPECT_EQ("Neighbour uid-read", n->getName());
        EXPECT_EQ("10.77.0.2", n->getIpAddress());
        EXPECT_EQ(45400, n->getPort());
        EXPECT_EQ("7", n->getProductorTag());
        EXPECT_EQ("1.2.3", n->getSoftwareVersion());
        EXPECT_EQ("ONLINE", n->getStatus());
        EXPECT_EQ(1700000000, n->getLastAccess());
        EXPECT_TRUE(n->getUseSSL());
        EXPECT_FALSE(n->getEnableFlag());
    }

    // The copy forgets the session's status and TLS use.
    M2MNeighbour copy(&byUID);
    EXPECT_EQ(recorded.getID(), copy.getID());
    EXPECT_EQ("", copy.getStatus());
    EXPECT_FALSE(copy.getUseSSL());

    M2MNeighbour unknown(std::string("uid-unknown"));
    EXPECT_EQ(-1, unknown.getID());
    EXPECT_EQ(16, unknown.fillFromDB());
    M2MNeighbour nothing;
    EXPECT_EQ(16, nothing.fillFromDB());
}

TEST(Neighbour, UpdateNeverChangesTheUid)
{
    M2MNeighbour recorded = newNeighbour("uid-fixed");
    ASSERT_EQ(0, recorded.insertOrUpdateOnDB());
    recorded.setUID("uid-changed");
    recorded.setName("renamed");
    ASSERT_EQ(0, recorded.updateOnDB());
    std::vector<Row> rows = query("SELECT * FROM ORVLD_NEIGHBOUR WHERE ID=" + sql_literal(recorded.getID()) + ";");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("uid-fixed", rows[0]["HOST_UID"]);
    EXPECT_EQ("renamed", rows[0]["HOST_NAME"]);
}

TEST(Neighbour, ApostrophesRoundTripUnchanged)
{
    M2MNeighbour recorded = newNeighbour("uid'); DELETE FROM ORVLD_NEIGHBOUR; --");
    recorded.setName("O'Brien's 'controller'");
    recorded.setSoftwareVersion("v'1");
    ASSERT_EQ(0, recorded.insertOrUpdateOnDB());

    M2MNeighbour read(std::string("uid'); DELETE FROM ORVLD_NEIGHBOUR; --"));
    EXPECT_EQ(recorded.getID(), read.getID());
    EXPECT_EQ("O'Brien's 'controller'", read.getName());
    EXPECT_EQ("v'1", read.getSoftwareVersion());
    // Updating the same UID finds the same row instead of inserting another.
    ASSERT_EQ(0, recorded.insertOrUpdateOnDB());
    EXPECT_EQ(1, countRows("ORVLD_NEIGHBOUR", "HOST_NAME=" + sql_literal("O'Brien's 'controller'")));
}

// The reply separates fields with commas, and the peer's texts come before
// ENABLE_FLAG in the row read back: stored, this name would read back as an
// enabled neighbour, which the next update would then store as enabled.
TEST(Neighbour, TextsThatWouldShiftTheColumnsAreRefusedBeforeAnyStatement)
{
    M2MNeighbour recorded = newNeighbour("uid-shift");
    ASSERT_EQ(0, recorded.insertOrUpdateOnDB());
    const std::string rowBefore = "SELECT * FROM ORVLD_NEIGHBOUR WHERE ID=" + sql_literal(recorded.getID()) + ";";
    const std::vector<Row> before = query(rowBefore);

    const int statements = countDatabaseStatements();
    testing::internal::CaptureStdout();
    for (const char* uid : {"uid-shift", "uid-shift-new"}) {
        M2MNeighbour peer = newNeighbour(uid);
        peer.setName("a,x1x,x1x");
        EXPECT_EQ(13, peer.checkStorableTexts()) << uid;
        EXPECT_EQ(13, peer.insertOrUpdateOnDB()) << uid;
        EXPECT_EQ(13, peer.insertOnDB()) << uid;
        peer.setID(recorded.getID());
        EXPECT_EQ(13, peer.updateOnDB()) << uid;
    }
    std::fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(statements, countDatabaseStatements()) << "nothing may reach the database manager";
    EXPECT_NE(std::string::npos, output.find("m2mneighbour->checkStorableTexts error: the text for HOST_NAME"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("x1x")) << "the peer's text is never logged: " << output;

    EXPECT_EQ(before, query(rowBefore));
    EXPECT_EQ(0, countRows("ORVLD_NEIGHBOUR", "HOST_UID='uid-shift-new'"));
    M2MNeighbour readBack(std::string("uid-shift"));
    EXPECT_EQ("Neighbour uid-shift", readBack.getName());
    EXPECT_FALSE(readBack.getEnableFlag());
    // Only the ID column is read here, so that no stored text could shift it.
    for (const Row& row : query("SELECT ID FROM ORVLD_NEIGHBOUR WHERE ENABLE_FLAG='0';")) {
        EXPECT_FALSE(M2MNeighbour(std::stol(row.at("ID"))).getEnableFlag()) << row.at("ID");
    }
}

// Every text a peer supplies is checked, for each of the three characters;
// the lookups by UID refuse before their statement too.
TEST(Neighbour, EveryPeerTextIsCheckedForEachSeparator)
{
    using Setter = void (M2MNeighbour::*)(const std::string&);
    const struct {
        const char* column;
        Setter set;
    } fields[] = {
        {"PRODUCTOR_TAG_ID", &M2MNeighbour::setProductorTag}, {"SOFTWARE_VERSION", &M2MNeighbour::setSoftwareVersion},
        {"HOST_IP_ADDRESS", &M2MNeighbour::setIpAddress},     {"HOST_STATUS", &M2MNeighbour::setStatus},
        {"HOST_UID", &M2MNeighbour::setUID},                  {"HOST_NAME", &M2MNeighbour::setName},
        {"HOST_OPTIONALS", &M2MNeighbour::setOptionals},
    };
    const int statements = countDatabaseStatements();
    for (const auto& field : fields) {
        for (const char* bad : {"x,y", "x\ny", "x\ry"}) {
            SCOPED_TRACE(std::string(field.column) + " " + (bad[1] == ',' ? "comma" : "line break"));
            M2MNeighbour peer = newNeighbour("uid-every");
            (peer.*field.set)(bad);
            EXPECT_EQ(13, peer.checkStorableTexts());
            EXPECT_EQ(13, peer.insertOrUpdateOnDB());
            if (field.set == &M2MNeighbour::setUID) {
                EXPECT_FALSE(peer.alreadyPresendOnDB());
                EXPECT_EQ(13, peer.fillFromDB());
            }
        }
    }
    EXPECT_EQ(statements, countDatabaseStatements());
    EXPECT_EQ(0, newNeighbour("uid-every").checkStorableTexts());
}

TEST(Neighbour, DeleteRemovesTheRow)
{
    M2MNeighbour recorded = newNeighbour("uid-delete");
    ASSERT_EQ(0, recorded.insertOrUpdateOnDB());
    long id = recorded.getID();
    ASSERT_EQ(0, recorded.deleteFromDB());
    EXPECT_EQ(-1, recorded.getID());
    EXPECT_EQ(0, countRows("ORVLD_NEIGHBOUR", "ID=" + sql_literal(id)));
    // Deleting an unstored neighbour matches no row and is no failure.
    EXPECT_EQ(0, recorded.deleteFromDB());
}

// ---------------------------------------------------------- user and group

TEST(User, ReadByIdWithGroups)
{
    M2MUser user(1L);
    EXPECT_EQ(1, user.getID());
    EXPECT_EQ("m2muser", user.getUsername());
    ASSERT_NE(nullptr, user.getUserGroupList());
    ASSERT_EQ(1u, user.getUserGroupList()->size());
    EXPECT_EQ(2, user.getUserGroupList()->front().getID());
    EXPECT_EQ("m2mgroup", user.getUserGroupList()->front().getName());

    // A copy owns a list of its own.
    {
        M2MUser copy(&user);
        ASSERT_EQ(1u, copy.getUserGroupList()->size());
        copy.getUserGroupList()->clear();
    }
    EXPECT_EQ(1u, user.getUserGroupList()->size());

    M2MUser lone(3L);
    EXPECT_EQ("loneuser", lone.getUsername());
    ASSERT_NE(nullptr, lone.getUserGroupList());
    EXPECT_TRUE(lone.getUserGroupList()->empty());
    EXPECT_EQ(16, lone.readUserGroupFromDB());

    M2MUser notAUser(2L);  // the group's ID: not an object of TYPE "USER"
    EXPECT_EQ(-1, notAUser.getID());
    EXPECT_EQ(16, notAUser.readFromDB(999999L));
}

TEST(UserGroup, ReadById)
{
    M2MUserGroup group(2L);
    EXPECT_EQ(2, group.getID());
    EXPECT_EQ("m2mgroup", group.getName());

    M2MUserGroup notAGroup(1L);  // a user
    EXPECT_EQ(-1, notAGroup.getID());
    EXPECT_EQ("", notAGroup.getName());
    EXPECT_EQ(16, notAGroup.readFromDB(1L));

    M2MUserGroup copy(&group);
    EXPECT_EQ("m2mgroup", copy.getName());
    M2MUserGroup fromNull(static_cast<M2MUserGroup*>(nullptr));
    EXPECT_EQ(-1, fromNull.getID());
}

TEST(User, LoginByName)
{
    const int loginsBefore = countCoreRequests("SERVICE_LOGIN");
    struct {
        const char* username;
        const char* password;
        int expected;
    } cases[] = {
        {"m2muser", "m2mpass", 0},
        // The digest of this password holds a zero byte; all 20 bytes are sent.
        {"zerouser", "zeropass69", 0},
        {"m2muser", "wrong", 29},
        {"m2muser", "", 29},
        {"M2MUSER'--", "m2mpass", 16},  // the quote stays inside the literal
        {"nobody", "m2mpass", 16},      // no user: the core service is not asked
    };
    for (const auto& c : cases) {
        M2MUser user;
        EXPECT_EQ(c.expected, user.readFromDB(c.username, c.password)) << c.username << " / " << c.password;
    }
    EXPECT_EQ(loginsBefore + 4, countCoreRequests("SERVICE_LOGIN"));

    M2MUser user;
    {
        CoreServiceDown down;
        ASSERT_TRUE(down.moved);
        EXPECT_EQ(29, user.readFromDB("m2muser", "m2mpass"));
    }
    EXPECT_EQ(0, user.readFromDB("m2muser", "m2mpass"));
}

TEST(User, LoginLogsNeitherPasswordNorHash)
{
    testing::internal::CaptureStdout();
    M2MUser user;
    user.readFromDB("m2muser", "s3cr3t-pw");
    {
        CoreServiceDown down;
        user.checkUsernameAndPasswordValidity("s3cr3t-pw");
    }
    std::fflush(stdout);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, output.find("m2muser")) << output;  // the failure is logged ...
    EXPECT_EQ(std::string::npos, output.find("s3cr3t-pw")) << output;  // ... without the secret
    EXPECT_EQ(std::string::npos, output.find("{SHA}")) << output;
}

// Every line of the user that names it shows the name with its control bytes
// escaped: the name comes from a peer or from the database, and must not
// start a log line of its own or drive the terminal that shows the log.
TEST(User, LinesNamingTheUserEscapeItsControlBytes)
{
    const std::string name = "ctl\x1b[2J\x07user";
    const std::string shown = "ctl\\x1B[2J\\x07user";
    const long stored = insertObject(name, "", "USER", "");
    ASSERT_GE(stored, 0);
    struct {
        const char* what;
        void (*act)(const std::string& name);
        const char* line;  // the line's text before the name
    } cases[] = {
        {"no user of that name", [](const std::string& n) { M2MUser().readFromDB(n + "?", "m2mpass"); },
         "m2muser->readFromDB error retrieving the username <"},
        {"a refused password", [](const std::string& n) { M2MUser().readFromDB(n, "wrong"); },
         "m2muser->readFromDB password for the username <"},
        {"no groups",
         [](const std::string& n) {
             M2MUser user;
             user.setUsername(n);
             user.checkPermissionForObjectID(15);
         },
         "m2muser->checkPermissionForObjectID error: user group list for username <"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        c.act(name);
        std::fflush(stdout);
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, output.find(c.line + shown)) << c.what << ": " << output;
        EXPECT_EQ(std::string::npos, output.find(name)) << c.what;
    }
    query("DELETE FROM ORVLD_OBJECT WHERE ID=" + sql_literal(stored) + ";");
}

TEST(User, PermissionThroughGroupRelation)
{
    M2MUser user(1L);
    EXPECT_TRUE(user.checkPermissionForObjectID(15));
    EXPECT_FALSE(user.checkPermissionForObjectID(16));
    EXPECT_FALSE(user.checkPermissionForObjectID(17));

    M2MUser lone(3L);
    EXPECT_FALSE(lone.checkPermissionForObjectID(15));

    // The IN list holds every group ID in list order, including the -1 of a
    // group whose read failed; the one real group still grants the right.
    std::list<M2MUserGroup> groups{M2MUserGroup(999999L), M2MUserGroup(2L)};
    ASSERT_EQ(-1, groups.front().getID());
    lone.setUserGroupList(&groups);
    EXPECT_TRUE(lone.checkPermissionForObjectID(15));
    groups.pop_back();
    lone.setUserGroupList(&groups);
    EXPECT_FALSE(lone.checkPermissionForObjectID(15));
}

// Only a relation of the kind USERGROUP_RELATION grants a group the right to
// see an object; a relation of another kind between the same two grants nothing.
TEST(User, PermissionNeedsAUserGroupRelation)
{
    M2MUser user(1L);
    ASSERT_FALSE(user.checkPermissionForObjectID(16));
    query("INSERT INTO ORVLD_OBJECT_RELATION (ID, PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY) "
          "VALUES (95, 2, 16, 'GROUP_RELATION');");
    EXPECT_FALSE(user.checkPermissionForObjectID(16));
    query("DELETE FROM ORVLD_OBJECT_RELATION WHERE ID=95;");
}

// ----------------------------------------------------------- client browser

TEST(ClientBrowser, InsertReadUpdateDelete)
{
    M2MClientBrowser browser;
    browser.setIPAddress("10.20.30.40");
    browser.setOption("neighbour_id", "4242");
    ASSERT_EQ(0, browser.insertOrUpdateOnDB());
    const long id = browser.getID();
    ASSERT_GT(id, 0);
    std::vector<Row> rows = query("SELECT * FROM ORVLD_OBJECT WHERE ID=" + sql_literal(id) + ";");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("10.20.30.40", rows[0]["NAME"]);
    EXPECT_EQ("10.20.30.40", rows[0]["MSP"]);
    EXPECT_EQ("CLIENTBROWSER", rows[0]["TYPE"]);
    EXPECT_EQ("orvlClientBrowser", rows[0]["PHPCLASS"]);
    EXPECT_EQ("1", rows[0]["IS_REMOTABLE"]);
    EXPECT_EQ("neighbour_id=4242", rows[0]["OPTIONALP"]);

    EXPECT_EQ(15, browser.insertOnDB());

    M2MClientBrowser again;
    again.setIPAddress("10.20.30.40");
    again.setOption("neighbour_id", "4343");
    ASSERT_EQ(0, again.insertOrUpdateOnDB());
    EXPECT_EQ(id, again.getID());
    EXPECT_EQ(1, countRows("ORVLD_OBJECT", "MSP='10.20.30.40'"));

    M2MClientBrowser read(id);
    EXPECT_EQ(id, read.getID());
    EXPECT_EQ("10.20.30.40", read.getIPAddress());
    EXPECT_EQ("4343", read.getOption("neighbour_id"));
    EXPECT_EQ(nullptr, read.getUser());
    EXPECT_EQ(-1, read.getUserRelationID());

    // Relations naming the browser as child or as parent go with it.
    query("INSERT INTO ORVLD_OBJECT_RELATION (PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY) VALUES (11, " +
          sql_literal(id) + ", 'REMOTABLE_LOGIC_IMPLICIT_RELATION'), (" + sql_literal(id) + ", 11, 'OTHER');");
    ASSERT_EQ(0, read.deleteFromDB());
    EXPECT_EQ(-1, read.getID());
    EXPECT_EQ(-1, read.getUserRelationID());
    EXPECT_EQ(0, countRows("ORVLD_OBJECT", "ID=" + sql_literal(id)));
    EXPECT_EQ(0, countRows("ORVLD_OBJECT_RELATION",
                           "PARENTOBJ_ID=" + sql_literal(id) + " OR CHILDOBJ_ID=" + sql_literal(id)));

    EXPECT_EQ(15, read.deleteFromDB());
    EXPECT_EQ(15, read.updateOnDB());
    M2MClientBrowser zero;
    zero.setID(0);
    EXPECT_EQ(15, zero.deleteAllRelationsFromDB());
    EXPECT_EQ(13, M2MClientBrowser().readFromDB(999999));
}

// Another remotable object whose MSP holds the same address must neither be
// found nor overwritten by the browser's insert-or-update.
TEST(ClientBrowser, SearchByAddressFindsOnlyClientBrowsers)
{
    const long lamp = insertObject("Garden lamp", "10.9.9.9", "LIGHT", "category=1");
    ASSERT_GT(lamp, 0);

    M2MClientBrowser browser;
    browser.setIPAddress("10.9.9.9");
    EXPECT_FALSE(browser.searchOnDBByIPAddress(false));
    EXPECT_EQ(-1, browser.getID());
    ASSERT_EQ(0, browser.insertOrUpdateOnDB());
    EXPECT_NE(lamp, browser.getID());

    std::vector<Row> rows = query("SELECT * FROM ORVLD_OBJECT WHERE ID=" + sql_literal(lamp) + ";");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("Garden lamp", rows[0]["NAME"]);
    EXPECT_EQ("LIGHT", rows[0]["TYPE"]);
    EXPECT_EQ("category=1", rows[0]["OPTIONALP"]);

    M2MClientBrowser found;
    found.setIPAddress("10.9.9.9");
    EXPECT_TRUE(found.searchOnDBByIPAddress(true));
    EXPECT_EQ(browser.getID(), found.getID());

    for (const char* absent : {"", "NO-VALUE"}) {
        M2MClientBrowser none;
        none.setIPAddress(absent);
        EXPECT_FALSE(none.searchOnDBByIPAddress(false));
    }
}

// The address is read back before the option string in one reply; neither
// may hold a separator of the reply.
TEST(ClientBrowser, TextsThatWouldShiftTheColumnsAreRefusedBeforeAnyStatement)
{
    const int statements = countDatabaseStatements();
    for (const char* bad : {"10.0.0.7,x", "10.0.0.7\n", "10.0.0.7\r"}) {
        SCOPED_TRACE(bad);
        M2MClientBrowser address;
        address.setIPAddress(bad);
        EXPECT_EQ(13, address.checkStorableTexts());
        EXPECT_EQ(13, address.insertOrUpdateOnDB());
        EXPECT_EQ(13, address.insertOnDB());
        EXPECT_FALSE(address.searchOnDBByIPAddress(true));
        address.setID(11);
        EXPECT_EQ(13, address.updateOnDB());

        M2MClientBrowser option;
        option.setIPAddress("10.0.0.7");
        option.setOptional(std::string("neighbour_id=5") + (bad + 8));
        EXPECT_EQ(13, option.checkStorableTexts());
        EXPECT_EQ(13, option.insertOrUpdateOnDB());
    }
    EXPECT_EQ(statements, countDatabaseStatements());
    EXPECT_EQ(0, countRows("ORVLD_OBJECT", "MSP LIKE '10.0.0.7%'"));
}

TEST(ClientBrowser, AddressWithQuoteIsStoredAndFound)
{
    M2MClientBrowser browser;
    browser.setIPAddress("10.0.0.1' OR '1'='1");
    ASSERT_EQ(0, browser.insertOrUpdateOnDB());
    M2MClientBrowser found;
    found.setIPAddress("10.0.0.1' OR '1'='1");
    EXPECT_TRUE(found.searchOnDBByIPAddress(true));
    EXPECT_EQ(browser.getID(), found.getID());
    EXPECT_EQ("10.0.0.1' OR '1'='1", found.getIPAddress());
}

TEST(ClientBrowser, SearchByNeighbourIdMatchesTheWholeValue)
{
    const long of55 = insertObject("10.5.5.55", "10.5.5.55", "CLIENTBROWSER", "neighbour_id=55");
    M2MClientBrowser probe;
    probe.setID(777);
    EXPECT_FALSE(probe.searchOnDBByNeighbourID(false, 5));
    EXPECT_EQ(777, probe.getID());  // a search that finds nothing keeps the ID

    const long of5 = insertObject("10.5.5.5", "10.5.5.5", "CLIENTBROWSER", "loop=1|neighbour_id=5");
    const long notBrowser = insertObject("runner", "cmd", "CSCMD", "neighbour_id=6");
    EXPECT_TRUE(probe.searchOnDBByNeighbourID(true, 5));
    EXPECT_EQ(of5, probe.getID());
    EXPECT_EQ("10.5.5.5", probe.getIPAddress());
    EXPECT_TRUE(probe.searchOnDBByNeighbourID(false, 55));
    EXPECT_EQ(of55, probe.getID());
    EXPECT_FALSE(probe.searchOnDBByNeighbourID(false, 6));
    EXPECT_GT(notBrowser, 0);
    EXPECT_FALSE(probe.searchOnDBByNeighbourID(false, -1));
}

TEST(ClientBrowser, LoginRequiresAGroup)
{
    M2MClientBrowser browser;
    EXPECT_EQ(29, browser.setUser("m2muser", "wrong"));
    EXPECT_EQ(nullptr, browser.getUser());
    EXPECT_EQ(16, browser.setUser("loneuser", "lonepass"));
    EXPECT_EQ(nullptr, browser.getUser());
    ASSERT_EQ(0, browser.setUser("m2muser", "m2mpass"));
    ASSERT_NE(nullptr, browser.getUser());
    EXPECT_EQ(1, browser.getUser()->getID());
    EXPECT_EQ(1u, browser.getUser()->getUserGroupList()->size());
    // A failed login keeps the user of the earlier one.
    EXPECT_EQ(29, browser.setUser("m2muser", "wrong"));
    ASSERT_NE(nullptr, browser.getUser());
    EXPECT_EQ(1, browser.getUser()->getID());

    // A copy owns a user of its own.
    {
        M2MClientBrowser copy(&browser);
        ASSERT_NE(nullptr, copy.getUser());
        EXPECT_NE(browser.getUser(), copy.getUser());
    }
    EXPECT_EQ("m2muser", browser.getUser()->getUsername());
}

TEST(ClientBrowser, UserRelationHoldsTheTokenAndReloadsLoginData)
{
    M2MClientBrowser browser;
    browser.setIPAddress("10.44.44.44");
    ASSERT_EQ(0, browser.insertOnDB());
    ASSERT_EQ(0, browser.setUser("m2muser", "m2mpass"));
    browser.generateNewToken();
    const std::string firstToken = browser.getToken();

    const int reloads = countCoreRequests("SERVICE_LOGINDATARELOAD");
    ASSERT_EQ(0, browser.insertOrUpdateRelationWithUserOnDB());
    const long relation = browser.getUserRelationID();
    ASSERT_GT(relation, 0);
    EXPECT_EQ(reloads + 1, countCoreRequests("SERVICE_LOGINDATARELOAD"));
    std::vector<Row> rows = query("SELECT * FROM ORVLD_OBJECT_RELATION WHERE ID=" + sql_literal(relation) + ";");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("1", rows[0]["PARENTOBJ_ID"]);
    EXPECT_EQ(std::to_string(browser.getID()), rows[0]["CHILDOBJ_ID"]);
    EXPECT_EQ("USER_RELATION", rows[0]["RELATION_WEB_TIPOLOGY"]);
    EXPECT_EQ("ISLOGGEDAS", rows[0]["ACTION"]);
    EXPECT_EQ(firstToken, rows[0]["ACTION_VALUE"]);
    EXPECT_EQ(0u, rows[0]["OPTIONAL"].rfind("last_timestamp=", 0));

    browser.generateNewToken();
    ASSERT_EQ(0, browser.insertOrUpdateRelationWithUserOnDB());
    EXPECT_EQ(relation, browser.getUserRelationID());
    EXPECT_EQ(reloads + 2, countCoreRequests("SERVICE_LOGINDATARELOAD"));
    EXPECT_EQ(1, countRows("ORVLD_OBJECT_RELATION", "CHILDOBJ_ID=" + sql_literal(browser.getID())));

    // A stored browser read again brings back its token and user.
    M2MClientBrowser read(browser.getID());
    EXPECT_EQ(relation, read.getUserRelationID());
    EXPECT_TRUE(read.verifyToken(browser.getToken()));
    EXPECT_FALSE(read.verifyToken(firstToken));
    ASSERT_NE(nullptr, read.getUser());
    EXPECT_EQ("m2muser", read.getUser()->getUsername());

    // Clearing stores the empty token, which a read loads as no token.
    read.clearToken();
    ASSERT_EQ(0, read.insertOrUpdateRelationWithUserOnDB());
    EXPECT_EQ(reloads + 3, countCoreRequests("SERVICE_LOGINDATARELOAD"));
    M2MClientBrowser cleared(browser.getID());
    EXPECT_EQ("", cleared.getToken());
    EXPECT_FALSE(cleared.verifyToken(""));

    EXPECT_EQ(15, read.insertRelationWithUserOnDB());
}

TEST(ClientBrowser, UserRelationRefusedWithoutUserOrRow)
{
    const int reloads = countCoreRequests("SERVICE_LOGINDATARELOAD");

    M2MClientBrowser withoutUser;
    withoutUser.setIPAddress("10.45.45.45");
    ASSERT_EQ(0, withoutUser.insertOnDB());
    EXPECT_EQ(16, withoutUser.insertOrUpdateRelationWithUserOnDB());

    M2MClientBrowser unstored;
    EXPECT_EQ(15, unstored.insertOrUpdateRelationWithUserOnDB());

    EXPECT_EQ(reloads, countCoreRequests("SERVICE_LOGINDATARELOAD"));
}

TEST(ClientBrowser, TokenNeverLogged)
{
    M2MClientBrowser browser;
    browser.setIPAddress("10.46.46.46");
    ASSERT_EQ(0, browser.insertOnDB());
    ASSERT_EQ(0, browser.setUser("m2muser", "m2mpass"));
    testing::internal::CaptureStdout();
    browser.generateNewToken();
    browser.insertOrUpdateRelationWithUserOnDB();
    browser.insertRelationWithUserOnDB();  // refused and logged
    M2MClientBrowser read(browser.getID());
    std::fflush(stdout);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, output.find("insertRelationWithUserOnDB")) << output;
    EXPECT_EQ(std::string::npos, output.find(browser.getToken())) << output;
}

}  // namespace
