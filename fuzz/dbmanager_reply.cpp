// Fuzz target: the reading of a database manager's reply (its length line
// and the payload reads that complete it), fed from a socket pair.
#include <cstring>

#include "fuzz/fuzzcheck.h"
#include "libstrata/DBManagerutil.h"
#include "libstrata/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The payload limit is 256 KiB; a reply that long needs no more bytes
    // than its length line to be refused.
    if (size > 65536) {
        return 0;
    }
    fuzzcheck::beginInput();
    fuzzcheck::FedSocket socket(data, size);
    const char request[] = "Request: DML-SQL\nType: SELECT\nStatement payload length: 9\nStatement: SELECT 1;\n\n";
    char* lengthLine = nullptr;
    char* lengthText = nullptr;
    char* payload = nullptr;
    int result = dbmanager_exchange(socket.descriptor(), "DML-SQL", request, sizeof request - 1,
                                    &lengthLine, &lengthText, &payload);
    if (result == DBMANAGER_OK) {
        FUZZ_CHECK(lengthLine != nullptr && lengthText != nullptr && payload != nullptr);
        FUZZ_CHECK(strlen(payload) <= size);
    } else {
        FUZZ_CHECK(result == DBMANAGER_READ_FAILED);
        FUZZ_CHECK(lengthLine == nullptr && lengthText == nullptr && payload == nullptr);
    }
    xfree(lengthLine);
    xfree(lengthText);
    xfree(payload);
    return 0;
}
