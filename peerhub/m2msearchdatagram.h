// The rules that the two search datagrams share (the layouts themselves are in
// m2msearchrequest.h and m2msearchresponse.h):
//
//   - bytes 4 and 5 carry the software version: major in the high 4 bits of
//     byte 4, intermediate in its low 4 bits, minor in byte 5; its text form
//     is "%d.%d.%d";
//   - bytes 6 and 7 carry the payload length, high byte first;
//   - the last two bytes carry the CRC-16/MODBUS of every byte before them,
//     HIGH byte first (the opposite of the order of MODBUS RTU frames).
//
// A received datagram is accepted or rejected whole: its length, then its CRC,
// then its payload length are checked, and the first failure is logged.
#ifndef PEERHUB_M2MSEARCHDATAGRAM_H
#define PEERHUB_M2MSEARCHDATAGRAM_H

#include <string>
#include <vector>

namespace m2msearchdatagram {

// Checks a received datagram of wantedLength bytes whose payload length must
// be 00 wantedPayloadLength.  A failure is logged as an error line that
// begins with source (such as "m2msearchrequest->M2MSearchRequest").
bool checkReceived(const unsigned char* data, int length, int wantedLength,
                   unsigned char wantedPayloadLength, const char* source);

// The "%d.%d.%d" text of the two version bytes at data[4] and data[5].
std::string versionText(const unsigned char* data);

// Appends the CRC of all the bytes so far, high byte first.
void appendCrc(std::vector<unsigned char>& bytes);

}  // namespace m2msearchdatagram

#endif
