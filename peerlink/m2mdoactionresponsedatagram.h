// M2MDoActionResponseDatagram: the do-action response carries the code of the first item that failed, 0 when all succeeded.  Wire form: the header and "result",
// nothing else.
#ifndef PEERLINK_M2MDOACTIONRESPONSEDATAGRAM_H
#define PEERLINK_M2MDOACTIONRESPONSEDATAGRAM_H

#include "peerlink/m2mresponsedatagram.h"

class M2MDoActionResponseDatagram : public M2MResponseDatagram {
public:
    // The value constructor (source UID, destination UID, type, function,
    // token, result code, message ID) and encodeJSON are the base's.
    using M2MResponseDatagram::M2MResponseDatagram;
    M2MDoActionResponseDatagram() = default;
    explicit M2MDoActionResponseDatagram(M2MDoActionResponseDatagram* other);
    ~M2MDoActionResponseDatagram() = default;
};

#endif
