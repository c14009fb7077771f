// M2MDetachRequestDatagram: the clear-neighbour flag.
#include "peerlink/m2mdetachrequestdatagram.h"

#include "libstrata/Cstylecode.h"
#include "peerlink/m2mdatagramfields.h"

namespace fields = m2mdatagramfields;

// Reads and writes the one flag that a detach request adds to the request base. The text
// constructor wraps its text in a Decoded and delegates, so both decoding routes run the same
// code. encodeJSON lets the base build the object and then adds the flag to it.
M2MDetachRequestDatagram::M2MDetachRequestDatagram(M2MDetachRequestDatagram* other)
    : M2MRequestDatagram(other) {
    if (other != nullptr) {
        clearAll = other->getClearAll();
    }
}

M2MDetachRequestDatagram::M2MDetachRequestDatagram(const std::string& text)
    : M2MDetachRequestDatagram(fields::Decoded(text)) {}

M2MDetachRequestDatagram::M2MDetachRequestDatagram(const m2mdatagramfields::Decoded& decoded)
    : M2MRequestDatagram(decoded) {
    const std::string& text = decoded.text();
    json_error_t loadError;
    json_t* root = decoded.root(fields::DECODE_ANY, &loadError);
    if (root == nullptr) {
        error("m2mdetachrequestdatagram->M2MDetachRequestDatagram( string ) error loading the JSON <%s>",
              printableText(text).c_str());
        return;
    }
    // The integer 2 or the text "1" sets the flag, and the text "yes" reads as 0 without a log
    // line; a JSON true or an absent member is logged.
    if (!fields::readFlag(root, "clearneighbour", &clearAll)) {
        error("m2mdetachrequestdatagram->M2MDetachRequestDatagram( string ) error parsing tag <%s> with error: %s",
              "clearneighbour", fields::printableError(text, loadError).c_str());
        clearAll = false;
    }
}

json_t* M2MDetachRequestDatagram::encodeJSON() {
    json_t* object = M2MRequestDatagram::encodeJSON();
    if (object == nullptr) {
        return nullptr;
    }
    // After a failure the object still goes out, and this decoder reads the absent tag as false.
    if (json_object_set_new(object, "clearneighbour", json_integer(clearAll ? 1 : 0)) != 0) {
        error("m2mdetachrequestdatagram->encodeJSON error adding tag <%s>", "clearneighbour");
    }
    return object;
}
