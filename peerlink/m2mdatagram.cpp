// M2MDatagram: header encoding and decoding, and the printable form of texts.
#include "peerlink/m2mdatagram.h"

#include "libstrata/Cstylecode.h"
#include "peerlink/m2mdatagramfields.h"

M2MDatagram::M2MDatagram() = default;

M2MDatagram::M2MDatagram(M2MDatagram* other) : M2MDatagram() {
    if (other == nullptr) {
        return;
    }
    setSourceUID(other->getSourceUID());
    setDestinationUID(other->getDestinationUID());
    setType(other->getType());
    setFunction(other->getFunction());
    setToken(other->getToken());
    setMessageID(other->getMessageID());
}

M2MDatagram::M2MDatagram(std::string sourceUID, std::string destinationUID, std::string type,
                         std::string function, std::string token, std::string messageID)
    : sourceUID(std::move(sourceUID)),
      destinationUID(std::move(destinationUID)),
      type(std::move(type)),
      function(std::move(function)),
      token(std::move(token)),
      messageID(std::move(messageID)) {}

M2MDatagram::M2MDatagram(const std::string& text) : M2MDatagram(m2mdatagramfields::Decoded(text)) {}

M2MDatagram::M2MDatagram(const m2mdatagramfields::Decoded& decoded) : M2MDatagram() {
    const std::string& text = decoded.text();
    json_error_t loadError;
    json_t* root = decoded.root(0, &loadError);
    if (root == nullptr) {
        error("m2datagram->M2MDatagram( string ) error loading the JSON <%s> with error: %s",
              printableText(text).c_str(),
              m2mdatagramfields::printableError(text, loadError).c_str());
        return;
    }
    // The error text costs a pass over the whole datagram for its secrets:
    // it is made only for a line that is written.
    const struct {
        const char* tag;
        std::string* field;
    } tags[] = {{"type", &type},     {"function", &function}, {"source", &sourceUID},
                {"target", &destinationUID}, {"token", &token}, {"msg_id", &messageID}};
    for (const auto& entry : tags) {
        if (!m2mdatagramfields::readText(root, entry.tag, entry.field)) {
            error("m2datagram->M2MDatagram( string ) error parsing tag <%s> with error: %s",
                  entry.tag, m2mdatagramfields::printableError(text, loadError).c_str());
        }
    }
}

json_t* M2MDatagram::encodeJSON() {
    json_t* object = json_object();
    if (object == nullptr) {
        return nullptr;
    }
    const struct {
        const char* tag;
        const std::string* field;
    } tags[] = {{"type", &type},     {"function", &function}, {"source", &sourceUID},
                {"target", &destinationUID}, {"token", &token}, {"msg_id", &messageID}};
    for (const auto& entry : tags) {
        if (json_object_set_new(object, entry.tag, json_string(entry.field->c_str())) != 0) {
            error("m2mdatagram->encodeJSON error adding tag <%s>", entry.tag);
            break;
        }
    }
    return object;
}

std::string M2MDatagram::printableText(const std::string& text) {
    bool masked = false;
    // The escape of control bytes comes on top of the masking: a datagram
    // must never be able to begin a forged line of its own in the log.
    return m2mdatagramfields::escapeControlBytes(m2mdatagramfields::maskSecrets(text, &masked));
}
