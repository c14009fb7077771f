// M2MGetStatusResponseDatagram: the value-only forms of the objects asked for.
#include "peerlink/m2mgetstatusresponsedatagram.h"

#include "libstrata/Cstylecode.h"

namespace fields = m2mdatagramfields;

// Answers a status request with the value-only forms of the listed objects. The list says which
// objects may appear and in what order, and the name map narrows each one to the items asked for;
// encodeJSON joins the two by object ID. Both containers are the message's own copies, but the
// objects are shared, so encoding reads their values at the time of the call.
M2MGetStatusResponseDatagram::M2MGetStatusResponseDatagram(M2MGetStatusResponseDatagram* other)
    : M2MResponseDatagram(other) {
    if (other != nullptr) {
        setObjectList(other->getObjectList());
        setObjectTagList(other->getObjectTagList());
    }
}

M2MGetStatusResponseDatagram::M2MGetStatusResponseDatagram(
    std::string sourceUID, std::string destinationUID, std::string type, std::string function,
    std::string token, int resultCode, const ObjectList* objects, const TagMap* itemNames,
    std::string messageID)
    : M2MResponseDatagram(std::move(sourceUID), std::move(destinationUID), std::move(type),
                          std::move(function), std::move(token), resultCode,
                          std::move(messageID)),
      objects(fields::copyOf(objects)),
      itemNames(fields::copyOf(itemNames)) {}

M2MGetStatusResponseDatagram::~M2MGetStatusResponseDatagram() {
    // Frees the list and with it the message's shares in the objects; an object lives on while
    // another shared pointer holds it.
    setObjectList(static_cast<const ObjectList*>(nullptr));
    setObjectTagList(nullptr);
}

void M2MGetStatusResponseDatagram::setObjectList(const ObjectList* list) {
    fields::replaceWithCopy(objects, list);
}

void M2MGetStatusResponseDatagram::setObjectList(std::shared_ptr<M2MRemotableObject> object) {
    fields::append(objects, object);
}

void M2MGetStatusResponseDatagram::setObjectTagList(const TagMap* map) {
    fields::replaceWithCopy(itemNames, map);
}

json_t* M2MGetStatusResponseDatagram::encodeJSON() {
    json_t* object = M2MResponseDatagram::encodeJSON();
    // Without a list the header and "result" are the whole answer. A held but empty list still
    // gives an empty "objects" array.
    if (object == nullptr || objects == nullptr) {
        return object;
    }
    json_t* forms = json_array();
    for (const auto& listed : *objects) {
        if (!listed) {
            continue;
        }
        json_t* form = nullptr;
        if (itemNames == nullptr) {
            form = listed->encodeJSONWithValueOnly();
        } else {
            // With objects 7 and 9 listed and a map holding only 7 with POWER, the array gets
            // object 7 with POWER, and 9 is skipped.
            auto named = itemNames->find(listed->getID());
            if (named == itemNames->end()) {
                continue;
            }
            form = listed->encodeJSONWithValueOnly(named->second);
        }
        if (form == nullptr) {
            continue;
        }
        if (json_array_append_new(forms, form) != 0) {
            error("m2mgetstatusresponse->encodeJSON error adding object <%ld>", listed->getID());
            // json_array_append_new has already taken over the form, even on failure, so only the
            // array is released. The answer then goes out without "objects" rather than with a
            // shortened array.
            json_decref(forms);
            return object;
        }
    }
    // The array is handed over whether or not the insert succeeds, so it must not be released
    // afterwards.
    if (json_object_set_new(object, "objects", forms) != 0) {
        error("m2mgetstatusresponsedatagram->encodeJSON error adding tag <%s>", "objects");
    }
    return object;
}
