// M2MDiscoveryRequestDatagram: the context ID.
#include "peerlink/m2mdiscoveryrequestdatagram.h"

#include <climits>
#include <cstdlib>

#include "libstrata/Cstylecode.h"
#include "peerlink/m2mdatagramfields.h"

namespace fields = m2mdatagramfields;

// Carries one context ID on top of the request base, taken from another message, from a value or
// from a received text. The text constructor passes the text to the base first and then loads it
// itself to read the ID. Whenever no ID can be read, the member keeps its initial -1.
M2MDiscoveryRequestDatagram::M2MDiscoveryRequestDatagram(M2MDiscoveryRequestDatagram* other)
    : M2MRequestDatagram(other) {
    if (other != nullptr) {
        contextID = other->getContextId();
    }
}

M2MDiscoveryRequestDatagram::M2MDiscoveryRequestDatagram(std::string sourceUID,
                                                         std::string destinationUID,
                                                         std::string type, std::string function,
                                                         std::string token, long contextID,
                                                         std::string messageID)
    : M2MRequestDatagram(std::move(sourceUID), std::move(destinationUID), std::move(type),
                         std::move(function), std::move(token), std::move(messageID)),
      contextID(contextID) {}

M2MDiscoveryRequestDatagram::M2MDiscoveryRequestDatagram(const std::string& text)
    : M2MRequestDatagram(text) {
    json_error_t loadError;
    // With flags 0 jansson accepts only an object or an array at the top, so a bare number already
    // fails here.
    json_t* root = fields::load(text, 0, &loadError);
    if (root == nullptr) {
        error("m2mdiscoveryrequestdatagram->M2MDiscoveryRequestDatagram( string ) error loading the JSON <%s> with error: %s",
              printableText(text).c_str(), fields::printableError(text, loadError).c_str());
        return;
    }
    std::string context;
    // The text "12" gives 12, "abc" gives 0 and "" gives -1. A JSON integer 12 is not a text, so
    // it is logged and the ID stays -1.
    if (fields::readText(root, "context_id", &context)) {
        // The ID is a long; a number beyond a long's range reads as 0, as
        // letters do, not as the limit strtol stops at.
        contextID = context.empty() ? -1 : fields::idFromText(context.c_str(), LONG_MIN, LONG_MAX);
    } else {
        error("m2mdiscoveryrequestdatagram->M2MDiscoveryRequestDatagram( string ) error parsing tag <%s> with error: %s",
              "context_id", fields::printableError(text, loadError).c_str());
    }
    // Both outcomes of the read come through here, and the ID no longer depends on the tree.
    json_decref(root);
}
