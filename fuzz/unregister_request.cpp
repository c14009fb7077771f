// Fuzz target: the unregister request and its lenient reading of the ID list.
#include "fuzz/datagramtarget.h"
#include "peerlink/m2munregisterrequestdatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MUnregisterRequestDatagram>(
        data, size,
        [](M2MUnregisterRequestDatagram& request, M2MUnregisterRequestDatagram& copy) {
            FUZZ_CHECK(request.getObjectIDList() == nullptr ||
                       !request.getObjectIDList()->empty());
            FUZZ_CHECK(datagramtarget::sameList(request.getObjectIDList(),
                                                copy.getObjectIDList()));
            // Without a list the encoding has no "object_ids", which reads
            // back as the one ID 0; only a held list can come back whole.
            if (request.getObjectIDList() != nullptr) {
                datagramtarget::checkRoundTrip(
                    request,
                    [](M2MUnregisterRequestDatagram& a, M2MUnregisterRequestDatagram& b) {
                        return datagramtarget::sameList(a.getObjectIDList(), b.getObjectIDList());
                    });
            }
        });
    return 0;
}
