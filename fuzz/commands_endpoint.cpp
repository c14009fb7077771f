// Fuzz target: the commands endpoint's reading of one core call, in either
// framing, fed from a socket pair.
#include "fuzz/fuzzcheck.h"
#include "libportal/gtwhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 + 1024) {
        return 0;
    }
    fuzzcheck::beginInput();
    fuzzcheck::FedSocket socket(data, size);
    gtwhandlernamespace::GtwHandler handler(0, nullptr);
    std::string function;
    std::vector<std::string> slots;
    if (handler.receiveCoreCall(socket.descriptor(), &function, &slots) == 0) {
        FUZZ_CHECK(slots.size() == 64);
        for (const std::string& slot : slots) {
            FUZZ_CHECK(slot.size() <= 511);
        }
    } else {
        FUZZ_CHECK(handler.getLastError() != nullptr);
    }
    return 0;
}
