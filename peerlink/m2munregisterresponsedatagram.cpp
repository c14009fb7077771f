// M2MUnregisterResponseDatagram adds no field to the response base.
#include "peerlink/m2munregisterresponsedatagram.h"

M2MUnregisterResponseDatagram::M2MUnregisterResponseDatagram(M2MUnregisterResponseDatagram* other)
    : M2MResponseDatagram(other) {}
