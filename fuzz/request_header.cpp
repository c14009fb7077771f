// Fuzz target: the header decoder that reads every received datagram first.
#include "fuzz/datagramtarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MRequestDatagram>(
        data, size, [](M2MRequestDatagram& request, M2MRequestDatagram&) {
            datagramtarget::checkRoundTrip(
                request, [](M2MRequestDatagram&, M2MRequestDatagram&) { return true; });
        });
    return 0;
}
