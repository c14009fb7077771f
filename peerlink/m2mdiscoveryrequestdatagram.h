// M2MDiscoveryRequestDatagram: asks which objects the neighbour may see in a
// context (the children related to one object) or, for a negative context
// ID, at the top level.  Wire form behind the header: "context_id", a JSON
// string holding the ID in decimal (the empty string stands for -1).  Unlike
// the integer tags of other messages, a JSON integer is not read here.
#ifndef PEERLINK_M2MDISCOVERYREQUESTDATAGRAM_H
#define PEERLINK_M2MDISCOVERYREQUESTDATAGRAM_H

#include "peerlink/m2mrequestdatagram.h"

class M2MDiscoveryRequestDatagram : public M2MRequestDatagram {
public:
    M2MDiscoveryRequestDatagram() = default;
    explicit M2MDiscoveryRequestDatagram(M2MDiscoveryRequestDatagram* other);
    M2MDiscoveryRequestDatagram(std::string sourceUID, std::string destinationUID,
                                std::string type, std::string function, std::string token,
                                long contextID, std::string messageID);
    explicit M2MDiscoveryRequestDatagram(const std::string& text);
    explicit M2MDiscoveryRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MDiscoveryRequestDatagram() = default;

    long getContextId() const { return contextID; }
    void setContextId(long id) { contextID = id; }

private:
    long contextID = -1;
};

#endif
