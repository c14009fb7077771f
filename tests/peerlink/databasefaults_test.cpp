// The session while one part of the database fails and the database manager
// itself answers: a table the object loads need is gone, a table refuses
// every change, or one chosen statement fails as the database manager fails
// a statement, closed without a reply.  Whatever failed, the answer is 13,
// never success and never "no such object"; nothing half-loaded is kept, so
// that once the database is well again the same runner answers as on a
// healthy start; and a change that failed leaves the session as it was, to
// be tried again.
//
// A fresh runner starts with empty object caches.  The tests of this file
// share one process, so each session begins by emptying them.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "libportal/callfromcoreparameters.h"
#include "m2mobjects/m2mobjectcategory.h"
#include "m2mobjects/m2mremotableobject.h"
#include "m2mobjects/m2mrendering.h"
#include "tests/peerhub/logcapture.h"
#include "tests/peerlink/pushport.h"
#include "tests/peerlink/sessionfixture.h"

namespace {

using namespace sessiontest;
using libledger::sql_literal;

// The object caches as a new process has them: empty.
void emptyCaches() {
    M2MRemotableObject::deleteCache();
    M2MObjectCategory::deleteCache();
    M2MRendering::deleteCache();
    M2MRemotableObject::cachedObjectList = new M2MRemotableObject::ChildMap();
    M2MRendering::cachedRenderingList = new std::map<long, std::shared_ptr<M2MRendering>>();
    M2MObjectCategory::cachedCategoryList = new std::map<long, std::shared_ptr<M2MObjectCategory>>();
}

// A change of the database's schema.  The database client names the kind of
// a statement by its words (SELECT, INSERT, UPDATE, DELETE), which a schema
// change may lack: a select of nothing goes with it.
void changeSchema(const std::string& statements) {
    run(statements + " SELECT 1;");
}

// A table and its columns, as the stand-in's schema has them.
struct Table {
    const char* name;
    std::vector<std::string> columns;
};
const Table kObjects = {"ORVLD_OBJECT",
                        {"ID", "NAME", "MSP", "TYPE", "OPTIONALP", "PHPCLASS", "IS_REMOTABLE", "IS_VISIBLE",
                         "IS_DISCOVERABLE", "WITH_PERMISSION", "ENABLE_FLAG", "RENDERING_ID", "CURRENT_VALUE",
                         "STATUS_ID", "VALUES_TYPE", "MIN_VALUE", "MAX_VALUE"}};
const Table kNeighbours = {"ORVLD_NEIGHBOUR",
                           {"ID", "PRODUCTOR_TAG_ID", "SOFTWARE_VERSION", "HOST_IP_ADDRESS", "HOST_PORT",
                            "HOST_STATUS", "HOST_UID", "HOST_NAME", "HOST_OPTIONALS", "ENABLE_FLAG", "LAST_ACCESS",
                            "USE_SSL"}};
const Table kRelations = {"ORVLD_OBJECT_RELATION",
                          {"ID", "PARENTOBJ_ID", "CHILDOBJ_ID", "RELATION_WEB_TIPOLOGY", "ACCESS_MODE", "ACTION",
                           "ACTION_VALUE", "OPTIONAL", "ENABLE_FLAG"}};

// Rows of a table that fail to read while the rest of it reads: a view takes
// the table's place, in which one column of the rows that the condition
// picks is an overflow error.  A statement fails once it looks at that
// column of such a row.  Inserts and updates go through to the table, so
// that a statement fails for the rows alone, not for the view.
void failRows(const Table& table, const std::string& column, const std::string& condition) {
    std::string selected;
    std::string assigned;
    std::string names;
    std::string inserted;
    for (const std::string& name : table.columns) {
        selected += selected.empty() ? "" : ", ";
        selected += name == column ? "CASE WHEN " + condition + " THEN abs(-9223372036854775807 - 1) ELSE " +
                                         name + " END AS " + name
                                   : name;
        if (name != "ID") {
            assigned += assigned.empty() ? "" : ", ";
            assigned += name + " = NEW." + name;
            names += names.empty() ? "" : ", ";
            names += name;
            inserted += inserted.empty() ? "" : ", ";
            inserted += "NEW." + name;
        }
    }
    changeSchema(std::string("ALTER TABLE ") + table.name + " RENAME TO KEPT; CREATE VIEW " + table.name +
                 " AS SELECT " + selected + " FROM KEPT; CREATE TRIGGER KEPT_UPDATE INSTEAD OF UPDATE ON " +
                 table.name + " BEGIN UPDATE KEPT SET " + assigned + " WHERE ID = OLD.ID; END; " +
                 "CREATE TRIGGER KEPT_INSERT INSTEAD OF INSERT ON " + table.name + " BEGIN INSERT INTO KEPT (" +
                 names + ") VALUES (" + inserted + "); END;");
}

void restoreRows(const Table& table) {
    changeSchema(std::string("DROP VIEW ") + table.name + "; ALTER TABLE KEPT RENAME TO " + table.name + ";");
}

// Relation rows whose parent fails to read.
void failRelationRows(const std::string& condition) {
    failRows(kRelations, "PARENTOBJ_ID", condition);
}

void restoreRelationRows() {
    restoreRows(kRelations);
}

// ---- Statements that fail at a chosen step --------------------------------------

// The database stand-in fails the statements named in this file: it closes
// the connection without a reply and runs nothing, as the database manager
// answers a statement that fails (standins/dbmanager/failures.h).
const char* const CHOSEN_FAILURES = "/tmp/standin/dbmanager.failures";

struct Failure {
    std::string text;  // a statement that holds it fails
    int times;
};

// For a read that is made again before each request: it fails until the
// test heals the database.
const int kUntilHealed = 1000;

void failStatements(const std::vector<Failure>& failures) {
    std::ofstream out(CHOSEN_FAILURES, std::ios::trunc);
    for (const Failure& failure : failures) {
        out << failure.times << ' ' << failure.text << '\n';
    }
}

// The failures left of each line of the file, in its order.
std::vector<int> failuresLeft() {
    std::vector<int> left;
    std::ifstream in(CHOSEN_FAILURES);
    int count = 0;
    std::string text;
    while (in >> count && std::getline(in, text)) {
        left.push_back(count);
    }
    return left;
}

void healDatabase() {
    std::remove(CHOSEN_FAILURES);
}

// The n-th statement from now fails, once.
std::vector<Failure> nthStatement(long n) {
    return {{"@" + std::to_string(n), 1}};
}

// Counts the statements from now on, failing none: statementsCounted()
// tells how many were made.
const long kCountFrom = 1000000;

void countStatements() {
    failStatements(nthStatement(kCountFrom));
}

long statementsCounted() {
    std::ifstream in(CHOSEN_FAILURES);
    int count = 0;
    char at = 0;
    long left = 0;
    return in >> count >> at >> left && at == '@' ? kCountFrom - left : -1;
}

// Every stored row of every session (sessionRows, all but one object's when
// one is given), without the time of the user relation's last write: a
// token that is taken back is written again, and that time with it.
std::string storedSessions(long leftOut = -1) {
    return std::regex_replace(sessionRows(leftOut), std::regex("last_timestamp=[0-9]+"), "last_timestamp=");
}

// The rows of one text of stored rows that the other lacks, each line marked
// "-" (only in the first) or "+" (only in the second): "" when they agree.
std::string changedRows(const std::string& before, const std::string& after) {
    auto lines = [](const std::string& text) {
        std::multiset<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            all.insert(line);
        }
        return all;
    };
    const std::multiset<std::string> first = lines(before);
    const std::multiset<std::string> second = lines(after);
    std::vector<std::string> gone;
    std::vector<std::string> come;
    std::set_difference(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(gone));
    std::set_difference(second.begin(), second.end(), first.begin(), first.end(), std::back_inserter(come));
    std::string changes;
    for (const std::string& line : gone) {
        changes += "- " + line + "\n";
    }
    for (const std::string& line : come) {
        changes += "+ " + line + "\n";
    }
    return changes;
}

