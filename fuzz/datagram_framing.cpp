// Fuzz target: the framing of a received datagram
// (M2MClientHandler::DatagramFraming), which decides as the bytes arrive
// whether the text so far is whole.
//
// What must hold of any input: the decision does not depend on how the bytes
// were cut into pieces (TCP and TLS cut where they like).  And of a text that
// loads as JSON: it is whole with its last byte that is not a blank, and no
// shorter prefix is, so that a datagram arriving in pieces is never handed on
// from a part of it, and never waited on once it is whole.  Inputs are
// capped, since every cut is tried.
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

// Whether the first length bytes, fed in two pieces cut at cut, are whole.
bool wholeWhenCut(const std::string& text, size_t length, size_t cut) {
    M2MClientHandler::DatagramFraming framing;
    framing.feed(text.data(), cut);
    framing.feed(text.data() + cut, length - cut);
    return framing.whole();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::beginInput();
    if (size > kLongestInput) {
        return 0;
    }
    std::string input = fuzzcheck::text(data, size);
    M2MClientHandler::DatagramFraming once;
    once.feed(input.data(), input.size());
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        FUZZ_CHECK(wholeWhenCut(input, input.size(), cut) == once.whole());
    }

    // The datagram is the text before its first zero byte.
    std::string text = input.substr(0, input.find('\0'));
    if (!loads(text)) {
        return 0;
    }
    size_t last = text.find_last_not_of(" \t\n\r");
    for (size_t length = 0; length <= text.size(); ++length) {
        FUZZ_CHECK(wholeWhenCut(text, length, length) == (length > last));
    }
    return 0;
}
