// Pieces of the remotable-object model that need no database: the element
// child's tag, the option labels and JSON form of a rendering, the category
// prefix and the JSON forms of hand-built objects.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <string>

#include "m2mobjects/m2mobjectcategory.h"
#include "m2mobjects/m2mremotableobject.h"
#include "m2mobjects/m2mrendering.h"

namespace {

std::string dumpAndRelease(json_t* value) {
    if (value == nullptr) {
        return "<null>";
    }
    char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string result = text != nullptr ? text : "<undumpable>";
    free(text);
    json_decref(value);
    return result;
}

TEST(ChildTag, IsCutFromTheRelationOptionWithoutReadingOutsideIt) {
    struct Case {
        const char* option;
        const char* tag;
    };
    const Case cases[] = {
        {"tag_complex_element=\"ON\"", "ON"},
        {"tag_complex_element=\"POWER\"|other=1", "POWER"},
        {"first=1|tag_complex_element=\"LEVEL\"", "LEVEL"},
        {"tag_complex_element=\"\"", ""},
        // Texts too short for the cut give an empty tag.
        {"tag_complex_element", ""},
        {"tag_complex_element=", ""},
        {"tag_complex_element=\"", ""},
        {"tag_complex_element|x=\"long enough text\"", ""},
        {"x|tag_complex_element=|", ""},
        {"no key at all", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tag, M2MRemotableObject::tagFromRelationOption(c.option)) << c.option;
    }
}

TEST(RemotableObjectActionList, TextFormAlwaysGivesAList) {
    struct Case {
        const char* text;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"", {}},
        {"ON", {"ON"}},
        {"ON|OFF", {"ON", "OFF"}},
        {"|ON||OFF|", {"ON", "OFF"}},
    };
    for (const Case& c : cases) {
        M2MRemotableObject object;
        object.setActionList(std::string(c.text));
        ASSERT_NE(nullptr, object.getActionList()) << c.text;
        EXPECT_EQ(c.actions, *object.getActionList()) << c.text;
    }
    M2MRemotableObject object;
    object.setActionList(std::string("ON"));
    object.setActionList(static_cast<std::vector<std::string>*>(nullptr));
    EXPECT_EQ(nullptr, object.getActionList());
}

TEST(RenderingOptionLabels, ParsesItemsAsTheDatabaseHandsThemOver) {
    typedef std::map<std::string, std::string> Labels;
    struct Case {
        const char* text;
        Labels labels;
    };
    const Case cases[] = {
        {"0=>\"Off\"|1=>\"On\"", {{"0", "Off"}, {"1", "On"}}},
        // An item without separator, or a label holding "=" or ">", is skipped.
        {"0=>\"Off\"|broken|2=>\"a=b\"|3=>\"a>b\"", {{"0", "Off"}}},
        // A single "=" separates as well.
        {"5=Five", {{"5", "Five"}}},
        // A label of one double quote is empty.
        {"7=>\"", {{"7", ""}}},
        // The first item with a value wins.
        {"1=>\"first\"|1=>\"second\"", {{"1", "first"}}},
        // A comma inside a label has become "|": the label is cut there and
        // the rest is skipped for want of a separator.
        {"1=>\"On|really\"", {{"1", "On"}}},
    };
    for (const Case& c : cases) {
        M2MRendering rendering;
        rendering.setOptionLabels(std::string(c.text));
        ASSERT_NE(nullptr, rendering.getOptionLabels()) << c.text;
        EXPECT_EQ(c.labels, *rendering.getOptionLabels()) << c.text;
    }

    // No options recorded: an existing map stays untouched, and none is made.
    M2MRendering rendering;
    rendering.setOptionLabels(std::string(""));
    EXPECT_EQ(nullptr, rendering.getOptionLabels());
    rendering.setOptionLabels(std::string("0=>\"Off\""));
    rendering.setOptionLabels(std::string("NO-VALUE"));
    rendering.setOptionLabels(std::string(""));
    ASSERT_NE(nullptr, rendering.getOptionLabels());
    EXPECT_EQ(1u, rendering.getOptionLabels()->size());
}

