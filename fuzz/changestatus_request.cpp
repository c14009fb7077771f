// Fuzz target: the change-status request's decoder.  (Its encoder reads the
// database and is not run here.)
#include "fuzz/datagramtarget.h"
#include "peerlink/m2mchangestatusrequestdatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MChangeStatusRequestDatagram>(
        data, size,
        [](M2MChangeStatusRequestDatagram& request, M2MChangeStatusRequestDatagram& copy) {
            FUZZ_CHECK(request.getObjectIDList() == nullptr ||
                       !request.getObjectIDList()->empty());
            FUZZ_CHECK(datagramtarget::sameList(request.getObjectIDList(),
                                                copy.getObjectIDList()));
            // The flag is not copied.
            FUZZ_CHECK(!copy.getResponseRequired());
        });
    return 0;
}
