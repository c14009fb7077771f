// M2MSearchRequest: the fields of a decoded search request and its copy.
#include "peerhub/m2msearchrequest.h"

#include <arpa/inet.h>

#include "peerhub/m2msearchdatagram.h"

// The tag stays -1 until every check has passed, so the early return leaves the object marked as
// rejected, with both texts absent.
M2MSearchRequest::M2MSearchRequest(const unsigned char* data, int length, sockaddr_in from,
                                   unsigned int /*fromLength*/)
    : productorTagId(-1), hasSoftwareVersion(false), hasIPAddress(false), sslEnabled(false) {
    if (!m2msearchdatagram::checkReceived(data, length, REQUEST_LENGTH, 0x01,
                                          "m2msearchrequest->M2MSearchRequest")) {
        return;
    }
    setSoftwareVersion(m2msearchdatagram::versionText(data).c_str());
    char address[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    setIPAddress(address);
    sslEnabled = data[8] != 0;
    // Two unsigned bytes give 0 to 65535, so a decoded tag can't be mistaken for the -1 of a
    // rejected datagram. Bytes 00 07 give 7.
    productorTagId = data[2] * 256 + data[3];
}

M2MSearchRequest::M2MSearchRequest(int productorTagId, const char* softwareVersion)
    : productorTagId(productorTagId), hasSoftwareVersion(false), hasIPAddress(false),
      sslEnabled(true) {
    setSoftwareVersion(softwareVersion);
}

M2MSearchRequest::~M2MSearchRequest() {
    productorTagId = -1;
}

// The constructor used here starts with no address and TLS wanted, so both must be set afterwards.
// Absent texts stay absent, because the getters return null for them and the setters accept null.
M2MSearchRequest* M2MSearchRequest::copy() const {
    M2MSearchRequest* other = new M2MSearchRequest(productorTagId, getSoftwareVersion());
    other->setIPAddress(getIPAddress());
    other->setSSLEnable(sslEnabled);
    return other;
}

int M2MSearchRequest::getProductorTagId() const { return productorTagId; }
void M2MSearchRequest::setProductorTagId(int tag) { productorTagId = tag; }

const char* M2MSearchRequest::getSoftwareVersion() const {
    return hasSoftwareVersion ? softwareVersion.c_str() : nullptr;
}

// The flag, not the string, tells an absent version from an empty one: null clears both, while ""
// counts as present.
void M2MSearchRequest::setSoftwareVersion(const char* version) {
    hasSoftwareVersion = version != nullptr;
    softwareVersion = version != nullptr ? version : "";
}

const char* M2MSearchRequest::getIPAddress() const {
    return hasIPAddress ? ipAddress.c_str() : nullptr;
}

// Keeps the same distinction as the version: after null, getIPAddress() returns null again, not an
// empty text.
void M2MSearchRequest::setIPAddress(const char* address) {
    hasIPAddress = address != nullptr;
    ipAddress = address != nullptr ? address : "";
}

bool M2MSearchRequest::isSSLEnabled() const { return sslEnabled; }
void M2MSearchRequest::setSSLEnable(bool enabled) { sslEnabled = enabled; }
