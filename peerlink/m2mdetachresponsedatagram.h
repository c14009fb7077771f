// M2MDetachResponseDatagram: the detach response carries the result of the detach and an empty token.  Wire form: the header and "result",
// nothing else.
#ifndef PEERLINK_M2MDETACHRESPONSEDATAGRAM_H
#define PEERLINK_M2MDETACHRESPONSEDATAGRAM_H

#include "peerlink/m2mresponsedatagram.h"

class M2MDetachResponseDatagram : public M2MResponseDatagram {
public:
    // The value constructor (source UID, destination UID, type, function,
    // token, result code, message ID) and encodeJSON are the base's.
    using M2MResponseDatagram::M2MResponseDatagram;
    M2MDetachResponseDatagram() = default;
    explicit M2MDetachResponseDatagram(M2MDetachResponseDatagram* other);
    ~M2MDetachResponseDatagram() = default;
};

#endif
