// M2MUnregisterRequestDatagram: the IDs of the objects the neighbour no longer
// wants to be told of.  Wire form as the register request's, but the reading
// is lenient and logs nothing: an element that is not a JSON integer counts
// as the ID 0, and a member that is not an array (its absence included)
// gives exactly one ID.  Only an empty array leaves no list.
#ifndef PEERLINK_M2MUNREGISTERREQUESTDATAGRAM_H
#define PEERLINK_M2MUNREGISTERREQUESTDATAGRAM_H

#include <list>

#include "peerlink/m2mrequestdatagram.h"

class M2MUnregisterRequestDatagram : public M2MRequestDatagram {
public:
    // An empty list.
    M2MUnregisterRequestDatagram();
    explicit M2MUnregisterRequestDatagram(M2MUnregisterRequestDatagram* other);
    explicit M2MUnregisterRequestDatagram(const std::string& text);
    explicit M2MUnregisterRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MUnregisterRequestDatagram();

    // The list held, owned by the message; null when none is held.
    std::list<long>* getObjectIDList() const { return objectIDs; }
    void setObjectIDList(const std::list<long>* list);
    void setObjectIDList(long id);

    // The header, then "object_ids" when a list is held.
    json_t* encodeJSON();

private:
    std::list<long>* objectIDs = nullptr;
};

#endif
