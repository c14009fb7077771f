// M2MChangeStatusRequestDatagram: the current values of the changed objects.
#include "peerlink/m2mchangestatusrequestdatagram.h"

#include "libstrata/Cstylecode.h"
#include "m2mobjects/m2mremotableobject.h"
#include "peerlink/m2mdatagramfields.h"

namespace fields = m2mdatagramfields;

// Keeps an owned list of object IDs and turns it into a message that carries the objects' values,
// fetched only while encoding. Constructors and setters change just the list and the flag;
// encodeJSON extends the base's object with what the database returns for those IDs. Whether the
// list pointer is null matters, since a null list and an empty one encode differently.
M2MChangeStatusRequestDatagram::M2MChangeStatusRequestDatagram()
    : objectIDs(new std::list<long>()) {}

M2MChangeStatusRequestDatagram::M2MChangeStatusRequestDatagram(
    M2MChangeStatusRequestDatagram* other)
    : M2MRequestDatagram(other), objectIDs(new std::list<long>()) {
    if (other != nullptr) {
        setObjectIDList(other->getObjectIDList());
    }
}

// In the last initializer the inner objectIDs is the parameter, which hides the member of that
// name; the caller keeps its own list.
M2MChangeStatusRequestDatagram::M2MChangeStatusRequestDatagram(
    std::string sourceUID, std::string destinationUID, std::string type, std::string function,
    std::string token, const std::list<long>* objectIDs, std::string messageID)
    : M2MRequestDatagram(std::move(sourceUID), std::move(destinationUID), std::move(type),
                         std::move(function), std::move(token), std::move(messageID)),
      objectIDs(fields::copyOf(objectIDs)) {}

M2MChangeStatusRequestDatagram::M2MChangeStatusRequestDatagram(const std::string& text)
    : M2MChangeStatusRequestDatagram(fields::Decoded(text)) {}

// The list is not created here as in the default constructor: the pointer starts null, and stays
// so when the JSON cannot be loaded. Such a datagram encodes as the header alone.
M2MChangeStatusRequestDatagram::M2MChangeStatusRequestDatagram(const m2mdatagramfields::Decoded& decoded)
    : M2MRequestDatagram(decoded) {
    const std::string& text = decoded.text();
    json_error_t loadError;
    json_t* root = decoded.root(fields::DECODE_ANY, &loadError);
    if (root == nullptr) {
        error("m2mchangestatusrequestdatagram->M2MChangeStatusRequestDatagram( string ) error loading the JSON <%s>",
              printableText(text).c_str());
        return;
    }
    fields::readIDsLeniently(root, objectIDs);
    if (!fields::readFlag(root, "answer_required", &responseRequired)) {
        error("m2mchangestatusrequestdatagram->M2MChangeStatusRequestDatagram( string ) error loading the JSON tag <%s>",
              "answer_required");
        // Set explicitly so that a failed read ends in false whatever the helper left in the flag.
        responseRequired = false;
    }
}

M2MChangeStatusRequestDatagram::~M2MChangeStatusRequestDatagram() {
    // The cast spells out the overload meant: the one that replaces the list, here with none, and
    // not the one that takes an ID.
    setObjectIDList(static_cast<const std::list<long>*>(nullptr));
}

void M2MChangeStatusRequestDatagram::setObjectIDList(const std::list<long>* list) {
    fields::replaceWithCopy(objectIDs, list);
}

// Adds to the list held instead of replacing it, unlike the overload that takes a list.
void M2MChangeStatusRequestDatagram::setObjectIDList(long id) { fields::append(objectIDs, id); }

json_t* M2MChangeStatusRequestDatagram::encodeJSON() {
    json_t* object = M2MRequestDatagram::encodeJSON();
    // Two cases share this exit: a failed base encoding returns null, a missing list returns the
    // header without "answer_required". An empty list goes on and does get that tag.
    if (object == nullptr || objectIDs == nullptr) {
        return object;
    }
    // When this read fails, "objects" is left out but "answer_required" is still added below, so
    // the caller gets an object and only the log tells of the failure.
    M2MRemotableObject::ObjectList* current = M2MRemotableObject::readValuesFromDB(objectIDs);
    if (current == nullptr) {
        error("m2mchangestatusrequestdatagram->encodeJSON error retrieving values from DB");
    } else {
        json_t* forms = json_array();
        for (const auto& listed : *current) {
            // Null entries and objects without a form are skipped, so the array can be shorter
            // than the list: three objects of which one gives no form make two elements.
            if (!listed) {
                continue;
            }
            json_t* form = listed->encodeJSONWithValueOnly();
            if (form == nullptr) {
                continue;
            }
            // Jansson takes the form's reference even on failure, so it must not be released here;
            // the same holds for the array handed over below.
            if (json_array_append_new(forms, form) != 0) {
                error("m2mchangestatusrequestdatagram->encodeJSON error adding object <%ld>",
                      listed->getID());
            }
        }
        if (json_object_set_new(object, "objects", forms) != 0) {
            error("m2mchangestatusrequestdatagram->encodeJSON error adding tag <%s>", "objects");
        }
        // The list is the caller's; the objects stay in the cache.
        delete current;
    }
    if (json_object_set_new(object, "answer_required", json_integer(responseRequired ? 1 : 0)) !=
        0) {
        error("m2mchangestatusrequestdatagram->encodeJSON error adding tag <%s>",
              "answer_required");
    }
    return object;
}
