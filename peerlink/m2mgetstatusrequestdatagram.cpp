// M2MGetStatusRequestDatagram: object and item entries, the ID list and the
// item name map.
#include "peerlink/m2mgetstatusrequestdatagram.h"

#include "libstrata/Cstylecode.h"

namespace fields = m2mdatagramfields;

// Holds which objects, and which items of each, a status request asks for. Decoding runs from the
// text constructor through parseObjectJSON for each entry of "objects" to parseItemJSON for each
// of its items, and these fill the ID list and the name map through the setters. Both containers
// belong to the message and are freed by the destructor. There is no encodeJSON of its own, so
// encoding gives the header alone.
M2MGetStatusRequestDatagram::M2MGetStatusRequestDatagram() : objectIDs(new std::list<long>()) {}

// With a null other the ID list stays empty but held; otherwise it is replaced by a copy of
// other's, or by none when other holds none.
M2MGetStatusRequestDatagram::M2MGetStatusRequestDatagram(M2MGetStatusRequestDatagram* other)
    : M2MRequestDatagram(other), objectIDs(new std::list<long>()) {
    if (other != nullptr) {
        setObjectIDList(other->getObjectIDList());
        setObjectTagList(other->getObjectTagList());
    }
}

M2MGetStatusRequestDatagram::M2MGetStatusRequestDatagram(
    std::string sourceUID, std::string destinationUID, std::string type, std::string function,
    std::string token, const std::list<long>* objectIDs, const TagMap* itemNames,
    std::string messageID)
    : M2MRequestDatagram(std::move(sourceUID), std::move(destinationUID), std::move(type),
                         std::move(function), std::move(token), std::move(messageID)),
      objectIDs(fields::copyOf(objectIDs)),
      itemNames(fields::copyOf(itemNames)) {}

// The ID list starts out null here, unlike in the default constructor, and is made by the first
// accepted entry. The text is loaded again after the base has read the header from it.
M2MGetStatusRequestDatagram::M2MGetStatusRequestDatagram(const std::string& text)
    : M2MRequestDatagram(text) {
    json_error_t loadError;
    json_t* root = fields::load(text, fields::DECODE_ANY, &loadError);
    if (root == nullptr) {
        error("m2mgetstatusrequestdatagram->M2MGetStatusRequestDatagram( string ) error loading the JSON <%s>",
              printableText(text).c_str());
        return;
    }
    if (!fields::forEachEntry(json_object_get(root, "objects"),
                      [this](json_t* entry) { parseObjectJSON(entry); })) {
        error("m2mgetstatusrequestdatagram->M2MGetStatusRequestDatagram( string ) error loading the JSON tag <%s>",
              "objects");
    }
    // This constructor owns the loaded tree, while json_object_get only lends its result, so the
    // root is released once, after the last entry has been read.
    json_decref(root);
}

M2MGetStatusRequestDatagram::~M2MGetStatusRequestDatagram() {
    setObjectIDList(static_cast<const std::list<long>*>(nullptr));
    setObjectTagList(static_cast<const TagMap*>(nullptr));
}

void M2MGetStatusRequestDatagram::parseObjectJSON(json_t* entry) {
    int id = 0;
    if (!fields::readObjectID(entry, "id", &id)) {
        error("m2mgetstatusrequestdatagram->parseObjectJSON() error parsing tag <%s> with error: %s",
              "id", "");
        // An ID that cannot be read becomes 0, which passes the test for negative IDs, so the
        // entry is kept as a request for object 0.
        id = 0;
    }
    if (id < 0) {
        error("m2mgetstatusrequestdatagram->parseObjectJSON() error: parsed object ID <%d> is invalid",
              id);
        return;
    }
    long objectID = id;
    setObjectIDList(objectID);
    // The empty list is entered before the items are read, so an object without items still gets a
    // key. For two entries with ID 7 naming POWER and then LEVEL, the ID list becomes 7, 7 and the
    // map holds 7 with LEVEL alone.
    setObjectTagList(objectID, new std::list<std::string>());
    if (!fields::forEachEntry(json_object_get(entry, "items"),
                      [this, objectID](json_t* item) { parseItemJSON(objectID, item); })) {
        error("m2mgetstatusrequestdatagram->parseObjectJSON() error parsing tag <%s> with error: %s",
              "items", "");
    }
}

void M2MGetStatusRequestDatagram::parseItemJSON(long objectID, json_t* entry) {
    std::string name;
    if (!fields::readText(entry, "name", &name)) {
        error("m2mgetstatusrequestdatagram->parseItemJSON() error parsing tag <%s> with error: %s",
              "name", "");
    }
    // An empty name is dropped. If no other name follows, the object's list stays empty, just as
    // if "items" were absent.
    if (!name.empty()) {
        setObjectTagList(objectID, name);
    }
}

void M2MGetStatusRequestDatagram::setObjectIDList(const std::list<long>* list) {
    fields::replaceWithCopy(objectIDs, list);
}

void M2MGetStatusRequestDatagram::setObjectIDList(long id) { fields::append(objectIDs, id); }

void M2MGetStatusRequestDatagram::setObjectTagList(const TagMap* map) {
    fields::replaceWithCopy(itemNames, map);
}

void M2MGetStatusRequestDatagram::setObjectTagList(long objectID, std::list<std::string>* names) {
    if (itemNames == nullptr) {
        itemNames = new TagMap();
    }
    auto found = itemNames->find(objectID);
    if (found != itemNames->end()) {
        // Entering the list already held under this ID must not free it, because the same pointer
        // is stored again below.
        if (found->second != names) {
            delete found->second;
        }
        itemNames->erase(found);
    }
    (*itemNames)[objectID] = names;
}

void M2MGetStatusRequestDatagram::setObjectTagList(long objectID, std::string name) {
    if (itemNames == nullptr) {
        itemNames = new TagMap();
    }
    // A reference to the map's own pointer: a new key starts as null, and the list that append
    // makes has to land in the map.
    std::list<std::string>*& names = (*itemNames)[objectID];
    fields::append(names, name);
}
