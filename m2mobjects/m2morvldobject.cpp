// M2MOrvldObject: the fields that every ORVLD_OBJECT entity shares, the
// option string read and written item by item, and the common JSON form.
#include "m2mobjects/m2morvldobject.h"

#include "libstrata/Cstylecode.h"
#include "m2mcommon/M2Mutil.h"

#include <vector>

namespace {

// The option string keeps this text when the web interface stored "no options".
const char* const kNoOptions = "NO-VALUE";

bool hasNoOptions(const std::string& optional)
{
    return optional.empty() || optional == kNoOptions;
}

// Splits an item at "="; the item counts only when this gives exactly two
// pieces (so "a=" and "a=1=2" are ignored, while "a==1" reads as a and 1).
bool splitItem(const std::string& item, std::string& name, std::string& value)
{
    std::vector<std::string> pieces;
    tokenize(item, pieces, "=");
    if (pieces.size() != 2) {
        return false;
    }
    name = pieces[0];
    value = pieces[1];
    return true;
}

}  // namespace

M2MOrvldObject::M2MOrvldObject() : ID(-1)
{
}

M2MOrvldObject::M2MOrvldObject(M2MOrvldObject* other) : ID(-1)
{
    copyAllAttributes(other);
}

long M2MOrvldObject::getID() const
{
    return ID;
}

void M2MOrvldObject::setID(long id)
{
    ID = id;
}

std::string M2MOrvldObject::getOptional() const
{
    return optional;
}

void M2MOrvldObject::setOptional(const std::string& optional)
{
    this->optional = optional;
}

std::string M2MOrvldObject::getType() const
{
    return type;
}

void M2MOrvldObject::setType(const std::string& type)
{
    this->type = type;
}

std::string M2MOrvldObject::getPhpClass() const
{
    return phpClass;
}

void M2MOrvldObject::setPhpClass(const std::string& phpClass)
{
    this->phpClass = phpClass;
}

int M2MOrvldObject::copyAllAttributes(M2MOrvldObject* other)
{
    if (other == nullptr) {
        return 0;
    }
    ID = other->ID;
    type = other->type;
    phpClass = other->phpClass;
    optional = other->optional;
    return 0;
}

json_t* M2MOrvldObject::encodeJSON() const
{
    json_t* object = json_object();
    if (object == nullptr) {
        return nullptr;
    }
    if (json_object_set_new(object, "id", json_integer(ID)) != 0) {
        error("m2morvldobject->encodeJSON error adding tag <%s>", "id");
        return object;
    }
    // json_string refuses a text that is not valid UTF-8; the object then goes
    // out with its ID alone rather than not at all.
    if (json_object_set_new(object, "type", json_string(type.c_str())) != 0) {
        error("m2morvldobject->encodeJSON error adding tag <%s>", "type");
    }
    return object;
}

std::string M2MOrvldObject::getOption(const std::string& name) const
{
    if (hasNoOptions(optional)) {
        return std::string();
    }
    std::vector<std::string> items;
    tokenize(optional, items, "|");
    for (const std::string& item : items) {
        std::string itemName;
        std::string itemValue;
        if (splitItem(item, itemName, itemValue) && itemName == name) {
            return itemValue;
        }
    }
    return std::string();
}

int M2MOrvldObject::setOption(const std::string& name, const std::string& value)
{
    std::string output;
    bool found = false;
    if (!hasNoOptions(optional)) {
        std::vector<std::string> items;
        tokenize(optional, items, "|");
        for (const std::string& item : items) {
            std::string itemName;
            std::string itemValue;
            if (!splitItem(item, itemName, itemValue)) {
                continue;
            }
            if (itemName == name) {
                found = true;
                itemValue = value;
            }
            output += itemName + "=" + itemValue + "|";
        }
    }
    if (found) {
        // Every kept item ends in "|"; the last one must not.
        output.pop_back();
    } else {
        output += name + "=" + value;
    }
    optional = output;
    return 10;
}
