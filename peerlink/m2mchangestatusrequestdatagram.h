// M2MChangeStatusRequestDatagram: pushes the current values of changed
// objects to the neighbour, on a connection of peerlink's own; no answer is
// read.  Wire form as sent: the header, "objects" (a JSON array of the
// value-only forms with all items, read from the database when the message
// is encoded) and "answer_required" (the JSON integer 1 or 0).  A message
// that holds no ID list encodes as the header alone.
//
// Decoding (not used by peerlink, which never receives this request) reads
// "object_ids" as the unregister request does and "answer_required" as a flag.
#ifndef PEERLINK_M2MCHANGESTATUSREQUESTDATAGRAM_H
#define PEERLINK_M2MCHANGESTATUSREQUESTDATAGRAM_H

#include <list>

#include "peerlink/m2mrequestdatagram.h"

class M2MChangeStatusRequestDatagram : public M2MRequestDatagram {
public:
    // An empty ID list, flag false.
    M2MChangeStatusRequestDatagram();
    // Header and list; the copy's flag is false.
    explicit M2MChangeStatusRequestDatagram(M2MChangeStatusRequestDatagram* other);
    // The list is copied (none held for null); the flag is false.
    M2MChangeStatusRequestDatagram(std::string sourceUID, std::string destinationUID,
                                   std::string type, std::string function, std::string token,
                                   const std::list<long>* objectIDs, std::string messageID);
    explicit M2MChangeStatusRequestDatagram(const std::string& text);
    explicit M2MChangeStatusRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MChangeStatusRequestDatagram();

    std::list<long>* getObjectIDList() const { return objectIDs; }
    void setObjectIDList(const std::list<long>* list);
    void setObjectIDList(long id);
    bool getResponseRequired() const { return responseRequired; }
    void setResponseRequired(bool value) { responseRequired = value; }

    // Reads the listed objects' current values from the database: each
    // encoding carries the values of its own moment.
    json_t* encodeJSON();

private:
    std::list<long>* objectIDs = nullptr;
    bool responseRequired = false;
};

#endif