TEST(RenderingJSON, WritesWidenedRealsAndLabelsInByteOrder) {
    M2MRendering withOptions(1, "onoff", RENDERING_MODE_WITH_OPTIONS, std::string(""), 0, 100, 1,
                             std::string("2=>\"Two\"|10=>\"Ten\""));
    withOptions.setStep(0.1f);
    EXPECT_EQ("{\"min\":0.0,\"max\":100.0,\"step\":0.10000000149011612,\"allowed_values\":"
              "[{\"value\":\"10\",\"label\":\"Ten\"},{\"value\":\"2\",\"label\":\"Two\"}]}",
              dumpAndRelease(withOptions.encodeJSON()));

    M2MRendering plain(2, "level", RENDERING_MODE_WITHOUT_OPTIONS, std::string(""), -5, 5, 1,
                       std::string("NO-VALUE"));
    EXPECT_EQ("{\"min\":-5.0,\"max\":5.0,\"step\":1.0}", dumpAndRelease(plain.encodeJSON()));

    // A label that is not valid UTF-8 drops its element, not the rendering.
    M2MRendering badLabel(3, "bad", RENDERING_MODE_WITH_OPTIONS, std::string(""), 0, 1, 1,
                          std::string("0=>\"\xff\"|1=>\"On\""));
    EXPECT_EQ("{\"min\":0.0,\"max\":1.0,\"step\":1.0,\"allowed_values\":[{\"value\":\"1\",\"label\":\"On\"}]}",
              dumpAndRelease(badLabel.encodeJSON()));
}

TEST(RenderingCopy, IsDeepAndIgnoresANullSource) {
    M2MRendering source(4, "copy", RENDERING_MODE_WITH_OPTIONS, std::string("A|B"), 1, 2, 1,
                        std::string("1=>\"One\""));
    M2MRendering copy(&source);
    ASSERT_NE(nullptr, copy.getOptionLabels());
    EXPECT_NE(source.getOptionLabels(), copy.getOptionLabels());
    EXPECT_EQ(*source.getOptionLabels(), *copy.getOptionLabels());
    EXPECT_EQ(*source.getActionList(), *copy.getActionList());

    EXPECT_EQ(0, copy.copyAllAttributes(nullptr));
    EXPECT_EQ(4, copy.getID());
}

TEST(CategoryDescription, LosesTheThemePrefixOnlyAtItsStart) {
    struct Case {
        const char* given;
        const char* stored;
    };
    const Case cases[] = {
        {"_ORVL_THEME_OBJECT_CATEGORY_LIGHTS", "LIGHTS"},
        {"_ORVL_THEME_OBJECT_CATEGORY_", ""},
        {"Lights", "Lights"},
        {"My _ORVL_THEME_OBJECT_CATEGORY_X", "My _ORVL_THEME_OBJECT_CATEGORY_X"},
    };
    for (const Case& c : cases) {
        M2MObjectCategory category;
        category.setDescription(c.given);
        EXPECT_EQ(c.stored, category.getDescription()) << c.given;
    }
    M2MObjectCategory empty;
    empty.setDescription("_ORVL_THEME_OBJECT_CATEGORY_");
    EXPECT_EQ("\"\"", dumpAndRelease(empty.encodeJSON()));
}

// A complex object built by hand with two element children, not cached.
std::unique_ptr<M2MRemotableObject> handBuiltDimmer(const std::string& currentValue) {
    std::unique_ptr<M2MRemotableObject> dimmer(new M2MRemotableObject());
    dimmer->setID(12);
    dimmer->setType("VESKOBJ");
    dimmer->setName("Dimmer");
    dimmer->setCurrentValue(currentValue);
    dimmer->setComplex(true);
    const char* const names[] = {"POWER", "LEVEL"};
    for (long id = 13; id <= 14; ++id) {
        auto child = std::make_shared<M2MRemotableObject>();
        child->setID(id);
        child->setType("VESKIDX");
        child->setName(names[id - 13]);
        child->setCurrentValue(std::to_string(id));
        dimmer->setElementChildren(child);
    }
    return dimmer;
}

TEST(RemotableObjectJSON, ValueOnlyFormFiltersTheFirstLevel) {
    auto dimmer = handBuiltDimmer("1");
    EXPECT_EQ("{\"id\":12,\"type\":\"VESKOBJ\",\"current_value\":\"1\",\"name\":\"Dimmer\",\"items\":["
              "{\"id\":13,\"type\":\"VESKIDX\",\"current_value\":\"13\",\"name\":\"POWER\"},"
              "{\"id\":14,\"type\":\"VESKIDX\",\"current_value\":\"14\",\"name\":\"LEVEL\"}]}",
              dumpAndRelease(dimmer->encodeJSONWithValueOnly()));

    std::list<std::string> level = {"LEVEL"};
    EXPECT_EQ("{\"id\":12,\"type\":\"VESKOBJ\",\"current_value\":\"1\",\"name\":\"Dimmer\",\"items\":["
              "{\"id\":14,\"type\":\"VESKIDX\",\"current_value\":\"14\",\"name\":\"LEVEL\"}]}",
              dumpAndRelease(dimmer->encodeJSONWithValueOnly(&level)));

    // Names compare exactly: a list that matches nothing gives an empty array.
    std::list<std::string> lowerCase = {"level"};
    EXPECT_EQ("{\"id\":12,\"type\":\"VESKOBJ\",\"current_value\":\"1\",\"name\":\"Dimmer\",\"items\":[]}",
              dumpAndRelease(dimmer->encodeJSONWithValueOnly(&lowerCase)));
}

