// M2MRegisterResponseDatagram: the register response carries only the result of the registration.  Wire form: the header and "result",
// nothing else.
#ifndef PEERLINK_M2MREGISTERRESPONSEDATAGRAM_H
#define PEERLINK_M2MREGISTERRESPONSEDATAGRAM_H

#include "peerlink/m2mresponsedatagram.h"

class M2MRegisterResponseDatagram : public M2MResponseDatagram {
public:
    // The value constructor (source UID, destination UID, type, function,
    // token, result code, message ID) and encodeJSON are the base's.
    using M2MResponseDatagram::M2MResponseDatagram;
    M2MRegisterResponseDatagram() = default;
    explicit M2MRegisterResponseDatagram(M2MRegisterResponseDatagram* other);
    ~M2MRegisterResponseDatagram() = default;
};

#endif
