// Loading remotable objects from the seed installation, their cache, their
// JSON forms and the value reads.  Runs against the database stand-in.
//
// The tests share one process and so one cache; they run in file order, and
// the release of the caches comes last.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <string>

#include "libledger/libledger.h"
#include "m2mobjects/m2mobjectcategory.h"
#include "m2mobjects/m2mremotableobject.h"
#include "m2mobjects/m2mrendering.h"

namespace {

std::string dumpAndRelease(json_t* value) {
    if (value == nullptr) {
        return "<null>";
    }
    char* text = json_dumps(value, JSON_COMPACT);
    std::string result = text != nullptr ? text : "<undumpable>";
    free(text);
    json_decref(value);
    return result;
}

void runStatement(const std::string& statement) {
    libledger::db_request request(45168, statement.c_str());
    ASSERT_EQ(nullptr, request.get_last_error()) << statement;
}

const char* const ON_OFF_RENDERING =
    "{\"min\":0.0,\"max\":1.0,\"step\":1.0,\"allowed_values\":"
    "[{\"value\":\"0\",\"label\":\"Off\"},{\"value\":\"1\",\"label\":\"On\"}]}";

TEST(Loading, SimpleObjectIsLoadedOnceAndShared) {
    std::shared_ptr<M2MRemotableObject> light = M2MRemotableObject::getNewRemotableObject(11);
    ASSERT_TRUE(light);
    EXPECT_EQ(11, light->getID());
    EXPECT_EQ("VESKOBJ", light->getType());
    EXPECT_EQ("orvlLight", light->getPhpClass());
    EXPECT_EQ("Ceiling light", light->getName());
    EXPECT_EQ("0", light->getCurrentValue());
    EXPECT_TRUE(light->isEnabled());
    EXPECT_FALSE(light->isComplex());
    EXPECT_FALSE(light->isRegistered());
    EXPECT_EQ(nullptr, light->getElementChildren());
    ASSERT_NE(nullptr, light->getActionList());
    EXPECT_EQ((std::vector<std::string>{"ON", "OFF"}), *light->getActionList());
    ASSERT_TRUE(light->getRendering());
    EXPECT_EQ(1, light->getRendering()->getID());
    ASSERT_TRUE(light->getCategory());
    EXPECT_EQ("LIGHTS", light->getCategory()->getDescription());

    EXPECT_EQ(light.get(), M2MRemotableObject::getNewRemotableObject(11).get());
    EXPECT_TRUE(M2MRemotableObject::objectExistsInCache(11));
}

// A later load of a cached ID keeps the first instance, and with it what
// every holder sees: the cache is never refreshed from the database.
TEST(Loading, ASecondLoadNeverReplacesTheCachedInstance) {
    std::shared_ptr<M2MRemotableObject> first = M2MRemotableObject::getNewRemotableObject(11);
    ASSERT_TRUE(first);
    runStatement("UPDATE ORVLD_OBJECT SET NAME = 'Renamed light' WHERE ID = 11;");
    M2MRemotableObject again;
    EXPECT_EQ(0, again.readFromDB(11));
    EXPECT_EQ("Renamed light", again.getName());
    std::shared_ptr<M2MRemotableObject> cached = M2MRemotableObject::getNewRemotableObject(11);
    EXPECT_EQ(first.get(), cached.get());
    EXPECT_EQ("Ceiling light", cached->getName());
    runStatement("UPDATE ORVLD_OBJECT SET NAME = 'Ceiling light' WHERE ID = 11;");
}

TEST(Loading, ComplexObjectHoldsItsTaggedElementChildren) {
    std::shared_ptr<M2MRemotableObject> dimmer = M2MRemotableObject::getNewRemotableObject(12);
    ASSERT_TRUE(dimmer);
    EXPECT_TRUE(dimmer->isComplex());
    EXPECT_FALSE(dimmer->getRendering());
    ASSERT_NE(nullptr, dimmer->getElementChildren());

    std::unique_ptr<std::list<long>> ids(dimmer->getElementChildrenIDList());
    EXPECT_EQ((std::list<long>{13, 14}), *ids);
    const char* const tags[] = {"POWER", "LEVEL"};
    for (long id : *ids) {
        std::shared_ptr<M2MRemotableObject> child = dimmer->getElementChildren()->at(id);
        // The child in the map is the cached instance.
        EXPECT_EQ(child.get(), M2MRemotableObject::getNewRemotableObject(id).get());
        EXPECT_EQ(tags[id - 13], child->getTag());
        EXPECT_EQ(12, child->getParentObjectID());
    }
    // Objects of one rendering or category share the cached instance.
    std::shared_ptr<M2MRemotableObject> light = M2MRemotableObject::getNewRemotableObject(11);
    EXPECT_EQ(light->getCategory().get(), dimmer->getCategory().get());
    EXPECT_EQ(light->getRendering().get(), dimmer->getElementChildren()->at(13)->getRendering().get());

    EXPECT_EQ((std::list<long>{11, 12, 13, 14}), M2MRemotableObject::objectsInCache());
}

TEST(Loading, ObjectsThatCannotBeHadAreNotCached) {
    // No such row, and a class without an ORVL_WEB_PHPCLASS row.
    for (long id : {999L, 90L}) {
        EXPECT_FALSE(M2MRemotableObject::getNewRemotableObject(id)) << id;
        EXPECT_FALSE(M2MRemotableObject::objectExistsInCache(id)) << id;
    }
    // A rendering or category ID without a row gives no instance.
    EXPECT_FALSE(M2MRendering::getNewRendering(77));
    EXPECT_FALSE(M2MObjectCategory::getNewObjectCategory(77));
}

TEST(Loading, ObjectThatIsItsOwnElementChildEndsItsLoad) {
    std::shared_ptr<M2MRemotableObject> loop = M2MRemotableObject::getNewRemotableObject(91);
    ASSERT_TRUE(loop);
    EXPECT_TRUE(loop->isComplex());
    // The refused child is skipped like any child that cannot be had.
    EXPECT_EQ(nullptr, loop->getElementChildren());
}

TEST(JSONForms, SimpleObject) {
    std::shared_ptr<M2MRemotableObject> light = M2MRemotableObject::getNewRemotableObject(11);
    ASSERT_TRUE(light);
    EXPECT_EQ(std::string("{\"id\":11,\"type\":\"VESKOBJ\",\"allowed_actions\":[\"ON\",\"OFF\"],"
                          "\"allowed_values\":") +
                  ON_OFF_RENDERING +
                  ",\"name\":\"Ceiling light\",\"current_value\":\"0\",\"category\":\"LIGHTS\"}",
              dumpAndRelease(light->encodeJSON()));
    EXPECT_EQ("{\"id\":11,\"type\":\"VESKOBJ\",\"current_value\":\"0\",\"name\":\"Ceiling light\"}",
              dumpAndRelease(light->encodeJSONWithValueOnly()));
}

TEST(JSONForms, ComplexObject) {
    std::shared_ptr<M2MRemotableObject> dimmer = M2MRemotableObject::getNewRemotableObject(12);
    ASSERT_TRUE(dimmer);
    EXPECT_EQ(std::string("{\"id\":12,\"type\":\"VESKOBJ\",\"allowed_actions\":[\"ON\",\"OFF\"],"
                          "\"name\":\"Dimmer\",\"current_value\":\"0\",\"category\":\"LIGHTS\",\"items\":["
                          "{\"id\":13,\"type\":\"VESKOBJ\",\"allowed_actions\":[\"ON\",\"OFF\"],"
                          "\"allowed_values\":") +
                  ON_OFF_RENDERING +
                  ",\"name\":\"POWER\",\"current_value\":\"0\"},"
                  "{\"id\":14,\"type\":\"VESKIDX\",\"allowed_actions\":[\"SET\"],"
                  "\"allowed_values\":{\"min\":0.0,\"max\":100.0,\"step\":1.0},"
                  "\"name\":\"LEVEL\",\"current_value\":\"0\"}]}",
              dumpAndRelease(dimmer->encodeJSON()));
    EXPECT_EQ("{\"id\":12,\"type\":\"VESKOBJ\",\"current_value\":\"0\",\"name\":\"Dimmer\",\"items\":["
              "{\"id\":13,\"type\":\"VESKOBJ\",\"current_value\":\"0\",\"name\":\"POWER\"},"
              "{\"id\":14,\"type\":\"VESKIDX\",\"current_value\":\"0\",\"name\":\"LEVEL\"}]}",
              dumpAndRelease(dimmer->encodeJSONWithValueOnly()));
}

TEST(ValueReads, RefreshTheObjectsAndTheItemsAskedFor) {
    runStatement("UPDATE ORVLD_OBJECT SET CURRENT_VALUE = '1' WHERE ID IN (12, 13);");
    runStatement("UPDATE ORVLD_OBJECT SET CURRENT_VALUE = '55' WHERE ID = 14;");

    std::list<std::string> level = {"LEVEL"};
    M2MRemotableObject::TagMap tags = {{12, &level}, {999, nullptr}};
    std::unique_ptr<M2MRemotableObject::ObjectList> objects(M2MRemotableObject::readValuesFromDB(&tags));
    ASSERT_NE(nullptr, objects);
    ASSERT_EQ(2u, objects->size());
    std::shared_ptr<M2MRemotableObject> dimmer = objects->front();
    ASSERT_TRUE(dimmer);
    EXPECT_EQ(12, dimmer->getID());
    // An ID for which no object can be had gives an empty entry.
    EXPECT_FALSE(objects->back());

    EXPECT_EQ("1", dimmer->getCurrentValue());
    EXPECT_EQ("55", dimmer->getElementChildren()->at(14)->getCurrentValue());
    // POWER was not asked for and keeps its last value.
    EXPECT_EQ("0", dimmer->getElementChildren()->at(13)->getCurrentValue());

    // The ID-list form reads every element child.
    std::list<long> ids = {12};
    objects.reset(M2MRemotableObject::readValuesFromDB(&ids));
    ASSERT_NE(nullptr, objects);
    EXPECT_EQ("1", dimmer->getElementChildren()->at(13)->getCurrentValue());

    M2MRemotableObject::TagMap none;
    objects.reset(M2MRemotableObject::readValuesFromDB(&none));
    ASSERT_NE(nullptr, objects);
    EXPECT_TRUE(objects->empty());

    EXPECT_EQ(nullptr, M2MRemotableObject::readValuesFromDB(static_cast<M2MRemotableObject::TagMap*>(nullptr)));
    EXPECT_EQ(nullptr, M2MRemotableObject::readValuesFromDB(static_cast<std::list<long>*>(nullptr)));
}

// An element child that is remotable but not discoverable is had only as a
// child: asked for by itself it is refused, until its parent's load has
// cached it.
TEST(Loading, UndiscoverableChildOnlyThroughItsParent) {
    EXPECT_FALSE(M2MRemotableObject::getNewRemotableObject(32));
    EXPECT_FALSE(M2MRemotableObject::objectExistsInCache(32));

    std::shared_ptr<M2MRemotableObject> shutter = M2MRemotableObject::getNewRemotableObject(30);
    ASSERT_TRUE(shutter);
    ASSERT_NE(nullptr, shutter->getElementChildren());
    ASSERT_EQ(1u, shutter->getElementChildren()->count(32));
    std::shared_ptr<M2MRemotableObject> child = M2MRemotableObject::getNewRemotableObject(32);
    ASSERT_TRUE(child);
    EXPECT_EQ(shutter->getElementChildren()->at(32).get(), child.get());
    EXPECT_EQ("DOWN", child->getTag());
}

TEST(Caches, AreReleasedAndStayEmpty) {
    std::shared_ptr<M2MRemotableObject> holder = M2MRemotableObject::getNewRemotableObject(11);
    M2MRemotableObject::deleteCache();
    M2MObjectCategory::deleteCache();
    M2MRendering::deleteCache();
    // A holder keeps its instance alive past the release.
    EXPECT_EQ("Ceiling light", holder->getName());
    EXPECT_FALSE(M2MRemotableObject::getNewRemotableObject(11));
    EXPECT_FALSE(M2MRendering::getNewRendering(1));
    EXPECT_FALSE(M2MObjectCategory::getNewObjectCategory(1));
    EXPECT_TRUE(M2MRemotableObject::objectsInCache().empty());
    EXPECT_EQ(16, holder->registerObject());
}

}  // namespace
