// M2MUnregisterRequestDatagram: the lenient reading of the ID list.
#include "peerlink/m2munregisterrequestdatagram.h"

#include "libstrata/Cstylecode.h"
#include "peerlink/m2mdatagramfields.h"

namespace fields = m2mdatagramfields;

// Holds the IDs a neighbour unregisters, read leniently through readIDsLeniently, so odd input
// still yields IDs. The text constructor delegates to the one taking a Decoded, which serves the
// header and the ID list from one decoded text. The message owns its list and frees it through the
// setter.
M2MUnregisterRequestDatagram::M2MUnregisterRequestDatagram()
    : objectIDs(new std::list<long>()) {}

M2MUnregisterRequestDatagram::M2MUnregisterRequestDatagram(M2MUnregisterRequestDatagram* other)
    : M2MRequestDatagram(other), objectIDs(new std::list<long>()) {
    if (other != nullptr) {
        setObjectIDList(other->getObjectIDList());
    }
}

M2MUnregisterRequestDatagram::M2MUnregisterRequestDatagram(const std::string& text)
    : M2MUnregisterRequestDatagram(fields::Decoded(text)) {}

M2MUnregisterRequestDatagram::M2MUnregisterRequestDatagram(const m2mdatagramfields::Decoded& decoded)
    : M2MRequestDatagram(decoded) {
    const std::string& text = decoded.text();
    json_error_t loadError;
    json_t* root = decoded.root(fields::DECODE_ANY, &loadError);
    // A text that cannot be loaded leaves the list null, not empty as after default construction.
    if (root == nullptr) {
        error("m2munregisterrequestdatagram->M2MUnregisterRequestDatagram( string ) error loading the JSON <%s>",
              printableText(text).c_str());
        return;
    }
    // By the lenient rule ["x", 5] gives 0, 5, and an absent member gives the single ID 0.
    fields::readIDsLeniently(root, objectIDs);
}

M2MUnregisterRequestDatagram::~M2MUnregisterRequestDatagram() { setObjectIDList(nullptr); }

void M2MUnregisterRequestDatagram::setObjectIDList(const std::list<long>* list) {
    fields::replaceWithCopy(objectIDs, list);
}

void M2MUnregisterRequestDatagram::setObjectIDList(long id) { fields::append(objectIDs, id); }

json_t* M2MUnregisterRequestDatagram::encodeJSON() {
    json_t* object = M2MRequestDatagram::encodeJSON();
    // A default-built message holds an empty list, so it reaches addIDArray too; only a null list
    // is left out.
    if (object != nullptr && objectIDs != nullptr) {
        fields::addIDArray(object, *objectIDs, "m2munregisterrequestdatagram");
    }
    return object;
}
