// M2MGetStatusRequestDatagram: the objects, and for each the items (element
// children), whose current values the neighbour wants.  Wire form behind the
// header:
//   "objects": [ {"id": 7, "items": [ {"name": "POWER"}, ... ]}, ... ]
// "objects" and "items" may each be a single entry instead of an array; "id"
// is an integer (a JSON integer or a JSON string of decimal digits).  An
// entry with a negative ID is skipped; one without "items" asks for every
// item of its object.
//
// Decoded into the list of accepted IDs (in order, duplicates kept) and the
// item name map (one key per distinct ID; a later entry with the same ID
// replaces the names of an earlier one).  Neither is held when no entry was
// accepted (the session handler then answers 16).
#ifndef PEERLINK_M2MGETSTATUSREQUESTDATAGRAM_H
#define PEERLINK_M2MGETSTATUSREQUESTDATAGRAM_H

#include <list>
#include <string>

#include "peerlink/m2mdatagramfields.h"
#include "peerlink/m2mrequestdatagram.h"

class M2MGetStatusRequestDatagram : public M2MRequestDatagram {
public:
    typedef m2mdatagramfields::TagMap TagMap;

    // An empty ID list, no map.
    M2MGetStatusRequestDatagram();
    explicit M2MGetStatusRequestDatagram(M2MGetStatusRequestDatagram* other);
    // List and map are copied (none held for null) and stay with the caller.
    M2MGetStatusRequestDatagram(std::string sourceUID, std::string destinationUID,
                                std::string type, std::string function, std::string token,
                                const std::list<long>* objectIDs, const TagMap* itemNames,
                                std::string messageID);
    explicit M2MGetStatusRequestDatagram(const std::string& text);
    explicit M2MGetStatusRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MGetStatusRequestDatagram();

    // Owned by the message; null when none is held.
    std::list<long>* getObjectIDList() const { return objectIDs; }
    TagMap* getObjectTagList() const { return itemNames; }

    void setObjectIDList(const std::list<long>* list);
    void setObjectIDList(long id);
    // Frees the map held with its lists and keeps a copy (none for null).
    void setObjectTagList(const TagMap* map);
    // Enters the list under the ID, replacing (and freeing) the entry there;
    // the message takes the list over.  Makes the map first when none is held.
    void setObjectTagList(long objectID, std::list<std::string>* names);
    // Appends the name to the list of the ID, entering an empty list first
    // when the ID has none.  Makes the map first when none is held.
    void setObjectTagList(long objectID, std::string name);

    void parseObjectJSON(json_t* entry);
    void parseItemJSON(long objectID, json_t* entry);

private:
    std::list<long>* objectIDs = nullptr;
    TagMap* itemNames = nullptr;
};

#endif