// The element children's names of the object with that ID in a JSON array of
// object forms ("POWER LEVEL "), or "<no object>".
std::string itemsOf(const std::string& objects, long id) {
    json_error_t error;
    json_t* root = json_loads(objects.c_str(), 0, &error);
    std::string names = "<no object>";
    size_t index;
    json_t* object;
    json_array_foreach(root, index, object) {
        if (json_integer_value(json_object_get(object, "id")) != id) {
            continue;
        }
        names.clear();
        size_t at;
        json_t* item;
        json_array_foreach(json_object_get(object, "items"), at, item) {
            names += std::string(json_string_value(json_object_get(item, "name"))) + " ";
        }
    }
    json_decref(root);
    return names;
}

class DatabaseFaults : public SessionTest {
protected:
    void SetUp() override {
        emptyCaches();
        SessionTest::SetUp();
    }
    void TearDown() override { setAttachFlag("1"); }

    // A fresh runner of the neighbour, attached and enabled, with the
    // dimmer's values as the seed has them: the session token.
    std::string freshSession(int pushPort = 0) {
        emptyCaches();
        startRunner();
        run("UPDATE ORVLD_OBJECT SET CURRENT_VALUE = '0' WHERE ID IN (12, 13, 14);");
        return attach(true, NEIGHBOUR_UID, pushPort);
    }

    std::string browser() const { return sql_literal(handler->getClientBrowser()->getID()); }

    // How many user relations the session's browser has.
    std::string userRelations() {
        return value("SELECT COUNT(*) FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " + browser() +
                     " AND RELATION_WEB_TIPOLOGY = 'USER_RELATION';");
    }

    // The stored token of the session's user relation.
    std::string storedToken() { return storedToken(handler->getClientBrowser()->getID()); }
    std::string storedToken(long browserID) {
        return value("SELECT ACTION_VALUE FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " + sql_literal(browserID) +
                     " AND RELATION_WEB_TIPOLOGY = 'USER_RELATION';");
    }

    // The core service's call that the dimmer changed: the call's result.
    int dimmerChanged() {
        callfromcoreparametersnamespace::CallFromCoreParameters call(7, "127.0.0.1", "CHANGESTATUS", "12",
                                                                     "NO-PAYLOAD", "NO-OPTIONALS");
        return handler->didReceiveCallFromCore(nullptr, &call);
    }
};

// What one request gave: the response's result (for the push, the call's
// result), the objects it carried, and the dimmer's registration rows after.
struct Answer {
    int code = -1;
    std::string objects;
    std::string registered;
};

