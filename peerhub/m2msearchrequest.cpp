#include "peerhub/m2msearchrequest.h"

#include <arpa/inet.h>

#include <cstdio>

#include "libstrata/Cstylecode.h"
#include "m2mcommon/M2Mutil.h"

M2MSearchRequest::M2MSearchRequest(const unsigned char* data, int length, sockaddr_in from,
                                   unsigned int /*fromLength*/)
    : productorTagId(-1), hasSoftwareVersion(false), hasIPAddress(false), sslEnabled(false) {
    if (data == nullptr || length != REQUEST_LENGTH) {
        error("m2msearchrequest->M2MSearchRequest error datagram length %d different from needed one %d",
              data == nullptr ? 0 : length, REQUEST_LENGTH);
        return;
    }
    const unsigned short crc = crc_16(data, 9);
    const unsigned char crcHigh = static_cast<unsigned char>(crc >> 8);
    const unsigned char crcLow = static_cast<unsigned char>(crc & 0xFF);
    if (crcHigh != data[9] || crcLow != data[10]) {
        error("m2msearchrequest->M2MSearchRequest error calculated crc %02X %02X different from incoming one %02X %02X",
              crcHigh, crcLow, data[9], data[10]);
        return;
    }
    if (data[6] != 0x00 || data[7] != 0x01) {
        error("m2msearchrequest->M2MSearchRequest error datagram payload length %02X %02X different from needed one %02X %02X",
              data[6], data[7], 0, 1);
        return;
    }
    char version[16];
    std::snprintf(version, sizeof version, "%d.%d.%d", data[4] >> 4, data[4] & 0x0F, data[5]);
    setSoftwareVersion(version);
    char address[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    setIPAddress(address);
    sslEnabled = data[8] != 0;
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

void M2MSearchRequest::setSoftwareVersion(const char* version) {
    hasSoftwareVersion = version != nullptr;
    softwareVersion = version != nullptr ? version : "";
}

const char* M2MSearchRequest::getIPAddress() const {
    return hasIPAddress ? ipAddress.c_str() : nullptr;
}

void M2MSearchRequest::setIPAddress(const char* address) {
    hasIPAddress = address != nullptr;
    ipAddress = address != nullptr ? address : "";
}

bool M2MSearchRequest::isSSLEnabled() const { return sslEnabled; }
void M2MSearchRequest::setSSLEnable(bool enabled) { sslEnabled = enabled; }
