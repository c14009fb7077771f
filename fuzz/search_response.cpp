// Fuzz target: the 26-byte search response, as a searching controller
// decodes it.  It is accepted or rejected whole; an accepted one composes
// back to the same fields when they are valid.
#include <cstring>

#include "fuzz/fuzzcheck.h"
#include "peerhub/m2msearchresponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::beginInput();
    M2MSearchResponse response(data, static_cast<int>(size));
    if (response.getProductorTagId() == -1) {
        FUZZ_CHECK(response.getIPAddress() == nullptr && response.getServerUID() == nullptr);
        return 0;
    }
    FUZZ_CHECK(size == M2MSearchResponse::RESPONSE_LENGTH);
    FUZZ_CHECK(response.getServerUID() != nullptr);
    unsigned char* bytes = nullptr;
    int length = 0;
    if (response.composeResponse(&bytes, &length) == M2MSearchResponse::COMPOSE_OK) {
        FUZZ_CHECK(length == M2MSearchResponse::RESPONSE_LENGTH);
        // The first two bytes and the constant bytes 20 to 23 are not read
        // (a datagram is judged by its length, CRC and payload length), so
        // they may differ.
        FUZZ_CHECK(memcmp(bytes + 2, data + 2, 18) == 0);
        delete[] bytes;
    }
    return 0;
}
