// M2MDiscoveryResponseDatagram: the context and the full forms of its objects.
#include "peerlink/m2mdiscoveryresponsedatagram.h"

#include "libstrata/Cstylecode.h"
#include "peerlink/m2mdatagramfields.h"

namespace fields = m2mdatagramfields;

// Holds a context ID and an owned list of shared object pointers, and encodes both behind the
// response base's members. The constructors differ in what they hold without input: this one
// starts with an empty list, while the value constructor holds none when given null. Every later
// change of the list, its release included, goes through setObjectList.
M2MDiscoveryResponseDatagram::M2MDiscoveryResponseDatagram() : objects(new ObjectList()) {}

M2MDiscoveryResponseDatagram::M2MDiscoveryResponseDatagram(M2MDiscoveryResponseDatagram* other)
    : M2MResponseDatagram(other), objects(new ObjectList()) {
    if (other != nullptr) {
        contextID = other->getContextId();
        // This replaces the empty list made above, so a source without a list leaves the copy
        // without one too; only a null source keeps the empty list.
        setObjectList(other->getObjectList());
    }
}

M2MDiscoveryResponseDatagram::M2MDiscoveryResponseDatagram(
    std::string sourceUID, std::string destinationUID, std::string type, std::string function,
    std::string token, int resultCode, long contextID, const ObjectList* objects,
    std::string messageID)
    : M2MResponseDatagram(std::move(sourceUID), std::move(destinationUID), std::move(type),
                          std::move(function), std::move(token), resultCode,
                          std::move(messageID)),
      contextID(contextID),
      objects(fields::copyOf(objects)) {}

M2MDiscoveryResponseDatagram::~M2MDiscoveryResponseDatagram() { setObjectList(nullptr); }

void M2MDiscoveryResponseDatagram::setObjectList(const ObjectList* list) {
    // The copy precedes the delete, so passing the message's own getObjectList() works.
    fields::replaceWithCopy(objects, list);
}

json_t* M2MDiscoveryResponseDatagram::encodeJSON() {
    json_t* object = M2MResponseDatagram::encodeJSON();
    if (object == nullptr) {
        return nullptr;
    }
    if (json_object_set_new(object, "context_id", json_integer(contextID)) != 0) {
        error("m2mdiscoveryresponsedatagram->encodeJSON error adding tag <%s>", "context_id");
        // Stopping here leaves out "objects" as well, so a list is not sent without its context.
        return object;
    }
    json_t* forms = json_array();
    if (objects != nullptr) {
        for (const auto& listed : *objects) {
            if (!listed) {
                continue;
            }
            // A null form makes the append fail. The append takes over the form even then, so only
            // the array is left to release.
            if (json_array_append_new(forms, listed->encodeJSON()) != 0) {
                error("m2mdiscoveryresponsedatagram->encodeJSON error adding object <%ld>",
                      listed->getID());
                json_decref(forms);
                return object;
            }
        }
    }
    if (json_object_set_new(object, "objects", forms) != 0) {
        error("m2mdiscoveryresponsedatagram->encodeJSON error adding tag <%s>", "objects");
    }
    return object;
}
