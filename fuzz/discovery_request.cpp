// Fuzz target: the discovery request and its context ID.
#include "fuzz/datagramtarget.h"
#include "peerlink/m2mdiscoveryrequestdatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MDiscoveryRequestDatagram>(
        data, size, [](M2MDiscoveryRequestDatagram& request, M2MDiscoveryRequestDatagram& copy) {
            FUZZ_CHECK(request.getContextId() == copy.getContextId());
        });
    return 0;
}
