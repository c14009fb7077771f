// M2MRequestDatagram adds no field: each constructor is the header's own.
#include "peerlink/m2mrequestdatagram.h"

// Passes every form of construction on to the datagram header, so that typed requests can build on
// one base. The text constructor and the Decoded constructor read the same header; the latter lets
// several messages share one decoded tree.
M2MRequestDatagram::M2MRequestDatagram(M2MRequestDatagram* other) : M2MDatagram(other) {}

M2MRequestDatagram::M2MRequestDatagram(std::string sourceUID, std::string destinationUID,
                                       std::string type, std::string function,
                                       std::string token, std::string messageID)
    : M2MDatagram(std::move(sourceUID), std::move(destinationUID), std::move(type),
                  std::move(function), std::move(token), std::move(messageID)) {}

M2MRequestDatagram::M2MRequestDatagram(const std::string& text) : M2MDatagram(text) {}

M2MRequestDatagram::M2MRequestDatagram(const m2mdatagramfields::Decoded& decoded) : M2MDatagram(decoded) {}
