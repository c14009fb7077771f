// M2MDiscoveryResponseDatagram: the objects of a context that the neighbour
// may see.  Wire form: the header, "result", "context_id" (a JSON integer,
// the request's context echoed) and "objects", a JSON array of the full forms
// of the listed objects in list order, an empty array when none is held.
// When one object cannot be encoded, no "objects" member is sent at all.
//
// The list holds shared pointers to the cached objects: the message owns the
// list (copied in and out as for every message), never the objects.
#ifndef PEERLINK_M2MDISCOVERYRESPONSEDATAGRAM_H
#define PEERLINK_M2MDISCOVERYRESPONSEDATAGRAM_H

#include "m2mobjects/m2mremotableobject.h"
#include "peerlink/m2mresponsedatagram.h"

class M2MDiscoveryResponseDatagram : public M2MResponseDatagram {
public:
    typedef M2MRemotableObject::ObjectList ObjectList;

    // Context ID -1 and an empty object list.
    M2MDiscoveryResponseDatagram();
    explicit M2MDiscoveryResponseDatagram(M2MDiscoveryResponseDatagram* other);
    // The list is copied (none held for null) and stays with the caller.
    M2MDiscoveryResponseDatagram(std::string sourceUID, std::string destinationUID,
                                 std::string type, std::string function, std::string token,
                                 int resultCode, long contextID, const ObjectList* objects,
                                 std::string messageID);
    ~M2MDiscoveryResponseDatagram();

    long getContextId() const { return contextID; }
    void setContextId(long id) { contextID = id; }
    // The list held, owned by the message; null when none is held.
    ObjectList* getObjectList() const { return objects; }
    void setObjectList(const ObjectList* list);

    json_t* encodeJSON();

private:
    long contextID = -1;
    ObjectList* objects = nullptr;
};

#endif
