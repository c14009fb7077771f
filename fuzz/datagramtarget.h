// The frame of the fuzz targets of the peer-protocol decoders: a text is
// decoded as the session handler decodes a received datagram, once
// (m2mdatagramfields::Decoded), with the header and the typed request both
// read from that one tree; the request is copied, and the target checks what
// must hold of both.  The messages that the handler never receives
// (changestatus and expire, which the runner sends) are decoded the same
// way.  The text constructors are reached by the round trips, which decode
// what a message's own encoder wrote.  Every target then checks that no log
// line of the decoding carries a byte that a terminal could take for a
// command.
#ifndef FUZZ_DATAGRAMTARGET_H
#define FUZZ_DATAGRAMTARGET_H

#include <jansson.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzzcheck.h"
#include "peerlink/m2mdatagramfields.h"
#include "peerlink/m2mrequestdatagram.h"

namespace datagramtarget {

// The text that a message's own encoder gives (empty when it gives none).
template <class T>
std::string encoded(T& message) {
    json_t* object = message.encodeJSON();
    if (object == nullptr) {
        return std::string();
    }
    char* dumped = json_dumps(object, M2MDatagram::DUMP_FLAGS);
    std::string text = dumped != nullptr ? dumped : "";
    free(dumped);
    json_decref(object);
    return text;
}

inline bool sameHeader(const M2MDatagram& a, const M2MDatagram& b) {
    return a.getSourceUID() == b.getSourceUID() &&
           a.getDestinationUID() == b.getDestinationUID() && a.getType() == b.getType() &&
           a.getFunction() == b.getFunction() && a.getToken() == b.getToken() &&
           a.getMessageID() == b.getMessageID();
}

// A text that may be shown on a terminal: no C0 or C1 control, no DEL, and
// well-formed UTF-8 as jansson (not the code under test) judges it.
inline void checkShowsNoControl(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
        FUZZ_CHECK(byte != 0xC2 || i + 1 == text.size() || static_cast<unsigned char>(text[i + 1]) > 0x9F);
    }
    json_t* value = json_stringn(text.data(), text.size());
    FUZZ_CHECK(value != nullptr);
    json_decref(value);
}

// Decodes the input as a received datagram and hands the typed request and
// a copy of it (made through the copy constructor of the family) to check.
template <class T, class Check>
void decodeAsReceived(const uint8_t* data, size_t size, Check check) {
    fuzzcheck::beginInput();
    std::string text = fuzzcheck::text(data, size);
    {
        const m2mdatagramfields::Decoded decoded(text);
        M2MRequestDatagram header(decoded);
        T request(decoded);
        FUZZ_CHECK(sameHeader(header, request));
        T copy(&request);
        FUZZ_CHECK(sameHeader(request, copy));
        check(request, copy);
    }
    for (const std::string& line : fuzzcheck::logLines()) {
        checkShowsNoControl(line);
    }
}

// Encoding a decoded request and decoding that text again must give back
// what was decoded (equal is the target's comparison of the fields).
template <class T, class Equal>
void checkRoundTrip(T& request, Equal equal) {
    std::string text = encoded(request);
    FUZZ_CHECK(!text.empty());
    T again(text);
    FUZZ_CHECK(sameHeader(request, again));
    FUZZ_CHECK(equal(request, again));
}

// Two owned lists hold the same entries (both absent counts as equal).
template <class L>
bool sameList(const L* a, const L* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return *a == *b;
}

}  // namespace datagramtarget

#endif
