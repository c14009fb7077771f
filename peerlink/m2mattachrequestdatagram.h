// M2MAttachRequestDatagram: the datagram with which a neighbour opens its
// session: who it is, where it listens, the user as whom it attaches and the
// communication mode.  Wire form behind the header:
//   "clienttag", "username", "password", "manufacturertag",
//   "softwareversion"   JSON strings
//   "protocolversion"   integer
//   "ipaddress"         JSON string (dotted IPv4, not checked here)
//   "ipport"            integer
//   "options"           JSON object of JSON strings, keys in ascending order
//   "communication_mode" integer; decoded, never encoded
// The password never reaches a log line (M2MDatagram::printableText).
#ifndef PEERLINK_M2MATTACHREQUESTDATAGRAM_H
#define PEERLINK_M2MATTACHREQUESTDATAGRAM_H

#include <cstdint>
#include <map>
#include <string>

#include "peerlink/m2mrequestdatagram.h"

// Held as a 32-bit int; 1 is the default and the only mode that is served,
// and the decoder keeps whatever integer it reads.
enum M2MCommunicationMode : int32_t { M2M_COMMUNICATION_MODE_DEFAULT = 1 };

class M2MAttachRequestDatagram : public M2MRequestDatagram {
public:
    // Keys ordered byte by byte, each once.
    typedef std::map<std::string, std::string> OptionMap;

    // Empty texts, protocol version and port 0, an empty options map, mode 1.
    M2MAttachRequestDatagram();
    explicit M2MAttachRequestDatagram(M2MAttachRequestDatagram* other);
    explicit M2MAttachRequestDatagram(const std::string& text);
    explicit M2MAttachRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MAttachRequestDatagram();

    std::string getClientTag() const { return clientTag; }
    void setClientTag(std::string text) { clientTag = std::move(text); }
    std::string getUsername() const { return username; }
    void setUsername(std::string text) { username = std::move(text); }
    std::string getPassword() const { return password; }
    void setPassword(std::string text) { password = std::move(text); }
    std::string getProductorTagID() const { return productorTagID; }
    void setProductorTagID(std::string text) { productorTagID = std::move(text); }
    std::string getSoftwareVersion() const { return softwareVersion; }
    void setSoftwareVersion(std::string text) { softwareVersion = std::move(text); }
    int getProtocolVersion() const { return protocolVersion; }
    void setProtocolVersion(int version) { protocolVersion = version; }
    std::string getIPAddress() const { return ipAddress; }
    void setIPAddress(std::string text) { ipAddress = std::move(text); }
    int getPort() const { return port; }
    void setPort(int value) { port = value; }
    M2MCommunicationMode getCommunicationMode() const { return communicationMode; }
    void setCommunicationMode(M2MCommunicationMode mode) { communicationMode = mode; }

    // The map held, owned by the datagram; null when none is held.
    OptionMap* getOptions() const { return options; }
    // Frees the map held and keeps a copy of the given one (none for null).
    void setOptions(const OptionMap* map);
    // The value stored for the tag; empty without a map or an entry.
    std::string getOptionForTag(const std::string& tag) const;
    // Adds the entry when a map is held and lacks the tag; a stored value stays.
    void setOptionForTag(const std::string& tag, const std::string& value);

    json_t* encodeJSON();

private:
    std::string clientTag;
    std::string username;
    std::string password;
    std::string productorTagID;
    std::string softwareVersion;
    int protocolVersion = 0;
    std::string ipAddress;
    int port = 0;
    OptionMap* options = nullptr;
    M2MCommunicationMode communicationMode = M2M_COMMUNICATION_MODE_DEFAULT;
};

#endif
