// The session while one part of the database fails and the database manager
// itself answers: a table the object loads need is gone, or a table refuses
// every change.  Whatever failed, the answer is 13, never success and never
// "no such object"; nothing half-loaded is kept, so that once the database
// is well again the same runner answers as on a healthy start; and a change
// that failed leaves the session as it was, to be tried again.
//
// A fresh runner starts with empty object caches.  The tests of this file
// share one process, so each session begins by emptying them.
#include <gtest/gtest.h>
#include <jansson.h>

#include <functional>
#include <map>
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
    std::string storedToken() {
        return value("SELECT ACTION_VALUE FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " + browser() +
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
// failed to load, also when the one after it went through: the last step's
// 0 would tell the neighbour that every listed object is done.  The alarm
// (15) has no category and loads while the dimmer's category cannot be read.
TEST_F(DatabaseFaults, AChangeOfSeveralObjectsAnswersThirteenWhenOneFailed) {
    const std::string token = freshSession();
    changeSchema("ALTER TABLE ORVL_WEB_OBJECT_CATEGORY RENAME TO AWAY;");
    struct Case {
        const char* function;
        const char* registered;  // the rows after it
    };
    const Case cases[] = {{"register", "15 "}, {"unregister", ""}};
    for (const Case& c : cases) {
        Reply reply = exchange(request(c.function, token, "\"object_ids\":[12,15]"));
        EXPECT_EQ(13, reply.code()) << c.function << ": " << reply.text;
        EXPECT_EQ(c.registered, registrations(handler->getClientBrowser()->getID())) << c.function;
    }
    changeSchema("ALTER TABLE AWAY RENAME TO ORVL_WEB_OBJECT_CATEGORY;");
}

// A table that refuses every change (a trigger aborts its UPDATE and DELETE)
// while the neighbour, attached with the dimmer registered, detaches,
// registers, unregisters and attaches again: each of these that writes the
// table answers 13, never 0, and the table's rows stay as they were.  The
// session stays open with its token, so that once the table takes changes
// again the neighbour's detach goes through.
TEST_F(DatabaseFaults, RefusedChangesAreNeverAnsweredAsDone) {
    struct Table {
        const char* name;
        std::vector<const char*> requests;  // those that write the table
        bool rowsKeepTheDimmer;  // the dimmer's registration rows outlive them all
    };
    const Table tables[] = {
        {"ORVLD_OBJECT_RELATION", {"plain detach", "register", "unregister", "second attach"}, true},
        // The detach's unregistering goes through before its neighbour step fails.
        {"ORVLD_NEIGHBOUR", {"plain detach", "second attach"}, false},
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
        // and the dimmer is registered exactly when its rows say so: an
        // action on it goes through, or answers "not registered".
        EXPECT_EQ(token, storedToken());
        Reply action = exchange(request("doaction", token,
            "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"POWER\",\"action\":\"ON\",\"action_value\":\"1\"}]}]"));
        EXPECT_EQ(table.rowsKeepTheDimmer ? 0 : 11, action.code()) << action.text;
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

}  // namespace
