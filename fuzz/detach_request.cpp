// Fuzz target: the detach request, whose flag may clear the neighbour.
#include "fuzz/datagramtarget.h"
#include "peerlink/m2mdetachrequestdatagram.h"

// Decodes the input as a detach request and aborts when the copy disagrees on the clear-all flag;
// the round-trip check then uses that flag alone to judge two requests equal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MDetachRequestDatagram>(
        data, size, [](M2MDetachRequestDatagram& request, M2MDetachRequestDatagram& copy) {
            FUZZ_CHECK(request.getClearAll() == copy.getClearAll());
            datagramtarget::checkRoundTrip(
                request, [](M2MDetachRequestDatagram& a, M2MDetachRequestDatagram& b) {
                    return a.getClearAll() == b.getClearAll();
                });
        });
    return 0;
}
