// M2MDoActionRequestDatagram: actions a neighbour wants performed on the
// items (element children) of objects.  Wire form behind the header:
//   "objects": [ {"id": 12, "items": [ {"name": "POWER", "action": "ON",
//                                       "action_value": "1"}, ... ]}, ... ]
// "objects" and "items" may each be a single entry instead of an array; "id"
// is an integer (a JSON integer or a JSON string of decimal digits); the
// three item members are JSON strings.  An item is taken only when all three
// are non-empty texts; an entry without a usable "id" counts as the object 0.
//
// Decoded into four parallel lists (entry i of each belongs to one item, in
// the order received).  Invariant: either no list is held or all four are,
// of equal length.
#ifndef PEERLINK_M2MDOACTIONREQUESTDATAGRAM_H
#define PEERLINK_M2MDOACTIONREQUESTDATAGRAM_H

#include <list>
#include <string>

#include "peerlink/m2mrequestdatagram.h"

class M2MDoActionRequestDatagram : public M2MRequestDatagram {
public:
    // No lists.
    M2MDoActionRequestDatagram() = default;
    explicit M2MDoActionRequestDatagram(M2MDoActionRequestDatagram* other);
    explicit M2MDoActionRequestDatagram(const std::string& text);
    explicit M2MDoActionRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MDoActionRequestDatagram();

    // The lists held, owned by the message; null when none is held.
    std::list<long>* getObjectIDList() const { return objectIDs; }
    std::list<std::string>* getObjectTagList() const { return itemNames; }
    std::list<std::string>* getActionList() const { return actions; }
    std::list<std::string>* getActionValueList() const { return actionValues; }

    // Each frees its list and keeps a copy of the given one (none for null).
    void setObjectIDList(const std::list<long>* list);
    void setObjectTagList(const std::list<std::string>* list);
    void setActionList(const std::list<std::string>* list);
    void setActionValueList(const std::list<std::string>* list);
    // Each appends one entry, making its list first when none is held.
    void setObjectIDList(long id);
    void setObjectTagList(std::string name);
    void setActionList(std::string action);
    void setActionValueList(std::string value);

    // The two steps of decoding: an object entry, and an item entry of the
    // object with the given ID.
    void parseObjectJSON(json_t* entry);
    void parseItemJSON(long objectID, json_t* entry);

    // The header and "objects": each run of consecutive items with the same
    // object ID becomes one object entry ("objects" is an empty array when
    // no lists are held).
    json_t* encodeJSON();

private:
    std::list<long>* objectIDs = nullptr;
    std::list<std::string>* itemNames = nullptr;
    std::list<std::string>* actions = nullptr;
    std::list<std::string>* actionValues = nullptr;
};

#endif
