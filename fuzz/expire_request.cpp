// Fuzz target: the expire request's decoder.
#include "fuzz/datagramtarget.h"
#include "peerlink/m2mexpirerequestdatagram.h"

// Decodes the input as an expire request, compares its reason with the copy's, then has the round
// trip judge by reason and response flag.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MExpireRequestDatagram>(
        data, size, [](M2MExpireRequestDatagram& request, M2MExpireRequestDatagram& copy) {
            FUZZ_CHECK(request.getReason() == copy.getReason());
            // The flag must be false on the copy whatever the input held.
            FUZZ_CHECK(!copy.getResponseRequired());
            datagramtarget::checkRoundTrip(
                request, [](M2MExpireRequestDatagram& a, M2MExpireRequestDatagram& b) {
                    return a.getReason() == b.getReason() &&
                           a.getResponseRequired() == b.getResponseRequired();
                });
        });
    return 0;
}
