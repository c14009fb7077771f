// M2MExpireRequestDatagram: the reason and the answer-required flag.
#include "peerlink/m2mexpirerequestdatagram.h"

#include "libstrata/Cstylecode.h"
#include "peerlink/m2mdatagramfields.h"

namespace fields = m2mdatagramfields;

// Carries a reason code and an answer-required flag behind the request header, reading them from
// received JSON and writing them back. The text constructor wraps its text in a Decoded and
// delegates, so both decoding constructors run the same code. A member that cannot be read is
// logged and the message is still built, so a caller has to judge it by its values.
M2MExpireRequestDatagram::M2MExpireRequestDatagram(M2MExpireRequestDatagram* other)
    : M2MRequestDatagram(other) {
    if (other != nullptr) {
        reason = other->getReason();
    }
}

M2MExpireRequestDatagram::M2MExpireRequestDatagram(std::string sourceUID,
                                                   std::string destinationUID, std::string type,
                                                   std::string function, std::string token,
                                                   int reason, std::string messageID)
    : M2MRequestDatagram(std::move(sourceUID), std::move(destinationUID), std::move(type),
                         std::move(function), std::move(token), std::move(messageID)),
      reason(reason) {}

// The temporary Decoded lives until the delegated constructor returns, so nothing taken from it
// may be kept in the message.
M2MExpireRequestDatagram::M2MExpireRequestDatagram(const std::string& text)
    : M2MExpireRequestDatagram(fields::Decoded(text)) {}

M2MExpireRequestDatagram::M2MExpireRequestDatagram(const m2mdatagramfields::Decoded& decoded)
    : M2MRequestDatagram(decoded) {
    const std::string& text = decoded.text();
    json_error_t loadError;
    json_t* root = decoded.root(0, &loadError);
    // Returning here leaves the member defaults in place: reason -1, flag false.
    if (root == nullptr) {
        error("m2mexpirerequestdatagram->M2MExpireRequestDatagram( string ) error loading the JSON <%s> with error: %s",
              printableText(text).c_str(), fields::printableError(text, loadError).c_str());
        return;
    }
    std::string empty;
    // An empty string is tested before the integer reading, so "reason": "" gives -1 without a log
    // entry.
    if (fields::readText(root, "reason", &empty) && empty.empty()) {
        reason = -1;
    } else if (!fields::readInteger(root, "reason", &reason)) {
        error("m2mexpirerequestdatagram->M2MExpireRequestDatagram( string ) error parsing tag <%s> with error: %s",
              "reason", fields::printableError(text, loadError).c_str());
    }
    if (!fields::readFlag(root, "answer_required", &responseRequired)) {
        error("m2mexpirerequestdatagram->M2MExpireRequestDatagram( string ) error loading the JSON tag <%s>",
              "answer_required");
        // Set again after a failed reading, so the flag is false whatever readFlag left in it.
        responseRequired = false;
    }
}

json_t* M2MExpireRequestDatagram::encodeJSON() {
    json_t* object = M2MRequestDatagram::encodeJSON();
    if (object == nullptr) {
        return nullptr;
    }
    // json_object_set_new takes over the new integer even when it fails, so there is nothing to
    // release. A failure here also leaves out "answer_required".
    if (json_object_set_new(object, "reason", json_integer(reason)) != 0) {
        error("m2mexpirerequestdatagram->encodeJSON error adding tag <%s>", "reason");
        return object;
    }
    if (json_object_set_new(object, "answer_required", json_integer(responseRequired ? 1 : 0)) !=
        0) {
        error("m2mexpirerequestdatagram->encodeJSON error adding tag <%s>", "answer_required");
    }
    return object;
}
