// The client browser's registrations, discovery and actions against the
// database and core stand-ins with the seed installation.
//
// The tests share one process and so one object cache; they run in file
// order (the first one needs the cache still empty).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libledger/libledger.h"
#include "m2mobjects/m2mclientbrowser.h"
#include "m2mobjects/m2mremotableobject.h"

namespace {

const char* const PEER_ADDRESS = "10.77.0.2";
const char* const CORE_REQUESTS_LOG = "/tmp/standin/core-requests.log";

// Every row of a select, each as its values in column order.
std::vector<std::vector<std::string>> selectRows(const std::string& statement,
                                                 const std::vector<std::string>& columns) {
    std::vector<std::vector<std::string>> result;
    libledger::db_request request(45168, statement.c_str());
    EXPECT_EQ(nullptr, request.get_last_error()) << statement;
    for (auto& row : request.rows) {
        std::vector<std::string> values;
        for (const std::string& column : columns) {
            char* value = row.second[column];
            values.push_back(value != nullptr ? value : "<null>");
        }
        result.push_back(values);
    }
    return result;
}

// The registration rows of a browser: parent, access mode, action, action value, enable flag.
std::vector<std::vector<std::string>> registrationRows(long browserID) {
    return selectRows(
        "SELECT PARENTOBJ_ID, ACCESS_MODE, ACTION, ACTION_VALUE, ENABLE_FLAG FROM ORVLD_OBJECT_RELATION "
        "WHERE CHILDOBJ_ID = " +
            libledger::sql_literal(browserID) +
            " AND RELATION_WEB_TIPOLOGY = 'REMOTABLE_LOGIC_IMPLICIT_RELATION' ORDER BY PARENTOBJ_ID;",
        {"PARENTOBJ_ID", "ACCESS_MODE", "ACTION", "ACTION_VALUE", "ENABLE_FLAG"});
}

std::string currentValueOf(long objectID) {
    auto rows = selectRows("SELECT CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID = " +
                               libledger::sql_literal(objectID) + ";",
                           {"CURRENT_VALUE"});
    return rows.empty() ? "<none>" : rows[0][0];
}

std::vector<std::string> coreRequests() {
    std::vector<std::string> lines;
    std::ifstream log(CORE_REQUESTS_LOG);
    std::string line;
    while (std::getline(log, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::set<long> idsOf(std::list<std::shared_ptr<M2MRemotableObject>>* objects) {
    std::set<long> ids;
    for (const auto& object : *objects) {
        ids.insert(object->getID());
    }
    return ids;
}

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        browser.setIPAddress(PEER_ADDRESS);
        ASSERT_EQ(0, browser.insertOnDB());
        ASSERT_GE(browser.getID(), 100);
    }
    void TearDown() override { browser.deleteFromDB(); }

    // The core service accepts an action only with the token of a user
    // relation: m2muser's session with a new token, then the objects registered.
    void openSessionWith(std::list<long>* ids) {
        browser.setUser(1);
        browser.generateNewToken();
        ASSERT_EQ(0, browser.insertOrUpdateRelationWithUserOnDB());
        ASSERT_EQ(0, browser.registerObjects(ids));
    }

    M2MClientBrowser browser;
};

TEST_F(BrowserTest, UnregisterAllWithAnEmptyCache) {
    ASSERT_TRUE(M2MRemotableObject::objectsInCache().empty());
    EXPECT_EQ(16, browser.unregisterAllObjects());
}

TEST_F(BrowserTest, RegisterWritesOneRowPerObjectAndElementChild) {
    std::list<long> ids = {12};
    ASSERT_EQ(0, browser.registerObjects(&ids));
    const std::vector<std::vector<std::string>> expected = {
        {"12", "READ-WRITE", "M2M_CHANGESTATUS", "12", "1"},
        {"13", "READ-WRITE", "M2M_CHANGESTATUS", "12", "1"},
        {"14", "READ-WRITE", "M2M_CHANGESTATUS", "12", "1"},
    };
    EXPECT_EQ(expected, registrationRows(browser.getID()));
    for (long id : {12L, 13L, 14L}) {
        EXPECT_TRUE(M2MRemotableObject::objectInCacheIsRegistered(id)) << id;
    }

    // Again: the same rows are updated, none is added.
    ASSERT_EQ(0, browser.registerObjects(&ids));
    EXPECT_EQ(expected, registrationRows(browser.getID()));

    ASSERT_EQ(0, browser.unregisterObjects(&ids));
    EXPECT_TRUE(registrationRows(browser.getID()).empty());
    for (long id : {12L, 13L, 14L}) {
        EXPECT_FALSE(M2MRemotableObject::objectInCacheIsRegistered(id)) << id;
    }
}

TEST_F(BrowserTest, RegisterResultIsThatOfTheLastStepMade) {
    std::list<long> unknown = {999, 998};
    std::list<long> empty;
    EXPECT_EQ(16, browser.registerObjects(&unknown));
    EXPECT_EQ(16, browser.registerObjects(&empty));
    EXPECT_EQ(16, browser.registerObjects(nullptr));
    EXPECT_EQ(16, browser.unregisterObjects(nullptr));
    EXPECT_TRUE(registrationRows(browser.getID()).empty());

    std::list<long> mixed = {11, 999};
    EXPECT_EQ(0, browser.registerObjects(&mixed));
    EXPECT_EQ(1u, registrationRows(browser.getID()).size());
    browser.unregisterObjects(&mixed);
}

TEST_F(BrowserTest, EnableAllRelationsSwitchesRowsAndFlags) {
    std::list<long> ids = {12, 11};
    ASSERT_EQ(0, browser.registerObjects(&ids));

    ASSERT_EQ(0, browser.setEnableAllRelationsRemotableObjectsOnDB(false));
    for (const auto& row : registrationRows(browser.getID())) {
        EXPECT_EQ("0", row[4]) << row[0];
    }
    for (long id : {11L, 12L, 13L, 14L}) {
        EXPECT_FALSE(M2MRemotableObject::objectInCacheIsRegistered(id)) << id;
    }

    ASSERT_EQ(0, browser.setEnableAllRelationsRemotableObjectsOnDB(true));
    auto rows = registrationRows(browser.getID());
    EXPECT_EQ(4u, rows.size());
    for (const auto& row : rows) {
        EXPECT_EQ("1", row[4]) << row[0];
    }
    for (long id : {11L, 12L, 13L, 14L}) {
        EXPECT_TRUE(M2MRemotableObject::objectInCacheIsRegistered(id)) << id;
    }
    EXPECT_EQ(0, browser.unregisterAllObjects());
    EXPECT_TRUE(registrationRows(browser.getID()).empty());
}

TEST(BrowserNotStored, IsRefusedBeforeAnyStatement) {
    M2MClientBrowser unstored;
    unstored.setToken("AAAAAAAAAAA=");
    EXPECT_EQ(16, unstored.insertRelationWithRemotableObjectOnDB(12, 12, "READ-WRITE"));
    EXPECT_EQ(16, unstored.updateRelationWithRemotableObjectOnDB(12, 12, "READ-WRITE"));
    EXPECT_EQ(16, unstored.deleteRelationWithRemotableObjectOnDB(12));
    EXPECT_TRUE(unstored.searchRelationWithRemotableObjectOnDB(12));
    EXPECT_EQ(16, unstored.insertOrUpdateRelationWithRemotableObjectOnDB(12, 12, "READ-WRITE"));
    EXPECT_EQ(16, unstored.setEnableAllRelationsRemotableObjectsOnDB(true));
    EXPECT_EQ(16, unstored.performAction(12, "POWER", "ON", ""));
}

TEST_F(BrowserTest, DiscoveryHonoursVisibilityAndPermissions) {
    struct Case {
        long user;  // -1: no user
        long context;
        std::set<long> ids;
    };
    const Case cases[] = {
        {1, -1, {10}},
        // Alarm (15) is seen through m2muser's group; Gate (16) has no group
        // relation and Boiler (17) is seen by nobody.  Hidden lamp (18) is in
        // the room but not visible.
        {1, 10, {11, 12, 15}},
        {3, 10, {11, 12}},
        {-1, 10, {11, 12}},
        // A context without visible children.
        {1, 11, {}},
    };
    for (const Case& c : cases) {
        if (c.user >= 0) {
            browser.setUser(c.user);
        } else {
            browser.setUser(static_cast<M2MUser*>(nullptr));
        }
        bool databaseFailed = true;
        std::unique_ptr<std::list<std::shared_ptr<M2MRemotableObject>>> found(
            browser.searchRemotableObjectsInContext(c.context, &databaseFailed));
        ASSERT_NE(nullptr, found) << "user " << c.user << " context " << c.context;
        EXPECT_FALSE(databaseFailed) << "user " << c.user << " context " << c.context;
        EXPECT_EQ(c.ids, idsOf(found.get())) << "user " << c.user << " context " << c.context;
    }
}

// The access check of a named object keeps discovery's rule, whether or not
// the object is cached: the room and its children for each user, the hidden
// shutter (30) and an ID that names no row (999).
TEST_F(BrowserTest, AccessCheckKeepsTheRuleOfDiscovery) {
    M2MRemotableObject::getNewRemotableObject(16);
    M2MRemotableObject::getNewRemotableObject(17);
    struct Case {
        long user;  // -1: no user
        std::set<long> allowed;
    };
    const Case cases[] = {
        {1, {10, 11, 12, 13, 14, 15}},
        {3, {10, 11, 12, 13, 14}},
        {-1, {10, 11, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        if (c.user >= 0) {
            browser.setUser(c.user);
        } else {
            browser.setUser(static_cast<M2MUser*>(nullptr));
        }
        std::set<long> allowed;
        for (long id : {10L, 11L, 12L, 13L, 14L, 15L, 16L, 17L, 18L, 30L, 999L}) {
            M2MClientBrowser::Access access = browser.mayAccessObject(id);
            EXPECT_NE(M2MClientBrowser::Access::DatabaseFailure, access) << id;
            if (access == M2MClientBrowser::Access::Allowed) {
                allowed.insert(id);
            }
        }
        EXPECT_EQ(c.allowed, allowed) << "user " << c.user;
    }
}

TEST_F(BrowserTest, ActionsReachTheCoreServiceAndChangeTheValue) {
    std::list<long> dimmer = {12};
    ASSERT_NO_FATAL_FAILURE(openSessionWith(&dimmer));

    size_t before = coreRequests().size();
    ASSERT_EQ(0, browser.performAction(12, "POWER", "ON", ""));
    ASSERT_EQ(0, browser.performAction(12, "LEVEL", "SET", "40"));
    std::vector<std::string> requests = coreRequests();
    ASSERT_EQ(before + 2, requests.size());
    EXPECT_EQ(std::string("SERVICE_RUNONELEMENT\t") + PEER_ADDRESS +
                  "\t<NOT PRINTED>\t13\tON\tNO-VALUE\tNO-OPTIONALS\tNO-HASHCODE\tM2MCLIENT",
              requests[before]);
    EXPECT_EQ(std::string("SERVICE_RUNONELEMENT\t") + PEER_ADDRESS +
                  "\t<NOT PRINTED>\t14\tSET\t40\tNO-OPTIONALS\tNO-HASHCODE\tM2MCLIENT",
              requests[before + 1]);
    EXPECT_EQ("1", currentValueOf(13));
    EXPECT_EQ("40", currentValueOf(14));

    // The value reads see the new values.
    std::unique_ptr<M2MRemotableObject::ObjectList> read(M2MRemotableObject::readValuesFromDB(&dimmer));
    ASSERT_NE(nullptr, read);
    std::shared_ptr<M2MRemotableObject> object = read->front();
    ASSERT_TRUE(object);
    EXPECT_EQ("1", object->getElementChildren()->at(13)->getCurrentValue());
    EXPECT_EQ("40", object->getElementChildren()->at(14)->getCurrentValue());

    // Refused before anything is sent: an unknown object (10), an unregistered
    // one (11), no child of that exact name (16), a line break or a comma in
    // the value (11), which the core service's request or the database
    // manager's reply of the stored value cannot carry.
    struct Case {
        long object;
        const char* item;
        const char* value;
        int result;
    };
    const Case refused[] = {
        {999, "POWER", "1", 10},
        {11, "POWER", "1", 11},
        {12, "power", "1", 16},
        {12, "LEVEL", "4\n0", 11},
        {12, "LEVEL", "4\r0", 11},
        {12, "LEVEL", "4,0", 11},
    };
    before = coreRequests().size();
    for (const Case& c : refused) {
        EXPECT_EQ(c.result, browser.performAction(c.object, c.item, "SET", c.value)) << c.object << " " << c.item;
    }
    EXPECT_EQ(before, coreRequests().size());
    EXPECT_EQ("40", currentValueOf(14));

    // Without a session token nobody is contacted.
    browser.clearToken();
    EXPECT_EQ(29, browser.performAction(12, "POWER", "OFF", ""));
    EXPECT_EQ(before, coreRequests().size());
    EXPECT_EQ("1", currentValueOf(13));

    browser.unregisterObjects(&dimmer);
}

// The shutter's two element children share the name MOTOR: each gets a core
// call of its own, in ascending ID order, and the result is the last one's,
// whether the first call failed (SET, which 31 does not allow) or not (ON,
// which 32 does not allow).
TEST_F(BrowserTest, ElementChildrenOfOneNameEachGetTheirCall) {
    std::list<long> shutter = {30};
    ASSERT_NO_FATAL_FAILURE(openSessionWith(&shutter));

    struct Case {
        const char* action;
        const char* value;
        int result;
    };
    const Case cases[] = {{"SET", "5", 0}, {"ON", "", 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        size_t before = coreRequests().size();
        EXPECT_EQ(c.result, browser.performAction(30, "MOTOR", c.action, c.value));
        std::vector<std::string> requests = coreRequests();
        ASSERT_EQ(before + 2, requests.size());
        EXPECT_NE(std::string::npos, requests[before].find("\t31\t" + std::string(c.action) + "\t"));
        EXPECT_NE(std::string::npos, requests[before + 1].find("\t32\t" + std::string(c.action) + "\t"));
    }
    EXPECT_EQ("5", currentValueOf(32));
    EXPECT_EQ("1", currentValueOf(31));
    browser.unregisterObjects(&shutter);
}

}  // namespace
