// M2MRequestDatagram: the base of every request of the peer protocol.  The
// session handler decodes every received text once
// (m2mdatagramfields::Decoded) and builds one of these from that tree to read
// the "type" and "function"; the typed request is then built from the same
// tree, not from the text again.
#ifndef PEERLINK_M2MREQUESTDATAGRAM_H
#define PEERLINK_M2MREQUESTDATAGRAM_H

#include "peerlink/m2mdatagram.h"

class M2MRequestDatagram : public M2MDatagram {
public:
    M2MRequestDatagram() = default;
    explicit M2MRequestDatagram(M2MRequestDatagram* other);
    M2MRequestDatagram(std::string sourceUID, std::string destinationUID, std::string type,
                       std::string function, std::string token, std::string messageID);
    // Decodes the header of a text.
    explicit M2MRequestDatagram(const std::string& text);
    // Reads the header from a text decoded once for all its readers.
    explicit M2MRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MRequestDatagram() = default;

    // The header alone.
    json_t* encodeJSON() { return M2MDatagram::encodeJSON(); }
};

#endif
