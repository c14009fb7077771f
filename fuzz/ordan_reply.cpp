// Fuzz target: the reading of a core-service response, in the plain framing
// (one read) or the length framing, fed from a socket pair.  The first byte
// chooses the framing.
#include "fuzz/fuzzcheck.h"
#include "libstrata/Ordanutil.h"
#include "libstrata/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536 + 1024) {
        return 0;
    }
    fuzzcheck::beginInput();
    fuzzcheck::FedSocket socket(data + 1, size - 1);
    int count = -1;
    char** parameters = nullptr;
    int status = ordan_read_response(socket.descriptor(), "SERVICE_TEST", data[0] & 1, &count,
                                     &parameters);
    if (status == ORDAN_READ_FAILED && parameters == nullptr) {
        return 0;
    }
    // A parsed response hands over exactly the parameters it counted.
    FUZZ_CHECK(count >= 0 || parameters == nullptr);
    for (int i = 0; parameters != nullptr && i < count; ++i) {
        xfree(parameters[i]);
    }
    xfree(parameters);
    return 0;
}
