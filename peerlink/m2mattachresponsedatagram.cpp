// M2MAttachResponseDatagram adds no field to the response base.
#include "peerlink/m2mattachresponsedatagram.h"

M2MAttachResponseDatagram::M2MAttachResponseDatagram(M2MAttachResponseDatagram* other)
    : M2MResponseDatagram(other) {}
