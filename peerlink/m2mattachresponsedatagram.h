// M2MAttachResponseDatagram: the attach response carries the result of the attach and, after a valid one, the new session token.  Wire form: the header and "result",
// nothing else.
#ifndef PEERLINK_M2MATTACHRESPONSEDATAGRAM_H
#define PEERLINK_M2MATTACHRESPONSEDATAGRAM_H

#include "peerlink/m2mresponsedatagram.h"

class M2MAttachResponseDatagram : public M2MResponseDatagram {
public:
    // The value constructor (source UID, destination UID, type, function,
    // token, result code, message ID) and encodeJSON are the base's.
    using M2MResponseDatagram::M2MResponseDatagram;
    M2MAttachResponseDatagram() = default;
    explicit M2MAttachResponseDatagram(M2MAttachResponseDatagram* other);
    ~M2MAttachResponseDatagram() = default;
};

#endif