// The session's requests on the dimmer (12, with its element children POWER
// 13 and LEVEL 14) while its loads fail: every object row (the class table
// is gone), the category of the light and the dimmer, or only the dimmer's
// element children (the renderings table is gone; the dimmer has none of its
// own).  Each is answered 13 and nothing is pushed.  Once the table is back,
// the same runner answers every request as a healthy start does: nothing of
// the failed loads was kept, neither a dimmer without its items nor one
// without its category.
TEST_F(DatabaseFaults, FailedLoadsAreAnsweredThirteenAndNeverKept) {
    PushPort neighbour;
    std::string token;
    const std::string power = "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"POWER\",\"action\":\"ON\","
                              "\"action_value\":\"1\"}]}]";
    struct Row {
        const char* name;
        std::function<std::string()> text;  // the request; none for the push
    };
    const Row rows[] = {
        {"discovery 10", [&] { return request("discovery", token, "\"context_id\":\"10\""); }},
        {"register [12]", [&] { return request("register", token, "\"object_ids\":[12]"); }},
        {"doaction 12 POWER ON", [&] { return request("doaction", token, power); }},
        {"getstatus {12: [POWER]}",
         [&] { return request("getstatus", token, "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"POWER\"}]}]"); }},
        {"a pushed change of 12", nullptr},
        {"unregister [12]", [&] { return request("unregister", token, "\"object_ids\":[12]"); }},
    };
    auto ask = [&](const Row& row) {
        Answer answer;
        if (row.text) {
            Reply reply = exchange(row.text());
            answer.code = reply.code();
            answer.objects = reply.member("objects");
        } else {
            answer.code = dimmerChanged();
            Reply pushed;
            pushed.text = neighbour.take();
            answer.objects = pushed.member("objects");
        }
        answer.registered = registrations(handler->getClientBrowser()->getID());
        return answer;
    };

    // A healthy start, as every later runner must answer once the database
    // is well again.
    token = freshSession(neighbour.port);
    std::vector<Answer> healthy;
    for (const Row& row : rows) {
        healthy.push_back(ask(row));
        EXPECT_EQ(row.text ? 0 : 10, healthy.back().code) << row.name;
    }
    EXPECT_EQ("11 12 15 ", idsOf(healthy[0].objects));
    EXPECT_EQ("POWER LEVEL ", itemsOf(healthy[0].objects, 12));
    EXPECT_NE(std::string::npos, healthy[0].objects.find("\"name\":\"Dimmer\",\"current_value\":\"0\","
                                                         "\"category\":\"LIGHTS\""));
    EXPECT_EQ("12 13 14 ", healthy[1].registered);
    EXPECT_EQ("POWER ", itemsOf(healthy[3].objects, 12));
    EXPECT_EQ("POWER LEVEL ", itemsOf(healthy[4].objects, 12));
    EXPECT_EQ("", healthy[5].registered);

    struct Fault {
        const char* what;
        const char* away;
        const char* back;
    };
    const Fault faults[] = {
        {"every object row fails", "ALTER TABLE ORVL_WEB_PHPCLASS RENAME TO AWAY;",
         "ALTER TABLE AWAY RENAME TO ORVL_WEB_PHPCLASS;"},
        {"the category fails", "ALTER TABLE ORVL_WEB_OBJECT_CATEGORY RENAME TO AWAY;",
         "ALTER TABLE AWAY RENAME TO ORVL_WEB_OBJECT_CATEGORY;"},
        {"only the dimmer's element children fail", "ALTER TABLE ORVLD_RENDERING RENAME TO AWAY;",
         "ALTER TABLE AWAY RENAME TO ORVLD_RENDERING;"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        token = freshSession(neighbour.port);
        changeSchema(fault.away);
        for (const Row& row : rows) {
            LogCapture log;
            Answer answer = ask(row);
            EXPECT_EQ(13, answer.code) << row.name;
            EXPECT_EQ("", answer.registered) << row.name;
            if (!row.text) {
                EXPECT_EQ("<none>", answer.objects) << "nothing is pushed";
                EXPECT_TRUE(log.contains("m2mclienthandler->changeStatus error: the load of object with ID <12> "
                                         "failed in the database, nothing is sent"));
            }
        }
        changeSchema(fault.back);
        for (size_t i = 0; i < healthy.size(); ++i) {
            Answer answer = ask(rows[i]);
            EXPECT_EQ(healthy[i].code, answer.code) << rows[i].name;
            EXPECT_EQ(healthy[i].objects, answer.objects) << rows[i].name;
            EXPECT_EQ(healthy[i].registered, answer.registered) << rows[i].name;
        }
    }
}

// A register or unregister of several objects answers 13 when one of them
// failed to load, and changes none of them, also not the one that loads: a
// 13 tells the neighbour that the change did not happen.  The alarm (15) has
// no category and loads while the dimmer's category cannot be read; it is
// registered before, so that each request would change its rows.
TEST_F(DatabaseFaults, AChangeOfSeveralObjectsAnswersThirteenWhenOneFailed) {
    const std::string token = freshSession();
    ASSERT_EQ(0, exchange(request("register", token, "\"object_ids\":[15]")).code());
    changeSchema("ALTER TABLE ORVL_WEB_OBJECT_CATEGORY RENAME TO AWAY;");
    for (const char* function : {"register", "unregister"}) {
        Reply reply = exchange(request(function, token, "\"object_ids\":[15,12]"));
        EXPECT_EQ(13, reply.code()) << function << ": " << reply.text;
        EXPECT_EQ("15 ", registrations(handler->getClientBrowser()->getID())) << function;
    }
    changeSchema("ALTER TABLE AWAY RENAME TO ORVL_WEB_OBJECT_CATEGORY;");
    Reply reply = exchange(request("unregister", token, "\"object_ids\":[15,12]"));
    EXPECT_EQ(0, reply.code()) << reply.text;
    EXPECT_EQ("", registrations(handler->getClientBrowser()->getID()));
}

// A table that refuses every change (a trigger aborts its UPDATE and DELETE)
// while the neighbour, attached with the dimmer registered, detaches,
// registers, unregisters and attaches again: each of these that writes the
// table answers 13, never 0, and the table's rows stay as they were.  The
// session stays open with its token and its registrations, so that once the
// table takes changes again the neighbour's detach goes through.
TEST_F(DatabaseFaults, RefusedChangesAreNeverAnsweredAsDone) {
    struct Table {
        const char* name;
        std::vector<const char*> requests;  // those that write the table
    };
    const Table tables[] = {
        {"ORVLD_OBJECT_RELATION", {"plain detach", "register", "unregister", "second attach"}},
        {"ORVLD_NEIGHBOUR", {"plain detach", "second attach"}},
    };
    for (const Table& table : tables) {
        SCOPED_TRACE(table.name);
        const std::string token = freshSession();
        ASSERT_EQ(0, exchange(request("register", token, "\"object_ids\":[12]")).code());
        ASSERT_EQ("12 13 14 ", registrations(handler->getClientBrowser()->getID()));
        const std::map<std::string, std::string> texts = {
            {"plain detach", request("detach", token, "\"clearneighbour\":0")},
            {"register", request("register", token, "\"object_ids\":[12]")},
            {"unregister", request("unregister", token, "\"object_ids\":[12]")},
            {"second attach", attachRequest()},
        };
        const std::string all = std::string("SELECT * FROM ") + table.name + " ORDER BY ID;";
        const auto before = sessiontest::rows(all);
        changeSchema(std::string("CREATE TRIGGER REFUSE_UPDATE BEFORE UPDATE ON ") + table.name +
                     " BEGIN SELECT RAISE(ABORT, 'refused'); END; CREATE TRIGGER REFUSE_DELETE BEFORE DELETE ON " +
                     table.name + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        for (const char* name : table.requests) {
            Reply reply = exchange(texts.at(name));
            EXPECT_EQ(13, reply.code()) << name << ": " << reply.text;
            if (std::string(name) == "second attach") {
                EXPECT_EQ("", reply.member("token")) << "an attach that failed hands out no new token";
            }
        }
        EXPECT_EQ(before, sessiontest::rows(all));
        changeSchema("DROP TRIGGER REFUSE_UPDATE; DROP TRIGGER REFUSE_DELETE;");

        // The session is open as before the failed detach, with its token,
        // and the dimmer is still registered: an action on it goes through.
        EXPECT_EQ(token, storedToken());
        EXPECT_EQ("12 13 14 ", registrations(handler->getClientBrowser()->getID()));
        Reply action = exchange(request("doaction", token,
            "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"POWER\",\"action\":\"ON\",\"action_value\":\"1\"}]}]"));
        EXPECT_EQ(0, action.code()) << action.text;
        Reply detach = exchange(texts.at("plain detach"));
        EXPECT_EQ(0, detach.code()) << detach.text;
        EXPECT_EQ("", storedToken());
        EXPECT_EQ("", registrations(handler->getClientBrowser()->getID()));
    }
}

// A runner started again from its record resumes the session of its
// neighbour and reads the user's groups.  When that read fails, the user is
// not one without groups: the alarm (15, seen through m2muser's group) is
// answered 13 rather than left out, and the next request reads the groups
// again.  The groups' relation rows fail to read while the rest of their
// table reads.
TEST_F(DatabaseFaults, ResumedRunnerReadsTheUsersGroupsAgain) {
    const std::string token = attach();
    const std::string alarm = request("getstatus", token, "\"objects\":[{\"id\":15}]");
    Reply reply = exchange(alarm);
    ASSERT_EQ(0, reply.code()) << reply.text;
    ASSERT_EQ("15 ", idsOf(reply.member("objects")));

    failRelationRows("RELATION_WEB_TIPOLOGY = 'USERGROUP_RELATION'");
    restartRunner();
    reply = exchange(alarm);
    EXPECT_EQ(13, reply.code()) << reply.text;
    EXPECT_EQ(token, reply.member("token"));

    restoreRelationRows();
    reply = exchange(alarm);
    EXPECT_EQ(0, reply.code()) << reply.text;
    EXPECT_EQ("15 ", idsOf(reply.member("objects")));
}

// A runner started again from its record reads the stored session: the
// neighbour's client browser, its user relation with the token, the user,
// and the registrations it switches on.  When one of these reads fails, the
// session is not one that is gone for the runner's life (every request
// refused as if the token were wrong, every action as unregistered): each
// request and push is answered 13 and reads the session again, and once the
// database is well the same runner serves the session with its token.
TEST_F(DatabaseFaults, ResumedRunnerReadsItsStoredSessionAgain) {
    struct Fault {
        const char* what;
        const Table& table;
        const char* column;
        const char* condition;
    };
    const Fault faults[] = {
        {"the client browser's row", kObjects, "OPTIONALP", "TYPE = 'CLIENTBROWSER'"},
        {"the user's row", kObjects, "NAME", "TYPE = 'USER'"},
        {"the user relation", kRelations, "PARENTOBJ_ID", "RELATION_WEB_TIPOLOGY = 'USER_RELATION'"},
        {"the registrations", kRelations, "PARENTOBJ_ID",
         "RELATION_WEB_TIPOLOGY = 'REMOTABLE_LOGIC_IMPLICIT_RELATION'"},
    };
    const std::string level = "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"LEVEL\",\"action\":\"SET\","
                              "\"action_value\":\"42\"}]}]";
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        const std::string token = freshSession();
        Reply reply = exchange(request("register", token, "\"object_ids\":[12]"));
        ASSERT_EQ(0, reply.code()) << reply.text;
        // A new process: nothing is registered in its caches.
        emptyCaches();

        failRows(fault.table, fault.column, fault.condition);
        restartRunner();
        for (int attempt = 0; attempt < 2; ++attempt) {
            reply = exchange(request("doaction", token, level));
            EXPECT_EQ(13, reply.code()) << reply.text;
            EXPECT_EQ("", reply.member("token"));
            EXPECT_EQ(13, dimmerChanged());
        }
        EXPECT_EQ("0", value("SELECT CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID = 14;"));

        restoreRows(fault.table);
        reply = exchange(request("doaction", token, level));
        EXPECT_EQ(0, reply.code()) << reply.text;
        EXPECT_EQ(token, reply.member("token"));
        EXPECT_EQ("42", value("SELECT CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID = 14;"));
    }
}

// An attach that finds the neighbour's stored session takes it over.  One
// that cannot read it in the database is not a refused login (29) and must
// change nothing: a browser without its user relation would otherwise get a
// second one, and two tokens.  Tried on the runner that holds the session
// and on a new runner of the same neighbour, which reads the session anew;
// the user relation's rows fail to read while inserts go through.
TEST_F(DatabaseFaults, AnAttachThatCannotReadTheStoredSessionChangesNothing) {
    const char* const runners[] = {"the runner of the session", "a new runner of the neighbour"};
    for (const char* runner : runners) {
        SCOPED_TRACE(runner);
        const std::string token = freshSession();
        const std::string all = "SELECT * FROM ORVLD_OBJECT_RELATION ORDER BY ID;";
        if (std::string(runner) != runners[0]) {
            startRunner();
        }
        const auto before = sessiontest::rows(all);
        failRelationRows("RELATION_WEB_TIPOLOGY = 'USER_RELATION'");
        Reply reply = exchange(attachRequest());
        EXPECT_EQ(13, reply.code()) << reply.text;
        EXPECT_EQ("", reply.member("token"));
        restoreRelationRows();
        EXPECT_EQ(before, sessiontest::rows(all));

        reply = exchange(attachRequest());
        EXPECT_EQ(0, reply.code()) << reply.text;
        EXPECT_EQ("1", userRelations());
        EXPECT_NE(token, reply.member("token"));
    }
}

// A new runner of a recorded neighbour looks its UID up at the attach.  A
// lookup that fails in the database is no new neighbour: the attach answers
// 13 and records the UID no second time, nor does the record's own write.
// The neighbour's ID fails to read while inserts go through.
TEST_F(DatabaseFaults, AFailedLookupOfTheNeighbourRecordsItNoSecondTime) {
    freshSession();
    const std::string records =
        "SELECT COUNT(*) FROM ORVLD_NEIGHBOUR WHERE HOST_UID = " + sql_literal(NEIGHBOUR_UID) + ";";
    ASSERT_EQ("1", value(records));
    startRunner();
    failRows(kNeighbours, "ID", "HOST_UID = " + sql_literal(NEIGHBOUR_UID));
    Reply reply = exchange(attachRequest());
    EXPECT_EQ(13, reply.code()) << reply.text;
    // The record's own write, which looks the UID up again.
    M2MNeighbour same;
    same.setUID(NEIGHBOUR_UID);
    EXPECT_EQ(13, same.insertOrUpdateOnDB());
    restoreRows(kNeighbours);
    EXPECT_EQ("1", value(records));
    reply = exchange(attachRequest());
    EXPECT_EQ(0, reply.code()) << reply.text;
    EXPECT_EQ("1", value(records));
}

// The same for a browser that holds no user relation of its own, though
// one is stored: a search for it that fails in the database is no sign that
// there is none to update.
TEST_F(DatabaseFaults, AFailedSearchOfTheUserRelationAddsNoSecond) {
    freshSession();
    M2MClientBrowser unaware(*handler->getClientBrowser());
    unaware.setUserRelationID(-1);
    failRelationRows("RELATION_WEB_TIPOLOGY = 'USER_RELATION'");
    EXPECT_EQ(13, unaware.insertOrUpdateRelationWithUserOnDB());
    restoreRelationRows();
    EXPECT_EQ("1", userRelations());
}

// The access check of an object that only a group's right shows reads that
// right in the database.  When that read alone fails, the object is not one
// the user may not see: a getstatus of the dimmer (open to every user) and
// the alarm (seen through m2muser's group) answers 13, not the dimmer's
// values alone as if that were all.  The alarm's group rows fail to read;
// both objects were loaded while the database was well, so that the check
// is the one statement that reaches those rows.
TEST_F(DatabaseFaults, AFailedPermissionLookupIsNoDenial) {
    const std::string token = freshSession();
    const std::string both = request("getstatus", token, "\"objects\":[{\"id\":12},{\"id\":15}]");
    Reply reply = exchange(both);
    ASSERT_EQ(0, reply.code()) << reply.text;
    ASSERT_EQ("12 15 ", idsOf(reply.member("objects")));

    failRelationRows("RELATION_WEB_TIPOLOGY = 'USERGROUP_RELATION' AND CHILDOBJ_ID = 15");
    {
        LogCapture log;
        reply = exchange(both);
        EXPECT_EQ(13, reply.code()) << reply.text;
        EXPECT_EQ("<none>", reply.member("objects"));
        EXPECT_TRUE(log.contains("m2muser->checkPermissionForObjectID query error from tarn server"));
    }
    restoreRelationRows();
    reply = exchange(both);
    EXPECT_EQ(0, reply.code()) << reply.text;
    EXPECT_EQ("12 15 ", idsOf(reply.member("objects")));
}

// A client browser's write looks its address up to choose between an
// update and an insert: a lookup that fails in the database is no browser
// to insert anew, which would store the address twice.
TEST_F(DatabaseFaults, AFailedSearchOfTheBrowsersAddressInsertsNoSecond) {
    const std::string browsers =
        "SELECT COUNT(*) FROM ORVLD_OBJECT WHERE TYPE = 'CLIENTBROWSER' AND MSP = '10.77.0.99';";
    M2MClientBrowser stored;
    stored.setIPAddress("10.77.0.99");
    ASSERT_EQ(0, stored.insertOrUpdateOnDB());
    M2MClientBrowser same;
    same.setIPAddress("10.77.0.99");
    failStatements({{"SELECT COUNT(*) AS RECCOUNT, O.ID AS ID FROM ORVLD_OBJECT O WHERE O.MSP=", 1}});
    EXPECT_EQ(13, same.insertOrUpdateOnDB());
    EXPECT_EQ(std::vector<int>{0}, failuresLeft());
    healDatabase();
    EXPECT_EQ("1", value(browsers));
    EXPECT_EQ(0, same.insertOrUpdateOnDB());
    EXPECT_EQ("1", value(browsers));
}

// A first attach reads the user by name and its groups.  When the groups'
// read fails in the database, the attach is answered 13, not 29: the
// password may well be right, and the neighbour can try again; once the
// rows read again, the same runner lets it attach.
TEST_F(DatabaseFaults, AnAttachWhoseUserCannotBeReadIsNoRefusedLogin) {
    failRelationRows("RELATION_WEB_TIPOLOGY = 'USERGROUP_RELATION'");
    // A neighbour this installation has never seen: its user is read by name.
    const std::string newcomer = "02:00:00:00:00:77";
    Reply reply = exchange(attachRequest(newcomer));
    EXPECT_EQ(13, reply.code()) << reply.text;
    EXPECT_EQ("", reply.member("token"));

    restoreRelationRows();
    reply = exchange(attachRequest(newcomer));
    EXPECT_EQ(0, reply.code()) << reply.text;
    EXPECT_NE("", reply.member("token"));
}

// Each request of a session with one of its statements failing, as the
// database manager fails a statement: once, or, for a read that is made
// again before each request, until the database is healed.  The answer is
// 13, the rows are as they were before the request, the token the neighbour
// holds stays the session's, stored and in memory, and what the runner
// holds in memory (the token, the registration of every object a request
// names, whether the change reached it or not) matches the rows; an object
// still registered acts.  Where a take-back fails too, the rows it could not
// take back stay, the log names them, and memory matches what stays.  A
// clear-all that could not delete every row answers 13 and ends the runner
// with exit code 1.  Once the database is healed, the same request answers
// 0 and writes what it should, as it does in the first row, where nothing
// fails.
TEST_F(DatabaseFaults, AFailedStatementChangesNothingTheNeighbourWasNotTold) {
    // The session before the request: the neighbour attached to this runner,
    // without or with the dimmer (12, element children 13 and 14)
    // registered, or with the dimmer's rows switched off (as the web
    // interface may leave them), or with the alarm (15) and the dimmer
    // registered and the light (11) and the room (10) not; or that session,
    // and a new runner of the neighbour that nobody attached to yet, also
    // with a second runner of the neighbour recorded before it (as one whose
    // stop failed leaves); or a new runner of a neighbour never seen, also
    // while attaching is disabled; or the session with the dimmer registered
    // whose neighbour was deleted, as the web interface deletes one, and its
    // runner started again from its record, which keeps the client browser
    // that names the gone neighbour.
    enum class Before {
        Attached, Registered, SwitchedOff, SomeRegistered, NewRunner, TwoFormerRunners, NewNeighbour, AttachingDisabled,
        NeighbourGone
    };
    std::string token;     // the one the neighbour holds
    long browserID = -1;   // its session's client browser
    std::string source;    // its UID
    long neighbourID = -1;   // its row
    long formerRunner = -1;  // the runner of the session, when a new one started
    long secondRunner = -1;  // the second runner of the neighbour, when recorded
    int newcomers = 0;
    long goneBrowser = -1;          // the client browser that names the gone neighbour
    std::string besideGoneBrowser;  // every other stored row, once its neighbour is gone
    auto prepare = [&](Before before) {
        healDatabase();
        emptyCaches();
        setAttachFlag(before == Before::AttachingDisabled ? "0" : "1");
        if (before == Before::NewNeighbour || before == Before::AttachingDisabled) {
            startRunner();
            token.clear();
            browserID = -1;
            neighbourID = -1;
            source = "02:00:00:00:01:" + std::to_string(10 + ++newcomers);
            return;
        }
        source = NEIGHBOUR_UID;
        token = freshSession();
        browserID = handler->getClientBrowser()->getID();
        neighbourID = handler->getNeighbour()->getID();
        // The neighbour's browser outlives the sessions of this file: what
        // they registered goes first, and with it the flags the attach set.
        run("DELETE FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " + sql_literal(browserID) +
            " AND RELATION_WEB_TIPOLOGY = 'REMOTABLE_LOGIC_IMPLICIT_RELATION';");
        emptyCaches();
        const char* function = before == Before::Attached ? "unregister" : "register";
        const std::string ids = before == Before::SomeRegistered ? "15,12" : "12";
        ASSERT_EQ(0, exchange(request(function, token, "\"object_ids\":[" + ids + "]")).code());
        if (before == Before::SwitchedOff) {
            run("UPDATE ORVLD_OBJECT_RELATION SET ENABLE_FLAG = '0' WHERE CHILDOBJ_ID = " + sql_literal(browserID) +
                " AND RELATION_WEB_TIPOLOGY = 'REMOTABLE_LOGIC_IMPLICIT_RELATION';");
        }
        if (before == Before::NeighbourGone) {
            run("DELETE FROM ORVLD_NEIGHBOUR WHERE ID = " + sql_literal(neighbourID) + ";");
            emptyCaches();
            restartRunner();
            ASSERT_FALSE(handler->validAttachIsArrived());
            goneBrowser = browserID;
            ASSERT_EQ("1 4", browserRows(goneBrowser));
            besideGoneBrowser = storedSessions(goneBrowser);
        }
        if (before == Before::NewRunner || before == Before::TwoFormerRunners) {
            formerRunner = runnerID;
            if (before == Before::TwoFormerRunners) {
                M2MScriptRunner second(false, 7, freePort(), false);
                second.setOption("neighbour_id", std::to_string(neighbourID));
                ASSERT_EQ(0, second.insertOnDB());
                secondRunner = second.getID();
            }
            emptyCaches();
            startRunner();
        }
    };
    // The objects the requests name.
    const long named[] = {10, 11, 12, 15};
    auto objectStored = [&](long browser, long object) {
        return value("SELECT COUNT(*) FROM ORVLD_OBJECT_RELATION WHERE PARENTOBJ_ID = " + sql_literal(object) +
                     " AND CHILDOBJ_ID = " + sql_literal(browser) +
                     " AND RELATION_WEB_TIPOLOGY = 'REMOTABLE_LOGIC_IMPLICIT_RELATION';") != "0";
    };
    // What the runner holds in memory (the token, the registration of every
    // object the requests name) is what the rows say.
    auto memoryFollowsRows = [&]() {
        M2MClientBrowser* kept = handler->getClientBrowser();
        if (kept != nullptr && kept->getID() >= 0) {
            EXPECT_EQ(storedToken(kept->getID()), kept->getToken()) << "the token in memory is the stored one";
            for (long object : named) {
                EXPECT_EQ(objectStored(kept->getID(), object), M2MRemotableObject::objectInCacheIsRegistered(object))
                    << "object " << object << " is registered in memory exactly when its row is stored";
            }
        }
    };
    // Once its row is stored, a doaction on the dimmer answers 0: its flag
    // in memory lets it act.  (The other named objects have no items that
    // an action could reach.)
    auto registeredObjectsAct = [&]() {
        if (browserID >= 0 && objectStored(browserID, 12)) {
            Reply reply = exchange(request("doaction", token,
                                           "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"POWER\",\"action\":\"ON\","
                                           "\"action_value\":\"1\"}]}]"));
            EXPECT_EQ(0, reply.code()) << "a doaction on the registered dimmer: " << reply.text;
        }
    };
    // The condition that a row's option "neighbour_id" names that neighbour.
    auto namesNeighbour = [](long neighbour) {
        const std::string item = "neighbour_id=" + std::to_string(neighbour);
        return "(OPTIONALP LIKE " + sql_literal("%" + item) + " OR OPTIONALP LIKE " + sql_literal("%" + item + "|%") +
               ")";
    };
    // The runner and client browser rows that name the session's neighbour
    // once its row is gone ("CSCMD 104 "), or "".
    auto namingGoneNeighbour = [&]() {
        std::string naming;
        if (value("SELECT COUNT(*) FROM ORVLD_NEIGHBOUR WHERE ID = " + sql_literal(neighbourID) + ";") != "0") {
            return naming;
        }
        for (const auto& row : sessiontest::rows("SELECT TYPE, ID FROM ORVLD_OBJECT WHERE TYPE IN ('CSCMD', "
                                                 "'CLIENTBROWSER') AND " +
                                                 namesNeighbour(neighbourID) + " ORDER BY ID;")) {
            naming += row[0] + " " + row[1] + " ";
        }
        return naming;
    };
    // A clear-all that could not delete every row: it answered 13 and its
    // runner ends with exit code 1.
    auto clearAllEnds = [&] {
        EXPECT_TRUE(handler->hasClearedSession());
        EXPECT_EQ(13, handler->getClearAllResult()) << "the runner ends with exit code 1";
    };
    // Which of the cleared session's rows are still stored.
    auto leftAfterClearAll = [&]() {
        std::string left;
        if (value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";") != "0") {
            left += "runner ";
        }
        if (value("SELECT COUNT(*) FROM ORVLD_NEIGHBOUR WHERE HOST_UID = " + sql_literal(source) + ";") != "0") {
            left += "neighbour ";
        }
        if (value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(browserID) + ";") != "0") {
            left += "browser ";
        }
        return left;
    };

    // The requests, and what each writes when nothing fails.
    struct Ask {
        const char* name;
        std::function<Reply()> send;
        std::function<void(const Reply&)> wrote;
        std::function<Reply()> again;  // the same request once healed, when it differs
        std::function<void()> kept;    // what the session still does after a 13, when checked
    };
    const std::string getstatus = "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"POWER\"}]}]";
    const Ask attachAgain = {
        "attach",
        [&] { return exchange(attachRequest(source)); },
        [&](const Reply& reply) {
            ASSERT_EQ(0, reply.code()) << reply.text;
            const std::string given = reply.member("token");
            EXPECT_NE("", given);
            browserID = handler->getClientBrowser()->getID();
            EXPECT_EQ(given, storedToken(browserID));
            EXPECT_EQ(given, handler->getClientBrowser()->getToken());
            const long recorded = handler->getNeighbour()->getID();
            EXPECT_EQ("1", value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE TYPE = 'CSCMD' AND " +
                                 namesNeighbour(recorded) + ";"))
                << "one runner, this one, serves the neighbour";
            EXPECT_EQ("1", value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + " AND " +
                                 namesNeighbour(recorded) + ";"));
            token = given;
        },
        nullptr, nullptr};
    // A first attach while attaching is disabled; once the web interface
    // enables it again, the attach goes through.
    const Ask attachWhileDisabled = {"attach while attaching is disabled", attachAgain.send, attachAgain.wrote,
                                     [&] {
                                         setAttachFlag("1");
                                         return attachAgain.send();
                                     },
                                     nullptr};
    // The attach of a new runner of a neighbour that has two other runners:
    // after a 13, neither of them was told to quit.
    const Ask attachPastTwoRunners = {"attach", attachAgain.send, attachAgain.wrote, nullptr, [&] {
                                          for (long other : {formerRunner, secondRunner}) {
                                              EXPECT_EQ(0, quitRequests(other)) << "runner " << other;
                                          }
                                      }};
    // A register or unregister, and the rows it leaves, which memory follows;
    // after a 13 the objects still registered act.
    auto changeObjects = [&](const char* name, const char* function, const char* ids, const char* rowsAfter) {
        return Ask{name,
                   [&, function, ids] {
                       return exchange(request(function, token, std::string("\"object_ids\":[") + ids + "]"));
                   },
                   [&, rowsAfter](const Reply& reply) {
                       EXPECT_EQ(0, reply.code()) << reply.text;
                       EXPECT_EQ(rowsAfter, registrations(browserID));
                       memoryFollowsRows();
                   },
                   nullptr, registeredObjectsAct};
    };
    const Ask registerDimmer = changeObjects("register [12]", "register", "12", "12 13 14 ");
    const Ask unregisterDimmer = changeObjects("unregister [12]", "unregister", "12", "");
    // The dimmer listed twice: its rows are deleted at its first walk, and
    // its second deletes none.
    const Ask unregisterTwice = changeObjects("unregister [12,12,15]", "unregister", "12,12,15", "");
    // Objects registered before (the alarm, the dimmer) and not (the light,
    // the room), listed so that, as each statement fails in turn, objects of
    // both kinds come before and after the one whose statement failed.
    const Ask registerSeveral =
        changeObjects("register [15,11,12,10]", "register", "15,11,12,10", "10 11 12 13 14 15 ");
    const Ask unregisterSeveral = changeObjects("unregister [15,11,12,10]", "unregister", "15,11,12,10", "");
    const Ask plainDetach = {
        "plain detach", [&] { return exchange(request("detach", token, "\"clearneighbour\":0")); },
        [&](const Reply& reply) {
            EXPECT_EQ(0, reply.code()) << reply.text;
            EXPECT_EQ("", storedToken(browserID));
            EXPECT_EQ("", registrations(browserID));
            EXPECT_EQ("OFFLINE",
                      value("SELECT HOST_STATUS FROM ORVLD_NEIGHBOUR WHERE HOST_UID = " + sql_literal(source) + ";"));
        },
        nullptr, nullptr};
    const Ask clearAll = {
        "clear-all detach", [&] { return exchange(request("detach", token, "\"clearneighbour\":1")); },
        [&](const Reply& reply) {
            EXPECT_EQ(0, reply.code()) << reply.text;
            EXPECT_EQ(M2MClientHandler::RESULT_SESSION_CLEARED, reply.result);
            EXPECT_EQ("", leftAfterClearAll());
        },
        // The runner whose clear-all failed has ended: a new one is attached.
        [&] {
            startRunner();
            token = attach();
            browserID = handler->getClientBrowser()->getID();
            return exchange(request("detach", token, "\"clearneighbour\":1"));
        },
        // The core service starts the runner record that is left, if any.
        // That runner resumes a session the neighbour can use, or holds none
        // and waits for a valid attach, as a first run does, until its
        // time-out deletes what is left.  Either way no row is left naming
        // the neighbour once its row is gone.
        [&] {
            if (value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";") != "0") {
                restartRunner();
                if (handler->validAttachIsArrived()) {
                    Reply read = exchange(request("getstatus", token, getstatus));
                    EXPECT_EQ(0, read.code()) << "a resumed session the neighbour cannot use: " << read.text;
                } else {
                    // What main does at the time-out.
                    EXPECT_EQ(0, handler->deleteFromDB());
                }
            }
            EXPECT_EQ("", namingGoneNeighbour());
        }};
    const Ask restartAndRead = {
        "restart, then getstatus [12 POWER]",
        [&] {
            restartRunner();
            // A runner that could not read its own record ends at once
            // (exit code 1, peerlink/main.cpp), writing nothing; the core
            // service starts it again.
            if (handler->getRunner() == nullptr || handler->getRunner()->getID() < 0) {
                restartRunner();
            }
            return exchange(request("getstatus", token, getstatus));
        },
        [&](const Reply& reply) {
            EXPECT_EQ(0, reply.code()) << reply.text;
            EXPECT_EQ(token, reply.member("token"));
            EXPECT_EQ("12 ", idsOf(reply.member("objects")));
        },
        // The same runner, which reads its stored session again.
        [&] { return exchange(request("getstatus", token, getstatus)); },
        nullptr};
    // The end of a runner whose neighbour is gone, as main ends it at the
    // time-out; the result of its deletes stands where a response's result
    // would, and no token is handed out.
    auto timeOut = [&] {
        Reply reply;
        reply.result = handler->deleteFromDB();
        reply.text = "{\"result\":" + std::to_string(reply.result) + ",\"token\":\"\"}";
        return reply;
    };
    auto runnerStored = [&] {
        return value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";") != "0";
    };
    // Nothing is left of the client browser that named the gone neighbour,
    // and no row names that neighbour.
    auto goneBrowserDeleted = [&] {
        EXPECT_EQ("0 0", browserRows(goneBrowser)) << "the gone neighbour's client browser and its relations";
        EXPECT_EQ("", namingGoneNeighbour());
    };
    // What a delete of that browser that failed leaves: the browser whole,
    // or its row without its relations, which go first, or nothing; and
    // while its row stays, the runner's row, which names the gone neighbour,
    // so that a start of that record finds the browser again.
    auto goneBrowserFoundAgain = [&] {
        const std::string left = browserRows(goneBrowser);
        EXPECT_TRUE(left == "1 4" || left == "1 0" || left == "0 0") << "the browser's rows: " << left;
        if (left != "0 0") {
            EXPECT_TRUE(runnerStored()) << "the runner's row, which leads to the browser";
        }
    };
    const Ask timeOutWhileGone = {
        "the time-out of a runner whose neighbour is gone", timeOut,
        [&](const Reply& reply) {
            EXPECT_EQ(0, reply.code()) << reply.text;
            goneBrowserDeleted();
            EXPECT_FALSE(runnerStored());
        },
        // The core service starts the runner record that is left, if any:
        // it finds the browser again, waits for an attach, and its time-out
        // deletes what is left.
        [&] {
            if (runnerStored()) {
                emptyCaches();
                restartRunner();
                EXPECT_FALSE(handler->validAttachIsArrived());
            }
            return timeOut();
        },
        nullptr};
    // The first attach of another neighbour, a UID never seen, to a runner
    // whose neighbour is gone.  After a 13 the runner still waits for an
    // attach, and its time-out deletes what is left; once healed, a runner
    // left as the first was lets the other neighbour attach.
    int others = 0;
    auto attachOfAnother = [&] {
        return exchange(attachRequest("02:00:00:00:02:" + std::to_string(10 + ++others)));
    };
    const Ask attachWhileGone = {
        "another neighbour's attach to a runner whose neighbour is gone", attachOfAnother,
        [&](const Reply& reply) {
            ASSERT_EQ(0, reply.code()) << reply.text;
            EXPECT_TRUE(handler->validAttachIsArrived());
            EXPECT_EQ(reply.member("token"), storedToken(handler->getClientBrowser()->getID()));
            goneBrowserDeleted();
        },
        [&] {
            prepare(Before::NeighbourGone);
            return attachOfAnother();
        },
        [&] {
            EXPECT_FALSE(handler->validAttachIsArrived());
            timeOutWhileGone.wrote(timeOut());
        }};

    auto once = [](std::vector<std::string> texts) {
        return [texts] {
            std::vector<Failure> failures;
            for (const std::string& text : texts) {
                failures.push_back({text, 1});
            }
            return failures;
        };
    };
    const std::string relationUpdate = "UPDATE ORVLD_OBJECT_RELATION SET PARENTOBJ_ID=";
    const std::string childInsert =
        "INSERT INTO ORVLD_OBJECT_RELATION (PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, ACCESS_MODE, ACTION, "
        "ACTION_VALUE) VALUES ('14'";
    struct Case {
        const char* step;  // the statement that fails
        Before before;
        const Ask& ask;
        std::function<std::vector<Failure>()> failing;  // none in the control row
        std::function<void()> remains;  // what stays where not every row is as before
        const char* logged;             // a line the failure writes
    };
    const std::string neighbourRefresh = "SELECT NL.* FROM ORVLD_NEIGHBOUR NL WHERE NL.HOST_UID=";
    const Case cases[] = {
        {"nothing fails", Before::NewRunner, attachAgain, nullptr, nullptr, nullptr},
        {"a restarted runner's read of its neighbour's row", Before::Registered, restartAndRead,
         [] { return std::vector<Failure>{{"SELECT NL.* FROM ORVLD_NEIGHBOUR NL WHERE NL.ID=", kUntilHealed}}; },
         nullptr, nullptr},
        {"the attach's update of the runner's row", Before::NewRunner, attachAgain,
         once({"UPDATE ORVLD_OBJECT SET NAME='Open Quelt Manager runner'"}), nullptr, nullptr},
        {"the attach's update of the client browser's row", Before::NewRunner, attachAgain,
         once({"IS_REMOTABLE='1' WHERE"}), nullptr, nullptr},
        {"the attach's write of the new token", Before::NewRunner, attachAgain, once({relationUpdate}), nullptr,
         nullptr},
        {"the attach's switch of the registrations", Before::Registered, attachAgain,
         once({"UPDATE ORVLD_OBJECT_RELATION SET ENABLE_FLAG = '1'"}), nullptr, nullptr},
        {"the attach's read of the registrations it switches on", Before::SwitchedOff, attachAgain,
         once({"SELECT PARENTOBJ_ID AS OBJECT_ID FROM ORVLD_OBJECT_RELATION WHERE"}), nullptr, nullptr},
        {"the attach's search for the neighbour's other runners", Before::NewRunner, attachAgain,
         once({"SELECT O.ID AS ID, O.OPTIONALP AS OPTIONALS FROM ORVLD_OBJECT AS O WHERE O.ID<>"}), nullptr,
         nullptr},
        {"the attach's delete of the neighbour's other runner", Before::NewRunner, attachAgain,
         [&] { return std::vector<Failure>{{"DELETE FROM ORVLD_OBJECT WHERE ID=" + sql_literal(formerRunner), 1}}; },
         nullptr, nullptr},
        {"the attach's read of the second of the neighbour's other runners", Before::TwoFormerRunners,
         attachPastTwoRunners,
         [&] {
             return std::vector<Failure>{
                 {"O.PHPCLASS AS PHPCLASS FROM ORVLD_OBJECT AS O WHERE O.ID=" + sql_literal(secondRunner), 1}};
         },
         nullptr, nullptr},
        {"the read of the recorded neighbour's row before an attach", Before::Registered, attachAgain,
         once({neighbourRefresh}), nullptr, nullptr},
        {"a first attach's insert of the user relation", Before::NewNeighbour, attachAgain,
         once({"INSERT INTO ORVLD_OBJECT_RELATION (PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, ACTION,"}),
         nullptr, nullptr},
        {"a first attach's read of whether attaching is enabled, while it is not", Before::AttachingDisabled,
         attachWhileDisabled, once({"SELECT VALUE FROM ORVL_M2M_CONFIGURATION WHERE NAME"}), nullptr, nullptr},
        {"the attach's write of the new token, and the take-back of the runner's row", Before::NewRunner,
         attachAgain, once({relationUpdate, "interpreter=c' WHERE"}),
         [&] {
             // The runner's row names the neighbour: this runner serves the
             // session the rows hold, as a restart of it would.
             const std::string stored =
                 value("SELECT OPTIONALP FROM ORVLD_OBJECT WHERE ID = " + sql_literal(runnerID) + ";");
             EXPECT_NE(std::string::npos, stored.find("neighbour_id="));
             EXPECT_EQ(stored, handler->getRunner()->getOptional());
             EXPECT_EQ(token, storedToken(browserID));
             Reply read = exchange(request("getstatus", token, getstatus));
             EXPECT_EQ(0, read.code()) << read.text;
         },
         "taking back the runner's row"},
        {"a register's search for an existing registration row", Before::Registered, registerDimmer,
         once({"SELECT R.ID AS ID, R.CHILDOBJ_ID AS CB_ID, R.PARENTOBJ_ID AS OBJECT_ID"}), nullptr, nullptr},
        {"a register's insert of an element child's row", Before::Attached, registerDimmer, once({childInsert}),
         nullptr, nullptr},
        {"a register's insert of an element child's row, and the take-back of the object's own row",
         Before::Attached, registerDimmer,
         once({childInsert, "DELETE FROM ORVLD_OBJECT_RELATION WHERE PARENTOBJ_ID = '12'"}),
         [&] { EXPECT_EQ("12 ", registrations(browserID)); }, "taking back the registration row of <12>"},
        {"an unregister's delete of an element child's row", Before::Registered, unregisterDimmer,
         once({"DELETE FROM ORVLD_OBJECT_RELATION WHERE PARENTOBJ_ID = '14'"}), nullptr, nullptr},
        {"an unregister's delete of the rows of an object after one listed twice", Before::Registered,
         unregisterTwice, once({"DELETE FROM ORVLD_OBJECT_RELATION WHERE PARENTOBJ_ID = '15'"}), nullptr, nullptr},
        {"the read of the neighbour's row before a plain detach", Before::Registered, plainDetach,
         once({neighbourRefresh}), nullptr, nullptr},
        {"a plain detach's write of the cleared token", Before::Registered, plainDetach, once({relationUpdate}),
         nullptr, nullptr},
        {"a plain detach's delete of a registration row", Before::Registered, plainDetach,
         once({"DELETE FROM ORVLD_OBJECT_RELATION WHERE PARENTOBJ_ID = '13'"}), nullptr, nullptr},
        {"a clear-all's delete of the neighbour's row", Before::Registered, clearAll,
         once({"DELETE FROM ORVLD_NEIGHBOUR WHERE ID="}),
         [&] {
             clearAllEnds();
             EXPECT_EQ("neighbour ", leftAfterClearAll());
         },
         nullptr},
        {"a clear-all's delete of the runner's row", Before::Registered, clearAll,
         [&] { return std::vector<Failure>{{"DELETE FROM ORVLD_OBJECT WHERE ID=" + sql_literal(runnerID), 1}}; },
         [&] {
             clearAllEnds();
             EXPECT_EQ("runner ", leftAfterClearAll());
         },
         nullptr},
    };
    // A request that met a failing statement: 13, no token nobody holds,
    // and every row as before the request and the token the neighbour
    // holds stored, or, where a step leaves rows changed, what remains says.
    auto answeredThirteen = [&](const Reply& reply, const std::string& before, const std::string& held,
                                const std::function<void()>& remains) {
        EXPECT_EQ(13, reply.code()) << reply.text;
        const std::string answered = reply.member("token");
        EXPECT_TRUE(answered == "" || answered == held) << "a token nobody holds: " << answered;
        if (remains) {
            remains();
            return;
        }
        EXPECT_EQ("", changedRows(before, storedSessions()));
        if (browserID >= 0) {
            EXPECT_EQ(held, storedToken(browserID));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " (" + c.ask.name + ")");
        ASSERT_NO_FATAL_FAILURE(prepare(c.before));
        const std::string before = storedSessions();
        const std::string held = token;
        const std::vector<Failure> failures = c.failing ? c.failing() : std::vector<Failure>();
        if (failures.empty()) {
            c.ask.wrote(c.ask.send());
            continue;
        }
        failStatements(failures);
        LogCapture log;
        Reply reply = c.ask.send();
        const std::vector<int> left = failuresLeft();
        for (size_t i = 0; i < failures.size(); ++i) {
            EXPECT_LT(left.at(i), failures[i].times) << "no statement held <" << failures[i].text << ">";
        }
        answeredThirteen(reply, before, held, c.remains);
        memoryFollowsRows();
        if (c.ask.kept) {
            c.ask.kept();
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
        healDatabase();
        c.ask.wrote(c.ask.again ? c.ask.again() : c.ask.send());
    }

    // Every statement of each request failed once in turn, whatever its
    // step: the request is answered 13 and has changed nothing (a clear-all
    // ends its runner, and the runner started from what it left serves the
    // neighbour or ends, leaving no row that names a neighbour that is
    // gone), or it is answered 0 and done whole (a read it could make
    // again); the token the neighbour holds stays the session's, memory
    // follows the rows, and once healed the same request answers 0.  The
    // same for the end of a runner whose neighbour is gone (its time-out,
    // 13 and exit code 1 when a delete failed) and for another neighbour's
    // attach to it, which deletes the browser that named the gone neighbour:
    // a delete of that browser that fails leaves it where the next end finds
    // and deletes it.
    struct Sweep {
        Before before;
        const Ask& ask;
        std::function<void()> remains;  // what a 13 leaves where not every row is as before
    };
    const Sweep sweeps[] = {
        {Before::NewNeighbour, attachAgain, nullptr},
        {Before::NewRunner, attachAgain, nullptr},
        {Before::Registered, attachAgain, nullptr},
        {Before::Attached, registerDimmer, nullptr},
        {Before::Registered, unregisterDimmer, nullptr},
        {Before::Registered, unregisterTwice, nullptr},
        {Before::SomeRegistered, registerSeveral, nullptr},
        {Before::SomeRegistered, unregisterSeveral, nullptr},
        {Before::Registered, plainDetach, nullptr},
        {Before::Registered, restartAndRead, nullptr},
        // Every row but the gone neighbour's browser as before the attach.
        {Before::NeighbourGone, attachWhileGone,
         [&] {
             EXPECT_EQ("", changedRows(besideGoneBrowser, storedSessions(goneBrowser)));
             goneBrowserFoundAgain();
         }},
        {Before::NeighbourGone, timeOutWhileGone, goneBrowserFoundAgain},
        {Before::Registered, clearAll, clearAllEnds},
    };
    for (const Sweep& sweep : sweeps) {
        ASSERT_NO_FATAL_FAILURE(prepare(sweep.before));
        countStatements();
        const Reply healthy = sweep.ask.send();
        const long made = statementsCounted();
        healDatabase();
        sweep.ask.wrote(healthy);
        ASSERT_GT(made, 0) << sweep.ask.name;
        for (long n = 1; n <= made; ++n) {
            SCOPED_TRACE(std::string(sweep.ask.name) + ", statement " + std::to_string(n) + " of " +
                         std::to_string(made) + " failing");
            ASSERT_NO_FATAL_FAILURE(prepare(sweep.before));
            const std::string before = storedSessions();
            const std::string held = token;
            failStatements(nthStatement(n));
            LogCapture log;
            Reply reply = sweep.ask.send();
            EXPECT_EQ(std::vector<int>{0}, failuresLeft()) << "the statement was reached";
            healDatabase();
            const bool failed = reply.code() != 0;
            if (!failed) {
                sweep.ask.wrote(reply);
            } else {
                answeredThirteen(reply, before, held, sweep.remains);
            }
            memoryFollowsRows();
            if (failed && sweep.ask.kept) {
                sweep.ask.kept();
            }
            sweep.ask.wrote(sweep.ask.again ? sweep.ask.again() : sweep.ask.send());
        }
    }
}

}  // namespace
