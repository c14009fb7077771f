// M2MSearchRequest: a decoded "Search4Neighbours" request of a remote controller.
//
// Wire format, 11 bytes; multi-byte integers high byte first:
//
//   offset size content
//   0      1    0x7A ('z')
//   1      1    0x55 ('U')
//   2      2    productor tag ID
//   4      1    software version: major (high 4 bits), intermediate (low 4 bits)
//   5      1    software version: minor
//   6      2    payload length, always 00 01
//   8      1    SSL flag: 0 = plain TCP wanted, anything else = TLS wanted
//   9      2    CRC-16/MODBUS of bytes 0-8, HIGH byte first
//
// Example: tag 7, version 0.0.3, TLS wanted = 7A 55 00 07 00 03 00 01 01 32 15.
// The checks of a received datagram, the version bytes and the CRC are shared
// with the response: m2msearchdatagram.h.
// A datagram that fails a check still makes a request object, with the tag -1
// and no texts; that tag is the only sign of the rejection.
#ifndef PEERHUB_M2MSEARCHREQUEST_H
#define PEERHUB_M2MSEARCHREQUEST_H

#include <netinet/in.h>

#include <string>

class M2MSearchRequest {
public:
    static constexpr int REQUEST_LENGTH = 11;

    // Decodes a received datagram; from is the sender as recvfrom gives it,
    // fromLength is not used.
    M2MSearchRequest(const unsigned char* data, int length, sockaddr_in from,
                     unsigned int fromLength);
    // The given tag and a copy of the version text, no address, TLS wanted.
    M2MSearchRequest(int productorTagId, const char* softwareVersion);
    ~M2MSearchRequest();

    M2MSearchRequest(const M2MSearchRequest&) = delete;
    M2MSearchRequest& operator=(const M2MSearchRequest&) = delete;

    // A new request with the same fields; the caller deletes it.
    M2MSearchRequest* copy() const;

    // 0 to 65535 after a successful decode; -1 marks a rejected datagram.
    int getProductorTagId() const;
    void setProductorTagId(int tag);
    // The texts are NULL when absent; the request keeps copies.
    const char* getSoftwareVersion() const;
    void setSoftwareVersion(const char* version);
    const char* getIPAddress() const;
    void setIPAddress(const char* address);
    bool isSSLEnabled() const;
    void setSSLEnable(bool enabled);

private:
    int productorTagId;
    std::string softwareVersion;
    bool hasSoftwareVersion;
    std::string ipAddress;
    bool hasIPAddress;
    bool sslEnabled;
};

#endif
