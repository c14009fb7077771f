// M2MUnregisterResponseDatagram: the unregister response carries only the result.  Wire form: the header and "result",
// nothing else.
#ifndef PEERLINK_M2MUNREGISTERRESPONSEDATAGRAM_H
#define PEERLINK_M2MUNREGISTERRESPONSEDATAGRAM_H

#include "peerlink/m2mresponsedatagram.h"

class M2MUnregisterResponseDatagram : public M2MResponseDatagram {
public:
    // The value constructor (source UID, destination UID, type, function,
    // token, result code, message ID) and encodeJSON are the base's.
    using M2MResponseDatagram::M2MResponseDatagram;
    M2MUnregisterResponseDatagram() = default;
    explicit M2MUnregisterResponseDatagram(M2MUnregisterResponseDatagram* other);
    ~M2MUnregisterResponseDatagram() = default;
};

#endif
