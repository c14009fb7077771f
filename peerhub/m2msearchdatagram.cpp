// The rules that the two search datagrams share: the version text of three
// bytes and the CRC-16 appended high byte first.
#include "peerhub/m2msearchdatagram.h"

#include <cstdio>

#include "libstrata/Cstylecode.h"
#include "m2mcommon/M2Mutil.h"

namespace m2msearchdatagram {

// The length must be checked first: it keeps every later read, from data[6] up to data[crcAt + 1],
// inside the buffer. A null pointer is reported as length 0.
bool checkReceived(const unsigned char* data, int length, int wantedLength,
                   unsigned char wantedPayloadLength, const char* source) {
    if (data == nullptr || length != wantedLength) {
        error("%s error datagram length %d different from needed one %d", source,
              data == nullptr ? 0 : length, wantedLength);
        return false;
    }
    // For an 11-byte request crcAt is 9: the CRC covers bytes 0 to 8 and is compared with bytes 9
    // and 10.
    const int crcAt = wantedLength - 2;
    const unsigned short crc = crc_16(data, static_cast<unsigned int>(crcAt));
    const unsigned char crcHigh = static_cast<unsigned char>(crc >> 8);
    const unsigned char crcLow = static_cast<unsigned char>(crc & 0xFF);
    if (crcHigh != data[crcAt] || crcLow != data[crcAt + 1]) {
        error("%s error calculated crc %02X %02X different from incoming one %02X %02X", source,
              crcHigh, crcLow, data[crcAt], data[crcAt + 1]);
        return false;
    }
    if (data[6] != 0x00 || data[7] != wantedPayloadLength) {
        error("%s error datagram payload length %02X %02X different from needed one %02X %02X", source,
              data[6], data[7], 0, wantedPayloadLength);
        return false;
    }
    return true;
}

// Reads up to data[5], so callers check the length first. Bytes 12 03 give "1.2.3"; the longest
// text, "15.15.255", fits the buffer.
std::string versionText(const unsigned char* data) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d", data[4] >> 4, data[4] & 0x0F, data[5]);
    return text;
}

// The CRC is computed before either push_back changes the size, and it covers only what is already
// there, so call this last.
void appendCrc(std::vector<unsigned char>& bytes) {
    const unsigned short crc = crc_16(bytes.data(), static_cast<unsigned int>(bytes.size()));
    bytes.push_back(static_cast<unsigned char>(crc >> 8));
    bytes.push_back(static_cast<unsigned char>(crc & 0xFF));
}

}  // namespace m2msearchdatagram
