// M2MSearchResponse: the answer of peerhub to a search request, announcing
// where the new peerlink will wait for the remote controller's attach.
//
// Wire format, 26 bytes; multi-byte integers high byte first EXCEPT the IPv4
// address, whose octets go out in reverse order:
//
//   offset size content
//   0      1    0x7B ('{')
//   1      1    0x56 ('V')
//   2      2    productor tag ID (peerhub sends 00 07)
//   4      1    software version: major (high 4 bits), intermediate (low 4 bits)
//   5      1    software version: minor
//   6      2    payload length, always 00 10 (the 16 bytes at offsets 8-23)
//   8      4    IPv4 address of eth0, LAST octet first (192.168.1.10 -> 0A 01 A8 C0)
//   12     2    TCP attach port
//   14     6    server UID: the hardware address of eth0, first byte first
//   20     4    the constant bytes 01 00 00 00
//   24     2    CRC-16/MODBUS of bytes 0-23, HIGH byte first
//
// Example: tag 7, version 0.0.3, 192.168.1.10, port 40875, 00:11:22:33:44:55 =
// 7B 56 00 07 00 03 00 10 0A 01 A8 C0 9F AB 00 11 22 33 44 55 01 00 00 00 13 2F.
// The checks of a received datagram, the version bytes and the CRC are shared
// with the request: m2msearchdatagram.h.
#ifndef PEERHUB_M2MSEARCHRESPONSE_H
#define PEERHUB_M2MSEARCHRESPONSE_H

#include <netinet/in.h>

#include <string>
#include <vector>

class M2MSearchResponse {
public:
    static constexpr int RESPONSE_LENGTH = 26;
    static constexpr int SERVER_UID_LENGTH = 6;

    // Result codes of composeResponse.
    static constexpr int COMPOSE_OK = 0;
    static constexpr int COMPOSE_INVALID_FIELD = 12;

    // The tag, the version up to its first blank, the address and hardware
    // address of eth0, and the port.
    M2MSearchResponse(int productorTagId, const char* softwareVersion, int port);
    // Decodes a received response; every field stays unset when a check fails.
    M2MSearchResponse(const unsigned char* data, int length);
    ~M2MSearchResponse() = default;

    M2MSearchResponse(const M2MSearchResponse&) = delete;
    M2MSearchResponse& operator=(const M2MSearchResponse&) = delete;

    // Checks every field and writes the datagram into a new buffer of
    // new[]-allocated bytes that the caller deletes with delete[].  0, or 12
    // with the outputs untouched when a field is not valid.
    int composeResponse(unsigned char** out, int* outLength);

    // The tag's low 16 bits, or 0 when the tag is negative.
    unsigned short checkProductorTagId();
    // The packed two-byte version, or 0.
    unsigned short parseSoftwareVersion();
    // The address in network byte order, or 0.
    in_addr_t parseIPAddress();
    // The port's low 16 bits when it is above 1024, else 0.
    unsigned short checkPort();

    int getProductorTagId() const;
    void setProductorTagId(int tag);
    int getPort() const;
    void setPort(int port);
    // The texts are NULL when unset.
    const char* getSoftwareVersion() const;
    // Keeps the text up to its first blank: "0.0.3 [rev.16103]" becomes "0.0.3".
    void setSoftwareVersion(const char* version);
    const char* getIPAddress() const;
    // The dotted address of eth0; the error text of getlocalip when it fails.
    void setIPAddress();
    void setIPAddress(const char* address);
    // NULL when no UID is held.
    const unsigned char* getServerUID() const;
    int getServerUIDLength() const;
    // The hardware address of eth0; when it cannot be read no UID is held
    // while the length stays 6.
    void setServerUID();
    void setServerUID(const unsigned char* uid, int length);

private:
    std::vector<unsigned char> serverUID;
    int serverUIDLength;
    int productorTagId;
    std::string softwareVersion;
    bool hasSoftwareVersion;
    std::string ipAddress;
    bool hasIPAddress;
    int port;
};

#endif
