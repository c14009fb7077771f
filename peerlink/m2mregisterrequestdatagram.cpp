// M2MRegisterRequestDatagram: the strict reading of the ID list.
#include "peerlink/m2mregisterrequestdatagram.h"

#include "libstrata/Cstylecode.h"
#include "peerlink/m2mdatagramfields.h"

namespace fields = m2mdatagramfields;

// Holds the IDs a neighbour registers for, reading them strictly from "object_ids" and writing
// them back in the same form. Decoding appends each accepted ID through setObjectIDList, which
// makes the list on first use, so a null list means that no ID was taken. The message owns its
// list: constructors and setters copy what they are given, and the destructor frees it.
M2MRegisterRequestDatagram::M2MRegisterRequestDatagram(M2MRegisterRequestDatagram* other)
    : M2MRequestDatagram(other) {
    if (other != nullptr) {
        setObjectIDList(other->getObjectIDList());
    }
}

M2MRegisterRequestDatagram::M2MRegisterRequestDatagram(std::string sourceUID,
                                                       std::string destinationUID,
                                                       std::string type, std::string function,
                                                       std::string token,
                                                       const std::list<long>* objectIDs,
                                                       std::string messageID)
    : M2MRequestDatagram(std::move(sourceUID), std::move(destinationUID), std::move(type),
                         std::move(function), std::move(token), std::move(messageID)),
      objectIDs(fields::copyOf(objectIDs)) {}

// The base reads the header from the text, then the text is loaded once more here for the ID list.
M2MRegisterRequestDatagram::M2MRegisterRequestDatagram(const std::string& text)
    : M2MRequestDatagram(text) {
    json_error_t loadError;
    json_t* root = fields::load(text, fields::DECODE_ANY, &loadError);
    if (root == nullptr) {
        error("m2mregisterrequestdatagram->M2MRegisterRequestDatagram( string ) error loading the JSON <%s>",
              printableText(text).c_str());
        return;
    }
    json_t* member = json_object_get(root, "object_ids");
    if (json_is_array(member)) {
        size_t index;
        json_t* element;
        json_array_foreach(member, index, element) {
            // Each element is judged alone, so one bad element does not lose the others: [5, "6",
            // 7] logs once and leaves 5, 7. An empty array logs nothing and leaves no list.
            if (fields::isObjectIDInteger(element)) {
                setObjectIDList(static_cast<long>(json_integer_value(element)));
            } else {
                error("m2mregisterrequestdatagram->M2MRegisterRequestDatagram( string ) tag <%s>: one of elements is not an integer value!",
                      "object_ids");
            }
        }
    } else if (fields::isObjectIDInteger(member)) {
        // A lone integer counts as a list of one: "object_ids": 5 gives the same list as [5].
        setObjectIDList(static_cast<long>(json_integer_value(member)));
    } else {
        error("m2mregisterrequestdatagram->M2MRegisterRequestDatagram( string ) tag <%s> is not an array nor an integer value!",
              "object_ids");
    }
    // The member and its elements are borrowed from the root, so it is released only after the IDs
    // have been copied out as numbers.
    json_decref(root);
}

// Null frees the list without making a new one. It selects the pointer overload, since nullptr
// does not convert to long.
M2MRegisterRequestDatagram::~M2MRegisterRequestDatagram() { setObjectIDList(nullptr); }

void M2MRegisterRequestDatagram::setObjectIDList(const std::list<long>* list) {
    fields::replaceWithCopy(objectIDs, list);
}

void M2MRegisterRequestDatagram::setObjectIDList(long id) { fields::append(objectIDs, id); }

json_t* M2MRegisterRequestDatagram::encodeJSON() {
    json_t* object = M2MRequestDatagram::encodeJSON();
    // Null and empty differ here: an empty list is still passed to addIDArray, while a null one
    // leaves the header alone.
    if (object != nullptr && objectIDs != nullptr) {
        fields::addIDArray(object, *objectIDs, "m2mregisterrequestdatagram");
    }
    return object;
}
