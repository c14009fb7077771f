// The discovery, get-status and change-status encodings against the seed
// installation (through the database stand-in): they embed the JSON forms of
// the cached objects and their current values.
//
// The tests share one process and so one object cache.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "libledger/libledger.h"
#include "m2mobjects/m2mremotableobject.h"
#include "peerlink/m2mchangestatusrequestdatagram.h"
#include "peerlink/m2mdiscoveryresponsedatagram.h"
#include "peerlink/m2mgetstatusresponsedatagram.h"
#include "tests/peerhub/logcapture.h"
#include "tests/peerlink/messagetext.h"

namespace {

typedef M2MRemotableObject::ObjectList ObjectList;

void runStatement(const std::string& statement) {
    libledger::db_request request(libledger::DB_MANAGER_PORT, statement.c_str());
    ASSERT_EQ(nullptr, request.get_last_error()) << statement;
}

const char* const RESPONSE_HEADER =
    "{\"type\":\"response\",\"function\":\"f\",\"source\":\"S\",\"target\":\"T\",\"token\":\"K\","
    "\"msg_id\":\"M\",\"result\":0";
const char* const LIGHT_FULL_FORM =
    "{\"id\":11,\"type\":\"VESKOBJ\",\"allowed_actions\":[\"ON\",\"OFF\"],\"allowed_values\":"
    "{\"min\":0.0,\"max\":1.0,\"step\":1.0,\"allowed_values\":[{\"value\":\"0\",\"label\":\"Off\"},"
    "{\"value\":\"1\",\"label\":\"On\"}]},\"name\":\"Ceiling light\",\"current_value\":\"0\","
    "\"category\":\"LIGHTS\"}";

ObjectList objects(std::initializer_list<long> ids) {
    ObjectList list;
    for (long id : ids) {
        list.push_back(M2MRemotableObject::getNewRemotableObject(id));
        EXPECT_TRUE(list.back()) << id;
    }
    return list;
}

// jansson's allocator, made to fail the one allocation numbered failAt (the
// only way a form of a loaded object can fail to be made).
long allocations = 0;
long failAt = 0;
void* failingMalloc(size_t size) {
    return ++allocations == failAt ? nullptr : malloc(size);
}

TEST(Discovery, ResponseListsTheFullFormsAndLeavesTheCacheAlone) {
    ObjectList list = objects({11});
    // An empty pointer in the list is skipped.
    list.push_back(nullptr);
    long holders = M2MRemotableObject::getNewRemotableObject(11).use_count();
    auto* response = new M2MDiscoveryResponseDatagram("S", "T", "response", "f", "K", 0, 10,
                                                      &list, "M");
    EXPECT_EQ(std::string(RESPONSE_HEADER) + ",\"context_id\":10,\"objects\":[" +
                  LIGHT_FULL_FORM + "]}",
              textOf(*response));
    M2MDiscoveryResponseDatagram copy(response);
    response->setObjectList(nullptr);
    delete response;
    EXPECT_EQ(2u, copy.getObjectList()->size());
    list.clear();
    copy.setObjectList(nullptr);
    // Every holder is gone but the cache, which still serves the one instance.
    EXPECT_TRUE(M2MRemotableObject::objectExistsInCache(11));
    EXPECT_EQ(holders - 1, M2MRemotableObject::getNewRemotableObject(11).use_count());
    EXPECT_EQ("Ceiling light", M2MRemotableObject::getNewRemotableObject(11)->getName());
}

// One object whose form cannot be made costs the whole "objects" member.
TEST(Discovery, OneObjectThatCannotBeEncodedDropsTheList) {
    ObjectList list = objects({11, 12, 15});
    M2MDiscoveryResponseDatagram response("S", "T", "response", "f", "K", 0, 10, &list, "M");
    // Count the allocations of one encoding, then fail each in turn until the
    // failure lands on the second object's own form.
    json_set_alloc_funcs(failingMalloc, free);
    allocations = 0;
    failAt = 0;
    json_decref(response.encodeJSON());
    long total = allocations;
    std::string found;
    for (failAt = 1; failAt <= total && found.empty(); ++failAt) {
        LogCapture log;
        allocations = 0;
        json_t* object = response.encodeJSON();
        if (log.contains("m2mdiscoveryresponsedatagram->encodeJSON error adding object <12>")) {
            allocations = 0;
            long failed = failAt;
            failAt = 0;
            char* text = json_dumps(object, M2MDatagram::DUMP_FLAGS);
            found = text;
            free(text);
            failAt = failed;
            EXPECT_EQ(1u, LogCapture::lines().size());
        }
        json_decref(object);
    }
    json_set_alloc_funcs(malloc, free);
    EXPECT_EQ(std::string(RESPONSE_HEADER) + ",\"context_id\":10}", found);
}

TEST(GetStatus, ResponseCarriesTheCurrentValuesOfTheItemsAskedFor) {
    runStatement("UPDATE ORVLD_OBJECT SET CURRENT_VALUE = '1' WHERE ID IN (12, 13);");
    runStatement("UPDATE ORVLD_OBJECT SET CURRENT_VALUE = '55' WHERE ID = 14;");
    M2MRemotableObject::TagMap map;
    std::list<std::string> power{"POWER"};
    map[12] = &power;
    ObjectList* current = M2MRemotableObject::readValuesFromDB(&map);
    ASSERT_NE(nullptr, current);
    // The light is listed but not a key of the map: it is left out.
    current->push_back(M2MRemotableObject::getNewRemotableObject(11));
    M2MGetStatusResponseDatagram response("S", "T", "response", "f", "K", 0, current, &map, "M");
    delete current;
    EXPECT_EQ(std::string(RESPONSE_HEADER) +
                  ",\"objects\":[{\"id\":12,\"type\":\"VESKOBJ\",\"current_value\":\"1\","
                  "\"name\":\"Dimmer\",\"items\":[{\"id\":13,\"type\":\"VESKOBJ\","
                  "\"current_value\":\"1\",\"name\":\"POWER\"}]}]}",
              textOf(response));
    // Without a map every listed object comes with all its items; the level
    // was not asked for, so its value was not read again.
    response.setObjectTagList(nullptr);
    EXPECT_EQ(std::string(RESPONSE_HEADER) +
                  ",\"objects\":[{\"id\":12,\"type\":\"VESKOBJ\",\"current_value\":\"1\","
                  "\"name\":\"Dimmer\",\"items\":[{\"id\":13,\"type\":\"VESKOBJ\","
                  "\"current_value\":\"1\",\"name\":\"POWER\"},{\"id\":14,\"type\":\"VESKIDX\","
                  "\"current_value\":\"0\",\"name\":\"LEVEL\"}]},{\"id\":11,\"type\":\"VESKOBJ\","
                  "\"current_value\":\"0\",\"name\":\"Ceiling light\"}]}",
              textOf(response));
}

TEST(ChangeStatus, EachEncodingReadsTheValuesOfItsMoment) {
    const std::list<long> light{11};
    M2MChangeStatusRequestDatagram change("S", "T", "request", "changestatus", "", &light, "M");
    const std::string header =
        "{\"type\":\"request\",\"function\":\"changestatus\",\"source\":\"S\",\"target\":\"T\","
        "\"token\":\"\",\"msg_id\":\"M\"";
    EXPECT_EQ(header + ",\"objects\":[{\"id\":11,\"type\":\"VESKOBJ\",\"current_value\":\"0\","
                       "\"name\":\"Ceiling light\"}],\"answer_required\":0}",
              textOf(change));
    runStatement("UPDATE ORVLD_OBJECT SET CURRENT_VALUE = '1' WHERE ID = 11;");
    change.setResponseRequired(true);
    EXPECT_EQ(header + ",\"objects\":[{\"id\":11,\"type\":\"VESKOBJ\",\"current_value\":\"1\","
                       "\"name\":\"Ceiling light\"}],\"answer_required\":1}",
              textOf(change));
    // An ID for which no object can be had gives an empty "objects" array.
    change.setObjectIDList(nullptr);
    change.setObjectIDList(999L);
    EXPECT_EQ(header + ",\"objects\":[],\"answer_required\":1}", textOf(change));
}

}  // namespace
