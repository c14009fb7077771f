// M2MDetachRequestDatagram: ends a neighbour's session.  Its one body tag,
// "clearneighbour" (a flag; encoded as the JSON integer 1 or 0, never a JSON
// boolean), asks that the neighbour be forgotten altogether.  Whenever it
// cannot be read the flag is false, so a malformed detach never clears.
#ifndef PEERLINK_M2MDETACHREQUESTDATAGRAM_H
#define PEERLINK_M2MDETACHREQUESTDATAGRAM_H

#include "peerlink/m2mrequestdatagram.h"

class M2MDetachRequestDatagram : public M2MRequestDatagram {
public:
    M2MDetachRequestDatagram() = default;
    explicit M2MDetachRequestDatagram(M2MDetachRequestDatagram* other);
    explicit M2MDetachRequestDatagram(const std::string& text);
    explicit M2MDetachRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MDetachRequestDatagram() = default;

    bool getClearAll() const { return clearAll; }
    void setClearAll(bool value) { clearAll = value; }

    json_t* encodeJSON();

private:
    bool clearAll = false;
};

#endif
