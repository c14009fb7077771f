// M2MAttachRequestDatagram: decoding and encoding of the attach body.
#include "peerlink/m2mattachrequestdatagram.h"

#include "libstrata/Cstylecode.h"
#include "peerlink/m2mdatagramfields.h"

namespace fields = m2mdatagramfields;

// Turns an attach request into JSON and back, and owns the option map that travels with it.
// Decoding starts from the defaults declared in the class, reads one tag after another and logs a
// tag it cannot read without giving up on the rest, so a datagram may end up only partly filled.
// Encoding adds the request's own members to the object that the base class makes. The map is held
// through a raw pointer that may be null, so replacing and freeing it both go through setOptions.
M2MAttachRequestDatagram::M2MAttachRequestDatagram() : options(new OptionMap()) {}

// A null source leaves the defaults and an empty map. A source that holds no map leaves this
// datagram without one too, because setOptions then drops the map made in the initializer list.
M2MAttachRequestDatagram::M2MAttachRequestDatagram(M2MAttachRequestDatagram* other)
    : M2MRequestDatagram(other), options(new OptionMap()) {
    if (other == nullptr) {
        return;
    }
    clientTag = other->getClientTag();
    username = other->getUsername();
    password = other->getPassword();
    productorTagID = other->getProductorTagID();
    softwareVersion = other->getSoftwareVersion();
    protocolVersion = other->getProtocolVersion();
    ipAddress = other->getIPAddress();
    port = other->getPort();
    setOptions(other->getOptions());
    communicationMode = other->getCommunicationMode();
}

// The temporary Decoded lives until the delegated constructor has returned, so the JSON root taken
// from it stays usable during the whole decoding.
M2MAttachRequestDatagram::M2MAttachRequestDatagram(const std::string& text)
    : M2MAttachRequestDatagram(fields::Decoded(text)) {}

M2MAttachRequestDatagram::M2MAttachRequestDatagram(const m2mdatagramfields::Decoded& decoded)
    : M2MRequestDatagram(decoded), options(new OptionMap()) {
    const std::string& text = decoded.text();
    json_error_t loadError;
    json_t* root = decoded.root(fields::DECODE_ANY, &loadError);
    if (root == nullptr) {
        // The base part is already built at this point; the fields of this class keep their
        // defaults and the map stays empty.
        error("m2mattachrequestdatagram->M2MAttachRequestDatagram( string ) error loading the JSON <%s>",
              printableText(text).c_str());
        return;
    }
    // The error text costs a pass over the whole datagram for its secrets:
    // it is made only for a line that is written.
    auto missing = [&text, &loadError](const char* tag) {
        error("m2mattachrequestdatagram->M2MAttachRequestDatagram( string ) error parsing tag <%s> with error: %s",
              tag, fields::printableError(text, loadError).c_str());
    };
    const struct {
        const char* tag;
        std::string* field;
    } texts[] = {{"clienttag", &clientTag},
                 {"username", &username},
                 {"password", &password},
                 {"manufacturertag", &productorTagID},
                 {"softwareversion", &softwareVersion}};
    for (const auto& entry : texts) {
        if (!fields::readText(root, entry.tag, entry.field)) {
            missing(entry.tag);
        }
    }
    if (!fields::readInteger(root, "protocolversion", &protocolVersion)) {
        missing("protocolversion");
    }
    if (!fields::readText(root, "ipaddress", &ipAddress)) {
        missing("ipaddress");
    }
    if (!fields::readInteger(root, "ipport", &port)) {
        missing("ipport");
    }
    json_t* optionObject = json_object_get(root, "options");
    if (json_is_object(optionObject)) {
        const char* key;
        json_t* value;
        json_object_foreach(optionObject, key, value) {
            // A member whose value is not a string is skipped: the options
            // are carried, not evaluated, and only texts can be carried on.
            if (json_is_string(value)) {
                // Goes through the adding setter, which needs the empty map made in the
                // initializer list: without a map each option would be dropped silently.
                setOptionForTag(key, json_string_value(value));
            }
        }
    } else {
        missing("options");
    }
    // Read into a plain int and stored only on success, so a missing tag leaves mode 1. The enum
    // has a fixed 32-bit base, so a received 7 is kept as 7 although no enumerator has that value.
    int mode = communicationMode;
    if (fields::readInteger(root, "communication_mode", &mode)) {
        communicationMode = static_cast<M2MCommunicationMode>(mode);
    } else {
        missing("communication_mode");
    }
}

