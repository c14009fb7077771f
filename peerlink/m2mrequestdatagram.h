// M2MRequestDatagram: the base of every request of the peer protocol.  The
// session handler builds one from every received text to read its "type"
// and "function" before it builds the typed request from the same text.
#ifndef PEERLINK_M2MREQUESTDATAGRAM_H
#define PEERLINK_M2MREQUESTDATAGRAM_H

#include "peerlink/m2mdatagram.h"

class M2MRequestDatagram : public M2MDatagram {
public:
    M2MRequestDatagram() = default;
    explicit M2MRequestDatagram(M2MRequestDatagram* other);
    M2MRequestDatagram(std::string sourceUID, std::string destinationUID, std::string type,
                       std::string function, std::string token, std::string messageID);
    // Decodes the header of a received text.
    explicit M2MRequestDatagram(const std::string& text);
    explicit M2MRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MRequestDatagram() = default;

    // The header alone.
    json_t* encodeJSON() { return M2MDatagram::encodeJSON(); }
};

#endif
