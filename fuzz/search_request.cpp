// Fuzz target: the 11-byte search request that any host of the link may
// multicast to peerhub.  It is accepted or rejected whole.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/fuzzcheck.h"
#include "peerhub/m2msearchrequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::beginInput();
    sockaddr_in from;
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0A4D0002);
    M2MSearchRequest request(data, static_cast<int>(size), from, sizeof from);
    int tag = request.getProductorTagId();
    if (tag == -1) {
        FUZZ_CHECK(request.getSoftwareVersion() == nullptr);
    } else {
        FUZZ_CHECK(size == M2MSearchRequest::REQUEST_LENGTH);
        FUZZ_CHECK(tag >= 0 && tag <= 65535);
        FUZZ_CHECK(request.getSoftwareVersion() != nullptr);
        FUZZ_CHECK(strcmp(request.getIPAddress(), "10.77.0.2") == 0);
        FUZZ_CHECK(request.isSSLEnabled() == (data[8] != 0));
        M2MSearchRequest* copy = request.copy();
        FUZZ_CHECK(copy->getProductorTagId() == tag);
        delete copy;
    }
    return 0;
}