M2MAttachRequestDatagram::~M2MAttachRequestDatagram() { setOptions(nullptr); }

void M2MAttachRequestDatagram::setOptions(const OptionMap* map) {
    // Copying before freeing lets a caller pass the very map that getOptions returned. Pointers
    // obtained earlier from getOptions dangle after this call.
    OptionMap* copy = map == nullptr ? nullptr : new OptionMap(*map);
    delete options;
    options = copy;
}

// A tag stored with an empty value gives the same result as an absent tag; only the map itself
// tells them apart.
std::string M2MAttachRequestDatagram::getOptionForTag(const std::string& tag) const {
    if (options == nullptr) {
        return std::string();
    }
    auto found = options->find(tag);
    return found == options->end() ? std::string() : found->second;
}

void M2MAttachRequestDatagram::setOptionForTag(const std::string& tag, const std::string& value) {
    if (options != nullptr) {
        // emplace does not overwrite: with "a" stored as "1", a call with "a" and "2" leaves "1".
        // To change a value, edit the map from getOptions or replace it with setOptions.
        options->emplace(tag, value);
    }
}

json_t* M2MAttachRequestDatagram::encodeJSON() {
    json_t* object = M2MRequestDatagram::encodeJSON();
    if (object == nullptr) {
        return nullptr;
    }
    // Without a map the member still goes out, as an empty object, so the decoder does not report
    // it missing.
    json_t* optionObject = json_object();
    if (options != nullptr) {
        for (const auto& entry : *options) {
            if (json_object_set_new(optionObject, entry.first.c_str(),
                                    json_string(entry.second.c_str())) != 0) {
                error("m2mattachrequestdatagram->encodeJSON error adding tag <%s>",
                      printableText(entry.first).c_str());
                // Options after the failing one in key order are left out, while those already
                // added are still sent.
                break;
            }
        }
    }
    // All nine values are created before the first is added, which is why a failure below has to
    // release the remaining ones.
    const struct {
        const char* tag;
        json_t* value;
    } members[] = {{"clienttag", json_string(clientTag.c_str())},
                   {"username", json_string(username.c_str())},
                   {"password", json_string(password.c_str())},
                   {"manufacturertag", json_string(productorTagID.c_str())},
                   {"softwareversion", json_string(softwareVersion.c_str())},
                   {"protocolversion", json_integer(protocolVersion)},
                   {"ipaddress", json_string(ipAddress.c_str())},
                   {"ipport", json_integer(port)},
                   {"options", optionObject}};
    const size_t count = sizeof members / sizeof members[0];
    for (size_t i = 0; i < count; ++i) {
        // Jansson takes over the value's reference even when the call fails, and fails on a null
        // value, which json_string gives for text that is not valid UTF-8. The clean-up therefore
        // starts at i + 1: if "password" (i = 2) fails, entries 3 to 8 are released, and the
        // object returned holds the header members, "clienttag" and "username".
        if (json_object_set_new(object, members[i].tag, members[i].value) != 0) {
            error("m2mattachrequestdatagram->encodeJSON error adding tag <%s>", members[i].tag);
            // The values not yet added are released with the attempt.
            for (size_t j = i + 1; j < count; ++j) {
                json_decref(members[j].value);
            }
            break;
        }
    }
    return object;
}
