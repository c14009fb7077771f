// Fuzz target: the attach request, the one datagram that carries a password.
#include "fuzz/datagramtarget.h"
#include "peerlink/m2mattachrequestdatagram.h"

namespace {

bool sameBody(const M2MAttachRequestDatagram& a, const M2MAttachRequestDatagram& b) {
    return a.getClientTag() == b.getClientTag() && a.getUsername() == b.getUsername() &&
           a.getPassword() == b.getPassword() && a.getProductorTagID() == b.getProductorTagID() &&
           a.getSoftwareVersion() == b.getSoftwareVersion() &&
           a.getProtocolVersion() == b.getProtocolVersion() &&
           a.getIPAddress() == b.getIPAddress() && a.getPort() == b.getPort() &&
           datagramtarget::sameList(a.getOptions(), b.getOptions());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    datagramtarget::decodeAsReceived<M2MAttachRequestDatagram>(
        data, size, [](M2MAttachRequestDatagram& request, M2MAttachRequestDatagram& copy) {
            FUZZ_CHECK(request.getOptions() != nullptr);
            FUZZ_CHECK(sameBody(request, copy));
            FUZZ_CHECK(request.getCommunicationMode() == copy.getCommunicationMode());
            // The communication mode is never encoded, so it is not compared.
            datagramtarget::checkRoundTrip(request, sameBody);
        });
    return 0;
}
