// M2MDoActionResponseDatagram adds no field to the response base.
#include "peerlink/m2mdoactionresponsedatagram.h"

M2MDoActionResponseDatagram::M2MDoActionResponseDatagram(M2MDoActionResponseDatagram* other)
    : M2MResponseDatagram(other) {}