TEST(RemotableObjectJSON, InvalidUtf8CurrentValue) {
    auto dimmer = handBuiltDimmer("\xff");
    // The value-only form stops after "id" and "type".
    EXPECT_EQ("{\"id\":12,\"type\":\"VESKOBJ\"}", dumpAndRelease(dimmer->encodeJSONWithValueOnly()));
    // The full form leaves the tag out and goes on.
    EXPECT_EQ("{\"id\":12,\"type\":\"VESKOBJ\",\"name\":\"Dimmer\",\"items\":["
              "{\"id\":13,\"type\":\"VESKIDX\",\"name\":\"POWER\",\"current_value\":\"13\"},"
              "{\"id\":14,\"type\":\"VESKIDX\",\"name\":\"LEVEL\",\"current_value\":\"14\"}]}",
              dumpAndRelease(dimmer->encodeJSON()));
}

// A category whose description is not valid UTF-8 ends the full form after
// "current_value": the element children are not listed.  The category is put
// into its cache by hand, as a load from the database would leave it there.
TEST(RemotableObjectJSON, CategoryThatCannotBeSetEndsTheFullForm) {
    auto broken = std::make_shared<M2MObjectCategory>();
    broken->setID(5);
    broken->setDescription("\xff");
    ASSERT_NE(nullptr, M2MObjectCategory::cachedCategoryList);
    (*M2MObjectCategory::cachedCategoryList)[5] = broken;

    auto dimmer = handBuiltDimmer("1");
    dimmer->setCategory(5);
    ASSERT_EQ(broken.get(), dimmer->getCategory().get());
    EXPECT_EQ("{\"id\":12,\"type\":\"VESKOBJ\",\"name\":\"Dimmer\",\"current_value\":\"1\"}",
              dumpAndRelease(dimmer->encodeJSON()));
    M2MObjectCategory::cachedCategoryList->erase(5);
}

TEST(RemotableObjectJSON, ActionListTagFollowsTheList) {
    M2MRemotableObject object;
    object.setID(11);
    object.setType("VESKIDX");
    EXPECT_EQ("{\"id\":11,\"type\":\"VESKIDX\",\"name\":\"\",\"current_value\":\"\"}",
              dumpAndRelease(object.encodeJSON()));
    object.setActionList(std::string(""));
    EXPECT_EQ("{\"id\":11,\"type\":\"VESKIDX\",\"allowed_actions\":[],\"name\":\"\",\"current_value\":\"\"}",
              dumpAndRelease(object.encodeJSON()));
}

TEST(RemotableObjectCopy, SharesChildrenAndAdoptsThem) {
    auto dimmer = handBuiltDimmer("0");
    dimmer->setActionList(std::string("SET"));
    M2MRemotableObject copy(dimmer.get());
    copy.setID(99);
    ASSERT_NE(nullptr, copy.getElementChildren());
    EXPECT_NE(dimmer->getElementChildren(), copy.getElementChildren());
    EXPECT_EQ(dimmer->getElementChildren()->at(13).get(), copy.getElementChildren()->at(13).get());
    EXPECT_EQ(12, copy.getElementChildren()->at(13)->getParentObjectID());
    EXPECT_NE(dimmer->getActionList(), copy.getActionList());
    EXPECT_EQ(0, copy.copyAllAttributes(nullptr));
    EXPECT_EQ(99, copy.getID());
}

TEST(RemotableObjectCache, NegativeIDAndRegistrationOfAnUncachedObject) {
    EXPECT_FALSE(M2MRemotableObject::getNewRemotableObject(-1));
    M2MRemotableObject never;
    never.setID(4242);
    EXPECT_EQ(16, never.registerObject());
    EXPECT_FALSE(M2MRemotableObject::objectExistsInCache(4242));
    std::unique_ptr<std::list<std::string>> types(M2MRemotableObject::getSupportedObjectTypes());
    EXPECT_EQ((std::list<std::string>{"GROUP", "VESKIDX", "VESKOBJ"}), *types);
}

}  // namespace
