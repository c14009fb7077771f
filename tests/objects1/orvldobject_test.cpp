// The option string and the JSON form of M2MOrvldObject: pure in-memory rules,
// no database involved.
#include "m2mobjects/m2morvldobject.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct GetOptionCase {
    const char* optional;
    const char* name;
    const char* expected;
};

// Option strings are read through getOption alone, so every reader of OPTIONALP
// depends on these splitting rules.
const GetOptionCase kGetOptionCases[] = {
    {"neighbour_id=12|category=3", "category", "3"},
    {"neighbour_id=12|category=3", "neighbour_id", "12"},
    {"neighbour_id=12|category=3", "Category", ""},  // names keep their case
    {"", "category", ""},
    {"NO-VALUE", "NO-VALUE", ""},
    {"flag|other", "flag", ""},
    {"a=1|a=2", "a", "1"},  // the first match wins
    {"a==1", "a", "1"},     // runs of "=" are one delimiter
    {"a=1=2", "a", ""},     // three pieces: not an item
    {"||a=1||", "a", "1"},
    {"a=|b=2", "a", ""},
    {"neighbour_id=57", "neighbour_id", "57"},
};

TEST(OrvldObjectOptions, GetOption)
{
    for (const GetOptionCase& c : kGetOptionCases) {
        M2MOrvldObject object;
        object.setOptional(c.optional);
        EXPECT_EQ(c.expected, object.getOption(c.name)) << "optional <" << c.optional << "> name <" << c.name << ">";
    }
}

struct SetOptionCase {
    const char* optional;
    const char* name;
    const char* value;
    const char* expected;
};

const SetOptionCase kSetOptionCases[] = {
    {"", "neighbour_id", "7", "neighbour_id=7"},
    {"NO-VALUE", "neighbour_id", "7", "neighbour_id=7"},
    {"loop=1|timer=0|startup=1|interpreter=c", "neighbour_id", "7",
     "loop=1|timer=0|startup=1|interpreter=c|neighbour_id=7"},
    {"neighbour_id=3|loop=1", "neighbour_id", "7", "neighbour_id=7|loop=1"},
    {"flag|a=1", "neighbour_id", "7", "a=1|neighbour_id=7"},
    {"a=1||", "neighbour_id", "7", "a=1|neighbour_id=7"},
    {"neighbour_id=1|neighbour_id=2", "neighbour_id", "7", "neighbour_id=7|neighbour_id=7"},
    {"", "a", "", "a="},
    {"a=", "b", "2", "b=2"},  // the malformed "a=" left by an empty value is dropped
    {"x=1|a=1=2|y=2", "y", "3", "x=1|y=3"},
};

TEST(OrvldObjectOptions, SetOptionNormalises)
{
    for (const SetOptionCase& c : kSetOptionCases) {
        M2MOrvldObject object;
        object.setOptional(c.optional);
        EXPECT_EQ(10, object.setOption(c.name, c.value));
        EXPECT_EQ(c.expected, object.getOptional()) << "optional <" << c.optional << ">";
    }
}

TEST(OrvldObjectOptions, EmptyValueReadsEmptyThenDisappears)
{
    M2MOrvldObject object;
    object.setOption("a", "");
    EXPECT_EQ("", object.getOption("a"));
    object.setOption("b", "1");
    EXPECT_EQ("b=1", object.getOptional());
}

std::string encoded(const M2MOrvldObject& object)
{
    json_t* json = object.encodeJSON();
    if (json == nullptr) {
        return "<null>";
    }
    char* text = json_dumps(json, JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::string result = text != nullptr ? text : "<unprintable>";
    free(text);
    json_decref(json);
    return result;
}

TEST(OrvldObjectJson, EncodesIdThenType)
{
    M2MOrvldObject object;
    EXPECT_EQ("{\"id\":-1,\"type\":\"\"}", encoded(object));
    object.setID(42);
    object.setType("LIGHT");
    EXPECT_EQ("{\"id\":42,\"type\":\"LIGHT\"}", encoded(object));
    // A type that is not UTF-8 cannot become a JSON string: the object keeps its ID.
    object.setType("\xff\xfe");
    EXPECT_EQ("{\"id\":42}", encoded(object));
}

TEST(OrvldObjectCopy, NullSourceKeepsDefaults)
{
    M2MOrvldObject copy(static_cast<M2MOrvldObject*>(nullptr));
    EXPECT_EQ(-1, copy.getID());
    EXPECT_EQ("", copy.getOptional());

    M2MOrvldObject source;
    source.setID(5);
    source.setType("CSCMD");
    source.setPhpClass("orvlScriptRunner");
    source.setOptional("loop=1");
    M2MOrvldObject target;
    EXPECT_EQ(0, target.copyAllAttributes(nullptr));
    EXPECT_EQ(-1, target.getID());
    EXPECT_EQ(0, target.copyAllAttributes(&source));
    M2MOrvldObject fromPointer(&source);
    for (const M2MOrvldObject* o : {&target, &fromPointer}) {
        EXPECT_EQ(5, o->getID());
        EXPECT_EQ("CSCMD", o->getType());
        EXPECT_EQ("orvlScriptRunner", o->getPhpClass());
        EXPECT_EQ("loop=1", o->getOptional());
    }
}

}  // namespace
