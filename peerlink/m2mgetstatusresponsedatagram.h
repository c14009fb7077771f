// M2MGetStatusResponseDatagram: the current values of the objects asked for.
// Wire form: the header, "result", then "objects", a JSON array of the
// value-only forms of the listed objects, each restricted to the items that
// the item name map names for it (all items for an empty list or no map; an
// object whose ID is not a key of a held map is left out).  No "objects"
// member at all when no list is held, or when one object cannot be appended.
//
// The list holds shared pointers to the cached objects; the message owns the
// list and the map with its lists, never the objects.
#ifndef PEERLINK_M2MGETSTATUSRESPONSEDATAGRAM_H
#define PEERLINK_M2MGETSTATUSRESPONSEDATAGRAM_H

#include "m2mobjects/m2mremotableobject.h"
#include "peerlink/m2mdatagramfields.h"
#include "peerlink/m2mresponsedatagram.h"

class M2MGetStatusResponseDatagram : public M2MResponseDatagram {
public:
    typedef M2MRemotableObject::ObjectList ObjectList;
    typedef m2mdatagramfields::TagMap TagMap;

    // No list, no map.
    M2MGetStatusResponseDatagram() = default;
    explicit M2MGetStatusResponseDatagram(M2MGetStatusResponseDatagram* other);
    // List and map are copied (none held for null) and stay with the caller.
    M2MGetStatusResponseDatagram(std::string sourceUID, std::string destinationUID,
                                 std::string type, std::string function, std::string token,
                                 int resultCode, const ObjectList* objects,
                                 const TagMap* itemNames, std::string messageID);
    ~M2MGetStatusResponseDatagram();

    // Owned by the message; null when none is held.
    ObjectList* getObjectList() const { return objects; }
    TagMap* getObjectTagList() const { return itemNames; }
    void setObjectList(const ObjectList* list);
    // Appends one object, making the list first when none is held.
    void setObjectList(std::shared_ptr<M2MRemotableObject> object);
    void setObjectTagList(const TagMap* map);

    json_t* encodeJSON();

private:
    ObjectList* objects = nullptr;
    TagMap* itemNames = nullptr;
};

#endif
