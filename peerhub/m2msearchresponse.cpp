// M2MSearchResponse: the search response composed from its fields (the
// version, the controller's address and hardware address, the port) into
// its 26 bytes, and decoded from them.
#include "peerhub/m2msearchresponse.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"
#include "peerhub/m2msearchdatagram.h"

namespace {

// One part of a version text converted with base 10.  An empty part is 0;
// a range error, an invalid value or characters behind the number fail.
bool convertVersionPart(const std::string& part, const char* partName, long* value) {
    *value = 0;
    // Returns before strtol, which would convert nothing and fail the check below. So "1..3" is
    // read as 1.0.3.
    if (part.empty()) {
        return true;
    }
    // strtol sets errno only on failure and never resets it, so a value left by an earlier call
    // would look like an error here.
    errno = 0;
    char* end = nullptr;
    *value = std::strtol(part.c_str(), &end, 10);
    // The end pointer catches what errno does not: "x" converts nothing, so end stays at the
    // start, and "3a" stops at the "a".
    if (errno == ERANGE || errno == EINVAL || end == part.c_str() || *end != '\0') {
        error("m2msearchresponse->parseSoftwareVersion strtol failed with error '%s' for %s, cannot convert into numeric value '%s'",
              std::strerror(errno), partName, part.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Address and server UID come from the local machine, not from the caller. A failed lookup isn't
// reported here; the field stays absent and composeResponse() refuses it later.
M2MSearchResponse::M2MSearchResponse(int productorTagId, const char* softwareVersion, int port)
    : serverUIDLength(0), productorTagId(-1), hasSoftwareVersion(false), hasIPAddress(false),
      port(-1) {
    setProductorTagId(productorTagId);
    setSoftwareVersion(softwareVersion);
    setIPAddress();
    setServerUID();
    setPort(port);
}

// Decodes a received response without any lookup on the local machine. If the checks fail, tag and
// port stay -1 and the address, version and UID stay absent.
M2MSearchResponse::M2MSearchResponse(const unsigned char* data, int length)
    : serverUIDLength(0), productorTagId(-1), hasSoftwareVersion(false), hasIPAddress(false),
      port(-1) {
    if (!m2msearchdatagram::checkReceived(data, length, RESPONSE_LENGTH, 0x10,
                                          "M2MSearchResponse->M2MSearchResponse")) {
        return;
    }
    productorTagId = data[2] * 256 + data[3];
    setSoftwareVersion(m2msearchdatagram::versionText(data).c_str());
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", data[11], data[10], data[9], data[8]);
    setIPAddress(text);
    port = data[12] * 256 + data[13];
    setServerUID(data + 14, SERVER_UID_LENGTH);
}

// 0 is the failure value, so composeResponse() refuses a tag of 0 as well as a negative one.
unsigned short M2MSearchResponse::checkProductorTagId() {
    if (productorTagId < 0) {
        error("m2msearchresponse->checkProductorTagId productor tag id <%d> is not a valid parameter",
              productorTagId);
        return 0;
    }
    return static_cast<unsigned short>(productorTagId & 0xFFFF);
}

// Returns the two version bytes as one number, or 0 on failure. "0.0.0" also packs to 0 and is
// therefore refused by composeResponse().
unsigned short M2MSearchResponse::parseSoftwareVersion() {
    // Up to three parts cut at ".": the third ends at the next point, so
    // anything after a third point is ignored.
    std::string parts[3];
    int found = 0;
    if (hasSoftwareVersion) {
        const std::string& text = softwareVersion;
        std::string::size_type start = 0;
        // "1.2" ends with found at 2, since no point follows the "2". "1.2." gives a third, empty
        // part, which convertVersionPart() reads as 0.
        for (found = 0; found < 3;) {
            std::string::size_type point = text.find('.', start);
            parts[found++] = text.substr(start, point == std::string::npos ? std::string::npos : point - start);
            if (point == std::string::npos) {
                break;
            }
            start = point + 1;
        }
    }
    static const char* const missing[3] = {
        "m2msearchresponse->parseSoftwareVersion software major version is not a valid parameter",
        "m2msearchresponse->parseSoftwareVersion software intermediate version is not a valid parameter",
        "m2msearchresponse->parseSoftwareVersion software minor version is not a valid parameter",
    };
    if (found < 3) {
        // found is also the index of the first missing part: 0 without a version text, 2 for
        // "1.2", which logs the minor version message.
        error("%s", missing[found]);
        return 0;
    }
    long major = 0, intermediate = 0, minor = 0;
    // The || stops at the first part that fails, so only that one is logged.
    if (!convertVersionPart(parts[0], "major_version", &major) ||
        !convertVersionPart(parts[1], "intermediate_version", &intermediate) ||
        !convertVersionPart(parts[2], "minor_version", &minor)) {
        return 0;
    }
    // Each part must fit its bits, four for major and intermediate and eight for minor; a larger
    // value would spill into its neighbour when packed below.
    if (major < 0 || major > 15) {
        error("m2msearchresponse->parseSoftwareVersion major_version %d must be in the range [ 0..15 ]",
              static_cast<int>(major));
        return 0;
    }
    if (intermediate < 0 || intermediate > 15) {
        error("m2msearchresponse->parseSoftwareVersion intermediate_version %d must be in the range [ 0..15 ]",
              static_cast<int>(intermediate));
        return 0;
    }
    if (minor < 0 || minor > 255) {
        error("m2msearchresponse->parseSoftwareVersion minor_version %d must be in the range [ 0..255 ]",
              static_cast<int>(minor));
        return 0;
    }
    // For 1.2.3 this is (1 * 16 + 2) * 256 + 3 = 4611, or 0x1203, sent as bytes 12 03.
    return static_cast<unsigned short>((major * 16 + intermediate) * 256 + minor);
}

in_addr_t M2MSearchResponse::parseIPAddress() {
    in_addr address{};
    if (!hasIPAddress || inet_aton(ipAddress.c_str(), &address) == 0) {
        error("m2msearchresponse->parseIPAddress error: ip address '%s' is not in valid numbers-and-dots notation",
              ipAddress.c_str());
        return 0;
    }
    return address.s_addr;
}

// The lowest port accepted is 1025. The -1 of a port that was not set fails here as well.
unsigned short M2MSearchResponse::checkPort() {
    if (port <= 1024) {
        error("m2msearchresponse->checkPort error: ip port '%d' is not a valid port (please don't use  system-space ports)",
              port);
        return 0;
    }
    return static_cast<unsigned short>(port & 0xFFFF);
}

// Every field is checked before any byte is built, and the first bad one ends the call. out and
// outLength are written only on success, so the caller must initialise them, as sendResponse()
// does. On success the caller owns the array and frees it with delete[].
int M2MSearchResponse::composeResponse(unsigned char** out, int* outLength) {
    const unsigned short tag = checkProductorTagId();
    if (tag == 0) {
        error("m2msearchresponse->composeResponse productor tag id <%d> is not a valid parameter",
              productorTagId);
        return COMPOSE_INVALID_FIELD;
    }
    const unsigned short version = parseSoftwareVersion();
    if (version == 0) {
        error("m2msearchresponse->composeResponse software version <%s> is not a valid parameter",
              softwareVersion.c_str());
        return COMPOSE_INVALID_FIELD;
    }
    const in_addr_t address = parseIPAddress();
    if (address == 0) {
        error("m2msearchresponse->composeResponse IP address <%s> is not a valid parameter",
              ipAddress.c_str());
        return COMPOSE_INVALID_FIELD;
    }
    const unsigned short attachPort = checkPort();
    if (attachPort == 0) {
        error("m2msearchresponse->composeResponse port <%d> is not a valid parameter", port);
        return COMPOSE_INVALID_FIELD;
    }
    // Without the hardware address the datagram would be 20 bytes long and
    // no receiver would take it for a response: send nothing instead.
    if (serverUID.empty()) {
        error("m2msearchresponse->composeResponse server UID is not a valid parameter (the hardware address of eth0 could not be read)");
        return COMPOSE_INVALID_FIELD;
    }

    // The payload length 0x10 is 16: 4 address bytes, 2 port bytes, 6 UID bytes and the 4 fixed
    // bytes at the end. It leaves out these 8 header bytes and the CRC. Change it together with
    // the payload, because checkReceived() compares it.
    std::vector<unsigned char> bytes = {0x7B, 0x56,
                                        static_cast<unsigned char>(tag >> 8),
                                        static_cast<unsigned char>(tag & 0xFF),
                                        static_cast<unsigned char>(version >> 8),
                                        static_cast<unsigned char>(version & 0xFF),
                                        0x00, 0x10};
    // The address is in network byte order, so its bytes in memory are the
    // octets first to last; the datagram carries them last to first.
    unsigned char octets[4];
    // Copying the memory instead of shifting the number gives the same octet order on hosts of
    // either byte order.
    std::memcpy(octets, &address, sizeof octets);
    bytes.insert(bytes.end(), {octets[3], octets[2], octets[1], octets[0]});
    bytes.push_back(static_cast<unsigned char>(attachPort >> 8));
    bytes.push_back(static_cast<unsigned char>(attachPort & 0xFF));
    bytes.insert(bytes.end(), serverUID.begin(), serverUID.end());
    // These four bytes complete the payload and bring the datagram to 24 bytes.
    bytes.insert(bytes.end(), {0x01, 0x00, 0x00, 0x00});
    // Must stay after the last insert, since it covers all the bytes before it; the datagram is
    // then 26 bytes long.
    m2msearchdatagram::appendCrc(bytes);

    // The vector ends with this method, so the bytes move to an array that outlives it.
    unsigned char* datagram = new unsigned char[bytes.size()];
    std::memcpy(datagram, bytes.data(), bytes.size());
    *out = datagram;
    *outLength = static_cast<int>(bytes.size());
    return COMPOSE_OK;
}

int M2MSearchResponse::getProductorTagId() const { return productorTagId; }
void M2MSearchResponse::setProductorTagId(int tag) { productorTagId = tag; }
int M2MSearchResponse::getPort() const { return port; }
void M2MSearchResponse::setPort(int value) { port = value; }

const char* M2MSearchResponse::getSoftwareVersion() const {
    return hasSoftwareVersion ? softwareVersion.c_str() : nullptr;
}

// Keeps only the text before the first space, so "1.2.3 beta" is stored as "1.2.3" and
// parseSoftwareVersion() can convert its last part. Without a space find() returns npos and the
// whole text stays.
void M2MSearchResponse::setSoftwareVersion(const char* version) {
    hasSoftwareVersion = version != nullptr;
    softwareVersion = version != nullptr ? version : "";
    softwareVersion = softwareVersion.substr(0, softwareVersion.find(' '));
}

const char* M2MSearchResponse::getIPAddress() const {
    return hasIPAddress ? ipAddress.c_str() : nullptr;
}

// The text is freed only after the other setIPAddress() has copied it. If it is still null after
// the lookup, the address becomes absent.
void M2MSearchResponse::setIPAddress() {
    char* text = nullptr;
    getlocalip(&text);
    setIPAddress(text);
    xfree(text);
}

void M2MSearchResponse::setIPAddress(const char* address) {
    hasIPAddress = address != nullptr;
    ipAddress = address != nullptr ? address : "";
}

// The pointer refers to the object's own bytes, so it is valid only until the UID is set again or
// the object ends.
const unsigned char* M2MSearchResponse::getServerUID() const {
    return serverUID.empty() ? nullptr : serverUID.data();
}

int M2MSearchResponse::getServerUIDLength() const { return serverUIDLength; }

// Clearing first means a failed read leaves no old UID behind, and composeResponse() then refuses
// to build. The length is set even then, so test getServerUID() for null to learn whether a UID is
// present.
void M2MSearchResponse::setServerUID() {
    unsigned char* bytes = nullptr;
    serverUID.clear();
    if (getlocalrawmac(&bytes) == 0 && bytes != nullptr) {
        serverUID.assign(bytes, bytes + SERVER_UID_LENGTH);
    }
    xfree(bytes);
    serverUIDLength = SERVER_UID_LENGTH;
}

// Copies the bytes, so the caller keeps its buffer; uid must hold at least length bytes. A
// negative length is stored as 0.
void M2MSearchResponse::setServerUID(const unsigned char* uid, int length) {
    serverUID.clear();
    if (uid != nullptr && length > 0) {
        serverUID.assign(uid, uid + length);
    }
    serverUIDLength = length > 0 ? length : 0;
}
