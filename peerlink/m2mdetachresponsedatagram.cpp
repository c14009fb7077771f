// M2MDetachResponseDatagram adds no field to the response base.
#include "peerlink/m2mdetachresponsedatagram.h"

M2MDetachResponseDatagram::M2MDetachResponseDatagram(M2MDetachResponseDatagram* other)
    : M2MResponseDatagram(other) {}
