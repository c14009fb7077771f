// M2MResponseDatagram: the header and the result code.
#include "peerlink/m2mresponsedatagram.h"

#include "libstrata/Cstylecode.h"

// Adds a result code to the datagram header, as the common base of the typed responses. Their
// encoders call encodeJSON here first and append their own members to the object it returns.
M2MResponseDatagram::M2MResponseDatagram(M2MResponseDatagram* other) : M2MDatagram(other) {
    if (other != nullptr) {
        resultCode = other->getResultCode();
    }
}

M2MResponseDatagram::M2MResponseDatagram(std::string sourceUID, std::string destinationUID,
                                         std::string type, std::string function,
                                         std::string token, int resultCode,
                                         std::string messageID)
    : M2MDatagram(std::move(sourceUID), std::move(destinationUID), std::move(type),
                  std::move(function), std::move(token), std::move(messageID)),
      resultCode(resultCode) {}

json_t* M2MResponseDatagram::encodeJSON() {
    json_t* object = M2MDatagram::encodeJSON();
    if (object == nullptr) {
        return nullptr;
    }
    // A failed insert is logged and the header is still returned, so a non-null object does not
    // prove that "result" is in it.
    if (json_object_set_new(object, "result", json_integer(resultCode)) != 0) {
        error("m2mresponsedatagram->encodeJSON error adding tag <%s>", "result");
    }
    return object;
}
