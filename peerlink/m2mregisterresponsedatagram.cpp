// M2MRegisterResponseDatagram adds no field to the response base.
#include "peerlink/m2mregisterresponsedatagram.h"

M2MRegisterResponseDatagram::M2MRegisterResponseDatagram(M2MRegisterResponseDatagram* other)
    : M2MResponseDatagram(other) {}
