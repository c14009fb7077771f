// M2MRegisterRequestDatagram: the IDs of the objects whose changes the
// neighbour wants to be told of.  Wire form behind the header: "object_ids",
// a JSON array of JSON integers or a single JSON integer.  An element of any
// other kind is logged and left out; no list is held when no integer ID
// could be taken (the session handler then answers 16).
#ifndef PEERLINK_M2MREGISTERREQUESTDATAGRAM_H
#define PEERLINK_M2MREGISTERREQUESTDATAGRAM_H

#include <list>

#include "peerlink/m2mrequestdatagram.h"

class M2MRegisterRequestDatagram : public M2MRequestDatagram {
public:
    // No list.
    M2MRegisterRequestDatagram() = default;
    explicit M2MRegisterRequestDatagram(M2MRegisterRequestDatagram* other);
    // The list is copied (none held for null) and stays with the caller.
    M2MRegisterRequestDatagram(std::string sourceUID, std::string destinationUID,
                               std::string type, std::string function, std::string token,
                               const std::list<long>* objectIDs, std::string messageID);
    explicit M2MRegisterRequestDatagram(const std::string& text);
    explicit M2MRegisterRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MRegisterRequestDatagram();

    // The list held, owned by the message; null when none is held.
    std::list<long>* getObjectIDList() const { return objectIDs; }
    // Frees the list held and keeps a copy of the given one (none for null).
    void setObjectIDList(const std::list<long>* list);
    // Appends one ID, making the list first when none is held.
    void setObjectIDList(long id);

    // The header, then "object_ids" when a list is held.
    json_t* encodeJSON();

private:
    std::list<long>* objectIDs = nullptr;
};

#endif
