// Fuzz target: the decision of the datagram read whether more bytes are worth
// waiting for (M2MClientHandler::datagramNeedsMoreBytes).
//
// What must hold of any text: one that loads is complete, never waited on.
// And of a text that loads, every prefix that does not load must be waited
// on: a prefix judged beyond mending would have a datagram that arrives in
// pieces handed on from its first piece, as junk.  Inputs are capped, since
// every prefix is tried.
#include <jansson.h>

#include <string>

#include "fuzz/fuzzcheck.h"
#include "peerlink/m2mclienthandler.h"

namespace {

const size_t kLongestInput = 512;

bool loads(const std::string& text) {
    json_error_t loadError;
    json_t* loaded = json_loads(text.c_str(), 0, &loadError);
    json_decref(loaded);
    return loaded != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::beginInput();
    if (size > kLongestInput) {
        return 0;
    }
    // The read stops at a zero byte: the datagram is the text before it.
    std::string text = fuzzcheck::text(data, size);
    text = text.substr(0, text.find('\0'));
    if (!loads(text)) {
        return 0;
    }
    FUZZ_CHECK(!M2MClientHandler::datagramNeedsMoreBytes(text));
    for (size_t length = 0; length < text.size(); ++length) {
        std::string prefix = text.substr(0, length);
        FUZZ_CHECK(loads(prefix) || M2MClientHandler::datagramNeedsMoreBytes(prefix));
    }
    return 0;
}
