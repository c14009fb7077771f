// Fuzz target: the register request and its strict reading of the ID list.
#include "fuzz/datagramtarget.h"
#include "peerlink/m2mregisterrequestdatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MRegisterRequestDatagram>(
        data, size, [](M2MRegisterRequestDatagram& request, M2MRegisterRequestDatagram& copy) {
            // A request from which no ID could be taken holds no list.
            FUZZ_CHECK(request.getObjectIDList() == nullptr ||
                       !request.getObjectIDList()->empty());
            FUZZ_CHECK(datagramtarget::sameList(request.getObjectIDList(),
                                                copy.getObjectIDList()));
            datagramtarget::checkRoundTrip(
                request, [](M2MRegisterRequestDatagram& a, M2MRegisterRequestDatagram& b) {
                    return datagramtarget::sameList(a.getObjectIDList(), b.getObjectIDList());
                });
        });
    return 0;
}
